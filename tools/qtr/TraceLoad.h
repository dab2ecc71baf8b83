// Opening a trace file for a qtr subcommand, with the messages and exit
// statuses every subcommand that reads trace files shares.
#pragma once

#include "ExitStatus.h"
#include "decode/Decode.h"
#include "engine/RowList.h"
#include "files/TraceFile.h"

#include <string>

class CVarnoltDoc;
class CTraceStore;

struct FilterError;

namespace qtr {

// The rows of a loaded trace in list order, for the decoder and for the
// filter's `failed` (which looks at the rows after a row): CDecodeRowList
// (decode/Decode.h), which reads an opened trace's items where they lie.
using CRowDecodeList = CDecodeRowList;

// Opens path into doc as File Open does. Returns -1 when the caller goes on
// (the whole file or a part of it was read: see result), or kExitCannotRead
// after writing why to stderr: "qtr: FILE: cannot open: not found",
// "qtr: FILE: not a trace file (it is empty)",
// "qtr: FILE: unsupported trace file version N".
int LoadTrace(CVarnoltDoc& doc, const std::string& path, TraceFileResult& result);

// The same for a store (the file mapped and indexed, nothing copied), with
// the same messages, statuses and result; countsOnly: no index (a summary).
int LoadStore(CTraceStore& store, const std::string& path, TraceFileResult& result, bool countsOnly = false);

// After what was read of a file that broke off has been used: writes the
// failure ("qtr: FILE: breaks off at byte N", where the file ends) to
// stderr and returns kExitPartial.
int ReportPartial(const std::string& path, const TraceFileResult& result);

// ReportPartial for an output that is therefore not written: adds
// "qtr: OUT was not written".
int ReportPartialNotWritten(const std::string& path, const TraceFileResult& result, const std::string& out);

// A --filter expression that cannot be read: where and why, under the
// expression (tabs and line ends shown as blanks) with a caret at that place.
void ReportFilterError(const std::string& expression, const ::FilterError& e);

}  // namespace qtr
