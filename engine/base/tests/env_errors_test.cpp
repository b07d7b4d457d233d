/*
 * Checks how settings are read from the process environment, an overlay and plain tables, and also
 * the replaceable clock and the short names of errors. The environment tests change variables of
 * the running process, so they share state: HOME is put back afterwards and the mode variable is
 * cleared, while the overlay entries stay set. Distinct variable names keep the tests from
 * disturbing one another.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "base/env.h"
#include "base/env_testing.h"
#include "base/time_text.h"
#include "base/errors.h"

namespace {

// Declared in an unnamed namespace, so the type name test below also shows that this qualifier is
// dropped.
Q_ERROR(AppDependencyError, base::Error);

TEST(Env, TrimmedDigitsAndOverlay) {
  setenv("Q_ENV_TEST", "  9002 ", 1);
  EXPECT_EQ(base::env::trimmed("Q_ENV_TEST"), "9002");
  EXPECT_EQ(base::env::digits("Q_ENV_TEST"), 9002u);
  // The lone blank fails because trimming leaves no digit to read; signs and fractions are
  // refused, not partly parsed.
  for (const char* bad : {"-1", "12a", " ", "+5", "1.5"}) {
    setenv("Q_ENV_TEST", bad, 1);
    EXPECT_FALSE(base::env::digits("Q_ENV_TEST")) << bad;
  }
  // A blank variable still counts as set: trimmed() gives an empty string where non_blank() gives
  // nothing.
  setenv("Q_ENV_TEST", "   ", 1);
  EXPECT_EQ(base::env::trimmed("Q_ENV_TEST"), "");
  EXPECT_FALSE(base::env::non_blank("Q_ENV_TEST"));
  unsetenv("Q_ENV_TEST");
  EXPECT_FALSE(base::env::get("Q_ENV_TEST"));

  base::env::set_overlay("Q_ENV_OVERLAY", "late");
  EXPECT_EQ(base::env::get("Q_ENV_OVERLAY"), "late");
  auto child = base::env::child_environment({{"Q_ENV_EXTRA", "x"}});
  // Entries have the "NAME=value" form, and a child gets the overlay as well as the extras passed
  // for it.
  EXPECT_NE(std::find(child.begin(), child.end(), "Q_ENV_OVERLAY=late"), child.end());
  EXPECT_NE(std::find(child.begin(), child.end(), "Q_ENV_EXTRA=x"), child.end());
}

TEST(Env, DigitsRule) {
  struct Case {
    const char* text;
    std::optional<unsigned long long> value;
  };
  // 18446744073709551615 is the largest 64-bit unsigned value, so one more stays pinned there. The
  // last case is a digit outside ASCII, which does not count.
  const Case cases[] = {
      {"0", 0},
      {"8765", 8765},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 18446744073709551615ull},  // saturates instead of wrapping
      {"99999999999999999999999", 18446744073709551615ull},
      {"", std::nullopt},
      {" 7", std::nullopt},  // the text as given; trimming is the reader's step
      {"+5", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"12a", std::nullopt},
      {"\u0661", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base::env::parse_digits(c.text), c.value) << c.text;
}

TEST(Env, TableLookupSeesOnlyItsTable) {
  // Set in the real process so that the nullopt below proves a table lookup never falls through to
  // it.
  setenv("Q_ENV_TABLE", "from-process", 1);
  auto env = base::env::of({{"Q_PORT", " 9002 "}, {"Q_BLANK", "  "}});
  EXPECT_EQ(env("Q_ENV_TABLE"), std::nullopt);
  EXPECT_EQ(base::env::digits(env, "Q_PORT"), 9002u);
  EXPECT_EQ(base::env::trimmed(env, "Q_BLANK"), "");
  EXPECT_EQ(base::env::non_blank(env, "Q_BLANK"), std::nullopt);
  EXPECT_EQ(base::env::process()("Q_ENV_TABLE"), "from-process");
  // The process still holds "from-process" here, so the snapshot shows that the overlay wins.
  base::env::set_overlay("Q_ENV_TABLE", "overlaid");
  EXPECT_EQ(base::env::snapshot().at("Q_ENV_TABLE"), "overlaid");
  unsetenv("Q_ENV_TABLE");
}

TEST(Env, HomeFolderFallsBackToTheAccountThenExpandsTilde) {
  const auto saved = base::env::get("HOME");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(base::env::home_folder(), "/home/someone");
  EXPECT_EQ(base::env::expand_user("~/x/y"), "/home/someone/x/y");
  EXPECT_EQ(base::env::expand_user("~"), "/home/someone");
  // Only a leading "~" that stands alone or comes before a slash expands; another user's home and
  // a later "~" stay as written.
  EXPECT_EQ(base::env::expand_user("~other/x"), "~other/x");
  EXPECT_EQ(base::env::expand_user("rel/~"), "rel/~");
  const passwd* pw = getpwuid(getuid());
  for (const char* blank : {"", "   "}) {
    setenv("HOME", blank, 1);
    // A user id may have no account entry or no home folder, and then there is nothing to compare
    // with.
    if (pw && pw->pw_dir && *pw->pw_dir) EXPECT_EQ(base::env::home_folder(), pw->pw_dir) << "'" << blank << "'";
  }
  if (saved) setenv("HOME", saved->c_str(), 1);
  else unsetenv("HOME");
}

TEST(Env, InstalledModeIsSettledOnceAndReadByOneRule) {
  struct Case {
    const char* mode;  // nullptr: absent
    bool installed;
    const char* settled;
  };
  const Case cases[] = {
      {nullptr, true, "installed"},  // an engine start without the variable is the installed product
      {"installed", true, "installed"},
      {" Installed ", true, " Installed "},
      {"dev", false, "dev"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    if (c.mode) setenv("TESSARINE_MODE", c.mode, 1);
    else unsetenv("TESSARINE_MODE");
    // Asked before settling, an absent variable reads as not installed. Settling then writes
    // "installed", so the same question below turns true. A value already present keeps its exact
    // spelling, blanks and capitals included.
    EXPECT_EQ(base::env::installed_mode(), c.mode && c.installed) << (c.mode ? c.mode : "(absent)");
    EXPECT_EQ(base::env::settle_installed_mode(), c.installed) << (c.mode ? c.mode : "(absent)");
    EXPECT_STREQ(getenv("TESSARINE_MODE"), c.settled);
    EXPECT_EQ(base::env::installed_mode(), c.installed);
  }
  unsetenv("TESSARINE_MODE");
}

TEST(Env, SettleFixesEachRegisteredSettingFromTheFinalEnvironment) {
  // The owner's pattern: a function-local static, read at settle().
  static int reads = 0;
  static auto fixed = [] {
    static const std::string value = [] {
      ++reads;
      return base::env::get("Q_ENV_FIXED").value_or("");
    }();
    return value;
  };
  // Registered ahead of the real reader to show that a throwing callback neither escapes settle()
  // nor keeps the other one from running.
  base::env::at_settle([] { throw std::runtime_error("its owner reports this at first use"); });
  base::env::at_settle([] { fixed(); });
  base::env::set_process_env("Q_ENV_FIXED", "final");
  EXPECT_NO_THROW(base::env::settle());
  // Had settle() not already read the setting, fixed() would pick up this value and the check
  // below would fail.
  base::env::set_process_env("Q_ENV_FIXED", "too late");
  EXPECT_EQ(fixed(), "final");
  EXPECT_EQ(reads, 1);
  base::env::unset_process_env("Q_ENV_FIXED");
}

TEST(Env, ClockIsReplaceableAndFeedsTheTimeTexts) {
  {
    base::env::testing::ScopedClock clock([] { return 1765722419.5; });
    EXPECT_EQ(base::iso_utc(), "2025-12-14T14:26:59.500000+00:00");
    EXPECT_DOUBLE_EQ(base::epoch_seconds(), 1765722419.5);
  }
  // Leaving the scope brings the real clock back, which must be past the fixed moment for this to
  // hold.
  EXPECT_GT(base::epoch_seconds(), 1765722419.5);
}

TEST(Errors, ShortTypeNames) {
  EXPECT_EQ(base::short_type_name(AppDependencyError("disk full")), "AppDependencyError");
  EXPECT_EQ(base::short_type_name(std::runtime_error("x")), "runtime_error");
  EXPECT_EQ(base::short_type_name(std::out_of_range("x")), "out_of_range");
  AppDependencyError e("disk full");
  EXPECT_STREQ(e.what(), "disk full");
}

}  // namespace
