// The ways the "Time" column can show an item's time (View > Time Display,
// `qtr rows --time`): the time of day (as always), the date and time, the
// seconds since the first item and since the previous item shown. Items
// with timing from the driver are shown to the microsecond (their
// completion time); the others to the millisecond (their insertion time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct CTraceItem;

enum class TimeDisplay : uint8_t {
    TimeOfDay = 0,  // "18:10:20.004"
    DateAndTime,    // "2026-12-18 18:10:20.004" / "... .004512"
    SinceFirst,     // "12.345" / "12.345678" seconds since the first item
    SincePrevious,  // "0.105" seconds since the previous item shown
};

// "time of day", "date and time", "since first", "since previous".
const char* TimeDisplayName(TimeDisplay d);
// qtr's names: "absolute", "relative", "delta" (and "day" for the time of
// day); nullopt for others.
std::optional<TimeDisplay> TimeDisplayFromOption(std::string_view name);

// The text of the item's time. first and previous matter only for the
// relative forms; without them (the first row) the difference is 0.
std::string TimeDisplayText(const CTraceItem& item, TimeDisplay display, const CTraceItem* first,
                            const CTraceItem* previous);

// Microseconds since 1601 of the insertion time (a local time, taken as it
// stands), for differences.
int64_t InsertionMicroseconds(const CTraceItem& item);
