// qtr record's journal against a quenwickd with numbered APDUs: a SIGKILL in
// the middle of a recording leaves OUT.journal and nothing else, and qtr
// recover finds every item sent at least a second before the kill, in order;
// a normal end leaves OUT and no journal; an older journal is never
// overwritten.
#include "HostProcess.h"
#include "NumberedTraffic.h"

#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"

#include "protocol.h"
#include "qw_wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

// Handed on to posix_spawn, so the recorder runs with the same environment as the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using hosttest::HostProcess;
using hosttest::RunCommand;
using Clock = std::chrono::steady_clock;

using hosttest::CNumberedTraffic;
constexpr uint32_t kTransmit = CNumberedTraffic::kTransmit;

// One qtr process with its output file. Wait clears pid after reaping, and the destructor kills
// and reaps a child that was not waited for, so a failed ASSERT that leaves the test early does
// not leave a recorder running.
struct Child {
    pid_t pid = -1;
    std::string outPath;
    bool Spawn(const std::vector<std::string>& args, const std::string& out)
    {
        outPath = out;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // File actions run in the order they were added: descriptor 1 is opened first, then copied
        // to 2. The other way round, stderr would still go to the test's own stderr.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<std::string> all = {QTR_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // argv points into the strings of all, so the loop takes references and all must not
        // change until the spawn returns.
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0;
    }
    // Blocks until the child ends, with no timeout. Gives the exit code, or 128 plus the signal
    // number as shells do, so SIGKILL (9) gives 137. Clearing pid keeps the destructor from
    // signalling a number the system may have reused.
    int Wait()
    {
        int st = 0;
        ::waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // Reads the whole output file again every 10 ms, so text that arrives in pieces is still
    // found. A child that dies early is not noticed; the result is then false after 20 seconds.
    bool WaitForText(const std::string& text) const
    {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            if (hosttest::ReadFile(outPath).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    ~Child()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

class Journal : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.Start({"--readers", "2"})) << host.log(); }
    void TearDown() override { host.Stop(); }
    // Sorted because directory_iterator gives names in no fixed order; the tests compare the
    // result with an exact list.
    std::vector<std::string> Files(const std::string& folder)
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    HostProcess host;
};

TEST_F(Journal, SigkillOfQtrRecordKeepsEverythingOlderThanASecond)
{
    const std::string folder = host.base() + "/rec";
    fs::create_directory(folder);
    const std::string out = folder + "/trace.qtr";
    Child c;
    // The child's output goes beside the rec folder, not into it, or it would show up in the
    // folder listing checked below.
    ASSERT_TRUE(c.Spawn({"record", "--dir", host.dir(), "--reader", "0", "-o", out}, host.base() + "/rec.txt"));
    // The transmit numbers are checked from 0, so traffic may start only once the recorder says it
    // is waiting.
    ASSERT_TRUE(c.WaitForText("Waiting for data..."));
    CNumberedTraffic traffic(host.dir());
    ASSERT_TRUE(traffic.ok);
    traffic.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // Taken before the kill, so the one-second cutoff can only be too early, never too late.
    const auto killed = Clock::now();
    ::kill(c.pid, SIGKILL);
    // Also makes sure the process is gone before the folder is listed.
    EXPECT_EQ(c.Wait(), 128 + SIGKILL);
    traffic.Finish();
    // With about 2.5 seconds of traffic, this counts the transmits completed in roughly the first
    // 1.5. Later ones may or may not have survived, hence only a lower bound on the recovered
    // number.
    const size_t mustHave = traffic.CompletedBy(killed - std::chrono::seconds(1));
    ASSERT_GT(mustHave, 100u) << "too little traffic to tell anything";

    // Only the journal: no trace file, no temporary file.
    EXPECT_EQ(Files(folder), std::vector<std::string>{"trace.qtr.journal"});

    const std::string recovered = host.base() + "/recovered.qtr";
    std::string text;
    const int rc = RunCommand(std::string(QTR_PATH) + " recover " + out + ".journal -o " + recovered, text);
    // Exit code 3 is accepted as well as 0; in both cases the recovered file must open and pass
    // the checks below.
    EXPECT_TRUE(rc == 0 || rc == 3) << text;
    CVarnoltDoc doc;
    ASSERT_TRUE(FileCommands::Open(doc, recovered).Ok());
    // The transmits in order, numbered 0, 1, 2, ... with nothing missing.
    size_t transmits = 0;
    for (size_t i = 0; i < doc.GetItemCount(); ++i) {
        const CTraceItem* it = doc.GetItem(i);
        EXPECT_EQ(it->ItemId, i);
        if (it->CmdId != kTransmit)
            continue;
        // Guards the next read: the number fills bytes 13 to 16, the last four of 17.
        ASSERT_EQ(it->DataInLen, 17u);
        // Compared with the count of transmits, not with i, because items of other commands take
        // up indexes too. A gap, a repeat or a swap stops the test at the first wrong item.
        ASSERT_EQ(qw_get_u32(it->DataIn.get() + 13), transmits) << "item " << i;
        ++transmits;
    }
    EXPECT_GE(transmits, mustHave);
    // The readers and the start of the message log are there too.
    EXPECT_EQ(doc.GetReaders()->GetCount(), 2u);
    ASSERT_GE(doc.GetLineCount(), 2u);
    EXPECT_EQ(doc.GetLine(doc.GetLineCount() - 1)->Text, "Waiting for data...");

    // Every reading command takes the journal itself.
    EXPECT_EQ(RunCommand(std::string(QTR_PATH) + " info " + out + ".journal", text), 0) << text;
    EXPECT_NE(text.find("version: journal\n"), std::string::npos) << text;
    // The newline in the pattern makes the count exact; without it, 12 would also match 120.
    EXPECT_NE(text.find("items: " + std::to_string(doc.GetItemCount()) + "\n"), std::string::npos) << text;
}

TEST_F(Journal, NormalEndLeavesTheTraceAndNoJournal)
{
    const std::string folder = host.base() + "/end";
    fs::create_directory(folder);
    const std::string out = folder + "/t.qtr";
    Child c;
    // With --items 50 the recorder has to end by itself; no signal is sent, and Wait below would
    // block if it kept running.
    ASSERT_TRUE(c.Spawn({"record", "--dir", host.dir(), "--reader", "0", "-o", out, "--items", "50"},
                        host.base() + "/end.txt"));
    ASSERT_TRUE(c.WaitForText("Waiting for data..."));
    CNumberedTraffic traffic(host.dir());
    ASSERT_TRUE(traffic.ok);
    traffic.Start();
    // Waits before Finish, so traffic keeps flowing until the recorder has its 50 items.
    EXPECT_EQ(c.Wait(), 0) << hosttest::ReadFile(c.outPath);
    traffic.Finish();
    EXPECT_EQ(Files(folder), std::vector<std::string>{"t.qtr"});

    // A journal left by an earlier recording is never overwritten.
    std::ofstream(out + ".journal") << "older";
    std::string text;
    // No traffic is running now, so the command has to refuse at the start instead of waiting for
    // its one item.
    EXPECT_EQ(RunCommand(std::string(QTR_PATH) + " record --dir " + host.dir() + " --reader 0 -o " + out + " --items 1",
                         text),
              1);
    EXPECT_NE(text.find("t.qtr.journal exists"), std::string::npos) << text;
    EXPECT_EQ(hosttest::ReadFile(out + ".journal"), "older");
}

}  // namespace
