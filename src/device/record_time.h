// Local dates and times of device recordings. Devices keep their recordings in local time, the
// library in seconds since 1970; the conversions use the process's time zone and are safe on any
// number of threads at once (no shared conversion buffer).
#pragma once

#include <cstdint>
#include <ctime>

namespace tavro {

// A local date and time as devices give it.
struct LocalDateTime {
    int32_t year = 0;   // e.g. 2024
    int32_t month = 0;  // 1-12
    int32_t day = 0;
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
    int32_t weekday = 0;   // 0 Sunday
    int32_t daylight = 0;  // 1 while summer time is in force
};

// The local date and time of `t`; all zero when it cannot be converted.
LocalDateTime LocalDateTimeOf(time_t t);

// Seconds since 1970 of a local date and time; where the clock is set back and the time occurs
// twice, or is set forward and it does not occur, the zone's rules decide. -1 when the fields do not
// name a time.
time_t TimeOfLocal(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second);

}  // namespace tavro
