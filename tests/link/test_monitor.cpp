// Monitor control over a stand-in driver: every failure path with its
// message, the enable rules, the summary and the Stop that must not hang.
#include "MonitorFixture.h"
#include "StandInDriver.h"

#include "readers/SCDevice.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Lines = std::vector<std::string>;

// The fixture makes no document in SetUp, so a test can change the driver or the reader names
// first and then call MakeDoc. The test and the platform share one driver object, so a flag set
// here takes effect in a document that already exists. The two readers sit at positions 0 and 1,
// and tests that leave tree.selected alone record the first.
class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        driver = std::make_shared<CStandInDriver>();
        platform = std::make_shared<CStandInDriverPlatform>(driver);
        platform->names = {"ROOT\\R\\0000", "ROOT\\R\\0001"};
        for (const auto& n : platform->names)
            driver->AddReader(n);
        // This must come before MakeDoc: MakeSystemReaderList enumerates through the platform that
        // is set at that moment.
        SetPlatform(platform);
    }
    // The views are declared after doc and so are destroyed before it. They have to be taken off
    // by hand while both sides are still alive. Closing comes first because it stops a running
    // recording, which still writes its summary to the log.
    void TearDown() override
    {
        if (doc) {
            doc->OnCloseDocument();
            doc->RemoveView(&log);
            doc->RemoveView(&tree);
            doc.reset();
        }
        SetPlatform(nullptr);
    }
    // Without the tree the document has no view to ask for a selection. That is a different case
    // from a tree whose selection is -1.
    void MakeDoc(bool withTree = true)
    {
        doc = std::make_unique<CVarnoltDoc>(MakeSystemReaderList());
        doc->AddView(&log);
        if (withTree)
            doc->AddView(&tree);
    }
    // Waits until the monitor thread is blocked in its read.
    void WaitForRead()
    {
        // The predicate reads the driver's state under its own mutex, and the ten seconds only
        // bound a broken run. A failed ASSERT here leaves this helper, not the calling test, which
        // then carries on.
        std::unique_lock<std::mutex> l(driver->m);
        // Every queued record taken, and the thread back in a read: a read
        // that was already pending when a record came does not count.
        ASSERT_TRUE(driver->cv.wait_for(l, std::chrono::seconds(10),
                                        [&] { return driver->pendingReads > 0 && driver->queue.empty(); }));
    }

    std::shared_ptr<CStandInDriver> driver;
    std::shared_ptr<CStandInDriverPlatform> platform;
    std::unique_ptr<CVarnoltDoc> doc;
    CRecordingLog log;
    CSelection tree;
};

TEST_F(MonitorTest, DriverCheckLine)
{
    MakeDoc();
    EXPECT_TRUE(doc->OnNewDocument());
    EXPECT_EQ(log.Lines(), Lines{"Varnolt driver found ! (Version: 1.5.0.0)"});
    // Clearing the trace empties the visible log, so the next comparison sees the second check's
    // line alone.
    doc->ClearTrace();
    driver->present = false;
    // A missing driver is only reported in the log; the new document still succeeds.
    EXPECT_TRUE(doc->OnNewDocument());
    EXPECT_EQ(log.Lines(), Lines{"Varnolt driver not found !"});
}

TEST_F(MonitorTest, StartWithoutSelectionOrTree)
{
    MakeDoc();
    doc->AddMessage("old line");
    tree.selected = -1;
    doc->OnMonitorStart();
    // The old line is gone although nothing was started: Start clears the trace before it looks at
    // the selection.
    EXPECT_EQ(log.Lines(), Lines{"No reader selected. Please select an reader."});
    EXPECT_FALSE(doc->GetReaders()->AnyMonitored());
    EXPECT_TRUE(doc->OnUpdateMonitorStart());

    // A position past the list: cleared, nothing written.
    tree.selected = 5;
    doc->OnMonitorStart();
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_FALSE(doc->GetReaders()->AnyMonitored());
}

TEST_F(MonitorTest, StartWithoutTreeOnlyClears)
{
    MakeDoc(false);
    doc->AddMessage("old line");
    // With no tree attached even the "No reader selected" line is left out.
    doc->OnMonitorStart();
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_FALSE(doc->GetReaders()->AnyMonitored());
}

TEST_F(MonitorTest, RegistrationFails)
{
    MakeDoc();
    driver->failRegister = true;
    doc->OnMonitorStart();
    // This is the only line, so a refused registration ends the start before any success message.
    // Start stays enabled for another try and no thread runs.
    EXPECT_EQ(log.Lines(), Lines{"Error selecting reader: Product ROOT\\R\\0000. Error code 4"});
    EXPECT_TRUE(doc->OnUpdateMonitorStart());
    EXPECT_FALSE(doc->OnUpdateMonitorStop());
    EXPECT_TRUE(doc->MonitorIdle().IsSet());
}

TEST_F(MonitorTest, DriverGoneAfterEnumeration)
{
    MakeDoc();
    // The list was already filled by MakeDoc, so position 1 is still a valid selection. The
    // missing driver first shows when the reader is registered, with the same message as a refused
    // registration.
    driver->present = false;
    tree.selected = 1;
    doc->OnMonitorStart();
    EXPECT_EQ(log.Lines(), Lines{"Error selecting reader: Product ROOT\\R\\0001. Error code 4"});
    EXPECT_TRUE(doc->OnUpdateMonitorStart());
}

TEST_F(MonitorTest, StartRequestFailsThenStopSummarises)
{
    MakeDoc();
    // Registration works here and only the start request is refused. The reader stays marked as
    // monitored, so Stop is enabled and Start is not, although no thread exists. Only a Stop
    // brings the document back to idle.
    driver->failStart = true;
    doc->OnMonitorStart();
    EXPECT_EQ(log.Lines(),
              (Lines{"Reder: Product ROOT\\R\\0000 selected with success", "Start monitor finish with error code 4"}));
    EXPECT_FALSE(doc->OnUpdateMonitorStart());
    EXPECT_TRUE(doc->OnUpdateMonitorStop());
    EXPECT_TRUE(doc->MonitorIdle().IsSet());  // no thread
    doc->OnMonitorStop();
    Lines l = log.Lines();
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ((Lines{l[2], l[3], l[4]}), (Lines{"Total items: 0", "Total data size: 0 bytes", "Stop monitor"}));
    // Nothing was recorded, so there is nothing to save or print after the stop.
    EXPECT_EQ(doc->CanSave, 0u);
    EXPECT_EQ(doc->CanPrint, 0u);
    EXPECT_TRUE(doc->OnUpdateMonitorStart());
}

TEST_F(MonitorTest, RecordingOfThreeItemsAndItsSummary)
{
    MakeDoc();
    tree.selected = 1;
    // Set beforehand so that the zero expected after Start proves that Start resets it.
    doc->CanSave = 1;
    doc->OnMonitorStart();
    EXPECT_EQ(log.Lines(), (Lines{"Reder: Product ROOT\\R\\0001 selected with success", "Start monitor was done",
                                  "Waiting for data..."}));
    EXPECT_EQ(doc->CanSave, 0u);
    EXPECT_FALSE(doc->MonitorIdle().IsSet());
    EXPECT_FALSE(doc->OnUpdateMonitorStart());
    EXPECT_TRUE(doc->OnUpdateMonitorStop());

    const std::string r1 = "ROOT\\R\\0001";
    // The three records of the selected reader carry 13 + 10, 5 + 2 and 0 + 2 bytes, which gives
    // the 32 in the summary. The one with an error status counts like the others; the other
    // reader's record and the marker add neither an item nor bytes.
    driver->Complete(r1, 0x00310014, std::vector<uint8_t>(13, 1), std::vector<uint8_t>(10, 2));
    driver->Complete("ROOT\\R\\0000", 0x00310014, {1}, {2});  // not recorded
    driver->Complete(r1, 0x0031000C, std::vector<uint8_t>(5, 3), {0x90, 0x00}, 0xC0000120);
    driver->Inject(MARKER_READER_CLOSED, 1);
    driver->Complete(r1, 0x003100C8, {}, {7, 8});
    // There is no wait before this call, so Stop itself has to see that the records still queued
    // are taken before it writes the totals.
    doc->OnMonitorStop();
    EXPECT_TRUE(doc->MonitorIdle().IsSet());

    Lines l = log.Lines();
    ASSERT_EQ(l.size(), 6u);
    EXPECT_EQ((Lines{l[3], l[4], l[5]}), (Lines{"Total items: 3", "Total data size: 32 bytes", "Stop monitor"}));
    ASSERT_EQ(doc->GetItemCount(), 3u);
    const uint32_t codes[] = {0x00310014, 0x0031000C, 0x003100C8};
    for (uint32_t i = 0; i < 3; ++i) {
        const CTraceItem* it = doc->GetItem(i);
        // Ids run 0, 1, 2 without a gap: what is skipped between two records uses up no number.
        EXPECT_EQ(it->ItemId, i);
        EXPECT_EQ(it->CmdId, codes[i]);
        EXPECT_EQ(it->ReaderId, 1u);
    }
    EXPECT_EQ(doc->GetItem(1)->Status, 0xC0000120u);
    EXPECT_EQ(doc->GetItem(2)->DataInLen, 0u);
    // A record without input holds a null pointer, not an empty buffer, so readers of an item must
    // check the length first.
    EXPECT_EQ(doc->GetItem(2)->DataIn, nullptr);
    EXPECT_EQ(doc->CanSave, 1u);
    EXPECT_EQ(doc->CanPrint, 1u);
    EXPECT_FALSE(doc->GetReaders()->AnyMonitored());
    EXPECT_TRUE(doc->OnUpdateMonitorStart());
    EXPECT_FALSE(doc->OnUpdateMonitorStop());
}

TEST_F(MonitorTest, ReadFailureEndsTheThreadSilently)
{
    MakeDoc();
    driver->failReads = true;
    doc->OnMonitorStart();
    // The thread ends at once; the recording still counts as running.
    doc->Dispatcher().WaitRunningTasks(doc->MonitorIdle());
    // Just the three lines of a successful start: the failed read adds none. Stop later adds its
    // three summary lines, which makes six.
    EXPECT_EQ(log.Lines().size(), 3u);
    EXPECT_TRUE(doc->OnUpdateMonitorStop());
    EXPECT_FALSE(doc->OnUpdateMonitorStart());
    doc->OnMonitorStop();
    EXPECT_EQ(log.Lines().back(), "Stop monitor");
    EXPECT_EQ(log.Lines().size(), 6u);
    // The end marker stays queued for the next reader of records.
    EXPECT_EQ(driver->Queued(), 1u);
}

TEST_F(MonitorTest, StopThatFailsStillEndsTheWaitingThread)
{
    MakeDoc();
    doc->OnMonitorStart();
    driver->Complete("ROOT\\R\\0000", 0x00310014, {1, 2}, {3});
    // Once the record is taken and the thread blocks in its next read, the refused stop request
    // meets the hardest case: the thread must be released although the driver did not stop.
    WaitForRead();
    driver->failStop = true;
    const auto t0 = std::chrono::steady_clock::now();
    doc->OnMonitorStop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(doc->MonitorIdle().IsSet());
    Lines l = log.Lines();
    ASSERT_EQ(l.size(), 7u);
    // The error line comes after the summary, so a failed stop still reports its totals. The
    // document is idle afterwards.
    EXPECT_EQ((Lines{l[3], l[4], l[5], l[6]}), (Lines{"Total items: 1", "Total data size: 3 bytes", "Stop monitor",
                                                      "Error during stoping the monitor: 4"}));
    EXPECT_FALSE(doc->OnUpdateMonitorStop());
    EXPECT_TRUE(doc->OnUpdateMonitorStart());

    // The next recording starts a fresh thread that reads again.
    driver->failStop = false;
    doc->OnMonitorStart();
    driver->Complete("ROOT\\R\\0000", 0x00310014, {1}, {});
    doc->OnMonitorStop();
    // One item, not two: the second Start cleared the first recording.
    EXPECT_EQ(doc->GetItemCount(), 1u);
}

TEST_F(MonitorTest, StopKeepsInsertingRowsOnTheUserInterfaceThread)
{
    MakeDoc();
    CRecordingList list;
    doc->AddView(&list);
    doc->OnMonitorStart();
    // Records pile up while this thread is busy: the monitor thread waits
    // for their rows, and Stop must insert them while it waits itself.
    for (int i = 0; i < 200; ++i)
        driver->Complete("ROOT\\R\\0000", 0x00310014, {static_cast<uint8_t>(i)}, {0x90, 0});
    doc->OnMonitorStop();
    // The list is local to this test and must leave the document before it goes out of scope,
    // since TearDown still closes the document.
    doc->RemoveView(&list);
    ASSERT_EQ(list.ids.size(), 200u);
    for (uint32_t i = 0; i < 200; ++i) {
        EXPECT_EQ(list.ids[i], i);
        // The records are read on the monitor thread, but each row has to arrive on the thread
        // that called Stop, and in the order of the ids.
        EXPECT_EQ(list.threads[i], std::this_thread::get_id());
    }
    EXPECT_EQ(log.Lines()[3], "Total items: 200");
}

TEST_F(MonitorTest, EnableRulesInEveryState)
{
    struct Case {
        const char* state;
        bool start, stop;
    };
    CmdState startUI, stopUI;
    // Each rule is asked twice, by its return value and through a CmdState, and both must agree.
    // One check makes one call on startUI, so the eight checks below give the eight calls expected
    // at the end.
    auto check = [&](const Case& c) {
        EXPECT_EQ(doc->OnUpdateMonitorStart(), c.start) << c.state;
        EXPECT_EQ(doc->OnUpdateMonitorStop(), c.stop) << c.state;
        doc->OnUpdateMonitorStart(&startUI);
        doc->OnUpdateMonitorStop(&stopUI);
        EXPECT_EQ(startUI.on, c.start) << c.state;
        EXPECT_EQ(stopUI.on, c.stop) << c.state;
    };

    platform->names.clear();
    MakeDoc();
    check({"empty list", false, false});
    doc->OnCloseDocument();

    platform->names = {"ROOT\\R\\0000", "ROOT\\R\\0001"};
    doc->SetSystemReaders(MakeSystemReaderList());
    check({"idle", true, false});
    doc->OnMonitorStart();
    check({"recording", false, true});
    doc->OnMonitorStop();
    check({"stopped", true, false});

    // A monitored reader that is removed stays in the list marked as removed. That one mark
    // disables Start even though the second reader is still there, until a fresh list replaces
    // this one.
    doc->GetReaders()->GetAt(0)->Monitored = 1;
    doc->GetReaders()->Remove(0);
    check({"reader removed", false, false});

    doc->SetSystemReaders(MakeSystemReaderList());
    doc->MakeFileReadersActive();
    check({"file list (empty)", false, false});
    auto r = std::make_unique<ReaderInfo>();
    // The same mark in the system list would enable Stop; in the file list it enables nothing.
    r->Monitored = 1;
    doc->GetFileReaders()->Append(std::move(r));
    check({"file list", false, false});
    doc->MakeSystemReadersActive();
    check({"back to the system list", true, false});
    EXPECT_EQ(startUI.calls, 8);
    // A null CmdState must be accepted; returning without a crash is the whole check.
    doc->OnUpdateMonitorStart(nullptr);
}

TEST_F(MonitorTest, CloseDuringRecordingStopsFirst)
{
    MakeDoc();
    doc->OnMonitorStart();
    driver->Complete("ROOT\\R\\0000", 0x00310014, {1}, {2});
    WaitForRead();
    doc->OnCloseDocument();
    EXPECT_TRUE(doc->MonitorIdle().IsSet());
    EXPECT_EQ(doc->GetItemCount(), 0u);
    EXPECT_EQ(doc->GetLineCount(), 0u);
    EXPECT_FALSE(doc->GetReaders()->AnyMonitored());
    // The summary was written before the trace was cleared.
    Lines all = log.All();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ((Lines(all.end() - 3, all.end())), (Lines{"Total items: 1", "Total data size: 2 bytes", "Stop monitor"}));
    EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
