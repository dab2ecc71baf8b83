// The few C library calls whose form differs between the program's two
// systems. platform/posix/core and platform/win32/core implement them; the
// build compiles the one of its system into the core.
#pragma once

#include <ctime>

// The local calendar time of secs; false when the system cannot convert it.
bool ToLocalTime(std::time_t secs, std::tm& out);

// The same in UTC.
bool ToUtcTime(std::time_t secs, std::tm& out);

// A file opened for reading bytes (no text conversion, not inherited by
// child processes): a descriptor for read/fstat/close, -1 with errno set.
int OpenFileForReading(const char* path);

// The same for writing: created or truncated.
int OpenFileForWriting(const char* path);

// Whether err (an errno value) says that a disk quota is exhausted.
bool IsQuotaError(int err);

// Standard output and error pass the program's bytes on unchanged (no line
// end conversion), so that what a command prints is the same everywhere.
void SetBinaryStdio();

// handler runs on an interrupt (Ctrl+C) or termination request; blocking
// calls are not restarted where the system restarts them.
void OnStopRequests(void (*handler)(int));
