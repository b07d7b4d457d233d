#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"
#include "base/env.h"
#include "base/errors.h"

namespace {

Q_ERROR(AppDependencyError, base::Error);

TEST(Env, TrimmedDigitsAndOverlay) {
  setenv("Q_ENV_TEST", "  9002 ", 1);
  EXPECT_EQ(base::env::trimmed("Q_ENV_TEST"), "9002");
  EXPECT_EQ(base::env::digits("Q_ENV_TEST"), 9002u);
  for (const char* bad : {"-1", "12a", " ", "+5", "1.5"}) {
    setenv("Q_ENV_TEST", bad, 1);
    EXPECT_FALSE(base::env::digits("Q_ENV_TEST")) << bad;
  }
  setenv("Q_ENV_TEST", "   ", 1);
  EXPECT_EQ(base::env::trimmed("Q_ENV_TEST"), "");
  EXPECT_FALSE(base::env::non_blank("Q_ENV_TEST"));
  unsetenv("Q_ENV_TEST");
  EXPECT_FALSE(base::env::get("Q_ENV_TEST"));

  base::env::set_overlay("Q_ENV_OVERLAY", "late");
  EXPECT_EQ(base::env::get("Q_ENV_OVERLAY"), "late");
  auto child = base::env::child_environment({{"Q_ENV_EXTRA", "x"}});
  EXPECT_NE(std::find(child.begin(), child.end(), "Q_ENV_OVERLAY=late"), child.end());
  EXPECT_NE(std::find(child.begin(), child.end(), "Q_ENV_EXTRA=x"), child.end());
}

TEST(Errors, ShortTypeNames) {
  EXPECT_EQ(base::short_type_name(AppDependencyError("disk full")), "AppDependencyError");
  EXPECT_EQ(base::short_type_name(std::runtime_error("x")), "runtime_error");
  EXPECT_EQ(base::short_type_name(std::out_of_range("x")), "out_of_range");
  AppDependencyError e("disk full");
  EXPECT_STREQ(e.what(), "disk full");
}

}  // namespace
