#include "base/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace std::chrono;

base::SysTime at(int64_t micros) { return base::SysTime(microseconds(micros)); }

TEST(TimeText, UtcForms) {
  auto t = at(1765722419123456);  // 2025-12-14T14:26:59.123456Z
  EXPECT_EQ(base::iso_utc(t), "2025-12-14T14:26:59.123456+00:00");
  EXPECT_EQ(base::iso_utc(at(1765722419000000)), "2025-12-14T14:26:59+00:00");  // no zero fraction
  EXPECT_EQ(base::iso_utc(at(1765722419000001)), "2025-12-14T14:26:59.000001+00:00");
  EXPECT_EQ(base::utc_z(t), "2025-12-14T14:26:59Z");
  EXPECT_EQ(base::utc_compact(t), "20251214T142659Z");
  EXPECT_DOUBLE_EQ(base::epoch_seconds(t), 1765722419.123456);
  EXPECT_EQ(base::epoch_ms(t), 1765722419123);
}

TEST(TimeText, LocalStampFollowsTheTimeZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC-2", 1);  // POSIX sign: two hours east
  tzset();
  const auto t = at(1765722419123456);
  EXPECT_EQ(base::local_stamp(t), "20251214-162659");
  EXPECT_EQ(base::local_iso(t), "2025-12-14T16:26:59.123456+02:00");
  EXPECT_EQ(base::local_iso(at(1765722419000000)), "2025-12-14T16:26:59+02:00");
  EXPECT_EQ(base::local_dashed_stamp(t), "2025-12-14-16-26-59");
  EXPECT_EQ(base::local_date_compact(at(1765749600000000)), "20251215");  // 22:00 UTC is the next day here
  EXPECT_EQ(base::local_utc_offset_seconds(1765722419.5), 7200);
  setenv("TZ", "UTC+3:30", 1);  // west of UTC
  tzset();
  EXPECT_EQ(base::local_iso(t), "2025-12-14T10:56:59.123456-03:30");
  EXPECT_EQ(base::local_utc_offset_seconds(1765722419.5), -12600);
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(TimeText, ParseUtcZTakesOnlyItsOwnForm) {
  EXPECT_EQ(base::parse_utc_z("1970-01-02T00:00:00Z"), 86400);
  EXPECT_EQ(base::parse_utc_z(base::utc_z(at(1765722419123456))), 1765722419);
  for (const char* bad : {"1970-01-02T00:00:00", "1970-01-02 00:00:00Z", "1970-01-02T00:00:00.5Z",
                          "1970-01-02T00:00:00+00:00", "1970-13-02T00:00:00Z", "1970-01-02T24:00:00Z",
                          "+970-01-02T00:00:00Z", "x"})
    EXPECT_FALSE(base::parse_utc_z(bad).has_value()) << bad;
}

TEST(TimeText, ParseIsoRoundTripsAndRefusesJunk) {
  auto t = at(1765722419123456);
  EXPECT_EQ(base::parse_iso(base::iso_utc(t)), t);
  EXPECT_EQ(base::parse_iso("2025-12-14T14:26:59Z"), at(1765722419000000));
  EXPECT_EQ(base::parse_iso("2025-12-14T16:26:59+02:00"), at(1765722419000000));
  EXPECT_EQ(base::parse_iso("2025-12-14T14:26:59.5"), at(1765722419500000));
  for (const char* bad : {"", "yesterday", "2025-12-14", "2025-12-14T14:26:59+0200", "2025-12-14T14:26:59.Z"})
    EXPECT_FALSE(base::parse_iso(bad)) << bad;
}

TEST(TimeText, ParseIsoRefusesImpossibleFields) {
  for (const char* bad : {"2024-02-30T10:00:00", "2023-02-29T00:00:00", "2024-04-31T00:00:00", "2024-13-01T00:00:00",
                          "2024-00-10T00:00:00", "2024-01-00T00:00:00", "2024-01-01T25:61:00", "2024-01-01T24:00:00",
                          "2024-01-01T23:60:00", "2024-01-01T23:59:60", "2024-01-01T00:00:00+24:00",
                          "2024-01-01T00:00:00+01:60", "2024-1-01T00:00:00", "+024-01-01T00:00:00",
                          "2024-01-01T 1:00:00"})
    EXPECT_FALSE(base::parse_iso(bad)) << bad;
  // The last day of each month, leap days included, still reads.
  EXPECT_EQ(base::parse_iso("2024-02-29T00:00:00Z"),
            base::parse_iso("2024-03-01T00:00:00Z").value() - std::chrono::hours(24));
  for (const char* good : {"2000-02-29T23:59:59", "2024-12-31T23:59:59.999999-23:59", "2024-04-30T00:00:00"})
    EXPECT_TRUE(base::parse_iso(good)) << good;
}

}  // namespace
