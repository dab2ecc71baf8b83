// The document side of File New, Open and Save (the dialogs are the
// window's).
#include "files/FileCommands.h"

#include "engine/VarnoltDoc.h"
#include "base/CodePage.h"
#include "files/TraceFile.h"
#include "base/SystemCalls.h"

#include <filesystem>

namespace FileCommands {

void New(CVarnoltDoc& doc)
{
    // Start and Stop hold the same lock; while waiting, row insertions asked
    // for by a monitor thread still run.
    doc.Dispatcher().WaitRunningTasks(doc.CommandLock());
    doc.MakeSystemReadersActive();
    IReader* system = doc.GetSystemReaders();
    if (system && system->AnyRemoved())
        system->Refresh();
    if (IReaderTreeView* tree = doc.GetReaderTree())
        tree->FillTree(doc.GetReaders());
    if (ITabWindow* tabs = doc.GetTabWindow())
        if (tabs->GetActiveTab() != 0)
            tabs->SelectTab(0);
    doc.ClearTrace();
    doc.CommandLock().Set();
}

bool CanNew(const CVarnoltDoc& doc)
{
    IReader* readers = doc.GetReaders();
    return !(readers && readers->AnyMonitored());
}

bool CanSave(const CVarnoltDoc& doc)
{
    return doc.CanSave != 0;
}

TraceFileResult Open(CVarnoltDoc& doc, const std::string& path, const TraceFileProgress& progress)
{
    return ReadTraceFile(doc, path, progress);
}

TraceFileResult Save(CVarnoltDoc& doc, const std::string& path, const TraceFileProgress& progress, int32_t version)
{
    TraceFileResult r = WriteTraceFile(doc, path, progress, version);
    // Only a file written whole holds the trace.
    if (r.Ok()) {
        doc.SetModifiedFlag(false);
        // Saved whole: the recording's journal is not needed any more.
        if (!doc.GetRecordingJournal().empty()) {
            // Its in-use mark goes first (Windows removes no open file).
            const std::string journal = doc.GetRecordingJournal();
            doc.ForgetRecordingJournal();
            std::error_code ec;
            std::filesystem::remove(PathFromUtf8(journal), ec);
        }
    }
    return r;
}

TraceFileResult RecoverJournal(CVarnoltDoc& doc, const std::string& path)
{
    TraceFileResult r = Open(doc, path);
    if (r.Journal && (r.Ok() || r.Code == kTraceFileEndOfFile)) {
        // An unsaved trace that owns its journal from now on.
        doc.AdoptRecordingJournal(path);
        doc.SetModifiedFlag(true);
    }
    return r;
}

bool IsUsablePath(const std::string& path)
{
    return Utf8Length(path) > 4;
}

}  // namespace FileCommands
