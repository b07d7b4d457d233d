#pragma once
// The time texts the engine stores and shows. All take an optional instant;
// without one they read the engine's clock (base::env::now).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace base {

using SysTime = std::chrono::system_clock::time_point;

// "2026-12-14T14:26:59.123456+00:00"; the fraction is left out when zero.
std::string iso_utc(std::optional<SysTime> at = std::nullopt);
// "2026-12-14T14:26:59Z".
std::string utc_z(std::optional<SysTime> at = std::nullopt);
// "20261214T142659Z" (delivered render files).
std::string utc_compact(std::optional<SysTime> at = std::nullopt);
// Local "20261214-142659" (history takes, archived renders, backups).
std::string local_stamp(std::optional<SysTime> at = std::nullopt);
// Local "2026-12-14T15:26:59": whole seconds, no offset (backup manifests).
std::string local_iso_seconds(std::optional<SysTime> at = std::nullopt);
// Local "2026-12-14T15:26:59.123456+01:00" with the local offset; the
// fraction is left out when zero (the render queue's stored times).
std::string local_iso(std::optional<SysTime> at = std::nullopt);

// Local "2026-12-14-15-26-59" (queued preview files).
std::string local_dashed_stamp(std::optional<SysTime> at = std::nullopt);

// Local "20261214" (default render output names).
std::string local_date_compact(std::optional<SysTime> at = std::nullopt);

// The local time zone's offset from UTC in seconds at `epoch_seconds`
// (daylight saving included).
int local_utc_offset_seconds(double epoch_seconds);

// Seconds since 1970 as a real number.
double epoch_seconds(std::optional<SysTime> at = std::nullopt);
// Whole milliseconds since 1970.
int64_t epoch_ms(std::optional<SysTime> at = std::nullopt);

// Reads exactly "YYYY-MM-DDTHH:MM:SSZ" (utc_z's form: no fraction, no other
// offset; a day up to 31 in any month rolls over) as whole seconds since
// 1970; nullopt for any other text.
std::optional<int64_t> parse_utc_z(const std::string& text);

// Reads "YYYY-MM-DDTHH:MM:SS[.ffffff][Z|+HH:MM|-HH:MM]" (a missing offset means
// UTC); nullopt for any other text.
std::optional<SysTime> parse_iso(const std::string& text);

}  // namespace base
