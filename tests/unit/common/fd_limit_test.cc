/*
 * Checks that RaiseOpenFileLimit lifts the soft open-file limit to the hard limit and that a
 * second call leaves it there. The original limits are restored at the end.
 */
#include "common/fd_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace velkor {
namespace {

TEST(FdLimitTest, SoftLimitRisesToTheHardLimitAndNeverFalls) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // An unlimited or small hard limit cannot show the rise from a soft limit of 128, so the test is
  // skipped.
  if (original.rlim_max == RLIM_INFINITY || original.rlim_max < 256) {
    GTEST_SKIP() << "needs a finite hard limit of at least 256";
  }
  rlimit lowered = original;
  lowered.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  EXPECT_TRUE(RaiseOpenFileLimit().ok());
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, original.rlim_max);
  EXPECT_EQ(now.rlim_max, original.rlim_max);

  EXPECT_TRUE(RaiseOpenFileLimit().ok());  // already at the top: nothing to do
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, original.rlim_max);
  // The process's original limits are restored so that later tests see them.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}

}  // namespace
}  // namespace velkor
