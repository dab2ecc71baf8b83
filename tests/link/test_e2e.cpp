// End to end against a quenwickd started in a temporary directory: the
// system list, recordings through monitor control, Stop under traffic,
// failure paths of a host that goes away, a reader removed while recorded,
// and qtr version / readers --live / record.
#include "HostProcess.h"
#include "MonitorFixture.h"

#include "PosixPlatform.h"
#include "WireClient.h"
#include "engine/DriverCom.h"
#include "readers/SCDevice.h"

#include "protocol.h"
#include "qw_wire.h"
#include "files/FileCommands.h"
#include "readers/DeviceChange.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <spawn.h>

extern char** environ;

namespace {

using Lines = std::vector<std::string>;
using hosttest::HostProcess;
using hosttest::RunCommand;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPower = 0x00310004;
constexpr uint32_t kSetProtocol = 0x00310030;
constexpr uint32_t kTransmit = 0x00310014;

std::string Qtr()
{
    return QTR_PATH;
}

class E2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.Start({"--readers", "3"})) << host.log();
        InstallPosixPlatform(host.dir());
    }
    void TearDown() override
    {
        if (doc) {
            doc->OnCloseDocument();
            doc->RemoveView(&log);
            doc->RemoveView(&tree);
            doc.reset();
        }
        SetPlatform(nullptr);
        host.Stop();
    }
    void MakeDoc()
    {
        doc = std::make_unique<CVarnoltDoc>(MakeSystemReaderList());
        doc->AddView(&log);
        doc->AddView(&tree);
    }
    // Runs the user-interface side until pred holds (or 20 s pass).
    template <class Pred>
    bool PumpUntil(Pred pred)
    {
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!pred()) {
            if (Clock::now() > deadline)
                return false;
            doc->Dispatcher().WaitRunningTasksFor(doc->MonitorIdle(), 5);
        }
        return true;
    }
    std::string Send(const std::string& words)
    {
        std::string out;
        EXPECT_EQ(RunCommand(Qtr() + " send --dir " + host.dir() + " " + words, out), 0) << out;
        return out;
    }

    HostProcess host;
    std::unique_ptr<CVarnoltDoc> doc;
    CRecordingLog log;
    CSelection tree;
};

std::vector<uint8_t> Bytes(const CTraceItem* it, bool in)
{
    const uint8_t* p = in ? it->DataIn.get() : it->DataOut.get();
    uint32_t n = in ? it->DataInLen : it->DataOutLen;
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

TEST_F(E2E, SystemListAndDriverCheck)
{
    MakeDoc();
    EXPECT_TRUE(doc->OnNewDocument());
    EXPECT_EQ(log.Lines(), Lines{"Varnolt driver found ! (Version: 1.5.0.0)"});
    IReader* list = doc->GetReaders();
    ASSERT_EQ(list->GetCount(), 3u);
    for (unsigned i = 0; i < 3; ++i) {
        const ReaderInfo* r = list->GetAt(i);
        EXPECT_EQ(r->Id, static_cast<int32_t>(i));
        EXPECT_EQ(*r->Name, "Varnolt Virtual Reader " + std::to_string(i));
        EXPECT_EQ(*r->Product, "Virtual Smart Card Reader");
        EXPECT_EQ(*r->Manufacturer, "Varnolt");
        EXPECT_EQ(*r->InstanceId, "ROOT\\SMARTCARDREADER\\000" + std::to_string(i));
        EXPECT_EQ(*r->Service, "vreader");
    }

    std::string out;
    EXPECT_EQ(RunCommand(Qtr() + " version --dir " + host.dir(), out), 0);
    EXPECT_EQ(out, "Varnolt driver found ! (Version: 1.5.0.0)\n");
    EXPECT_EQ(RunCommand("QUENWICK_DIR=" + host.dir() + " " + Qtr() + " readers --live", out), 0);
    EXPECT_EQ(out.substr(0, out.find('\n')), "0\tVarnolt Virtual Reader 0\tVirtual Smart Card Reader\tVarnolt\t"
                                             "ROOT\\SMARTCARDREADER\\0000\tvreader");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
}

TEST_F(E2E, KnownTrafficArrivesCompleteAndInOrder)
{
    MakeDoc();
    tree.selected = 1;
    doc->OnMonitorStart();
    ASSERT_TRUE(doc->OnUpdateMonitorStop());
    Send("--reader 1 power cold protocol T1 transmit 00A4040007A0000009990101");
    Send("--reader 0 power cold");  // another reader: not recorded
    Send("--reader 1 power down");
    ASSERT_TRUE(PumpUntil([&] { return doc->GetItemCount() >= 4; }));
    doc->OnMonitorStop();

    ASSERT_EQ(doc->GetItemCount(), 4u);
    const uint32_t codes[] = {kPower, kSetProtocol, kTransmit, kPower};
    uint32_t bytes = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const CTraceItem* it = doc->GetItem(i);
        EXPECT_EQ(it->ItemId, i);
        EXPECT_EQ(it->CmdId, codes[i]);
        EXPECT_EQ(it->ReaderId, 1u);
        EXPECT_EQ(it->Status, 0u);
        bytes += it->DataInLen + it->DataOutLen;
    }
    EXPECT_EQ(Bytes(doc->GetItem(0), true), (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(doc->GetItem(0)->DataOutLen, 23u);  // the ATR
    EXPECT_EQ(Bytes(doc->GetItem(1), true), (std::vector<uint8_t>{2, 0, 0, 0}));
    std::vector<uint8_t> apdu = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x09, 0x99, 0x01, 0x01};
    std::vector<uint8_t> in = Bytes(doc->GetItem(2), true);
    ASSERT_EQ(in.size(), 8 + apdu.size());  // SCARD_IO_REQUEST, then the APDU
    EXPECT_EQ(std::vector<uint8_t>(in.begin() + 8, in.end()), apdu);
    std::vector<uint8_t> out = Bytes(doc->GetItem(2), false);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], 0x90);
    EXPECT_EQ(out[out.size() - 1], 0x00);
    EXPECT_EQ(Bytes(doc->GetItem(3), true), (std::vector<uint8_t>{0, 0, 0, 0}));

    Lines l = log.Lines();
    ASSERT_EQ(l.size(), 6u);
    EXPECT_EQ(l[0], "Reder: Virtual Smart Card Reader selected with success");
    EXPECT_EQ((Lines(l.end() - 3, l.end())),
              (Lines{"Total items: 4", "Total data size: " + std::to_string(bytes) + " bytes", "Stop monitor"}));
    EXPECT_EQ(doc->TotalBytes.load(), bytes);
    EXPECT_EQ(doc->CanSave, 1u);
    EXPECT_EQ(doc->CanPrint, 1u);
    EXPECT_TRUE(doc->OnUpdateMonitorStart());
}

// Sends transmits to reader 0 one after the other, each with its number in
// the APDU, until told to stop.
class CTrafficSender {
public:
    explicit CTrafficSender(const std::string& dir)
    {
        ok = reader.Open(qw::WireReaderSocketPath(dir, 0)) == qw::kWireOk;
        uint8_t out[300], w[4];
        uint32_t st = 0, n = 0;
        qw_put_u32(w, 1);
        ok = ok && reader.Ioctl(kPower, w, 4, out, sizeof out, st, n) == qw::kWireOk && st == 0;
        qw_put_u32(w, 2);
        ok = ok && reader.Ioctl(kSetProtocol, w, 4, out, 4, st, n) == qw::kWireOk && st == 0;
    }
    void Start()
    {
        thread = std::thread([this] {
            std::vector<uint8_t> in = {2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0xA4, 0x04, 0x00, 4, 0, 0, 0, 0};
            uint8_t out[300];
            for (uint32_t i = 0; !stop; ++i) {
                qw_put_u32(in.data() + 13, i);
                uint32_t st = 0, n = 0;
                if (reader.Ioctl(kTransmit, in.data(), (uint32_t)in.size(), out, 266, st, n) != qw::kWireOk)
                    break;
                completed.store(i + 1);
            }
        });
    }
    void Finish()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
    ~CTrafficSender() { Finish(); }

    qw::CWireDevice reader;
    bool ok = false;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> completed{0};
    std::thread thread;
};

TEST_F(E2E, StopWhileTrafficFlowsLosesNothingAndAddsNothingAfter)
{
    MakeDoc();
    CRecordingList list;
    doc->AddView(&list);
    CTrafficSender sender(host.dir());
    ASSERT_TRUE(sender.ok);
    doc->OnMonitorStart();
    sender.Start();
    ASSERT_TRUE(PumpUntil([&] { return doc->GetItemCount() >= 300; }));
    const uint32_t beforeStop = sender.completed.load();
    doc->OnMonitorStop();
    const size_t atStop = doc->GetItemCount();
    // Traffic goes on; nothing may reach the trace any more.
    const uint32_t afterStop = sender.completed.load();
    auto until = Clock::now() + std::chrono::milliseconds(200);
    while (Clock::now() < until)
        doc->Dispatcher().WaitRunningTasksFor(doc->MonitorIdle(), 10);
    sender.Finish();
    doc->RemoveView(&list);

    EXPECT_GE(atStop, beforeStop);
    EXPECT_GT(sender.completed.load(), afterStop);
    EXPECT_EQ(doc->GetItemCount(), atStop);
    ASSERT_EQ(list.ids.size(), atStop);
    for (size_t i = 0; i < atStop; ++i) {
        const CTraceItem* it = doc->GetItem(i);
        ASSERT_EQ(it->DataInLen, 17u);
        EXPECT_EQ(qw_get_u32(it->DataIn.get() + 13), i) << "item " << i;
        EXPECT_EQ(list.ids[i], i);
    }
    EXPECT_EQ(log.Lines().back(), "Stop monitor");
    EXPECT_EQ(log.Lines()[log.Lines().size() - 3], "Total items: " + std::to_string(atStop));
}

// Recordings started one behind the other while nobody read: each start
// drops what the one before left, a link's reads, which run ahead of the
// records, stop at its recording's end marker, and the next recording is
// read whole by the next link. Sizes below and above the window of reads.
TEST_F(E2E, ReadsAheadStopAtTheirRecordingsEnd)
{
    CVarnoltDoc d(MakeSystemReaderList());
    ReaderInfo* r = d.GetReaders()->GetAt(0);
    ASSERT_NE(r, nullptr);
    qw::CWireDevice reader;
    ASSERT_EQ(reader.Open(qw::WireReaderSocketPath(host.dir(), 0)), qw::kWireOk);
    const uint8_t cold[4] = {1, 0, 0, 0};
    const int sizes[][3] = {{300, 5, 0}, {3, 700, 1}};
    for (const auto& recordings : sizes) {
        {
            CDriverCom control;
            for (int count : recordings) {
                ASSERT_EQ(control.RegisterReader(r), kDriverOk);
                ASSERT_EQ(control.StartCapture(), kDriverOk);
                for (int i = 0; i < count; ++i) {
                    uint8_t out[64];
                    uint32_t st = 0, n = 0;
                    ASSERT_EQ(reader.Ioctl(kPower, cold, 4, out, sizeof out, st, n), qw::kWireOk);
                }
                ASSERT_EQ(control.StopCapture(), kDriverOk);
            }
        }
        // Every start dropped what the one before left: the last
        // recording is there, and a link's reads stop at its end, so the
        // recording after it is read whole by the next link.
        for (int count : {recordings[2], 2}) {
            if (count == 2) {
                CDriverCom control;
                ASSERT_EQ(control.RegisterReader(r), kDriverOk);
                ASSERT_EQ(control.StartCapture(), kDriverOk);
                for (int i = 0; i < count; ++i) {
                    uint8_t out[64];
                    uint32_t st = 0, n = 0;
                    ASSERT_EQ(reader.Ioctl(kPower, cold, 4, out, sizeof out, st, n), qw::kWireOk);
                }
                ASSERT_EQ(control.StopCapture(), kDriverOk);
            }
            CDriverCom link;
            int got = 0;
            for (;;) {
                std::unique_ptr<uint8_t[]> rec;
                uint32_t len = 0;
                ASSERT_EQ(link.ReadRecord(&rec, &len), kDriverOk) << got;
                if (qw_get_u32(rec.get()) == MARKER_END_OF_CAPTURE)
                    break;
                EXPECT_EQ(qw_get_u32(rec.get()), kPower);
                ++got;
            }
            EXPECT_EQ(got, count);
        }
    }
}

// A link whose reads wait ahead of any record still ends its wait when
// aborted, and the next link reads what follows.
TEST_F(E2E, AbortEndsAWaitWithReadsAhead)
{
    CDriverCom link;
    std::atomic<int> rc{-1};
    std::thread t([&] {
        std::unique_ptr<uint8_t[]> rec;
        uint32_t len = 0;
        rc = link.ReadRecord(&rec, &len);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    link.Abort();
    t.join();
    EXPECT_EQ(rc.load(), kDriverReadFailed);
    std::unique_ptr<uint8_t[]> rec;
    uint32_t len = 0;
    EXPECT_EQ(link.ReadRecord(&rec, &len), kDriverReadFailed);
}

TEST_F(E2E, HostGoneBeforeStartAndDuringRecording)
{
    MakeDoc();
    tree.selected = 2;
    // Registration fails once the host is gone.
    host.Stop();
    doc->OnMonitorStart();
    EXPECT_EQ(log.Lines(), Lines{"Error selecting reader: Virtual Smart Card Reader. Error code 4"});
    EXPECT_TRUE(doc->OnUpdateMonitorStart());

    doc->OnNewDocument();
    EXPECT_EQ(log.Lines().back(), "Varnolt driver not found !");
    doc->GetReaders()->Refresh();
    EXPECT_EQ(doc->GetReaders()->GetCount(), 0u);
    EXPECT_FALSE(doc->OnUpdateMonitorStart());
    tree.selected = -1;
    doc->OnMonitorStart();
    EXPECT_EQ(log.Lines(), Lines{"No reader selected. Please select an reader."});
}

TEST_F(E2E, HostKilledDuringRecordingEndsTheThreadAndStopReportsIt)
{
    MakeDoc();
    doc->OnMonitorStart();
    Send("--reader 0 power cold");
    ASSERT_TRUE(PumpUntil([&] { return doc->GetItemCount() >= 1; }));
    ::kill(host.pid(), SIGKILL);
    host.Stop();
    // The monitor thread's read fails; the recording still counts as running.
    ASSERT_TRUE(PumpUntil([&] { return doc->MonitorIdle().IsSet(); }));
    EXPECT_TRUE(doc->OnUpdateMonitorStop());
    doc->OnMonitorStop();
    Lines l = log.Lines();
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ((Lines(l.end() - 4, l.end())), (Lines{"Total items: 1", "Total data size: 27 bytes", "Stop monitor",
                                                    "Error during stoping the monitor: 4"}));
    EXPECT_FALSE(doc->OnUpdateMonitorStop());
}

// The notices of a device watch as its thread hands them over.
class CNotices {
public:
    DeviceChangeFn Fn()
    {
        return [this](int removed) {
            std::lock_guard<std::mutex> l(m_lock);
            m_seen.push_back(removed);
            m_changed.notify_all();
        };
    }
    // Waits until pred holds for the notices seen so far (20 s at most).
    template <class Pred>
    bool WaitUntil(Pred pred)
    {
        std::unique_lock<std::mutex> l(m_lock);
        return m_changed.wait_for(l, std::chrono::seconds(20), [&] { return pred(m_seen); });
    }
    bool WaitCount(size_t n)
    {
        return WaitUntil([n](const std::vector<int>& seen) { return seen.size() >= n; });
    }
    bool WaitLast(int which)
    {
        return WaitUntil([which](const std::vector<int>& seen) { return !seen.empty() && seen.back() == which; });
    }
    std::vector<int> Seen()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_seen;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<int> m_seen;
};

TEST_F(E2E, ReaderRemovedDuringRecording)
{
    MakeDoc();
    CNotices notices;
    auto watch = GetPlatform().WatchDevices(notices.Fn());
    ASSERT_NE(watch, nullptr);
    // The watch connects from its own thread and then gives an arrival
    // notice (readers may have come before it listened): from there on
    // every change comes through.
    ASSERT_TRUE(notices.WaitCount(1));
    std::string out;
    ASSERT_EQ(RunCommand(Qtr() + " admin --dir " + host.dir() + " add", out), 0) << out;
    ASSERT_TRUE(notices.WaitCount(2));

    tree.selected = 1;
    doc->OnMonitorStart();
    ASSERT_TRUE(doc->OnUpdateMonitorStop());
    ASSERT_EQ(RunCommand(Qtr() + " admin --dir " + host.dir() + " remove 1", out), 0) << out;
    ASSERT_TRUE(notices.WaitCount(3));
    EXPECT_EQ(notices.Seen(), (std::vector<int>{0, 0, 1}));

    // The window hands the notice to the document.
    ApplyDeviceChange(*doc, 1);
    IReader* list = doc->GetSystemReaders();
    ASSERT_EQ(list->GetCount(), 3u);
    EXPECT_EQ(list->GetAt(1)->Removed, 1);
    EXPECT_EQ(list->GetAt(1)->Monitored, 0);
    EXPECT_FALSE(list->AnyMonitored());
    EXPECT_FALSE(doc->OnUpdateMonitorStart());
    EXPECT_FALSE(doc->OnUpdateMonitorStop());
    EXPECT_TRUE(doc->MonitorIdle().IsSet());
    Lines l = log.Lines();
    ASSERT_GE(l.size(), 5u);
    EXPECT_EQ((Lines(l.end() - 5, l.end())),
              (Lines{"Device removed: Varnolt Virtual Reader 1 Path: ROOT\\SMARTCARDREADER\\0001", "Total items: 0",
                     "Total data size: 0 bytes", "Stop monitor", "Call stop monitor!"}));
    watch.reset();
}

// A reader that comes after the document looked at the readers but before
// the watch listens is still noticed: the watch's first connection is an
// arrival notice.
TEST_F(E2E, ReaderAddedBeforeTheWatchListensIsNoticed)
{
    MakeDoc();
    ASSERT_EQ(doc->GetSystemReaders()->GetCount(), 3u);
    std::string out;
    ASSERT_EQ(RunCommand(Qtr() + " admin --dir " + host.dir() + " add", out), 0) << out;
    CNotices notices;
    auto watch = GetPlatform().WatchDevices(notices.Fn());
    ASSERT_NE(watch, nullptr);
    ASSERT_TRUE(notices.WaitCount(1));
    EXPECT_EQ(notices.Seen(), std::vector<int>{0});
    ApplyDeviceChange(*doc, 0);
    EXPECT_EQ(doc->GetSystemReaders()->GetCount(), 4u);
    const Lines l = log.Lines();
    EXPECT_NE(
        std::find(l.begin(), l.end(), "New device found: Varnolt Virtual Reader 3 Path: ROOT\\SMARTCARDREADER\\0003"),
        l.end());
    watch.reset();
}

// A host that ends takes its readers with it, and one that starts again
// brings them back: the watch reports a removal, then an arrival, and the
// document's comparison retires and adds the readers.
TEST_F(E2E, HostRestartIsARemovalThenAnArrival)
{
    MakeDoc();
    CNotices notices;
    auto watch = GetPlatform().WatchDevices(notices.Fn());
    ASSERT_NE(watch, nullptr);
    ASSERT_TRUE(notices.WaitCount(1));  // it listens
    std::string out;
    ASSERT_EQ(RunCommand(Qtr() + " admin --dir " + host.dir() + " add", out), 0) << out;
    ASSERT_TRUE(notices.WaitCount(2));
    ApplyDeviceChange(*doc, 0);
    ASSERT_EQ(doc->GetSystemReaders()->GetCount(), 4u);

    host.Stop();
    ASSERT_TRUE(notices.WaitLast(1));
    ApplyDeviceChange(*doc, 1);
    EXPECT_EQ(doc->GetSystemReaders()->GetCount(), 0u);
    Lines l = log.Lines();
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ(l.back(), "Device removed: Varnolt Virtual Reader 3 Path: ROOT\\SMARTCARDREADER\\0003");

    ASSERT_TRUE(host.Start({"--readers", "3"}, host.dir())) << host.log();
    ASSERT_TRUE(notices.WaitLast(0));
    ApplyDeviceChange(*doc, 0);
    EXPECT_EQ(doc->GetSystemReaders()->GetCount(), 3u);
    EXPECT_EQ(log.Lines().back(), "New device found: Varnolt Virtual Reader 2 Path: ROOT\\SMARTCARDREADER\\0002");
    watch.reset();
}

// qtr record as a child process, its stdout in a file.
struct Child {
    pid_t pid = -1;
    std::string outPath;
    bool Spawn(const std::vector<std::string>& args, const std::string& out)
    {
        outPath = out;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<std::string> all = {QTR_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0;
    }
    int Wait(int seconds = 20)
    {
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        int st = 0;
        while (::waitpid(pid, &st, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &st, 0);
                pid = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    ~Child()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    Lines Texts() const
    {
        Lines texts;
        std::stringstream s(hosttest::ReadFile(outPath));
        std::string line;
        while (std::getline(s, line)) {
            size_t tab = line.find('\t');
            // "HH:MM:SS.mmm" TAB text
            if (tab == 12 && line[2] == ':' && line[5] == ':' && line[8] == '.')
                texts.push_back(line.substr(tab + 1));
            else
                texts.push_back("?" + line);
        }
        return texts;
    }
};

// Waits until the child has written a line.
bool WaitForLine(const Child& c, const std::string& text)
{
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        if (hosttest::ReadFile(c.outPath).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(E2E, QtrRecordStopsOnItemsSignalOrSeconds)
{
    const Lines start = {"Reder: Virtual Smart Card Reader selected with success", "Start monitor was done",
                         "Waiting for data..."};
    const std::string file = host.base() + "/items.qtr";
    {
        Child c;
        ASSERT_TRUE(c.Spawn({"record", "--dir", host.dir(), "--reader", "2", "-o", file, "--items", "3"},
                            host.base() + "/items.txt"));
        ASSERT_TRUE(WaitForLine(c, "Waiting for data..."));
        Send("--reader 2 power cold protocol T1 transmit 00A4040007A0000009990101");
        EXPECT_EQ(c.Wait(), 0);
        Lines t = c.Texts();
        ASSERT_EQ(t.size(), 8u) << hosttest::ReadFile(c.outPath);
        EXPECT_EQ(t[7], "?qtr record: 3 items saved in " + file);
        EXPECT_EQ(t[0], "Varnolt driver found ! (Version: 1.5.0.0)");
        EXPECT_EQ((Lines(t.begin() + 1, t.begin() + 4)), start);
        EXPECT_EQ(t[4], "Total items: 3");
        EXPECT_EQ(t[6], "Stop monitor");

        CVarnoltDoc loaded;
        ASSERT_TRUE(FileCommands::Open(loaded, file).Ok());
        ASSERT_EQ(loaded.GetItemCount(), 3u);
        EXPECT_EQ(loaded.GetItem(2)->CmdId, kTransmit);
        EXPECT_EQ(loaded.GetItem(2)->ReaderId, 2u);
        EXPECT_EQ(loaded.GetLineCount(), 6u);  // Start cleared the driver line
        EXPECT_EQ(loaded.GetReaders()->GetCount(), 3u);
    }
    // The records come in batches: --items N keeps exactly N, and the log
    // counts those.
    {
        Child c;
        const std::string two = host.base() + "/two.qtr";
        ASSERT_TRUE(c.Spawn({"record", "--dir", host.dir(), "--reader", "2", "-o", two, "--items", "2"},
                            host.base() + "/two.txt"));
        ASSERT_TRUE(WaitForLine(c, "Waiting for data..."));
        Send("--reader 2 power cold protocol T1 transmit 00A4040007A0000009990101 transmit 00B0000004");
        EXPECT_EQ(c.Wait(), 0);
        const Lines t = c.Texts();
        ASSERT_EQ(t.size(), 8u) << hosttest::ReadFile(c.outPath);
        EXPECT_EQ(t[4], "Total items: 2");
        EXPECT_EQ(t[7], "?qtr record: 2 items saved in " + two);
        CVarnoltDoc loaded;
        ASSERT_TRUE(FileCommands::Open(loaded, two).Ok());
        EXPECT_EQ(loaded.GetItemCount(), 2u);
    }
    // Ctrl-C, a termination request and a hang-up all end the recording
    // and save it; so does the end of --seconds.
    const std::pair<const char*, int> ends[] = {
        {"interrupt", SIGINT}, {"terminate", SIGTERM}, {"hangup", SIGHUP}, {"seconds", 0}};
    for (const auto& [how, signal] : ends) {
        Child c;
        std::vector<std::string> args = {
            "record", "--dir", host.dir(), "--reader", "0", "-o", host.base() + "/" + how + ".qtr"};
        if (signal == 0) {
            args.push_back("--seconds");
            args.push_back("0.5");
        }
        ASSERT_TRUE(c.Spawn(args, host.base() + "/" + how + ".txt"));
        ASSERT_TRUE(WaitForLine(c, "Waiting for data..."));
        if (signal != 0)
            ::kill(c.pid, signal);
        EXPECT_EQ(c.Wait(), 0) << how;
        for (const auto& e : std::filesystem::directory_iterator(host.base()))
            EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
        Lines t = c.Texts();
        ASSERT_EQ(t.size(), 8u) << how << hosttest::ReadFile(c.outPath);
        EXPECT_EQ(t[4], "Total items: 0");
        EXPECT_EQ(t[5], "Total data size: 0 bytes");
        CVarnoltDoc loaded;
        ASSERT_TRUE(FileCommands::Open(loaded, host.base() + "/" + how + ".qtr").Ok()) << how;
        EXPECT_EQ(loaded.GetItemCount(), 0u);
        EXPECT_EQ(loaded.GetLineCount(), 6u);
    }
    // A second Ctrl-C aborts: no file, not even a temporary one.
    {
        Child c;
        const std::string file = host.base() + "/aborted.qtr";
        ASSERT_TRUE(
            c.Spawn({"record", "--dir", host.dir(), "--reader", "0", "-o", file}, host.base() + "/aborted.txt"));
        ASSERT_TRUE(WaitForLine(c, "Waiting for data..."));
        ::kill(c.pid, SIGINT);
        ::kill(c.pid, SIGINT);
        const int st = c.Wait();
        // Both signals may land before the first is seen: then the stop
        // and save won the race, or the abort did.
        EXPECT_TRUE(st == 130 || st == 0) << st;
        const std::string text = hosttest::ReadFile(host.base() + "/aborted.txt");
        if (st == 130) {
            EXPECT_FALSE(std::filesystem::exists(file));
            EXPECT_NE(text.find("aborted, nothing saved"), std::string::npos) << text;
        }
        for (const auto& e : std::filesystem::directory_iterator(host.base()))
            EXPECT_EQ(e.path().filename().string().find(".aborted.qtr.tmp"), std::string::npos) << e.path();
    }
}

TEST_F(E2E, QtrRecordRefusals)
{
    std::ofstream(host.base() + "/plain") << "a file, not a folder";
    struct Case {
        std::string args;
        int status;
        const char* says;
    } cases[] = {
        {"--reader 7 -o " + host.base() + "/none.qtr", 2, "no reader at position 7"},
        {"--reader x -o " + host.base() + "/x.qtr", 2, "--reader takes a position"},
        {"-o " + host.base() + "/x.qtr", 2, "--reader POS is required"},
        {"--reader 0", 2, "-o FILE is required"},
        {"--reader 0 -o " + host.base() + "/x.qtr --items 0", 2, "--items takes"},
        {"--reader 0 -o " + host.base() + "/x.qtr --bogus", 2, "unexpected argument"},
        // The folder of OUT is checked before anything is recorded.
        {"--reader 0 -o /nonexistent-dir/x.qtr", 1,
         "/nonexistent-dir/x.qtr: cannot write: folder /nonexistent-dir: not found"},
        {"--reader 0 -o " + host.base() + "/plain/x.qtr", 1, "/plain is not a folder"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(RunCommand(Qtr() + " record --dir " + host.dir() + " " + c.args, out), c.status) << c.args << "\n"
                                                                                                   << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
    }
    // A recording that cannot start leaves no file.
    EXPECT_FALSE(std::filesystem::exists(host.base() + "/none.qtr"));
    EXPECT_FALSE(std::filesystem::exists(host.base() + "/x.qtr"));

    // No host: the driver-absent line, then which socket was tried and how to
    // start a host; readers --live and record say the same and exit 4.
    const std::string none = host.base() + "/nothing-here";
    for (const std::string& cmd :
         std::vector<std::string>{" version", " readers --live", " record --reader 0 -o " + host.base() + "/y.qtr"}) {
        std::string out;
        EXPECT_EQ(RunCommand(Qtr() + cmd + " --dir " + none, out), 4) << cmd;
        EXPECT_TRUE(out.starts_with("Varnolt driver not found !\n")) << cmd << "\n" << out;
        EXPECT_NE(out.find("cannot connect to the host's socket " + none + "/QuenwickFilt.sock"), std::string::npos)
            << out;
        EXPECT_NE(out.find("quenwickd --dir " + none), std::string::npos) << out;
    }
    EXPECT_FALSE(std::filesystem::exists(host.base() + "/y.qtr"));
}

}  // namespace

namespace {

// A recorder killed during traffic (no stop reaches the driver) leaves
// nothing behind: capture ends with its handle, and a new recording holds
// only what was sent after it started.
TEST_F(E2E, QtrRecordKilledLeavesNothingForTheNextRecording)
{
    {
        CTrafficSender before(host.dir());
        ASSERT_TRUE(before.ok);
        Child c;
        ASSERT_TRUE(c.Spawn({"record", "--dir", host.dir(), "--reader", "0", "-o", host.base() + "/killed.qtr"},
                            host.base() + "/killed.txt"));
        ASSERT_TRUE(WaitForLine(c, "Waiting for data..."));
        before.Start();
        auto until = Clock::now() + std::chrono::seconds(20);
        while (before.completed.load() < 300 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_GE(before.completed.load(), 300u);
        ::kill(c.pid, SIGKILL);
        EXPECT_EQ(c.Wait(), 128 + SIGKILL);
        // Traffic goes on a while with nobody recording.
        const uint32_t atKill = before.completed.load();
        while (before.completed.load() < atKill + 300 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        before.Finish();
    }
    Child c;
    const std::string file = host.base() + "/next.qtr";
    ASSERT_TRUE(c.Spawn({"record", "--dir", host.dir(), "--reader", "0", "-o", file, "--seconds", "1.5"},
                        host.base() + "/next.txt"));
    ASSERT_TRUE(WaitForLine(c, "Waiting for data..."));
    CTrafficSender after(host.dir());
    ASSERT_TRUE(after.ok);
    after.Start();
    EXPECT_EQ(c.Wait(), 0) << hosttest::ReadFile(c.outPath);
    after.Finish();

    CVarnoltDoc loaded;
    ASSERT_TRUE(FileCommands::Open(loaded, file).Ok());
    // Power and protocol of the second sender, then its transmits numbered
    // from 0: none of the first sender's.
    uint32_t next = 0;
    for (size_t i = 0; i < loaded.GetItemCount(); ++i) {
        const CTraceItem* it = loaded.GetItem(i);
        if (it->CmdId != kTransmit)
            continue;
        ASSERT_EQ(it->DataInLen, 17u) << "item " << i;
        ASSERT_EQ(qw_get_u32(it->DataIn.get() + 13), next) << "item " << i;
        ++next;
    }
    EXPECT_GT(next, 0u);
}

}  // namespace
