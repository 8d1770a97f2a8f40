/*
 * Checks how arguments map to an action and the offending argument, and that the help text lists
 * every setting with its default.
 */
#include "config/command_line.h"

#include <gtest/gtest.h>

namespace velkor::config {
namespace {

TEST(CommandLineTest, Actions) {
  // The first decisive argument wins: "--version" before "--bogus" gives kVersion, while "--bogus"
  // before "--help" is a usage error naming "--bogus". Bare words, single-dash long names and the
  // empty string are all refused.
  struct Case {
    std::vector<std::string_view> args;
    CommandLineAction action;
    std::string bad;
  } cases[] = {
      {{}, CommandLineAction::kRun, ""},
      {{"--version"}, CommandLineAction::kVersion, ""},
      {{"--help"}, CommandLineAction::kHelp, ""},
      {{"-h"}, CommandLineAction::kHelp, ""},
      {{"--version", "--bogus"}, CommandLineAction::kVersion, ""},
      {{"--bogus", "--help"}, CommandLineAction::kUsageError, "--bogus"},
      {{"run"}, CommandLineAction::kUsageError, "run"},
      {{"-version"}, CommandLineAction::kUsageError, "-version"},
      {{""}, CommandLineAction::kUsageError, ""},
  };
  for (const Case& c : cases) {
    CommandLine parsed = ParseCommandLine(c.args);
    EXPECT_EQ(parsed.action, c.action) << testing::PrintToString(c.args);
    EXPECT_EQ(parsed.bad_argument, c.bad);
  }
}

TEST(CommandLineTest, HelpListsEverySettingWithItsDefault) {
  std::string help = HelpText("9.9.9");
  EXPECT_NE(help.find("velkor-agent 9.9.9"), std::string::npos);
  for (const Setting& s : Settings()) {
    // Two spaces before the name and one after keep it from matching inside a longer setting name.
    size_t at = help.find("  " + std::string(s.name) + " ");
    ASSERT_NE(at, std::string::npos) << s.name;
    // The default is on the same line as the name.
    size_t line_end = help.find('\n', at);
    EXPECT_NE(help.substr(at, line_end - at).find("default " + s.default_value), std::string::npos)
        << s.name;
  }
  EXPECT_NE(help.find("default 10080"), std::string::npos);
  EXPECT_NE(help.find("default /tmp/velkor_wal"), std::string::npos);
}

}  // namespace
}  // namespace velkor::config
