#include "base/time_text.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/env.h"

namespace base {
namespace {

SysTime now_or(std::optional<SysTime> at) { return at ? *at : env::now(); }

struct Split {
  std::time_t secs;
  int64_t micros;
};

Split split(SysTime t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  int64_t secs = us / 1000000;
  int64_t rem = us % 1000000;
  if (rem < 0) {
    rem += 1000000;
    secs -= 1;
  }
  return {static_cast<std::time_t>(secs), rem};
}

std::string fmt_tm(const std::tm& tm, const char* pattern) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::tm utc_tm(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::string iso_utc(std::optional<SysTime> at) {
  Split s = split(now_or(at));
  std::string out = fmt_tm(utc_tm(s.secs), "%Y-%m-%dT%H:%M:%S");
  if (s.micros != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(s.micros));
    out += buf;
  }
  return out + "+00:00";
}

std::string utc_z(std::optional<SysTime> at) {
  return fmt_tm(utc_tm(split(now_or(at)).secs), "%Y-%m-%dT%H:%M:%SZ");
}

std::string utc_compact(std::optional<SysTime> at) {
  return fmt_tm(utc_tm(split(now_or(at)).secs), "%Y%m%dT%H%M%SZ");
}

std::string local_stamp(std::optional<SysTime> at) {
  return fmt_tm(local_tm(split(now_or(at)).secs), "%Y%m%d-%H%M%S");
}

std::string local_iso_seconds(std::optional<SysTime> at) {
  return fmt_tm(local_tm(split(now_or(at)).secs), "%Y-%m-%dT%H:%M:%S");
}

std::string local_iso(std::optional<SysTime> at) {
  const Split s = split(now_or(at));
  const std::tm local = local_tm(s.secs);
  std::string out = fmt_tm(local, "%Y-%m-%dT%H:%M:%S");
  if (s.micros != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(s.micros));
    out += fraction;
  }
  const long offset = local.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + zone;
}

std::string local_dashed_stamp(std::optional<SysTime> at) {
  return fmt_tm(local_tm(split(now_or(at)).secs), "%Y-%m-%d-%H-%M-%S");
}

std::string local_date_compact(std::optional<SysTime> at) {
  return fmt_tm(local_tm(split(now_or(at)).secs), "%Y%m%d");
}

int local_utc_offset_seconds(double epoch_seconds) {
  return static_cast<int>(local_tm(static_cast<std::time_t>(std::floor(epoch_seconds))).tm_gmtoff);
}

double epoch_seconds(std::optional<SysTime> at) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now_or(at).time_since_epoch()).count();
  return static_cast<double>(us) / 1e6;
}

int64_t epoch_ms(std::optional<SysTime> at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_or(at).time_since_epoch()).count();
}

namespace {

// The whole number spelled by exactly `n` digits at text[at], or -1.
int digits_at(const std::string& text, size_t at, size_t n) {
  if (at + n > text.size()) return -1;
  int v = 0;
  for (size_t k = at; k < at + n; ++k) {
    if (!std::isdigit(static_cast<unsigned char>(text[k]))) return -1;
    v = v * 10 + (text[k] - '0');
  }
  return v;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<int64_t> parse_utc_z(const std::string& text) {
  static constexpr char kShape[] = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != sizeof kShape - 1) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == kShape[i];
    if (!ok) return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = digits_at(text, 0, 4) - 1900;
  tm.tm_mon = digits_at(text, 5, 2) - 1;
  tm.tm_mday = digits_at(text, 8, 2);
  tm.tm_hour = digits_at(text, 11, 2);
  tm.tm_min = digits_at(text, 14, 2);
  tm.tm_sec = digits_at(text, 17, 2);
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59)
    return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

std::optional<SysTime> parse_iso(const std::string& text) {
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  int y = digits_at(text, 0, 4), mo = digits_at(text, 5, 2), d = digits_at(text, 8, 2);
  int h = digits_at(text, 11, 2), mi = digits_at(text, 14, 2), s = digits_at(text, 17, 2);
  // An impossible date (February 30th, hour 25) is junk, not a later day that
  // timegm would quietly roll over to.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      s < 0 || s > 59)
    return std::nullopt;
  size_t i = 19;
  int64_t micros = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int ndig = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      if (ndig < 6) micros = micros * 10 + (text[i] - '0');
      ++ndig;
      ++i;
    }
    if (ndig == 0) return std::nullopt;
    for (int k = ndig; k < 6; ++k) micros *= 10;
  }
  int offset_min = 0;
  if (i < text.size()) {
    if (text[i] == 'Z' && i + 1 == text.size()) {
      ++i;
    } else if ((text[i] == '+' || text[i] == '-') && text.size() - i == 6 && text[i + 3] == ':') {
      int oh = digits_at(text, i + 1, 2), om = digits_at(text, i + 4, 2);
      if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
      offset_min = (oh * 60 + om) * (text[i] == '-' ? -1 : 1);
      i = text.size();
    } else {
      return std::nullopt;
    }
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  std::time_t t = timegm(&tm);
  t -= static_cast<std::time_t>(offset_min) * 60;
  return SysTime(std::chrono::seconds(t)) + std::chrono::microseconds(micros);
}

}  // namespace base
