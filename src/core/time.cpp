#include "core/time.h"

#include <date/date.h>

#include <ctime>
#include <sstream>

namespace kestrova::time {

std::string format_rfc3339(Utc t) {
  auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  auto frac = (ns - secs).count();
  std::string out = date::format("%FT%T", secs);
  if (frac != 0) {
    char digits[10];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::size_t keep = frac % 1000000 == 0 ? 3 : frac % 1000 == 0 ? 6 : 9;
    out += '.';
    out.append(digits, keep);
  }
  return out + "+00:00";
}

std::optional<Utc> parse_rfc3339(std::string_view text) {
  // The grammar is strict about its shape: date, 'T', time, optional fraction, zone.
  std::string s(text);
  if (s.size() < 20 || (s[10] != 'T' && s[10] != 't')) return std::nullopt;
  // A nanosecond system clock spans the years 1678 to 2262 only; outside them the conversion
  // would overflow, so such a time reads as no time.
  int year = 0;
  for (int i = 0; i < 4; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    year = year * 10 + (s[i] - '0');
  }
  if (year < 1679 || year > 2261) return std::nullopt;
  s[10] = 'T';
  char last = s.back();
  if (last == 'Z' || last == 'z') s.replace(s.size() - 1, 1, "+00:00");
  std::istringstream in(s);
  date::sys_time<std::chrono::nanoseconds> tp;
  std::chrono::minutes offset{};
  in >> date::parse("%FT%T%Ez", tp, offset);
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  // date::parse already applied the offset to a sys_time.
  return std::chrono::time_point_cast<Utc::duration>(tp);
}

std::int32_t local_offset_minutes(Utc t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  // localtime_r keeps the zone it read first. tzset() reads TZ again, and without TZ the zone file
  // whenever it was replaced: a laptop taken to another zone reports the new offset at once. Both
  // take the C library's zone lock, so this is safe from any thread.
  tzset();
  std::tm local{};
  if (!localtime_r(&tt, &local)) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff / 60);
}

}  // namespace kestrova::time
