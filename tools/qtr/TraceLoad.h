// Opening a trace file for a qtr subcommand, with the exit statuses every
// subcommand that reads trace files shares.
#pragma once

#include "files/TraceFile.h"

#include <string>

class CVarnoltDoc;

namespace qtr {

// 0 the whole file was read; 1 bad arguments; 2 the file cannot be opened or
// has an unsupported version (nothing printed); 3 it breaks off or its counts
// cannot be met (what was read is printed, then the message).
enum { kExitOk = 0, kExitUsage = 1, kExitCannotRead = 2, kExitPartial = 3 };

// Opens path into doc as File Open does. Returns -1 when the caller goes on
// (the whole file or a part of it was read: see result), or kExitCannotRead
// after writing why to stderr.
int LoadTrace(CVarnoltDoc& doc, const std::string& path, TraceFileResult& result);

}  // namespace qtr
