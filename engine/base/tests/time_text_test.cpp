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
  EXPECT_EQ(base::local_stamp(at(1765722419123456)), "20251214-162659");
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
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

}  // namespace
