// Texts of an item's timing (completion time and duration from the driver),
// for the command list's "Duration" column, qtr and the Decode tab.
#pragma once

#include "store/TraceItem.h"

#include <cstdint>
#include <string>

// Title of the column that follows "Data ret" while the trace holds timing.
inline constexpr const char* kDurationColumnTitle = "Duration";

// A duration in 100 ns units as milliseconds with microseconds: "812.345 ms".
std::string DurationText(uint64_t units);
// The item's duration; empty for an item without timing.
std::string DurationText(const CTraceItem& item);
// A completion time (100 ns units since 1601-01-01 UTC) as local time with
// microseconds: "2026-12-18 14:03:07.123456".
std::string CompletionText(uint64_t fileTime);
// The item's completion time; empty for an item without timing.
std::string CompletionText(const CTraceItem& item);
// Completion of item minus completion of previous, as "+12.345 ms" (or
// "-..." when item completed first); empty when either has no timing.
std::string SincePreviousText(const CTraceItem& item, const CTraceItem* previous);
