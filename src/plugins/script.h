// Plugin script files in plugin.dir: presence and digest checks, and their
// download over HTTP.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace agent::plugins {

// Script names come from the servers and become paths: only a plain file
// name is accepted (not empty, not "." or "..", no "/").
bool IsSafeScriptName(std::string_view name);

// The path of a script file: the directory, a "/" unless it already ends with
// one, and the name.
std::string ScriptPath(const std::string& dir, const std::string& name);

// Succeeds when dir/name is present, has the digest `md5` (32 lower-case hex
// digits) and is made executable (0755). A missing file or one with another
// digest is downloaded from `downloadBase` + name; the download must then
// have the digest. Symbolic links are not followed.
Result<> checkScript(const std::string& downloadBase, const std::string& dir, const std::string& name,
                     const std::string& md5);

// GET `downloadBase` + name (5 seconds for the whole exchange), written to
// dir/name with mode 0666 before the file-creation mask.
Result<> downloadScript(const std::string& downloadBase, const std::string& dir, const std::string& name);

// The MD5 digest of `data` as 32 lower-case hex digits.
std::string Md5Hex(std::string_view data);

}  // namespace agent::plugins
