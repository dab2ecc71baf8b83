// What the reading commands share: a trace loaded into a document whose
// list is the headless row list (the window's list order, engine/RowList.h),
// the --filter option and row numbers given on the command line.
#pragma once

#include "TraceLoad.h"

#include "engine/RowList.h"
#include "engine/VarnoltDoc.h"

#include <cstddef>
#include <optional>
#include <string>

class CFilter;

namespace qtr {

// A document with the command list's order, loaded from one file.
struct LoadedTrace {
    CVarnoltDoc doc;
    CRowList rows;
    TraceFileResult result;
    std::string path;

    LoadedTrace() { doc.AddView(&rows); }
    // LoadTrace's answer: -1 to go on (the whole file or a part was read).
    int Load(const std::string& file);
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
