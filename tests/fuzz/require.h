// A broken promise of the code under test is a crash for the fuzzer.
#pragma once

inline void Require(bool promise) {
  if (!promise) __builtin_trap();
}
