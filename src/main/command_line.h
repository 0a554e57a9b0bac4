// The command line: -c, -v, -u and -d in the single-dash syntax of Go's flag
// package ("-c path", "-c=path", "--c path", "-v", "-v=false"). Parsing stops
// at the first operand; "-" is an operand and "--" ends the options.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace agent::main_ {

struct Options {
  std::string configPath;  // -c
  bool version = false;    // -v
  bool upload = false;     // -u
  std::string data;        // -d
};

struct ParsedCommandLine {
  Options options;
  // Set when the program ends at once: 0 after -h, 2 after a command-line error.
  std::optional<int> exitStatus;
  // What goes to standard error in that case: the error line, if any, and the usage.
  std::string message;
};

// `args` is the whole argument vector, argument 0 included.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& defaultConfigPath);

// "Usage of <program>:" and every option with its help text and default.
std::string Usage(std::string_view program, std::string_view defaultConfigPath);

// The default of -c: the program path without its last two elements, made
// absolute against `workingDir`, + "/etc/cfg.json"; "etc/cfg.json" when the
// working directory is unknown and the path is relative.
std::string DefaultConfigPath(std::string_view program, const Result<std::string>& workingDir);

Result<std::string> WorkingDirectory();

}  // namespace agent::main_
