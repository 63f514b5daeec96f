/*
 * Converts between an instant (seconds and nanoseconds since 1970 UTC) and calendar text, using
 * integer day arithmetic instead of time_t helpers, so years far from 1970 work. Formatting adds
 * the offset, splits the result into days and seconds of the day, and turns the days into a date;
 * parsing checks the fields, turns the date into days and takes the offset off again. Both ways
 * rely on division that rounds down, because moments before 1970 are negative.
 */
#include "common/base/timestamp.hpp"

#include <ctime>
#include <limits>

#include "common/base/text.hpp"

namespace mirn::base {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last; January and February belong to
  // the year before.
  y -= m <= 2;
  // Rounds down to a 400-year block: y = -1 gives era -1 and yoe 399, so yoe stays in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // Day of the year from 1 March, starting at 0: 1 May gives (153 * 2 + 2) / 5 + 0 = 61, the days
  // of March and April.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

// Inverse of DaysFromCivil. Day 0 gives era 4, doe 135080, yoe 369 and doy 306, hence mp 10: 1
// January, and the last line moves 1969 on to 1970.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds towards minus infinity where `/` rounds towards zero: FloorDiv(-1, 86400) is -1, so the
// second before 1970 falls on day -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1..12, since it indexes the table; the parser checks the month first.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Reads exactly `n` digits at s[pos]; false when they are not all digits.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Timestamp Timestamp::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &local);
  return Timestamp{int64_t(ts.tv_sec), int32_t(ts.tv_nsec), int32_t(local.tm_gmtoff)};
}

Timestamp Timestamp::Add(std::chrono::nanoseconds d) const {
  Timestamp t = *this;
  // The remainder keeps the sign of `d`, so total may be negative or exceed a second. FloorDiv
  // carries either way: from nanos 0, adding -1 ns gives -1 second and nanos 999999999.
  int64_t total = int64_t(nanos) + d.count() % 1000000000;
  t.unix_seconds += d.count() / 1000000000 + FloorDiv(total, 1000000000);
  total -= FloorDiv(total, 1000000000) * 1000000000;
  t.nanos = int32_t(total);
  return t;
}

int64_t Timestamp::UnixNanos() const {
  // One second below the true limit, which leaves room for adding nanos without overflow. The zero
  // time lies below -kMax and gives the minimum.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (unix_seconds > kMax) return std::numeric_limits<int64_t>::max();
  if (unix_seconds < -kMax) return std::numeric_limits<int64_t>::min();
  return unix_seconds * 1000000000 + nanos;
}

std::string FormatRFC3339(const Timestamp& t) {
  const int64_t local = t.unix_seconds + t.offset_seconds;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[80];
  int n = snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                   int(secs / 3600), int(secs % 3600 / 60), int(secs % 60));
  std::string s(buf, size_t(n));
  if (t.nanos != 0) {
    snprintf(buf, sizeof buf, "%09d", t.nanos);
    std::string f(buf);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += '.';
    s += f;
  }
  if (t.offset_seconds == 0) {
    s += 'Z';
  } else {
    int off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
    snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset_seconds < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
    s += buf;
  }
  return s;
}

Result<Timestamp> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("parsing time " + Quote(s) + " as RFC 3339: invalid time"); };
  int year, month, day, hour, minute, second;
  // The length is tested before the fixed indexes are read: 19 characters of date and time plus at
  // least one for the zone.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) ||
      s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || unsigned(day) > DaysInMonth(year, unsigned(month)) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits scale is
    // 0, and further digits are read but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += int32_t((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Timestamp t;
  // The fields are local time, so the offset is subtracted: 10:00 at +02:00 is 08:00 UTC.
  t.unix_seconds =
      DaysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

}  // namespace mirn::base
