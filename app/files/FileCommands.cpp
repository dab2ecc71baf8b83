// The document side of File New, Open and Save (the dialogs are the
// window's).
#include "engine/VarnoltDoc.h"
#include "base/CodePage.h"
#include "files/TraceFile.h"
#include "base/SystemCalls.h"

#include <filesystem>

void CVarnoltDoc::OnFileNew()
{
    // Start and Stop hold the same lock; while waiting, row insertions asked
    // for by a monitor thread still run.
    Dispatcher().WaitRunningTasks(CommandLock());
    MakeSystemReadersActive();
    IReader* system = GetSystemReaders();
    if (system && system->AnyRemoved())
        system->Refresh();
    if (IReaderTreeView* tree = GetReaderTree())
        tree->FillTree(GetReaders());
    if (ITabWindow* tabs = GetTabWindow())
        if (tabs->GetActiveTab() != 0)
            tabs->SelectTab(0);
    ClearTrace();
    CommandLock().Set();
}

bool CVarnoltDoc::OnUpdateFileNew() const
{
    IReader* readers = GetReaders();
    return !(readers && readers->AnyMonitored());
}

TraceFileResult CVarnoltDoc::OpenFile(const std::string& path, const TraceFileProgress& progress)
{
    return ReadTraceFile(*this, path, progress);
}

TraceFileResult CVarnoltDoc::SaveFile(const std::string& path, const TraceFileProgress& progress, int32_t version)
{
    TraceFileResult r = WriteTraceFile(*this, path, progress, version);
    // Only a file written whole holds the trace.
    if (r.Ok()) {
        SetModifiedFlag(false);
        // Saved whole: the recording's journal is not needed any more.
        if (!GetRecordingJournal().empty()) {
            std::error_code ec;
            std::filesystem::remove(PathFromUtf8(GetRecordingJournal()), ec);
            ForgetRecordingJournal();
        }
    }
    return r;
}

TraceFileResult CVarnoltDoc::RecoverJournal(const std::string& path)
{
    TraceFileResult r = OpenFile(path);
    if (r.Journal && (r.Ok() || r.Code == kTraceFileEndOfFile)) {
        // An unsaved trace that owns its journal from now on.
        AdoptRecordingJournal(path);
        SetModifiedFlag(true);
    }
    return r;
}

bool CVarnoltDoc::IsUsablePath(const std::string& path)
{
    return Utf8Length(path) > 4;
}
