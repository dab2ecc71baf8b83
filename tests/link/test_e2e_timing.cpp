// Timing end to end: quenwickd with slow virtual cards, a recording through
// monitor control, the durations in the trace, and the file that keeps them.
#include "HostProcess.h"
#include "MonitorFixture.h"

#include "PosixPlatform.h"
#include "readers/SCDevice.h"

#include "protocol.h"
#include "files/FileCommands.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using hosttest::HostProcess;
using hosttest::RunCommand;

constexpr uint32_t kPower = 0x00310004;
constexpr uint32_t kTransmit = 0x00310014;

// Current time as a FILETIME, which counts units of 100 ns; one microsecond is 10 of them. One
// second after the Unix epoch gives the epoch constant plus 10,000,000.
uint64_t SystemTimeNow()
{
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    return QW_FILETIME_UNIX_EPOCH +
           static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) * 10;
}

TEST(E2ETiming, SlowCardsShowInTheDurations)
{
    HostProcess host;
    ASSERT_TRUE(host.Start({"--readers", "1", "--card-delay-ms", "150"})) << host.log();
    // Installed before the document asks for the system reader list, and removed only after the
    // inner block has destroyed the document.
    InstallPosixPlatform(host.dir());
    {
        CVarnoltDoc doc(MakeSystemReaderList());
        CRecordingLog log;
        CSelection tree;
        doc.AddView(&log);
        doc.AddView(&tree);
        // Together with the time taken after the stop, this brackets every completion time in the
        // trace.
        const uint64_t before = SystemTimeNow();
        doc.OnMonitorStart();
        ASSERT_TRUE(doc.OnUpdateMonitorStop());
        std::string out;
        // One command line gives four records: the power, the protocol and two transmits.
        EXPECT_EQ(RunCommand(std::string(QTR_PATH) + " send --dir " + host.dir() +
                                 " --reader 0 power cold protocol T1 transmit 00A4040007A0000009990101"
                                 " transmit 00B0000010",
                             out),
                  0)
            << out;
        // Wait for the four records (the send returns when they are done).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits in short slices so that the item count is looked at again each time. The loop may
        // also end on the deadline, so the count is asserted before items are read by index.
        while (doc.GetItemCount() < 4 && std::chrono::steady_clock::now() < deadline)
            doc.Dispatcher().WaitRunningTasksFor(doc.MonitorIdle(), 5);
        doc.OnMonitorStop();
        const uint64_t after = SystemTimeNow();
        for (const std::string& l : log.Lines())
            EXPECT_NE(l, "timing not available");
        ASSERT_EQ(doc.GetItemCount(), 4u);
        uint64_t previous = 0;
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            const CTraceItem* it = doc.GetItem(i);
            ASSERT_TRUE(it->HasTiming);
            // Equal times are allowed, as two completions can fall on the same clock value.
            EXPECT_GE(it->TimeComplete, previous);
            EXPECT_GE(it->TimeComplete, before);
            EXPECT_LE(it->TimeComplete, after);
            // Durations are in units of 100 ns, so 150 ms is 150 * 10,000 = 1,500,000. The power
            // and protocol items must stay below that, which shows that the delay applies to
            // transmits only.
            if (it->CmdId == kTransmit)
                EXPECT_GE(it->Duration, 1500000u);  // 150 ms
            else
                EXPECT_LT(it->Duration, 1500000u);
            previous = it->TimeComplete;
        }
        EXPECT_EQ(doc.GetItem(0)->CmdId, kPower);

        // Saved as 160 and read back with the same times.
        const std::string path = host.base() + "/timed.qtr";
        ASSERT_TRUE(FileCommands::Save(doc, path).Ok());
        EXPECT_EQ(RunCommand(std::string(QTR_PATH) + " info " + path, out), 0);
        EXPECT_NE(out.find("version: 160\n"), std::string::npos) << out;
        EXPECT_NE(out.find("timing: yes (4 of 4 items)\n"), std::string::npos) << out;
        // A second document, so the times compared come from the file and not from memory.
        CVarnoltDoc back;
        ASSERT_TRUE(FileCommands::Open(back, path).Ok());
        ASSERT_EQ(back.GetItemCount(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(back.GetItem(i)->TimeComplete, doc.GetItem(i)->TimeComplete);
            EXPECT_EQ(back.GetItem(i)->Duration, doc.GetItem(i)->Duration);
        }
        doc.OnCloseDocument();
        // The views were declared after the document and are destroyed before it, so they are
        // detached first.
        doc.RemoveView(&log);
        doc.RemoveView(&tree);
    }
    SetPlatform(nullptr);
    EXPECT_EQ(host.Stop(), 0) << host.log();
}

TEST(E2ETiming, CardDelayOptionIsChecked)
{
    // A negative number, a word, an empty value, a plain number that is still refused, and one too
    // large for 64 bits.
    for (const char* bad : {"-1", "x", "", "600001", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        std::string out;
        // The quotes keep the empty value as an argument of its own; without them it would vanish
        // from the command line.
        EXPECT_EQ(RunCommand(std::string(QUENWICKD_PATH) + " --card-delay-ms '" + bad + "'", out), 2);
        EXPECT_NE(out.find("--card-delay-ms MS"), std::string::npos);
    }
}

}  // namespace
