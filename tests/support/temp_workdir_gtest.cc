// Linked into every GoogleTest program: the tests run in a temporary working
// directory. It is entered once the framework has recorded the directory the
// program was started in, which death tests need to start their child again.
#include <gtest/gtest.h>

#include "support/temp_workdir.h"

namespace {

class TempWorkDir : public ::testing::Environment {
 public:
  void SetUp() override { agent::testing_::EnterTempWorkDir(); }
};

[[maybe_unused]] ::testing::Environment* const kTempWorkDir = ::testing::AddGlobalTestEnvironment(new TempWorkDir);

}  // namespace
