#include "patch/calendar.h"

#include <climits>
#include <cstdio>

namespace klammerer {

namespace {

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a date (the days-to-civil algorithm of the
// proleptic Gregorian calendar, exact for any 64-bit day count in range).
CivilDate civil_from_days(int64_t days) {
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t day_of_era = days - era * 146097;
  int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  int64_t mp = (5 * day_of_year + 2) / 153;
  unsigned day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
  unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

bool format_stamp(int64_t seconds, StampKind kind, std::string& text) {
  int64_t days = floor_div(seconds, 86400);
  int64_t second_of_day = seconds - days * 86400;
  CivilDate date = civil_from_days(days);
  // The C library's broken-down time counts years from 1900 in an int.
  if (date.year - 1900 > INT_MAX || date.year - 1900 < INT_MIN) return false;
  char buffer[64];
  if (kind == StampKind::DATE) {
    snprintf(buffer, sizeof buffer, "%lld-%02u-%02u", static_cast<long long>(date.year), date.month,
             date.day);
  } else {
    snprintf(buffer, sizeof buffer, "%02u:%02u:%02u", static_cast<unsigned>(second_of_day / 3600),
             static_cast<unsigned>(second_of_day / 60 % 60),
             static_cast<unsigned>(second_of_day % 60));
  }
  text = buffer;
  return true;
}

}  // namespace klammerer
