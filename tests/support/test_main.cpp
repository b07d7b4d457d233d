// The main of every test binary. With QUORVANE_NO_SKIP=1 (make test sets it,
// after scripts/setup has installed every tool a test needs) a test that skips
// itself fails instead: there a skip means a broken install, not a partial
// tree built by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

class SkipIsFailure : public testing::EmptyTestEventListener {
  // OnTestEnd runs in reverse order of appending, so this runs before the
  // printer and the printer reports the test as failed.
  void OnTestEnd(const testing::TestInfo& info) override {
    if (info.result()->Skipped())
      ADD_FAILURE() << "skipped with QUORVANE_NO_SKIP=1: scripts/setup installs what this test needs";
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const char* no_skip = std::getenv("QUORVANE_NO_SKIP");
  if (no_skip && std::strcmp(no_skip, "1") == 0)
    testing::UnitTest::GetInstance()->listeners().Append(new SkipIsFailure);
  return RUN_ALL_TESTS();
}
