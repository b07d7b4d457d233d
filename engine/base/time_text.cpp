#include "base/time_text.h"

#include <cctype>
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
  std::time_t t = split(now_or(at)).secs;
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt_tm(tm, "%Y%m%d-%H%M%S");
}

double epoch_seconds(std::optional<SysTime> at) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now_or(at).time_since_epoch()).count();
  return static_cast<double>(us) / 1e6;
}

int64_t epoch_ms(std::optional<SysTime> at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_or(at).time_since_epoch()).count();
}

std::optional<SysTime> parse_iso(const std::string& text) {
  int y, mo, d, h, mi, s;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6 ||
      consumed != 19)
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
      int oh = 0, om = 0;
      if (std::sscanf(text.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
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
