// Whose capture it is: an owned start gives the capture to its handle, and
// the cleanup of that handle (its program ended or died) switches capture
// off and drops what it captured; every start drops what is still queued
// and what is still in flight from before it. A program of the specified
// protocol (plain start on a short-lived handle, reads on another) sees no
// change.
#include "driver_rig.h"

#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using rig::Ioctl;
using rig::Record;

namespace {

const std::vector<uint8_t> kApdu = {0x00, 0xB0, 0x00, 0x00, 0x10};
const std::vector<uint8_t> kOld = {0x00, 0xCA, 0x01, 0x01, 0x00};

class Owner : public rig::Rig {
protected:
    HANDLE OpenControl()
    {
        HANDLE h = nullptr;
        EXPECT_EQ(QwCreateFile(QW_OPEN_PATH_A, QW_OPEN_ACCESS, &h), STATUS_SUCCESS);
        return h;
    }
    void Transmit(HANDLE reader, const std::vector<uint8_t>& apdu)
    {
        EXPECT_EQ(Ioctl(reader, testreader::kTransmit, apdu, 64).status, STATUS_SUCCESS);
    }
    // A presence wait of the reader, pending in the test reader driver
    // until ReleasePending.
    std::future<rig::Reply> Wait(HANDLE reader, PDEVICE_OBJECT pdo)
    {
        long before = testreader::PendingCount(pdo);
        auto f = std::async(std::launch::async, [reader] { return Ioctl(reader, testreader::kIsPresent, {}, 0); });
        auto until = std::chrono::steady_clock::now() + 5s;
        while (testreader::PendingCount(pdo) <= before && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        EXPECT_GT(testreader::PendingCount(pdo), before);
        return f;
    }
    static bool Holds(const std::vector<Record>& records, const std::vector<uint8_t>& in)
    {
        for (auto& r : records)
            if (r.in == in)
                return true;
        return false;
    }
};

TEST_F(Owner, OwnedStartAnswersItsResultWord)
{
    AddReader("ROOT\\SMARTCARDREADER\\0000");
    Register("ROOT", 1);
    rig::Reply r = Ioctl(control, IOCTL_MONITOR_START_OWNED, {}, 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(rig::Word(r), 0u);
    EXPECT_EQ(Ioctl(control, IOCTL_MONITOR_START_OWNED, {}, 2).status, STATUS_BUFFER_TOO_SMALL);
    StopAndDrain();
}

// The recorder dies during a recording (kill -9: its handle is cleaned up
// without a stop): capture is off, the records it left are gone, a request
// it captured that completes later is not queued, and the next recording
// holds only its own.
TEST_F(Owner, CleanupOfTheOwnerEndsItsCaptureAndDropsItsRecords)
{
    PDEVICE_OBJECT pdo = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE reader = Open(pdo);
    HANDLE recorder = OpenControl();
    Register("ROOT", 1);
    ASSERT_EQ(Ioctl(recorder, IOCTL_MONITOR_START_OWNED, {}, 4).data.size(), 4u);
    for (int i = 0; i < 5; i++)
        Transmit(reader, kOld);
    auto waiting = Wait(reader, pdo);  // captured, still in the reader driver
    EXPECT_EQ(QwCloseHandle(recorder), STATUS_SUCCESS);
    EXPECT_EQ(DebugCount("DispatchClose - capture of the closed handle switched off \n"), 1u);

    testreader::ReleasePending(pdo);
    EXPECT_EQ(waiting.get().status, STATUS_SUCCESS);
    Transmit(reader, kOld);  // capture is off: not recorded
    EXPECT_TRUE(ReadQueued().empty());
    // The stop unregistered the reader as well: a start alone captures nothing.
    Start();
    Transmit(reader, kOld);
    EXPECT_TRUE(StopAndDrain().empty());

    Register("ROOT", 2);
    Start();
    Transmit(reader, kApdu);
    std::vector<Record> next = StopAndDrain();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].in, kApdu);
    EXPECT_EQ(next[0].readerId, 2u);
}

// Every start, owned or not, begins with an empty queue, and a request that
// passed down before it is not queued after it.
TEST_F(Owner, AStartDropsWhatCameBeforeIt)
{
    PDEVICE_OBJECT pdo = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE reader = Open(pdo);
    for (ULONG start : {IOCTL_MONITOR_START, IOCTL_MONITOR_START_OWNED}) {
        SCOPED_TRACE(start);
        // A recording nobody stopped nor read: records queued, a wait in flight.
        Register("ROOT", 1);
        Start();
        for (int i = 0; i < 3; i++)
            Transmit(reader, kOld);
        auto waiting = Wait(reader, pdo);
        // A stop too (its end marker would end the next recording at once).
        Stop();
        Register("ROOT", 1);
        ASSERT_EQ(Ioctl(control, start, {}, 4).data.size(), 4u);
        testreader::ReleasePending(pdo);  // completes inside the new recording
        EXPECT_EQ(waiting.get().status, STATUS_SUCCESS);
        Transmit(reader, kApdu);
        std::vector<Record> got = StopAndDrain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].in, kApdu);
    }
}

// The specified program: register and start on one handle that it closes
// at once, reads on another, a stop from a third. Nothing changes for it,
// also when the reading handle closes after the recording.
TEST_F(Owner, PlainStartBelongsToNoHandle)
{
    PDEVICE_OBJECT pdo = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE reader = Open(pdo);
    {
        HANDLE starter = OpenControl();
        Ioctl(starter, IOCTL_MONITOR_REGISTER_READER, rig::RegistrationBlock("ROOT", 3), 4);
        ASSERT_EQ(rig::Word(Ioctl(starter, IOCTL_MONITOR_START, {}, 4)), 0u);
        QwCloseHandle(starter);
    }
    HANDLE monitor = OpenControl();
    auto read = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buf(QW_READ_BUFFER_BYTES);
        ULONG_PTR n = 0;
        EXPECT_EQ(QwReadFile(monitor, buf.data(), (ULONG)buf.size(), &n), STATUS_SUCCESS);
        buf.resize(n);
        return buf;
    });
    Transmit(reader, kApdu);
    std::vector<uint8_t> first = read.get();
    qw_record_view v{};
    ASSERT_EQ(qw_parse_record(first.data(), first.size(), &v), QW_PARSE_OK);
    EXPECT_EQ(v.reader_id, 3u);
    QwCloseHandle(monitor);
    Transmit(reader, kApdu);  // still captured: only a stop ends a plain start
    std::vector<Record> rest = StopAndDrain();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(DebugCount("DispatchClose - capture of the closed handle switched off \n"), 0u);
}

// Ownership passes: a stop or a later start takes the capture from the
// owner, whose cleanup then leaves the next recording alone; a read of
// another handle that waits when the owner goes gets an end marker.
TEST_F(Owner, OwnershipEndsWithAStopOrALaterStart)
{
    PDEVICE_OBJECT pdo = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE reader = Open(pdo);
    struct Case {
        const char* name;
        ULONG thenWith;  // what follows the owned start on the rig's handle
    } cases[] = {{"stop, then a plain start", IOCTL_MONITOR_STOP},
                 {"a plain start", IOCTL_MONITOR_START},
                 {"an owned start", IOCTL_MONITOR_START_OWNED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE first = OpenControl();
        Register("ROOT", 1);
        Ioctl(first, IOCTL_MONITOR_START_OWNED, {}, 4);
        if (c.thenWith == IOCTL_MONITOR_STOP) {
            Stop();
            EXPECT_EQ(Read().code, MARKER_END_OF_CAPTURE);
            Register("ROOT", 1);
            Start();
        } else {
            Ioctl(control, c.thenWith, {}, 4);
        }
        QwCloseHandle(first);
        Transmit(reader, kApdu);
        std::vector<Record> got = StopAndDrain();
        ASSERT_EQ(got.size(), 1u);
    }
    // The owner goes while another handle's read waits.
    HANDLE owner = OpenControl();
    Register("ROOT", 1);
    Ioctl(owner, IOCTL_MONITOR_START_OWNED, {}, 4);
    auto waiting = std::async(std::launch::async, [this] { return Read(); });
    auto until = std::chrono::steady_clock::now() + 5s;
    while (QwPendingCount(control) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    QwCloseHandle(owner);
    EXPECT_EQ(waiting.get().code, MARKER_END_OF_CAPTURE);
    EXPECT_TRUE(ReadQueued().empty());
}

}  // namespace
