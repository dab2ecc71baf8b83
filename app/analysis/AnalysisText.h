// The sessions tree and the statistics as text, JSON and CSV (the output of
// `qtr sessions` and `qtr stats`; the window copies the same texts).
#pragma once

#include "analysis/Analysis.h"

#include <functional>
#include <string>

// The name of a reader by its id ("" when it is not known).
using AnalysisReaderName = std::function<std::string(uint32_t readerId)>;

// One line per node, two blanks of indent per level, starting with the
// readers: "TEXT: items FIRST-LAST (rows FIRST-LAST), N rows, D ms".
std::string SessionsText(const CTraceAnalysis& a, const AnalysisReaderName& name);
// The tree as one JSON object (layout in the README).
std::string SessionsJson(const CTraceAnalysis& a, const AnalysisReaderName& name);

// The node's line without its rows, readers named: reader 1 "Name".
std::string SessionNodeLine(const CSessionNode& node, const AnalysisReaderName& name);
// Its rows: "items 3-9 (rows 2-8), 7 rows, 1.250 ms" or "item 4 (row 3)".
std::string SessionNodeSpan(const CSessionNode& node);

// A filter expression that keeps the node's rows (Filter to this): its
// reader and its items from the first to the last, with the channel of an
// application or a secure channel; "" for the root (every row). Rows of the
// list are in item-number order, so the range holds only the node's rows,
// but for a refused SELECT inside an application's range.
std::string NodeFilterExpression(const CSessionNode& node);

std::string StatsText(const CTraceStats& s, const AnalysisReaderName& name);
std::string StatsJson(const CTraceStats& s, const AnalysisReaderName& name);
std::string StatsCsv(const CTraceStats& s, const AnalysisReaderName& name);

// Milliseconds with three decimals from 100 ns units: "1.250".
std::string DurationMs(uint64_t units);
// The instruction's name in its family, or "INS XX".
std::string InsLabel(const CInsStats& ins);
// "9000" for 0x9000.
std::string SwText(uint16_t sw);
// The upper edge of histogram bin i in words: "10 us", "2 ms", "5 s";
// "> 5 s" for the last bin.
std::string DurationBinText(int bin);
// The security level of EXTERNAL AUTHENTICATE in words: "C-MAC, C-DECRYPTION",
// "no secure messaging".
std::string SecurityLevelText(int level);
