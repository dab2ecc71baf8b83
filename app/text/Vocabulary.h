// The command vocabulary: the four code tables, the command list's column
// set, the row texts of a trace item and the texts of the detail views.
// Constant data and pure functions; callable from any thread.
#pragma once

#include "text/Codes.h"
#include "text/Instructions.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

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
// The same appended to s.
void AppendCellText(std::string& s, const CTraceItem& item, const ReaderInfo* reader, int column);
// The 20 cell texts one after the other in out (emptied first): the text of
// column c ends at ends[c] and begins where the one before it ends (column
// 0 at 0). Built into the caller's buffer, so that a walk over many rows
// (find, filters over the texts) allocates nothing once out is large enough.
// Only the columns in the set are built (bit c for column c); the others
// are left empty.
using RowTextEnds = std::array<uint32_t, kColumnCount>;
inline constexpr uint32_t kAllColumnsSet = (1u << kColumnCount) - 1;
void BuildRowText(std::string& out, RowTextEnds& ends, const CTraceItem& item, const ReaderInfo* reader,
                  uint32_t columns = kAllColumnsSet);
// The columns whose texts may hold every character of text (in either
// letter case): the others are numbers that cannot (a search for "DOE"
// need not build the hexadecimal cells). "" may be held by every column.
uint32_t ColumnsThatMayHold(std::string_view text);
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
