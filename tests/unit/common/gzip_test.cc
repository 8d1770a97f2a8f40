/*
 * Round-trips GzipCompress and GzipDecompress against the system gzip tool, using a temporary file
 * and a pipe. It then checks the compression ratio on repetitive text, two concatenated members,
 * and damaged and truncated streams.
 */
#include "common/gzip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velkor {
namespace {

// The gzip tool is the independent judge of the format, both ways.
std::string RunGzip(const std::string& flags, const std::string& input) {
  // The input goes through a unique temporary file because gzip reads it on standard input through
  // a shell redirection.
  char templ[] = "/tmp/gzip_test_XXXXXX";
  int fd = ::mkstemp(templ);
  EXPECT_GE(fd, 0);
  ::close(fd);
  std::ofstream(templ, std::ios::binary) << input;
  std::string command = "gzip " + flags + " < " + std::string(templ);
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // A nonzero exit status from gzip fails the test, and the temporary file is removed either way.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  std::filesystem::remove(templ);
  return out;
}

TEST(GzipTest, RoundTripsWithTheGzipTool) {
  std::string records;
  for (int i = 0; i < 2000; ++i) {
    records +=
        R"({"level":"info","msg":"request served","status":200,"id":)" + std::to_string(i) + "}\n";
  }
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) % 251));
  for (const std::string& data : {std::string(), std::string("x"), records, binary}) {
    Result<std::string> ours = GzipCompress(data);
    ASSERT_TRUE(ours.ok());
    EXPECT_EQ(RunGzip("-dc", *ours), data);
    Result<std::string> back = GzipDecompress(RunGzip("-c", data));
    // gzip's own output must decode back to the original bytes, including the empty input.
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, data);
  }
  // The repetitive records must compress to less than a tenth of their size.
  EXPECT_LT(GzipCompress(records)->size() * 10, records.size());
  // Two members read as their concatenation; damage is an error.
  EXPECT_EQ(GzipDecompress(GzipCompress("ab").value() + GzipCompress("cd").value()).value(),
            "abcd");
  std::string damaged = GzipCompress(records).value();
  // XOR alters one byte mid-stream, and both the altered stream and a half-length stream must be
  // rejected.
  damaged[damaged.size() / 2] ^= 0x55;
  EXPECT_FALSE(GzipDecompress(damaged).ok());
  EXPECT_FALSE(GzipDecompress(damaged.substr(0, damaged.size() / 2)).ok());
}

}  // namespace
}  // namespace velkor
