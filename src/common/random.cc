/*
 * Draws bounded pseudo-random integers from one generator shared by all threads; the mutex keeps
 * reseeding and drawing together as one step.
 */
#include "common/random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace agent::common {

int64_t RandInt(int64_t n) {
  if (n <= 0) return 0;
  static std::mutex mu;
  static std::mt19937_64 generator;
  std::lock_guard lock(mu);
  generator.seed(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  return std::uniform_int_distribution<int64_t>(0, n - 1)(generator);
}

}  // namespace agent::common
