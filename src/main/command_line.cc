/*
 * Turns the program's arguments into options, or into a message and an exit status, by the rules
 * of Go's flag package. ParseCommandLine walks the arguments once, looks each name up in kOptions
 * and stores the value through the member pointer found there. Usage prints from the same table,
 * so parser and help text stay in step. The default configuration path is derived from the
 * program's own path by text handling alone, without asking the file system whether anything
 * exists.
 */
#include "main/command_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace agent::main_ {
namespace {

// One option: a text option has `text`, a flag has `flag`.
struct OptionSpec {
  std::string_view name;
  std::string_view help;
  // Exactly one of the two pointers is set in each row: Usage and ParseCommandLine test `flag`
  // and, when it is null, follow `text` unchecked.
  std::string Options::*text;
  bool Options::*flag;
};

// In name order, the order of the usage text.
constexpr OptionSpec kOptions[] = {
    {"c", "configuration file, json format", &Options::configPath, nullptr},
    {"d", "post data", &Options::data, nullptr},
    {"u", "upload data", nullptr, &Options::upload},
    {"v", "show version", nullptr, &Options::version},
};

const OptionSpec* FindOption(std::string_view name) {
  for (const auto& spec : kOptions) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// The boolean words of Go's strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view text) {
  // Only these exact spellings count: "yes" or "tRUE" gives nullopt, which the caller reports as
  // an error.
  for (std::string_view word : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == word) return true;
  }
  for (std::string_view word : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == word) return false;
  }
  return std::nullopt;
}

// A double-quoted text with Go's escapes for quotes, backslashes and control bytes.
std::string Quote(std::string_view text) {
  // The two strings run in parallel: a newline is at index 5 of the first, and index 5 of the
  // second is 'n'.
  constexpr std::string_view kEscaped = "\"\\\a\b\f\n\r\t\v";
  constexpr std::string_view kEscapeLetters = "\"\\abfnrtv";
  std::string out = "\"";
  for (char c : text) {
    if (auto at = kEscaped.find(c); at != std::string_view::npos) {
      out += '\\';
      out += kEscapeLetters[at];
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Lexical clean-up of a slash-separated path, as Go's filepath.Clean: repeated
// slashes, "." and resolvable ".." go; "." for an empty result.
std::string CleanPath(std::string_view path) {
  // "/a/b/../c" becomes "/a/c", and "a/../../b" becomes "../b".
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that was kept cannot be resolved by another one, so "../.." stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // ".." above the root is the root itself
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// The path without its last element, as Go's filepath.Dir.
std::string DirPath(std::string_view path) {
  auto slash = path.rfind('/');
  // The slash is kept in the cut so that "/agent" gives "/" and not "."; a bare "agent" gives ".".
  return CleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

}  // namespace

std::string Usage(std::string_view program, std::string_view defaultConfigPath) {
  Options defaults;
  defaults.configPath = defaultConfigPath;
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& spec : kOptions) {
    if (spec.flag != nullptr) {
      out += fmt::format("  -{}\t{}\n", spec.name, spec.help);
      continue;
    }
    out += fmt::format("  -{} string\n    \t{}", spec.name, spec.help);
    const std::string& value = defaults.*spec.text;
    if (!value.empty()) out += fmt::format(" (default {})", Quote(value));
    out += '\n';
  }
  return out;
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& defaultConfigPath) {
  ParsedCommandLine result;
  result.options.configPath = defaultConfigPath;
  const std::string program = args.empty() ? std::string() : args[0];
  // Ends the parse with a status and the usage text; options stored before the error stay in the
  // result.
  auto end = [&](int status, const std::string& error) {
    result.exitStatus = status;
    result.message =
        error.empty() ? Usage(program, defaultConfigPath) : error + "\n" + Usage(program, defaultConfigPath);
    return result;
  };

  size_t next = 1;
  while (next < args.size()) {
    std::string_view arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first operand; "-" is one
    if (arg == "--") break;
    // One or two dashes mean the same: "-c" and "--c" both give "c".
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return end(2, fmt::format("bad flag syntax: {}", arg));
    }
    ++next;

    std::optional<std::string_view> value;
    // Splits at the first '=', so "-c=a=b" has the value "a=b", and "-d=" has an empty value that
    // still counts as given.
    if (auto equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const OptionSpec* spec = FindOption(name);
    if (spec == nullptr) {
      if (name == "h" || name == "help") return end(0, "");
      return end(2, fmt::format("flag provided but not defined: -{}", name));
    }
    // A flag takes a value only after '=': in "-v false" the flag is on and "false" is the first
    // operand, which ends the parse.
    if (spec->flag != nullptr) {
      std::optional<bool> on = value ? ParseBool(*value) : true;
      if (!on) return end(2, fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name));
      result.options.*spec->flag = *on;
      continue;
    }
    if (!value) {
      if (next == args.size()) return end(2, fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like, so "-c -v" sets the path to "-v".
      value = args[next++];
    }
    result.options.*spec->text = std::string(*value);
  }
  return result;
}

// Goes up two levels from the program: "/opt/agent/bin/agent" gives "/opt/agent/etc/cfg.json".
// With "bin/agent" the result is ".", joined to the working directory.
std::string DefaultConfigPath(std::string_view program, const Result<std::string>& workingDir) {
  std::string dir = DirPath(DirPath(program));
  if (dir[0] != '/') {
    if (!workingDir) return "etc/cfg.json";
    dir = CleanPath(*workingDir + "/" + dir);
  }
  return CleanPath(dir + "/etc/cfg.json");  // one slash also after the root
}

Result<std::string> WorkingDirectory() {
  // With a null buffer and size 0, glibc allocates the result to fit, so it must be freed here
  // after copying.
  char* dir = ::getcwd(nullptr, 0);
  if (dir == nullptr) return std::unexpected(ErrnoError("getwd", errno));
  std::string out(dir);
  std::free(dir);
  return out;
}

}  // namespace agent::main_
