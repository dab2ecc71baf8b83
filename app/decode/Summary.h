// The one-line summary of a trace item (the list's "Info" column, `qtr rows
// --info`): for a transmit the command's name with its main parameter and
// what the answer means ("SELECT A0000000031010 -> 61 1C: 28 bytes
// available", "VERIFY key 81 -> 63 C2: wrong, 2 tries left"); for other
// requests the request, its value and the status by name ("POWER
// SCARD_COLD_RESET (cold reset) -> STATUS_SUCCESS").
//
// GUI-free and thread-safe; any bytes give a line, never a read past the end.
// Secrets (a PIN's digits, key material) never appear: a command that
// carries one is named by its reference only.
#pragma once

#include <string>

struct CTraceItem;

// Title of the list's column of summaries.
inline constexpr const char* kInfoColumnTitle = "Info";

std::string ItemSummary(const CTraceItem& item);

// The answer part of a transmit's summary for a status word, as used after
// " -> ": "61 1C: 28 bytes available". ins < 0: none known.
std::string StatusWordSummary(unsigned sw1, unsigned sw2, unsigned cla, int ins);
