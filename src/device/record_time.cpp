/*
 * Converts time_t to calendar fields and back through the C library, undoing or applying its
 * offsets: March 2024 is tm_year 124 and tm_mon 2.
 */
#include "device/record_time.h"

namespace tavro {

LocalDateTime LocalDateTimeOf(time_t t) {
    std::tm tm{};
    LocalDateTime out;
    if (localtime_r(&t, &tm) == nullptr) return out;
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    out.weekday = tm.tm_wday;
    // A negative tm_isdst means unknown and counts as no summer time.
    out.daylight = tm.tm_isdst > 0 ? 1 : 0;
    return out;
}

time_t TimeOfLocal(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second) {
    if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31) return -1;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Negative makes mktime work out summer time itself; the zero left by tm{} would claim
    // standard time and shift summer times.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

}  // namespace tavro
