// The outcome of reading or writing a trace's bytes (a trace file, a
// journal), and the progress callback of such long work.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

enum TraceFileCode : int {
    kTraceFileOk = 0,
    kTraceFileCannotOpen = 1,  // the file could not be opened or created
    kTraceFileBadVersion = 2,  // a version other than 100, 105, 106, 150
    kTraceFileEndOfFile = 3,   // the file ends before its counts are met
    kTraceFileIoError = 4,     // a read or write error of the system
    kTraceFileNoMemory = 5,    // a block could not be allocated
};

struct TraceFileResult {
    int Code = kTraceFileOk;
    // The text a user is shown for the failure; empty on success. For
    // kTraceFileEndOfFile: "An attempt was made to access an unnamed file past
    // its end."; for system errors the file-error text with the path. For
    // kTraceFileCannotOpen the text says why (the window shows nothing then).
    std::string Message;
    int32_t Version = 0;  // the version read (0 when none could be read)
    int SystemError = 0;  // errno of a system failure, else 0
    // For a read that stopped early: the bytes read whole before the failure
    // (the offset at which the file breaks off).
    uint64_t Offset = 0;
    // The file was a recording's journal (Version is then 0; for a journal
    // whose last record is cut, Offset is where its whole records end).
    bool Journal = false;

    bool Ok() const { return Code == kTraceFileOk; }
};

// Called now and then during long reads and writes with the bytes done so far
// and the total (the file size when reading, when it is known; the size
// the file will have when writing).
using TraceFileProgress = std::function<void(uint64_t done, uint64_t total)>;
