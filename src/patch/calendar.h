// The stamp's calendar: a file time as the date or the time of day that
// "/fd" and "/ft" write into a page.
#pragma once

#include <cstdint>
#include <string>

namespace klammerer {

// "/fd" and "/ft": the page's modification date or its time of day.
enum class StampKind { DATE, TIME };

// "YYYY-MM-DD" or "HH:MM:SS" of the whole second, in UTC, by the
// proleptic Gregorian calendar, so that times before 1970 work everywhere;
// false for a year the calendar of the C library cannot hold either.
bool format_stamp(int64_t seconds, StampKind kind, std::string& text);

}  // namespace klammerer
