// The error text of a result, or "<no error>", for compact expectations.
#pragma once

#include <string>

#include "common/error.h"

namespace agent::testing_ {

template <typename T>
std::string ErrorText(const Result<T>& result) {
  return result ? "<no error>" : result.error().text();
}

}  // namespace agent::testing_
