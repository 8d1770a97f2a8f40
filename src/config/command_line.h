#pragma once
// The agent's command line. Every setting comes from the environment; the
// command line only asks for the version or the list of settings.
#include <string>
#include <string_view>
#include <vector>

namespace velkor::config {

enum class CommandLineAction { kRun, kVersion, kHelp, kUsageError };

struct CommandLine {
  CommandLineAction action = CommandLineAction::kRun;
  std::string bad_argument;  // set with kUsageError
};

// args excludes the program name. "--version" and "--help" (or "-h") win over
// anything after them; the first argument that is neither is an error.
CommandLine ParseCommandLine(const std::vector<std::string_view>& args);

// One environment variable the agent reads, with its default as an operator
// would read it.
struct Setting {
  std::string_view name;
  std::string default_value;
  std::string_view meaning;
};

// Every environment variable the agent reads, in the order --help lists them.
std::vector<Setting> Settings();

// The short usage text (ends with a line break).
std::string UsageText();
// --help: usage, then every setting with its default.
std::string HelpText(std::string_view version);

}  // namespace velkor::config
