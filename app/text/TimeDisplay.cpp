/*
 * Turns an item's time into the text of the chosen display form, and the forms to and from their
 * names. The absolute forms print the insertion time, or the completion time when the date is
 * asked for and the driver gave timing. The relative forms go through Difference, which picks one
 * clock for both items, and then Seconds, which formats the signed result. No state is kept: the
 * caller supplies the first and the previous item.
 */
#include "text/TimeDisplay.h"

#include <cinttypes>
#include <cstdio>

#include "store/TraceItem.h"
#include "text/Timing.h"

namespace {

// Days since 1970-01-01 of a civil date (any year, proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // January and February count as the end of the year before, so that the leap day falls last in
    // the shifted year.
    y -= m <= 2;
    // Rounds down for negative years as well, which plain division would not: year -1 gives era
    // -1, and yoe stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from 1 March: 1 March gives 0, and 1 April gives (153 + 2) / 5 = 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days. 1970-01-01 becomes year 1969, era 4 and day 135080 of the era:
    // 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string Seconds(int64_t us, bool micro)
{
    const bool negative = us < 0;
    // Adding 1 before the negation keeps the lowest int64_t value from overflowing.
    const uint64_t a = negative ? static_cast<uint64_t>(-(us + 1)) + 1 : static_cast<uint64_t>(us);
    char buf[48];
    // Both forms cut off and do not round: 12345678 is "12.345678" or "12.345".
    if (micro)
        std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%06" PRIu64, negative ? "-" : "", a / 1000000, a % 1000000);
    else
        std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%03" PRIu64, negative ? "-" : "", a / 1000000,
                      a % 1000000 / 1000);
    return buf;
}

// The difference item - other in microseconds, and whether both carry
// timing (then from the completion times, to the microsecond).
int64_t Difference(const CTraceItem& item, const CTraceItem& other, bool& micro)
{
    // Both items must have timing; otherwise both insertion times are used, so that two different
    // clocks are never subtracted.
    micro = item.HasTiming && other.HasTiming;
    if (micro) {
        // The times are unsigned, so the smaller is taken from the larger and the sign is put back
        // afterwards.
        const bool earlier = item.TimeComplete < other.TimeComplete;
        const uint64_t d = earlier ? other.TimeComplete - item.TimeComplete : item.TimeComplete - other.TimeComplete;
        const int64_t us = static_cast<int64_t>(d / 10);
        return earlier ? -us : us;
    }
    return InsertionMicroseconds(item) - InsertionMicroseconds(other);
}

}  // namespace

const char* TimeDisplayName(TimeDisplay d)
{
    switch (d) {
    case TimeDisplay::TimeOfDay: return "time of day";
    case TimeDisplay::DateAndTime: return "date and time";
    case TimeDisplay::SinceFirst: return "since first";
    case TimeDisplay::SincePrevious: return "since previous";
    }
    return "time of day";
}

std::optional<TimeDisplay> TimeDisplayFromOption(std::string_view name)
{
    if (name == "day")
        return TimeDisplay::TimeOfDay;
    if (name == "absolute")
        return TimeDisplay::DateAndTime;
    if (name == "relative")
        return TimeDisplay::SinceFirst;
    if (name == "delta")
        return TimeDisplay::SincePrevious;
    return std::nullopt;
}

// Zero is 1970-01-01 00:00 of the item's local time, the origin of DaysFromCivil. No time zone is
// applied.
int64_t InsertionMicroseconds(const CTraceItem& item)
{
    const LocalTime& t = item.TimeInsert;
    // Out-of-range fields (a damaged file) still give a number, never a fault.
    const unsigned month = t.wMonth >= 1 && t.wMonth <= 12 ? t.wMonth : 1;
    const int64_t days = DaysFromCivil(t.wYear, month, t.wDay);
    const int64_t secs = days * 86400 + int64_t{t.wHour} * 3600 + int64_t{t.wMinute} * 60 + t.wSecond;
    return secs * 1000000 + int64_t{t.wMilliseconds} * 1000;
}

std::string TimeDisplayText(const CTraceItem& item, TimeDisplay display, const CTraceItem* first,
                            const CTraceItem* previous)
{
    const LocalTime& t = item.TimeInsert;
    char buf[64];
    switch (display) {
    case TimeDisplay::TimeOfDay:
        // The remainders hold each field to its width: an hour of 123 shows as 23.
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", t.wHour % 100, t.wMinute % 100, t.wSecond % 100,
                      t.wMilliseconds % 1000);
        return buf;
    case TimeDisplay::DateAndTime:
        if (item.HasTiming) {
            const std::string c = CompletionText(item);
            // An empty text means the conversion to local time failed; the insertion time is then
            // shown instead.
            if (!c.empty())
                return c;
        }
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.wYear % 10000, t.wMonth % 100,
                      t.wDay % 100, t.wHour % 100, t.wMinute % 100, t.wSecond % 100, t.wMilliseconds % 1000);
        return buf;
    case TimeDisplay::SinceFirst:
    case TimeDisplay::SincePrevious: {
        const CTraceItem* other = display == TimeDisplay::SinceFirst ? first : previous;
        // Without another item this start value decides the form: "0.000000" for an item with
        // timing, "0.000" for one without. Otherwise Difference overwrites it.
        bool micro = item.HasTiming;
        const int64_t us = other != nullptr ? Difference(item, *other, micro) : 0;
        return Seconds(us, micro);
    }
    }
    return std::string();
}
