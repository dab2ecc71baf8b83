// The window's own journals: one per recording in the recordings folder,
// kept until the trace is saved or discarded, found again after a crash.
#include "engine/VarnoltDoc.h"

#include "base/SystemCalls.h"
#include "store/Journal.h"
#include "store/TraceStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

// An empty result means that no usable folder is known: a variable that is unset or set to an
// empty string counts as missing. StartRecordingJournal keeps no journal when its folder is empty.
std::string CVarnoltDoc::DefaultRecordingsFolder()
{
#ifdef _WIN32
    const char* local = std::getenv("LOCALAPPDATA");
    if (local && *local)
        return PathToUtf8(PathFromUtf8(local) / "Varnolt" / "recordings");
    return std::string();
#else
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is to be ignored.
    if (state && *state == '/')
        return PathToUtf8(PathFromUtf8(state) / "varnolt" / "recordings");
    const char* home = std::getenv("HOME");
    if (home && *home)
        return PathToUtf8(PathFromUtf8(home) / ".local" / "state" / "varnolt" / "recordings");
    return std::string();
#endif
}

void CVarnoltDoc::StartRecordingJournal()
{
    // Without a folder m_ownJournal stays null, and FinishRecordingJournal then returns at once.
    if (m_recordingsFolder.empty())
        return;
    std::error_code ec;
    const fs::path folder = PathFromUtf8(m_recordingsFolder);
    // Errors of these two calls are not looked at; the recording goes on, and a folder that cannot
    // be used shows when Create returns an error. The permissions are replaced, not added to, so
    // that only the owner can enter the folder.
    fs::create_directories(folder, ec);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    std::tm tm{};
    const std::time_t now = std::time(nullptr);
    ToLocalTime(now, tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    auto journal = std::make_unique<CJournalWriter>();
    int err = EEXIST;
    std::string path;
    // Only a name that is already taken leads to another try; any other error ends the loop. For
    // process 4711 the names end in "-4711.journal", then "-4711-1.journal", and so on up to
    // "-4711-99.journal".
    for (int n = 0; n < 100 && err == EEXIST; ++n) {
        path = PathToUtf8(folder / ("recording-" + std::string(stamp) + "-" + std::to_string(::getpid()) +
                                    (n ? "-" + std::to_string(n) : std::string()) + ".journal"));
        err = journal->Create(path);
    }
    if (err) {
        AddMessage("The recording is not kept on the disk: " + path + ": " + std::generic_category().message(err));
        return;
    }
    // m_ownJournal owns the writer and SetJournal gets a bare pointer, so the journal must be
    // detached with SetJournal(nullptr) before the writer is destroyed.
    m_ownJournal = std::move(journal);
    AdoptRecordingJournal(path);
    SetJournal(m_ownJournal.get());
}

void CVarnoltDoc::FinishRecordingJournal()
{
    if (!m_ownJournal)
        return;
    // OnCloseDocument sets this flag around its stop: the trace goes with the document, so its
    // journal is deleted instead of closed and kept.
    if (m_journalGoes) {
        DiscardRecordingJournal();
        return;
    }
    // Taken before the journal is detached. An error met while recording is reported in preference
    // to one from Close.
    const int failed = JournalError();
    SetJournal(nullptr);
    const int err = m_ownJournal->Close(true);
    m_ownJournal.reset();
    if (failed || err)
        AddMessage("The recording's journal could not be written whole: " + m_recordingJournal + ": " +
                   std::generic_category().message(failed ? failed : err) + " (it keeps the items before the failure)");
}

// Also marks the file as in use, which keeps FindRecoverableJournals from listing it. The mark
// outlasts the end of the recording, until the journal is forgotten or discarded.
void CVarnoltDoc::AdoptRecordingJournal(const std::string& path)
{
    m_recordingJournal = path;
    if (!m_journalInUse)
        m_journalInUse = std::make_unique<CFileInUse>();
    m_journalInUse->Take(path);
}

// Leaves the file on the disk; only the mark and the remembered path go.
void CVarnoltDoc::ForgetRecordingJournal()
{
    if (m_journalInUse)
        m_journalInUse->Release();
    m_recordingJournal.clear();
}

void CVarnoltDoc::DiscardRecordingJournal()
{
    if (m_journalInUse)
        m_journalInUse->Release();
    // While the writer still exists it removes its own journal, once detached. After
    // FinishRecordingJournal only the path is left, and the file is removed by that; a failure to
    // remove it is ignored.
    if (m_ownJournal) {
        SetJournal(nullptr);
        m_ownJournal->Discard();
        m_ownJournal.reset();
    } else if (!m_recordingJournal.empty()) {
        std::error_code ec;
        fs::remove(PathFromUtf8(m_recordingJournal), ec);
    }
    m_recordingJournal.clear();
}

std::vector<CVarnoltDoc::RecoverableJournal> CVarnoltDoc::FindRecoverableJournals(const std::string& folder)
{
    std::vector<RecoverableJournal> found;
    std::error_code ec;
    if (folder.empty())
        return found;
    // A folder that cannot be opened gives an end iterator, so the result is simply empty.
    for (const auto& e : fs::directory_iterator(PathFromUtf8(folder), ec)) {
        if (!e.is_regular_file(ec) || e.path().extension() != ".journal")
            continue;
        RecoverableJournal j;
        j.Path = PathToUtf8(e.path());
        // A journal that a live window still uses (recording, or holding
        // its unsaved trace) is no crash's.
        if (IsFileInUse(j.Path.c_str()))
            continue;
        CTraceStore store;
        const StoreResult opened = store.OpenForCounts(j.Path);
        // An end-of-file result is accepted beside success, so that such a journal is still
        // offered with the items counted. Files that do not open as a journal are passed over.
        if (!opened.Journal || (opened.Code != kStoreOk && opened.Code != kStoreEndOfFile))
            continue;
        j.Started = store.Header().Started;
        j.Items = store.Count();
        found.push_back(std::move(j));
    }
    // Oldest recording first, whatever order the folder was read in.
    std::sort(found.begin(), found.end(),
              [](const RecoverableJournal& a, const RecoverableJournal& b) { return a.Started < b.Started; });
    return found;
}
