// Every test and replay program runs in a temporary working directory of its
// own, so that whatever it writes relative to the working directory (the
// default file log "log/", fatal.log) never lands in the source or build tree.
#pragma once

#include <string>

namespace agent::testing_ {

// Creates a fresh directory under the system's temporary directory, makes it
// the working directory and removes it when the process exits. Returns it.
std::string EnterTempWorkDir();

}  // namespace agent::testing_
