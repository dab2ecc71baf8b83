// The trace file (.qtr): version 150 written, or 160 when some item carries
// timing; 100, 105, 106, 150 and 160 read.
//
// A plain little-endian stream: the version, then the readers, the items and
// (from version 105 on) the message lines, each section a u32 count followed
// by its blocks. Version 160 is version 150 followed by a timing section: a
// u32 count, then per timed item its position in the item section (u32),
// its completion time and its duration (u64 each, 100 ns units). Every count and length is checked against the bytes that are
// really left in the file before anything is allocated for it.
#pragma once

#include "store/TraceFileResult.h"

#include <cstdint>
#include <functional>
#include <string>

class CVarnoltDoc;
class ITraceView;
struct stat;

inline constexpr int32_t kTraceFileVersion = 150;
inline constexpr int32_t kTraceFileTimingVersion = 160;
// Bytes of one entry of the timing section.
inline constexpr uint32_t kTimingEntryBytes = 20;
bool IsReadableTraceVersion(int32_t version);

// The texts of the file-error messages; %1 is replaced by name.
std::string FileErrorText(int systemError, const std::string& name);
std::string EndOfFileText();  // "An attempt was made to access an unnamed file past its end."
// Opens path for reading as File Open does: the descriptor, with st filled
// in; or -1 with r set to File Open's "cannot open" result (a folder too).
int OpenTraceFileForReading(const std::string& path, struct stat& st, TraceFileResult& r);

// Low level: reads the file at path into doc as File Open does from its
// clear on (the document is cleared once the file is open). A recording's
// journal is read as well (files/JournalFile.h).
TraceFileResult ReadTraceFile(CVarnoltDoc& doc, const std::string& path, const TraceFileProgress& progress = {});
// The same read field by field into items of the document's own, as a
// stream is read (a plain file is opened in place by ReadTraceFile); the
// reference the in-place open is held against.
TraceFileResult ReadTraceFileSequentially(CVarnoltDoc& doc, const std::string& path,
                                          const TraceFileProgress& progress = {});
// Reads from memory (same rules; used for data that is not a plain file).
TraceFileResult ReadTraceBytes(CVarnoltDoc& doc, const uint8_t* data, size_t size,
                               const TraceFileProgress& progress = {});
// The version a trace (the document, or any view of a trace) is written in:
// version 0 (automatic) gives 160 when some item carries timing, else 150;
// 150 gives 150 (the timing is dropped).
int32_t TraceFileVersionFor(const ITraceView& trace, int32_t version = 0);
// Writes the trace: the active reader list, the items in trace order, the
// message lines and, for version 160, the timing section. version as above.
TraceFileResult WriteTraceFile(const ITraceView& trace, const std::string& path, const TraceFileProgress& progress = {},
                               int32_t version = 0);
// The same into memory.
std::string WriteTraceBytes(const ITraceView& trace, int32_t version = 0);
