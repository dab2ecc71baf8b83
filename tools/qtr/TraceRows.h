// What the reading commands share: a trace read straight from its store,
// with the headless row list (the window's list order, engine/RowList.h),
// the --filter option and row numbers given on the command line.
#pragma once

#include "TraceLoad.h"

#include "engine/RowList.h"
#include "store/StoreTrace.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

class CFilter;

namespace qtr {

// A trace with the command list's order, loaded from one file: its rows
// are those the window's list shows of the same file (unnumbered items
// numbered by their place).
struct LoadedTrace {
    std::unique_ptr<CStoreTrace> trace;  // once Load went on
    CRowList rows;
    TraceFileResult result;
    std::string path;

    // LoadStore's answer: -1 to go on (the whole file or a part was read).
    int Load(const std::string& file);
    const ITraceView& Trace() const { return *trace; }
};

// After printing what was read: the failure, if any, and the exit status.
int Finish(const LoadedTrace& t);

// A row number as the commands take it: decimal digits only (a row of the
// list, from 0).
bool ParseRowNumber(const std::string& text, size_t& row);

// The filter of a --filter EXPR (none: every row is kept). False after
// showing where and why the expression cannot be read (a usage error).
bool ParseFilterOption(const std::optional<std::string>& expression, CFilter& filter);

}  // namespace qtr
