/*
 * Reads the system clock once and splits that one moment into local calendar fields and
 * milliseconds, so that they all belong together.
 */
#include "base/SystemCalls.h"
#include "store/TraceItem.h"

#include <chrono>
#include <ctime>

LocalTime GetLocalTimeNow()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    ToLocalTime(secs, tm);
    LocalTime t;
    // tm counts years from 1900 and months from 0: 124 becomes 2024, and 0 becomes January as 1.
    t.wYear = static_cast<uint16_t>(tm.tm_year + 1900);
    t.wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
    t.wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
    t.wDay = static_cast<uint16_t>(tm.tm_mday);
    t.wHour = static_cast<uint16_t>(tm.tm_hour);
    t.wMinute = static_cast<uint16_t>(tm.tm_min);
    t.wSecond = static_cast<uint16_t>(tm.tm_sec);
    t.wMilliseconds = static_cast<uint16_t>(ms < 0 ? 0 : ms);
    return t;
}
