/*
 * Passes a command to the given runner, logs a time-out or an error, and fails the result for the
 * error alone.
 */
#include "toolkits/sys/shell.h"

#include <utility>

#include "talvern/log/log.h"

namespace agent::sys {

Result<CommandOutput> RunLogged(const CommandRunner& run, std::string_view caller, const std::string& command,
                                std::chrono::milliseconds limit) {
  CommandOutput result = run(command, limit);
  // Does not return: callers that need complete output must check timedOut themselves.
  if (result.timedOut) log::ERRORF("[sys][{}] exec cmd:{} timeout, killed", caller, command);
  if (result.error) {
    log::ERRORF("[sys][{}] exec cmd:{} failed, error:{}", caller, command, *result.error);
    return std::unexpected(std::move(*result.error));
  }
  return result;
}

}  // namespace agent::sys
