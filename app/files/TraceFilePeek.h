// A look at the start of a trace file before anything is thrown away: File
// Open clears the trace before it reads, so a file that cannot be read at
// all (missing, a folder, too short, a version this program does not read)
// is found here first and the trace on screen stays.
#pragma once

#include <string>

#include "files/TraceFile.h"

// Ok() when the file opens and begins with a version that can be read;
// otherwise the failure, with the same message the reader gives.
TraceFileResult PeekTraceFile(const std::string& path);
