// The shared pseudo-random generator.
#pragma once

#include <cstdint>

namespace agent::common {

// Reseeds the shared generator from the clock (nanoseconds) and returns a
// uniform whole number in 0 to n-1; 0 when n is not positive.
int64_t RandInt(int64_t n);

}  // namespace agent::common
