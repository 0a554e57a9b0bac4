// The one-shot upload mode (-u -d '<json>'): hands a JSON body to the agent
// already running on this host, through its local "/api/update" route.
#pragma once

#include <string>

namespace agent::main_ {

// Loads the configuration quietly (a failure ends the process), posts `data`
// and prints the outcome on standard output. Returns the exit status.
int RunUpload(const std::string& configPath, const std::string& data);

}  // namespace agent::main_
