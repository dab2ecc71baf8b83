/*
 * Formats the driver's times, which count in units of 100 ns, as durations, local completion times
 * and signed gaps between two items. The overloads that take an item check HasTiming and return an
 * empty text without it; the others format the bare number.
 */
#include "text/Timing.h"

#include "base/SystemCalls.h"
#include "protocol.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

std::string DurationText(uint64_t units)
{
    // The last digit is cut off, not rounded: 8123456 units are 812345 microseconds, shown as
    // "812.345 ms".
    const uint64_t us = units / 10;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%03" PRIu64 " ms", us / 1000, us % 1000);
    return buf;
}

std::string DurationText(const CTraceItem& item)
{
    return item.HasTiming ? DurationText(item.Duration) : std::string();
}

std::string CompletionText(uint64_t fileTime)
{
    // Seconds and microseconds since 1970, rounded down also before it.
    const int64_t units = static_cast<int64_t>(fileTime - QW_FILETIME_UNIX_EPOCH);
    int64_t secs = units / 10000000;
    int64_t rest = units % 10000000;
    // Division rounds toward zero, so one unit before 1970 gives 0 and -1; this makes it second -1
    // with the fraction .999999.
    if (rest < 0) {
        rest += 10000000;
        --secs;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (!ToLocalTime(t, tm))
        return std::string();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(rest / 10));
    return buf;
}

std::string CompletionText(const CTraceItem& item)
{
    return item.HasTiming ? CompletionText(item.TimeComplete) : std::string();
}

std::string SincePreviousText(const CTraceItem& item, const CTraceItem* previous)
{
    if (!item.HasTiming || !previous || !previous->HasTiming)
        return std::string();
    // Compared first because an unsigned difference below zero would wrap to a huge number.
    const bool earlier = item.TimeComplete < previous->TimeComplete;
    const uint64_t d = earlier ? previous->TimeComplete - item.TimeComplete
                               : item.TimeComplete - previous->TimeComplete;
    return (earlier ? "-" : "+") + DurationText(d);
}
