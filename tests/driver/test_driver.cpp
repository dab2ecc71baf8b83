// The capture driver through the kernel layer: the control protocol as the
// program uses it, capture of reader requests as applications make them.
#include "driver_rig.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using rig::Ioctl;
using rig::Record;
using rig::Reply;
using rig::Utf16;

namespace {

const std::vector<uint8_t> kApdu = {0x00, 0xB0, 0x00, 0x00, 0x10};

std::vector<uint8_t> Answer(const std::vector<uint8_t>& in)
{
    std::vector<uint8_t> out(in.rbegin(), in.rend());
    out.push_back(0x90);
    out.push_back(0x00);
    return out;
}

std::vector<uint8_t> Shortened(std::vector<uint8_t> v, size_t by)
{
    v.resize(v.size() - by);
    return v;
}

class Driver : public rig::Rig {};

TEST_F(Driver, ControlDeviceIsProtectedAndTracesOpensAndCloses)
{
    PDEVICE_OBJECT dev = quenwick->DeviceObject;
    while (dev && std::string(QwDeviceName(dev)) != QW_DEVICE_NAME_A)
        dev = dev->NextDevice;
    ASSERT_NE(dev, nullptr);
    ASSERT_NE(QwDeviceSecurity(dev), nullptr);
    EXPECT_STREQ(QwDeviceSecurity(dev), "D:P(A;;GA;;;SY)(A;;GA;;;BA)");
    EXPECT_TRUE(dev->Characteristics & FILE_DEVICE_SECURE_OPEN);
    EXPECT_TRUE(dev->Flags & DO_BUFFERED_IO);
    EXPECT_EQ(dev->DeviceType, (ULONG)FILE_DEVICE_UNKNOWN);
    EXPECT_EQ(DebugCount("IoCreateDevice - return status 0 \n"), 1u);

    size_t creates = DebugCount("DispatchCreate - Quenwick Call \n");
    size_t closes = DebugCount("DispatchClose - Quenwick Call \n");
    HANDLE h;
    ASSERT_EQ(QwCreateFile("\\DosDevices\\QuenwickFilt", QW_OPEN_ACCESS, &h), STATUS_SUCCESS);
    EXPECT_EQ(DebugCount("DispatchCreate - Quenwick Call \n"), creates + 1);
    QwCloseHandle(h);
    EXPECT_EQ(DebugCount("DispatchClose - Quenwick Call \n"), closes + 2);
    // The control device has nothing below it: other request kinds fail.
    UCHAR b[4];
    EXPECT_EQ(QwWriteFile(control, b, 4, nullptr), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(Driver, VersionTextIsCutToTheOutputBuffer)
{
    struct Case {
        ULONG outLen;
        size_t bytes;
    } cases[] = {{QW_VERSION_OUT_BYTES, 16}, {16, 16}, {8, 8}, {3, 3}, {0, 0}};
    std::vector<uint8_t> full = Utf16("1.5.0.0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outLen);
        Reply r = Ioctl(control, IOCTL_MONITOR_VERSION, {}, c.outLen);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        ASSERT_EQ(r.data.size(), c.bytes);
        EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), full.begin()));
    }
}

TEST_F(Driver, ControlRequestsAnswerResultWords)
{
    // No reader listed yet: start answers 5, stop 0.
    EXPECT_EQ(rig::Word(Start()), QW_RESULT_NO_READER);
    ASSERT_TRUE(StopAndDrain().empty());
    AddReader("ROOT\\SMARTCARDREADER\\0000");
    struct Case {
        const char* what;
        ULONG code;
        std::vector<uint8_t> in;
        ULONG outLen;
        NTSTATUS status;
        size_t bytes;
        uint32_t word;
    } cases[] = {
        {"registration", IOCTL_MONITOR_REGISTER_READER, rig::RegistrationBlock("ROOT\\SMARTCARDREADER\\0000", 7), 4,
         STATUS_SUCCESS, 4, 0},
        {"registration, no such reader", IOCTL_MONITOR_REGISTER_READER, rig::RegistrationBlock("USB\\OTHER", 7), 4,
         STATUS_SUCCESS, 4, 5},
        {"registration, no terminator", IOCTL_MONITOR_REGISTER_READER, Utf16("ROOT\\SMARTCARDREADER\\0000", false), 4,
         STATUS_SUCCESS, 4, 5},
        {"registration, id cut short", IOCTL_MONITOR_REGISTER_READER, Shortened(rig::RegistrationBlock("ROOT", 7), 1),
         4, STATUS_SUCCESS, 4, 5},
        {"registration, no input", IOCTL_MONITOR_REGISTER_READER, {}, 4, STATUS_SUCCESS, 4, 5},
        {"registration, larger output", IOCTL_MONITOR_REGISTER_READER, rig::RegistrationBlock("ROOT", 7), 64,
         STATUS_SUCCESS, 4, 0},
        {"registration, short output", IOCTL_MONITOR_REGISTER_READER, rig::RegistrationBlock("ROOT", 7), 3,
         STATUS_BUFFER_TOO_SMALL, 0, 0},
        {"start, short output", IOCTL_MONITOR_START, {}, 0, STATUS_BUFFER_TOO_SMALL, 0, 0},
        {"stop, short output", IOCTL_MONITOR_STOP, {}, 2, STATUS_BUFFER_TOO_SMALL, 0, 0},
        {"start", IOCTL_MONITOR_START, {}, 4, STATUS_SUCCESS, 4, 0},
        {"another code", 0x00222100, {1, 2, 3}, 8, STATUS_SUCCESS, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = Ioctl(control, c.code, c.in, c.outLen);
        EXPECT_EQ(r.status, c.status);
        ASSERT_EQ(r.data.size(), c.bytes);
        if (c.bytes == 4) {
            EXPECT_EQ(rig::Word(r), c.word);
        }
    }
    EXPECT_GE(DebugCount("DispatchControl - Quenwick Call Insert reader \n"), 6u);
    EXPECT_EQ(rig::Word(Stop()), 0u);
    EXPECT_EQ(DebugCount("DispatchControl - Quenwick Call Uninstall hook \n"), 2u);
    EXPECT_EQ(Read().code, MARKER_END_OF_CAPTURE);  // the first stop's marker was drained
}

TEST_F(Driver, OnlyRegisteredReadersAreCapturedWithTheirIds)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    PDEVICE_OBJECT b = AddReader("ROOT\\SMARTCARDREADER\\0001");
    HANDLE ha = Open(a), hb = Open(b);
    EXPECT_EQ(rig::Word(Register("ROOT\\SMARTCARDREADER\\0000", 3)), 0u);
    EXPECT_EQ(rig::Word(Start()), 0u);
    Reply ra = Ioctl(ha, testreader::kTransmit, kApdu, 64);
    Reply rb = Ioctl(hb, testreader::kTransmit, kApdu, 64);
    EXPECT_EQ(ra.data, Answer(kApdu));
    EXPECT_EQ(rb.data, Answer(kApdu));
    std::vector<Record> got = StopAndDrain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, testreader::kTransmit);
    EXPECT_EQ(got[0].readerId, 3u);
    EXPECT_EQ(got[0].in, kApdu);
    EXPECT_EQ(got[0].out, Answer(kApdu));
    EXPECT_EQ(got[0].status, 0u);
    EXPECT_EQ(got[0].length, 20 + kApdu.size() + kApdu.size() + 2);
}

TEST_F(Driver, NothingIsCapturedWithoutStartOrAfterStopWithoutNewRegistration)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE ha = Open(a);
    Register("ROOT\\SMARTCARDREADER\\0000", 1);
    Ioctl(ha, testreader::kTransmit, kApdu, 64);  // registered, not started
    Stop();                                       // no recording to end: no end marker either
    EXPECT_TRUE(ReadQueued().empty());
    EXPECT_EQ(rig::Word(Start()), 0u);  // the stop unregistered it
    Ioctl(ha, testreader::kTransmit, kApdu, 64);
    EXPECT_TRUE(StopAndDrain().empty());
}

TEST_F(Driver, TwoReadersInterleaveInCompletionOrder)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    PDEVICE_OBJECT b = AddReader("ROOT\\SMARTCARDREADER\\0001");
    HANDLE ha = Open(a), hb = Open(b);
    Register("ROOT\\SMARTCARDREADER\\0000", 10);
    Register("ROOT\\SMARTCARDREADER\\0001", 20);
    Start();
    // A presence wait of A completes last although it was sent first.
    std::atomic<NTSTATUS> waited{STATUS_PENDING};
    std::thread t([&] { waited = Ioctl(ha, testreader::kIsPresent, {}, 0).status; });
    while (testreader::PendingCount(a) == 0)
        std::this_thread::sleep_for(1ms);
    Ioctl(hb, testreader::kTransmit, {1}, 8);
    Ioctl(ha, testreader::kAsyncTransmit, {2}, 8);
    Ioctl(hb, testreader::kNoInput, {}, 8);
    testreader::ReleasePending(a);
    t.join();
    EXPECT_EQ(waited.load(), STATUS_SUCCESS);
    std::vector<Record> got = StopAndDrain();
    ASSERT_EQ(got.size(), 4u);
    std::vector<std::pair<uint32_t, uint32_t>> order;
    for (auto& r : got)
        order.emplace_back(r.code, r.readerId);
    std::vector<std::pair<uint32_t, uint32_t>> want = {{testreader::kTransmit, 20},
                                                       {testreader::kAsyncTransmit, 10},
                                                       {testreader::kNoInput, 20},
                                                       {testreader::kIsPresent, 10}};
    EXPECT_EQ(order, want);
    EXPECT_TRUE(got[2].in.empty());
    EXPECT_EQ(got[2].out, (std::vector<uint8_t>{1, 2}));
}

// The requester's answer is the reader driver's, whether capture is on or not.
TEST_F(Driver, RequesterGetsTheReaderDriversAnswerUnchanged)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE ha = Open(a);
    struct Case {
        ULONG code;
        std::vector<uint8_t> in;
        ULONG outLen;
    } cases[] = {
        {testreader::kTransmit, kApdu, 258},
        {testreader::kAsyncTransmit, kApdu, 7},
        {testreader::kTransmit, kApdu, 3},  // too small for the answer
        {testreader::kFailing, {9, 9}, 16},
        {testreader::kNoInput, {}, 2},
        {0x00310099, {1}, 4},  // unknown to the reader
    };
    std::vector<Reply> plain;
    for (const Case& c : cases)
        plain.push_back(Ioctl(ha, c.code, c.in, c.outLen));
    Register("ROOT", 5);
    Start();
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        Reply r = Ioctl(ha, cases[i].code, cases[i].in, cases[i].outLen);
        EXPECT_EQ(r.status, plain[i].status);
        EXPECT_EQ(r.data, plain[i].data);
    }
    std::vector<Record> got = StopAndDrain();
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].code, cases[i].code);
        EXPECT_EQ(got[i].in, cases[i].in);
        EXPECT_EQ(got[i].status, (uint32_t)plain[i].status);
    }
    // A failure is recorded with the byte count its completion reported.
    EXPECT_EQ(got[3].out, (std::vector<uint8_t>{0xEE, 0xEE, 0xEE}));
    EXPECT_TRUE(got[2].out.empty());
}

TEST_F(Driver, EndMarkerFollowsQueuedRecordsAndALatePendingRequestFollowsIt)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE ha = Open(a);
    Register("ROOT\\SMARTCARDREADER\\0000", 1);
    Start();
    std::thread t([&] { Ioctl(ha, testreader::kIsAbsent, {}, 0); });
    while (testreader::PendingCount(a) == 0)
        std::this_thread::sleep_for(1ms);
    Ioctl(ha, testreader::kTransmit, kApdu, 64);
    Ioctl(ha, testreader::kTransmit, kApdu, 64);
    EXPECT_EQ(Stop().status, STATUS_SUCCESS);
    testreader::ReleasePending(a);
    t.join();
    // Nobody read during the recording: records waited in the queue.
    EXPECT_EQ(Read().code, testreader::kTransmit);
    EXPECT_EQ(Read().code, testreader::kTransmit);
    Record end = Read();
    EXPECT_EQ(end.code, MARKER_END_OF_CAPTURE);
    EXPECT_EQ(end.readerId, QW_NO_READER_ID);
    EXPECT_EQ(end.length, QW_MARKER_RECORD_BYTES);
    Record late = Read();
    EXPECT_EQ(late.code, testreader::kIsAbsent);
    EXPECT_EQ(late.readerId, 1u);
}

TEST_F(Driver, CancelledRequestIsRecordedWithItsCompletion)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE ha = Open(a);
    Register("ROOT", 4);
    Start();
    std::atomic<NTSTATUS> st{STATUS_PENDING};
    std::thread t([&] { st = Ioctl(ha, testreader::kIsPresent, {}, 0).status; });
    while (testreader::PendingCount(a) == 0)
        std::this_thread::sleep_for(1ms);
    QwCancelIo(ha);
    t.join();
    EXPECT_EQ(st.load(), STATUS_CANCELLED);
    std::vector<Record> got = StopAndDrain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, (uint32_t)STATUS_CANCELLED);
    EXPECT_TRUE(got[0].out.empty());
}

TEST_F(Driver, ReadWaitsUntilARecordOrAStop)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE ha = Open(a);
    Register("ROOT", 2);
    Start();
    std::atomic<int> reads{0};
    std::vector<Record> got;
    std::thread reader([&] {
        for (;;) {
            Record r = Read();
            got.push_back(r);
            reads++;
            if (r.code == MARKER_END_OF_CAPTURE)
                return;
        }
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(reads.load(), 0);
    Ioctl(ha, testreader::kTransmit, kApdu, 64);
    while (reads.load() < 1)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(reads.load(), 1);
    // The stop comes from another thread while the read waits.
    EXPECT_EQ(Stop().status, STATUS_SUCCESS);
    reader.join();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code, testreader::kTransmit);
    EXPECT_EQ(got[1].code, MARKER_END_OF_CAPTURE);
}

TEST_F(Driver, DescribingACapturedReaderQueuesAReaderClosedMarker)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    AddReader("ROOT\\SMARTCARDREADER\\0001");
    Register("ROOT\\SMARTCARDREADER\\0000", 9);
    Start();
    testreader::Counters before = testreader::CountersOf(a);
    Reply r = Ioctl(control, IOCTL_MONITOR_VENDOR_NAME, Utf16("ROOT\\SMARTCARDREADER\\0000"), QW_DESCRIBE_OUT_BYTES);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "Test Vendor");
    testreader::Counters after = testreader::CountersOf(a);
    EXPECT_EQ(after.creates, before.creates + 1);
    EXPECT_EQ(after.closes, before.closes + 1);
    // Describing the other, uncaptured reader queues nothing.
    EXPECT_EQ(Ioctl(control, IOCTL_MONITOR_VENDOR_NAME, Utf16("ROOT\\SMARTCARDREADER\\0001"), 260).status,
              STATUS_SUCCESS);
    std::vector<Record> got = StopAndDrain();
    ASSERT_EQ(got.size(), 1u);  // the attribute request itself is not captured
    EXPECT_EQ(got[0].code, MARKER_READER_CLOSED);
    EXPECT_EQ(got[0].readerId, 9u);
    EXPECT_EQ(got[0].length, QW_MARKER_RECORD_BYTES);
}

TEST_F(Driver, AttributeRequests)
{
    AddReader("ROOT\\SMARTCARDREADER\\0000");
    std::vector<uint8_t> name = Utf16("ROOT\\SMARTCARDREADER\\0000");
    struct Case {
        const char* what;
        ULONG code;
        std::vector<uint8_t> in;
        ULONG outLen;
        NTSTATUS status;
        std::string data;
    } cases[] = {
        {"vendor", IOCTL_MONITOR_VENDOR_NAME, name, 260, STATUS_SUCCESS, "Test Vendor"},
        {"vendor, short output", IOCTL_MONITOR_VENDOR_NAME, name, 4, STATUS_SUCCESS, "Test"},
        {"ifd type", IOCTL_MONITOR_IFD_TYPE, name, 260, STATUS_SUCCESS, std::string("TR-1\0", 5)},
        {"no output", IOCTL_MONITOR_VENDOR_NAME, name, 0, STATUS_INSUFFICIENT_RESOURCES, ""},
        {"no input", IOCTL_MONITOR_IFD_TYPE, {}, 260, STATUS_INSUFFICIENT_RESOURCES, ""},
        {"no such reader", IOCTL_MONITOR_DEVICE_UNIT, Utf16("USB\\X"), 260, STATUS_INSUFFICIENT_RESOURCES, ""},
        {"no terminator", IOCTL_MONITOR_VENDOR_NAME, Utf16("ROOT", false), 260, STATUS_INVALID_PARAMETER, ""},
        {"odd length, no terminator", IOCTL_MONITOR_VENDOR_NAME, {'R', 0, 'O'}, 260, STATUS_INVALID_PARAMETER, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = Ioctl(control, c.code, c.in, c.outLen);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(std::string(r.data.begin(), r.data.end()), c.data);
    }
    Reply unit = Ioctl(control, IOCTL_MONITOR_DEVICE_UNIT, name, 260);
    EXPECT_EQ(unit.status, STATUS_SUCCESS);
    EXPECT_EQ(unit.data.size(), 4u);
}

// Which reader a name selects: each reader answers its own device unit.
TEST_F(Driver, InstanceNamesComeFromTheFirstLinkAndMatchByCaseInsensitivePrefix)
{
    const std::string cls = "#{50DD5230-BA8A-11D1-BF5D-0000F805F530}";
    struct Reader {
        std::string instance;
        std::vector<std::string> links;
        bool listed;
    } readers[] = {
        {"USB\\VID_1&PID_2\\A1", {"\\??\\USB#VID_1&PID_2#A1" + cls}, true},
        {"USB\\VID_1&PID_2\\B2", {testreader::LinkFor("USB\\VID_1&PID_2\\B2", false)}, true},
        {"USB\\VID_9\\C3", {"\\??\\USB#VID_9#C3#{50dd5230-BA8A-11d1-bf5d-0000f805f530}"}, false},
        {"USB\\VID_9\\D4", {"USB#VID_9#D4" + cls}, false},
        {"USB\\VID_9\\E5", {"\\??\\USB#VID_9#E5#{00000000-0000-0000-0000-000000000000}"}, false},
        {"PCI\\VEN_3\\F6", {"\\??\\PCI#VEN_3#F6" + cls + "\\ref", "\\??\\PCI#VEN_3#OTHER" + cls}, true},
        {"ROOT\\NOLINK\\0", {}, false},
    };
    std::vector<std::vector<uint8_t>> units;
    for (const Reader& r : readers) {
        PDEVICE_OBJECT pdo = AddReaderWithLinks(r.instance, r.links);
        ASSERT_NE(pdo, nullptr);
        HANDLE h = Open(pdo);
        // The unit as the reader itself answers it (straight, not through the control device).
        UCHAR id[4] = {0x01, 0x00, 0xFF, 0x7F};
        Reply u = Ioctl(h, testreader::kGetAttribute, std::vector<uint8_t>(id, id + 4), 4);
        units.push_back(u.data);
        EXPECT_EQ(DebugCount("InsertDeviceInListV2 - Found device " + r.instance + " \n"), r.listed ? 1u : 0u)
            << r.instance;
    }
    EXPECT_EQ(DebugCount("AddDevice - return next link \\??\\PCI#VEN_3#F6" + cls + "\\ref \n"), 1u);
    struct Case {
        std::string text;
        int reader;  // index in readers, -1: none
    } cases[] = {
        {"USB\\VID_1&PID_2\\A1", 0},
        {"usb\\vid_1&pid_2\\b2", 1},
        {"Usb\\Vid_1&PID_2\\", 0},
        {"USB\\VID_1&PID_2\\B", 1},
        {"", 0},
        {"PCI\\VEN_3\\F6", 5},
        {"pci", 5},
        {"USB\\VID_9", -1},
        {"USB\\VID_1&PID_2\\A1X", -1},
        {"PCI\\VEN_3\\OTHER", -1},
        {"ROOT\\NOLINK", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Reply r = Ioctl(control, IOCTL_MONITOR_DEVICE_UNIT, Utf16(c.text), 260);
        if (c.reader < 0) {
            EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(rig::Word(Register(c.text, 1)), QW_RESULT_NO_READER);
        } else {
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_EQ(r.data, units[c.reader]);
            EXPECT_EQ(rig::Word(Register(c.text, 1)), QW_RESULT_DONE);
        }
    }
}

TEST_F(Driver, RemovalOfACapturedReaderKeepsItsQueuedRecords)
{
    for (BOOLEAN surprise : {TRUE, FALSE}) {
        SCOPED_TRACE(surprise ? "surprise" : "orderly");
        PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
        HANDLE ha = Open(a);
        Register("ROOT\\SMARTCARDREADER\\0000", 6);
        Start();
        Ioctl(ha, testreader::kTransmit, kApdu, 64);
        Ioctl(ha, testreader::kNoInput, {}, 8);
        EXPECT_EQ(QwPnpRemoveDevice(a, surprise), STATUS_SUCCESS);
        Removed(a);
        EXPECT_EQ(Ioctl(ha, testreader::kTransmit, kApdu, 64).status, STATUS_DELETE_PENDING);
        QwCloseHandle(ha);
        EXPECT_EQ(rig::Word(Register("ROOT\\SMARTCARDREADER\\0000", 6)), QW_RESULT_NO_READER);
        std::vector<Record> got = StopAndDrain();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].readerId, 6u);
        EXPECT_EQ(got[1].code, testreader::kNoInput);
    }
}

TEST_F(Driver, ShutdownPowerRequestUnlistsButKeepsFiltering)
{
    // Only the set-power of a shutdown unlists: its query may be vetoed
    // (the system then goes on, and so must the recording).
    struct Case {
        POWER_ACTION action;
        bool query;
        bool unlisted;
    } cases[] = {{PowerActionShutdown, false, true},    {PowerActionShutdownReset, false, true},
                 {PowerActionShutdownOff, false, true}, {PowerActionSleep, false, false},
                 {PowerActionShutdown, true, false},    {PowerActionShutdownReset, true, false},
                 {PowerActionShutdownOff, true, false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.action) + (c.query ? " query" : " set"));
        std::string id = "ROOT\\SMARTCARDREADER\\000" + std::to_string(n++);
        PDEVICE_OBJECT pdo = AddReader(id);
        if (c.query) {
            EXPECT_EQ(QwPnpQueryShutdown(c.action), STATUS_SUCCESS);
        } else {
            QwPnpShutdown(c.action);
            EXPECT_GE(testreader::CountersOf(pdo).shutdowns, 1);
        }
        EXPECT_EQ(rig::Word(Register(id, 1)), c.unlisted ? QW_RESULT_NO_READER : QW_RESULT_DONE);
        HANDLE h = Open(pdo);
        EXPECT_EQ(Ioctl(h, testreader::kTransmit, kApdu, 64).data, Answer(kApdu));
        QwPnpRemoveDevice(pdo, FALSE);
        Removed(pdo);
    }
}

TEST_F(Driver, ShortReadBufferCutsTheRecordOrKeepsIt)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE ha = Open(a);
    Register("ROOT", 1);
    Start();
    std::vector<uint8_t> in = {1, 2, 3, 4};
    Ioctl(ha, testreader::kTransmit, in, 64);  // record: 20 + 4 + 6 = 30 bytes
    Ioctl(ha, testreader::kTransmit, in, 64);
    Stop();
    NTSTATUS st;
    Read(19, &st);
    EXPECT_EQ(st, STATUS_BUFFER_TOO_SMALL);  // nothing fits: the record stays
    Record cut = Read(25);
    EXPECT_EQ(cut.length, 25u);
    EXPECT_EQ(cut.in, in);
    EXPECT_EQ(cut.out, (std::vector<uint8_t>{4}));
    EXPECT_EQ(cut.code, testreader::kTransmit);
    Record whole = Read(30);
    EXPECT_EQ(whole.length, 30u);
    EXPECT_EQ(whole.out, Answer(in));
    EXPECT_EQ(Read(20).code, MARKER_END_OF_CAPTURE);
}

TEST_F(Driver, QueueOverItsBudgetDropsNewRecordsButNotMarkers)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE ha = Open(a);
    Register("ROOT", 1);
    Start();
    std::vector<uint8_t> big(100000, 0x5A);  // about 200 KB of pool a record
    const int sent = 60;
    for (int i = 0; i < sent; i++)
        EXPECT_EQ(Ioctl(ha, testreader::kTransmit, big, 100002).status, STATUS_SUCCESS);
    std::vector<Record> got;
    EXPECT_EQ(Stop().status, STATUS_SUCCESS);
    for (;;) {
        Record r = Read(300000);
        if (r.code == MARKER_END_OF_CAPTURE)
            break;
        got.push_back(r);
    }
    EXPECT_LT(got.size(), (size_t)sent);
    EXPECT_GE(got.size(), 30u);
    EXPECT_EQ(got.back().in, big);
    EXPECT_EQ(DebugCount("QueueCaptureRecord - queue full, 1 records dropped \n"), 1u);
    // Room again once read.
    Register("ROOT", 1);
    Start();
    Ioctl(ha, testreader::kTransmit, big, 100002);
    EXPECT_EQ(StopAndDrain().size(), 1u);
}

TEST_F(Driver, AllocationFailuresLeaveRequestsWorking)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE ha = Open(a);
    Register("ROOT", 1);
    Start();
    QwPoolFailNext(0x44494F31, 1);  // the record
    EXPECT_EQ(Ioctl(ha, testreader::kTransmit, kApdu, 64).data, Answer(kApdu));
    // An output too large to follow the input in the record's block gets
    // a block of its own.
    std::vector<uint8_t> large(200, 0x3C);
    QwPoolFailNext(0x44617461, 1);
    EXPECT_EQ(Ioctl(ha, testreader::kTransmit, large, 300).data, Answer(large));
    EXPECT_EQ(Ioctl(ha, testreader::kTransmit, large, 300).data, Answer(large));
    std::vector<Record> got = StopAndDrain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].in, large);
    EXPECT_TRUE(got[0].out.empty());  // lengths say what the record carries
    EXPECT_EQ(got[1].in, large);
    EXPECT_EQ(got[1].out, Answer(large));
}

TEST_F(Driver, ReaderWhoseNameOrEntryCannotBeAllocatedStaysUnlisted)
{
    for (ULONG tag : {0x44657631u, 0x44657649u}) {
        SCOPED_TRACE(tag);
        std::string id = tag == 0x44657631u ? "ROOT\\SMARTCARDREADER\\0000" : "ROOT\\SMARTCARDREADER\\0001";
        QwPoolFailNext(tag, 1);
        PDEVICE_OBJECT pdo = AddReader(id);
        EXPECT_EQ(rig::Word(Register(id, 1)), QW_RESULT_NO_READER);
        HANDLE h = Open(pdo);  // still filtered, and working
        EXPECT_EQ(Ioctl(h, testreader::kTransmit, kApdu, 64).data, Answer(kApdu));
    }
}

TEST_F(Driver, AttachmentTakesOverTheReadersFlagsAndType)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    PDEVICE_OBJECT fdo = a->AttachedDevice;
    PDEVICE_OBJECT filter = fdo->AttachedDevice;
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->DriverObject, quenwick);
    EXPECT_EQ(filter->DeviceType, fdo->DeviceType);
    EXPECT_EQ(filter->Flags & 0x6014u, fdo->Flags & 0x6014u);
    EXPECT_FALSE(filter->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_EQ(DebugCount("AddDevice - return next link " + testreader::LinkFor("ROOT\\SMARTCARDREADER\\0000") + " \n"),
              1u);
}

}  // namespace
