// Lets a test read what the process-wide file log received while the capture
// existed. The log goes to one temporary directory per test process, removed
// when the process exits (tasks may go on logging after a capture ends).
#pragma once

#include <cstddef>
#include <string>

namespace agent::testing_ {

class LogCapture {
 public:
  LogCapture();  // the first one in a process moves the log there, level DEBUG

  // Everything logged since the capture began.
  std::string Text() const;

 private:
  size_t start_;
};

}  // namespace agent::testing_
