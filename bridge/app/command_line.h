#pragma once
// The program's arguments: none to serve, --help for the settings, --version for the version.
// The relay is configured by its environment only; an argument is never a setting.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bridge {

// What the program prints and its exit status, when the arguments ask for anything but serving.
struct CommandLineAnswer {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// nullopt when there are no arguments (serve); else the answer to --help/-h, --version or an
// argument that is neither (status 1).
std::optional<CommandLineAnswer> answerCommandLine(std::span<const std::string_view> arguments);

}  // namespace bridge
