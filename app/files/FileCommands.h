// The document side of File New, Open and Save (the dialogs are the
// window's).
#pragma once

#include "store/TraceFileResult.h"

#include <string>

class CVarnoltDoc;

namespace FileCommands {

// New: system list active (enumerated again if a reader was removed), the
// reader tree refilled, the tab window back to "History", trace cleared.
void New(CVarnoltDoc& doc);
// Enabled while no reader of the active list is monitored (New and Open).
bool CanNew(const CVarnoltDoc& doc);
// Enabled while CanSave is set (Save and Save As).
bool CanSave(const CVarnoltDoc& doc);
// Open from the opening of the file on: nothing changes when it cannot be
// opened; otherwise the document is cleared and filled with what the file
// holds; CanSave and CanPrint are set only when all of it was read.
TraceFileResult Open(CVarnoltDoc& doc, const std::string& path, const TraceFileProgress& progress = {});
// Save from the creation of the file on: version 150, or 160 when some item
// carries timing; version 150 forces 150 (TraceFileVersionFor). A trace
// saved whole is no longer modified, and its recording's journal is removed.
TraceFileResult Save(CVarnoltDoc& doc, const std::string& path, const TraceFileProgress& progress = {},
                     int32_t version = 0);
// Opens a journal left behind as an unsaved trace that now owns it (a save
// or a discard removes it).
TraceFileResult RecoverJournal(CVarnoltDoc& doc, const std::string& path);
// The dialogs' rule: a full path must be longer than 4 characters.
bool IsUsablePath(const std::string& path);

}  // namespace FileCommands
