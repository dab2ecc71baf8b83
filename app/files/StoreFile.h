// A trace file written straight from a store: the same bytes File Save
// writes of the document that File Open makes of the store's file (with the
// command list, which numbers unnumbered items by their position), without
// that document. Item blocks of a version 150 or 160 source are copied as
// they lie in the mapped file.
#pragma once

#include "files/TraceFile.h"

#include <cstdint>
#include <string>

class CTraceStore;

// version 0: 160 when some item has timing, else 150; 150: 150 without the
// timing.
TraceFileResult WriteStoreTraceFile(const CTraceStore& store, const std::string& path,
                                    const TraceFileProgress& progress = {}, int32_t version = 0);
std::string WriteStoreTraceBytes(const CTraceStore& store, int32_t version = 0);

// Opens a trace file or a journal into store with the results and texts
// File Open (ReadTraceFile) gives for the same path: a missing file, a
// folder, a version this program does not read, a file or journal that
// breaks off. What was read before a failure stays in the store, as in the
// document.
TraceFileResult OpenTraceStore(CTraceStore& store, const std::string& path);
