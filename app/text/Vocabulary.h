// The command vocabulary: the four code tables, the command list's column
// set, the row texts of a trace item and the texts of the detail views.
// Constant data and pure functions; callable from any thread.
#pragma once

#include "text/Codes.h"
#include "text/Instructions.h"

#include <array>
#include <cstdint>
#include <string>

struct CTraceItem;
struct ReaderInfo;

// The four lookups (GetCommandDesc, GetCommandCodeDesc, GetStatusDesc,
// GetCardCommandName) read the list texts of the one request, attribute,
// status and instruction tables (text/Codes.h, text/Instructions.h).

struct ColumnDef {
    const char* Title;
    bool AutoFit;
};
inline constexpr int kColumnCount = 20;
extern const ColumnDef kColumns[kColumnCount];

using RowTexts = std::array<std::string, kColumnCount>;

// The 20 cell texts of one item with the command list's fall-backs; reader
// may be nullptr.
RowTexts BuildRowTexts(const CTraceItem& item, const ReaderInfo* reader);
// One cell of the same (for views that build texts only when shown).
std::string BuildCellText(const CTraceItem& item, const ReaderInfo* reader, int column);
// The length in characters of each of the 20 cell texts, worked out without
// building them (for fitting columns to their longest text).
using RowLengths = std::array<int, kColumnCount>;
RowLengths BuildRowLengths(const CTraceItem& item, const ReaderInfo* reader);
// The characters of the "Reader" cell of a reader (0 for none).
int ReaderTextChars(const ReaderInfo* reader);
// The command list's auto-fit rule for one row: every auto-fit column whose
// cell text has more characters than longest[column] gets that length in
// longest. Returns the set of those columns (bit c for column c).
// readerChars is ReaderTextChars of the item's reader.
uint32_t FitRowLengths(const CTraceItem& item, int readerChars, RowLengths& longest);

// The first input word (bytes 0 to 3, little-endian) of an item; false when
// the item has no input data. An input of 1 to 3 bytes gives the bytes
// present with the missing high bytes taken as zero, in every view.
bool FirstInputWord(const CTraceItem& item, uint32_t& word);

// Text of the "Command" detail view (lines separated by "\r\n").
std::string CommandDetailText(const CTraceItem& item);
// Text of the "Send"/"Receive" detail views: "%02X " per byte.
std::string BytesDetailText(const uint8_t* data, uint32_t length);
