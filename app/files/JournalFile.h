// A journal opened as File Open opens a trace file: its readers, items,
// timing and message lines go into the document.
#pragma once

#include "files/TraceFile.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class CVarnoltDoc;
class CTraceStore;

// Fills the (cleared) document from the journal's bytes. The result: Ok, or
// kTraceFileEndOfFile when the last record is cut (Offset: where the whole
// records end; everything before is loaded), kTraceFileBadVersion for a
// header this program does not read. Unlike a trace file that breaks off, a
// cut journal can be saved and printed: keeping what it holds is its purpose.
TraceFileResult ReadJournalInto(CVarnoltDoc& doc, const uint8_t* data, size_t size);
// The same from a store that has opened a journal (its items copied).
TraceFileResult FillFromJournalStore(CVarnoltDoc& doc, const CTraceStore& store, const struct StoreResult& opened);
// The same, the document taking the store (its items read where they lie).
TraceFileResult AdoptJournalStore(CVarnoltDoc& doc, std::unique_ptr<CTraceStore> store,
                                  const struct StoreResult& opened);
// A journal's faults in the words of its reader: r's code and message for a
// header this program does not read, a cut last record or no memory (r is
// left alone for any other result of the open).
void TellJournalResult(const struct StoreResult& opened, TraceFileResult& r);
