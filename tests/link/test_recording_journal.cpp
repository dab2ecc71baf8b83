// The window's own journal of a recording, over a stand-in driver: made at
// Start in the recordings folder, kept after the stop while the trace is
// unsaved (what a crash leaves), found and recovered by the next start as an
// unsaved trace, removed by a save or a discard.
#include "MonitorFixture.h"
#include "StandInDriver.h"

#include "readers/SCDevice.h"
#include "files/FileCommands.h"
#include "store/TraceStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class RecordingJournal : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qtr-recordings-XXXXXX";
        base = mkdtemp(tmpl);
        folder = (base / "state" / "varnolt" / "recordings").string();
        driver = std::make_shared<CStandInDriver>();
        platform = std::make_shared<CStandInDriverPlatform>(driver);
        platform->names = {"ROOT\\R\\0000"};
        driver->AddReader(platform->names[0]);
        SetPlatform(platform);
    }
    void TearDown() override
    {
        for (auto* d : {&doc, &next})
            if (*d) {
                (*d)->OnCloseDocument();
                (*d)->RemoveView(&log);
                (*d)->RemoveView(&tree);
                d->reset();
            }
        SetPlatform(nullptr);
        fs::remove_all(base);
    }
    std::unique_ptr<CVarnoltDoc> MakeDoc()
    {
        auto d = std::make_unique<CVarnoltDoc>(MakeSystemReaderList());
        d->AddView(&log);
        d->AddView(&tree);
        d->SetRecordingsFolder(folder);
        return d;
    }
    // A recording of n transmits, stopped.
    void Record(CVarnoltDoc& d, int n)
    {
        d.OnMonitorStart();
        for (int i = 0; i < n; ++i)
            driver->Complete("ROOT\\R\\0000", 0x00310014, {0, 0, 0, 0, 8, 0, 0, 0, 0, 0xB0, 0, uint8_t(i), 0},
                             {0x90, 0});
        d.OnMonitorStop();
    }
    // A window that records n transmits and ends without a save or a
    // discard, as a crash ends it (its process goes, no destructor runs):
    // the path of its journal.
    std::string RecordAndCrash(int n)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return std::string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            CVarnoltDoc* d = MakeDoc().release();
            Record(*d, n);
            const std::string p = d->GetItemCount() == size_t(n) ? d->GetRecordingJournal() : std::string();
            const bool told = ::write(fds[1], p.data(), p.size()) == static_cast<ssize_t>(p.size());
            ::_exit(told ? 0 : 1);
        }
        ::close(fds[1]);
        std::string path;
        char buf[512];
        ssize_t got;
        while ((got = ::read(fds[0], buf, sizeof buf)) > 0)
            path.append(buf, static_cast<size_t>(got));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? path : std::string();
    }
    size_t Journals() const
    {
        size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            n += e.path().extension() == ".journal";
        return n;
    }

    fs::path base;
    std::string folder;
    std::shared_ptr<CStandInDriver> driver;
    std::shared_ptr<CStandInDriverPlatform> platform;
    std::unique_ptr<CVarnoltDoc> doc, next;
    CRecordingLog log;
    CSelection tree;
};

TEST_F(RecordingJournal, KeptUntilSavedRecoveredByTheNextStart)
{
    // The window records and ends without a save or a discard (a crash):
    // the next start finds the recording.
    const std::string path = RecordAndCrash(5);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    ASSERT_EQ(Journals(), 1u);
    EXPECT_TRUE(fs::exists(path));
    const auto found = CVarnoltDoc::FindRecoverableJournals(folder);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Path, path);
    EXPECT_EQ(found[0].Items, 5u);
    EXPECT_GT(found[0].Started, 0u);
    next = MakeDoc();
    const TraceFileResult r = FileCommands::RecoverJournal(*next, path);
    ASSERT_TRUE(r.Ok()) << r.Message;
    ASSERT_EQ(next->GetItemCount(), 5u);
    EXPECT_EQ(next->GetItem(4)->DataIn.get()[11], 4);
    EXPECT_TRUE(next->IsModified());  // an unsaved trace
    EXPECT_EQ(next->CanSave, 1u);
    // Its message log is the recording's, the summary included.
    ASSERT_GE(next->GetLineCount(), 3u);
    EXPECT_EQ(next->GetLine(next->GetLineCount() - 1)->Text, "Stop monitor");

    // A save removes the journal.
    const std::string saved = (base / "saved.qtr").string();
    ASSERT_TRUE(FileCommands::Save(*next, saved).Ok());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(next->GetRecordingJournal().empty());
}

TEST_F(RecordingJournal, AJournalThatALiveWindowHoldsIsNotOffered)
{
    // Another window records: its journal is no crash's.
    doc = MakeDoc();
    doc->OnMonitorStart();
    driver->Complete("ROOT\\R\\0000", 0x00310014, {0, 0, 0, 0, 8, 0, 0, 0, 0, 0xB0, 0, 0, 0}, {0x90, 0});
    ASSERT_EQ(Journals(), 1u);
    EXPECT_TRUE(CVarnoltDoc::FindRecoverableJournals(folder).empty());
    // Stopped and unsaved, the window still holds it: not offered either.
    doc->OnMonitorStop();
    EXPECT_TRUE(CVarnoltDoc::FindRecoverableJournals(folder).empty());
    // A journal a crash left (a copy: nobody holds it) is offered; once a
    // window has recovered it, it holds it in turn.
    const std::string left = folder + "/recording-crashed.journal";
    fs::copy_file(doc->GetRecordingJournal(), left);
    auto found = CVarnoltDoc::FindRecoverableJournals(folder);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Path, left);
    next = MakeDoc();
    ASSERT_TRUE(FileCommands::RecoverJournal(*next, left).Ok());
    EXPECT_TRUE(CVarnoltDoc::FindRecoverableJournals(folder).empty());
    // Saved, it is gone; the first window's own is still not offered.
    ASSERT_TRUE(FileCommands::Save(*next, (base / "saved.qtr").string()).Ok());
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(CVarnoltDoc::FindRecoverableJournals(folder).empty());
}

TEST_F(RecordingJournal, DiscardRemovesIt)
{
    doc = MakeDoc();
    Record(*doc, 2);
    const std::string first = doc->GetRecordingJournal();
    ASSERT_TRUE(fs::exists(first));
    // The next Start discards the trace, and its journal with it (the new
    // one may get the same name within the same second).
    Record(*doc, 1);
    EXPECT_EQ(Journals(), 1u);
    CTraceStore left;
    ASSERT_TRUE(left.OpenForCounts(doc->GetRecordingJournal()).Journal);
    EXPECT_EQ(left.Count(), 1u);
    // File New discards too.
    FileCommands::New(*doc);
    EXPECT_EQ(Journals(), 0u);
    // Without a folder nothing is journaled.
    doc->SetRecordingsFolder("");
    Record(*doc, 1);
    EXPECT_TRUE(doc->GetRecordingJournal().empty());
    EXPECT_EQ(Journals(), 0u);
}

// Closing the window while it records (the user discarded the trace): the
// recording stops and its journal goes with the trace, offered to nobody.
TEST_F(RecordingJournal, CloseWhileRecordingRemovesIt)
{
    doc = MakeDoc();
    doc->OnMonitorStart();
    for (int i = 0; i < 3; ++i)
        driver->Complete("ROOT\\R\\0000", 0x00310014, {0, 0, 0, 0, 8, 0, 0, 0, 0, 0xB0, 0, uint8_t(i), 0}, {0x90, 0});
    const std::string path = doc->GetRecordingJournal();
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(fs::exists(path));
    doc->OnCloseDocument();
    EXPECT_TRUE(doc->MonitorIdle().IsSet());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(Journals(), 0u);
    EXPECT_TRUE(CVarnoltDoc::FindRecoverableJournals(folder).empty());
    EXPECT_EQ(doc->GetItemCount(), 0u);
}

TEST(RecordingsFolder, FollowsXdgStateHome)
{
    const char* oldState = std::getenv("XDG_STATE_HOME");
    const std::string keep = oldState ? oldState : "";
    setenv("XDG_STATE_HOME", "/somewhere/state", 1);
    EXPECT_EQ(CVarnoltDoc::DefaultRecordingsFolder(), "/somewhere/state/varnolt/recordings");
    setenv("XDG_STATE_HOME", "relative", 1);  // ignored
    const char* home = std::getenv("HOME");
    if (home && *home) {
        EXPECT_EQ(CVarnoltDoc::DefaultRecordingsFolder(), std::string(home) + "/.local/state/varnolt/recordings");
    }
    if (oldState)
        setenv("XDG_STATE_HOME", keep.c_str(), 1);
    else
        unsetenv("XDG_STATE_HOME");
}

}  // namespace
