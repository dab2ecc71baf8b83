// The document side of File New, Open and Save (the dialogs are the
// window's).
#include "engine/VarnoltDoc.h"
#include "base/CodePage.h"
#include "files/TraceFile.h"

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

TraceFileResult CVarnoltDoc::SaveFile(const std::string& path, const TraceFileProgress& progress,
                                      int32_t version)
{
    TraceFileResult r = WriteTraceFile(*this, path, progress, version);
    // Only a file written whole holds the trace.
    if (r.Ok())
        SetModifiedFlag(false);
    return r;
}

bool CVarnoltDoc::IsUsablePath(const std::string& path)
{
    return Utf8Length(path) > 4;
}
