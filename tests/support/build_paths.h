#pragma once
// The folders of this build: its programs (build/bin), its test programs
// (build/tests) and the checkout it was built from. A source generated into
// the build folder returns them, so no compiled test unit spells an absolute
// path of the checkout and the compiler cache serves a clone in another
// folder; the macros are the names the tests use.
namespace qtest {

const char* bin_dir();
const char* test_dir();
const char* source_dir();

}  // namespace qtest

#define Q_BIN_DIR (::qtest::bin_dir())
#define Q_TEST_DIR (::qtest::test_dir())
#define Q_SOURCE_DIR (::qtest::source_dir())
