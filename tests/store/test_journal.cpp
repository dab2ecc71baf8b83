// The journal: what its writer writes, its reader reads back, also cut at
// any byte, damaged, while it grows and after a failed write.
#include "store/Crc32c.h"
#include "store/Journal.h"
#include "store/TraceStore.h"
#include "protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir()
    {
        char tmpl[] = "/tmp/qtr-journal-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string Slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const uint8_t* U8(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

LocalTime Time(int ms)
{
    LocalTime t;
    t.wYear = 2026, t.wMonth = 12, t.wDay = 18, t.wHour = 17, t.wMinute = 30, t.wSecond = 5;
    t.wMilliseconds = static_cast<uint16_t>(ms);
    t.wDayOfWeek = 5;  // a Friday
    return t;
}

// Item n: a numbered APDU of n % 7 input bytes, the SW as output; every
// third one timed.
CTraceItem MakeItem(uint32_t n)
{
    CTraceItem it;
    it.ItemId = n;
    it.CmdId = 0x00310014;
    it.ReaderId = 1 + n % 2;
    it.Status = n % 5 == 0 ? 0xC0000001u : 0;
    uint8_t in[8] = {0x00, 0xB0, uint8_t(n >> 8), uint8_t(n), 0, 0, 0, 0};
    it.SetDataIn(in, n % 7);
    const uint8_t out[2] = {0x90, 0x00};
    it.SetDataOut(out, n % 3 == 1 ? 0 : 2);
    it.TimeInsert = Time(static_cast<int>(n % 1000));
    if (n % 3 == 0)
        it.SetTiming(133000000000000000ull + n, 1000 + n);
    return it;
}

ReaderInfo MakeReader(int32_t id, bool removed = false)
{
    ReaderInfo r;
    r.Name = "Reader " + std::to_string(id);
    r.Product = "Product \xC3\xA4";  // UTF-8 stays UTF-8
    r.Manufacturer = std::nullopt;   // absent stays absent
    r.InstanceId = "";
    r.Service = "svc";
    r.Id = id;
    r.Removed = removed ? 1 : 0;
    return r;
}

void ExpectSame(const CTraceItem& want, const ItemBlockView& got)
{
    EXPECT_EQ(got.ItemId, want.ItemId);
    EXPECT_EQ(got.CmdId, want.CmdId);
    EXPECT_EQ(got.ReaderId, want.ReaderId);
    EXPECT_EQ(got.Status, want.Status);
    ASSERT_EQ(got.InLen, want.DataInLen);
    ASSERT_EQ(got.OutLen, want.DataOutLen);
    if (want.DataInLen) {
        EXPECT_EQ(std::memcmp(got.In, want.DataIn.get(), want.DataInLen), 0);
    }
    if (want.DataOutLen) {
        EXPECT_EQ(std::memcmp(got.Out, want.DataOut.get(), want.DataOutLen), 0);
    }
    ASSERT_NE(got.Time, nullptr);
    EXPECT_EQ(DecodeTimeWords(got.Time), want.TimeInsert);
    EXPECT_EQ(got.HasTiming, want.HasTiming);
    EXPECT_EQ(got.TimeComplete, want.TimeComplete);
    EXPECT_EQ(got.Duration, want.Duration);
}

// A journal built in memory: header, two readers, n items, a message line
// after every tenth item. ends: the offsets after each record.
std::string BuildJournal(uint32_t n, std::vector<size_t>* ends = nullptr)
{
    std::string j = EncodeJournalHeader(133000000000000000ull);
    auto add = [&](uint32_t type, const std::string& payload) {
        j += EncodeJournalRecord(type, payload);
        if (ends)
            ends->push_back(j.size());
    };
    add(kJournalReader, EncodeJournalReader(MakeReader(1)));
    add(kJournalReader, EncodeJournalReader(MakeReader(2)));
    for (uint32_t i = 0; i < n; ++i) {
        const CTraceItem it = MakeItem(i);
        add(it.HasTiming ? kJournalTimedItem : kJournalItem, EncodeJournalItem(it));
        if (i % 10 == 9)
            add(kJournalMessage, EncodeJournalMessage({Time(1), "line " + std::to_string(i)}));
    }
    return j;
}

TEST(Crc32c, KnownValues)
{
    // The check value of the polynomial, and a continued CRC.
    EXPECT_EQ(Crc32c("123456789", 9), 0xE3069283u);
    EXPECT_EQ(Crc32c("56789", 5, Crc32c("1234", 4)), 0xE3069283u);
    EXPECT_EQ(Crc32c("", 0), 0u);
}

TEST(Journal, RoundTrip)
{
    const std::string j = BuildJournal(25);
    const JournalContents c = ReadJournalBytes(U8(j), j.size());
    ASSERT_TRUE(c.HeaderOk);
    EXPECT_EQ(c.Header.Started, 133000000000000000ull);
    EXPECT_FALSE(c.Cut);
    EXPECT_EQ(c.End, j.size());
    ASSERT_EQ(c.Readers.size(), 2u);
    EXPECT_EQ(c.Readers[0].Name, "Reader 1");
    EXPECT_EQ(c.Readers[0].Product, "Product \xC3\xA4");
    EXPECT_FALSE(c.Readers[0].Manufacturer.has_value());
    EXPECT_EQ(c.Readers[0].InstanceId, "");
    ASSERT_EQ(c.Items.size(), 25u);
    for (uint32_t i = 0; i < 25; ++i)
        ExpectSame(MakeItem(i), c.Items[i]);
    ASSERT_EQ(c.Lines.size(), 2u);
    EXPECT_EQ(c.Lines[1].Text, "line 19");
    EXPECT_EQ(c.Lines[1].Time, Time(1));
}

TEST(Journal, ReaderRecordReplacesTheSameId)
{
    std::string j = EncodeJournalHeader(1);
    j += EncodeJournalRecord(kJournalReader, EncodeJournalReader(MakeReader(1)));
    j += EncodeJournalRecord(kJournalReader, EncodeJournalReader(MakeReader(2)));
    j += EncodeJournalRecord(kJournalReader, EncodeJournalReader(MakeReader(1, true)));
    const JournalContents c = ReadJournalBytes(U8(j), j.size());
    ASSERT_EQ(c.Readers.size(), 2u);
    EXPECT_EQ(c.Readers[0].Id, 1);
    EXPECT_EQ(c.Readers[0].Removed, 1);
    EXPECT_EQ(c.Readers[1].Id, 2);
}

// A journal cut at every byte of its last records keeps exactly the records
// that are whole before the cut, and says whether a part of one follows.
TEST(Journal, CutAtEveryByteOfTheLastRecords)
{
    std::vector<size_t> ends;
    const std::string j = BuildJournal(40, &ends);
    const size_t from = ends[ends.size() - 6];
    for (size_t cut = from; cut <= j.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        // A copy of exactly the bytes left, so that a read past them is seen
        // by the sanitizers.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[cut]);
        std::memcpy(bytes.get(), j.data(), cut);
        const JournalContents c = ReadJournalBytes(bytes.get(), cut);
        size_t whole = 0;
        for (size_t e : ends)
            if (e <= cut)
                whole = e;
        EXPECT_EQ(c.End, whole);
        EXPECT_EQ(c.Cut, whole != cut);
        const JournalContents all = ReadJournalBytes(U8(j), whole);
        EXPECT_EQ(c.Items.size(), all.Items.size());
        EXPECT_EQ(c.Lines.size(), all.Lines.size());
        // The store opens the same bytes to the same items.
        CTraceStore store;
        const StoreResult r = store.OpenBytes(bytes.get(), cut);
        EXPECT_TRUE(r.Journal);
        EXPECT_EQ(r.Code, whole != cut ? kStoreEndOfFile : kStoreOk);
        EXPECT_EQ(r.Offset, whole);
        ASSERT_EQ(store.Count(), c.Items.size());
        for (size_t i = 0; i < store.Count(); ++i)
            ExpectSame(MakeItem(static_cast<uint32_t>(i)), store.Item(i));
    }
}

// Damage anywhere in a record drops it and everything after it; the records
// before stay.
TEST(Journal, DamagedRecordsEndTheReading)
{
    std::vector<size_t> ends;
    const std::string j = BuildJournal(5, &ends);
    struct Case {
        const char* what;
        size_t at;  // the byte changed
    };
    const size_t third = ends[2];  // start of the record of item 1
    const Case cases[] = {
        {"length", third + 0},   {"type", third + 4},        {"crc", third + 9},
        {"payload", third + 20}, {"last byte", ends[3] - 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string bad = j;
        bad[k.at] = static_cast<char>(bad[k.at] ^ 0x40);
        const JournalContents c = ReadJournalBytes(U8(bad), bad.size());
        EXPECT_TRUE(c.Cut);
        EXPECT_EQ(c.End, third);
        EXPECT_EQ(c.Items.size(), 1u);
    }
    // A header that is damaged: nothing is read.
    std::string bad = j;
    bad[17] ^= 1;
    const JournalContents c = ReadJournalBytes(U8(bad), bad.size());
    EXPECT_FALSE(c.HeaderOk);
    EXPECT_TRUE(c.Items.empty());
}

// The index of a journal keeps where each item's record lies and reads its
// fields there: bytes that change after the open (another program writing
// into the file) give an item without data, never a read outside its record.
TEST(Journal, ItemsAreReadWithinTheirRecords)
{
    std::vector<size_t> ends;
    const std::string j = BuildJournal(4, &ends);
    const size_t last = ends[4];  // the record of item 3 (timed), the last one
    const size_t payload = last + kJournalRecordHeaderBytes;
    const uint32_t inLen = MakeItem(3).DataInLen;
    struct Case {
        const char* what;
        size_t at;  // the u32 changed
        uint32_t value;
    };
    const Case cases[] = {
        {"input length", payload + 16, 0xFFFFFF00u},
        {"input length a little longer", payload + 16, inLen + 1},
        {"output length", payload + 20 + inLen, 0x7FFFFFFFu},
        {"record length", last, 0xFFFFFFF0u},
        {"record length shorter", last, 20},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[j.size()]);
        std::memcpy(bytes.get(), j.data(), j.size());
        CTraceStore store;
        ASSERT_TRUE(store.OpenBytes(bytes.get(), j.size()).Ok());
        ASSERT_EQ(store.Count(), 4u);
        qw_put_u32(bytes.get() + k.at, k.value);
        const ItemBlockView v = store.Item(3);
        EXPECT_EQ(v.ItemId, 3u);
        EXPECT_EQ(v.InLen, 0u);
        EXPECT_EQ(v.OutLen, 0u);
        EXPECT_EQ(v.In, nullptr);
        EXPECT_EQ(v.Out, nullptr);
        EXPECT_FALSE(v.HasTiming);
        CTraceItem copy;
        store.CopyItem(3, copy);
        EXPECT_EQ(copy.DataInLen, 0u);
        // The items before it are as they were.
        for (uint32_t i = 0; i < 3; ++i)
            ExpectSame(MakeItem(i), store.Item(i));
    }
}

// A record whose CRC is right but whose payload does not have its type's form
// is not trusted; a record of an unknown type is skipped.
TEST(Journal, PayloadForms)
{
    struct Case {
        const char* what;
        uint32_t type;
        std::string payload;
        bool kept;  // whether the item after it is still read
    };
    std::string shortItem = EncodeJournalItem(MakeItem(2));
    shortItem.pop_back();
    std::string longerIn = EncodeJournalItem(MakeItem(2));
    longerIn[16] = 100;  // input length past the payload
    std::string badMessage = EncodeJournalMessage({Time(1), "abc"});
    badMessage[14] = 9;
    const Case cases[] = {
        {"item one byte short", kJournalItem, shortItem, false},
        {"input length too long", kJournalItem, longerIn, false},
        {"timed item without timing", kJournalTimedItem, EncodeJournalItem(MakeItem(1)), false},
        {"message length", kJournalMessage, badMessage, false},
        {"reader cut", kJournalReader, EncodeJournalReader(MakeReader(1)).substr(0, 10), false},
        {"unknown type", 99, "whatever", true},
        {"empty end record", kJournalEnd, "", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string j = EncodeJournalHeader(1);
        j += EncodeJournalRecord(kJournalItem, EncodeJournalItem(MakeItem(1)));
        j += EncodeJournalRecord(k.type, k.payload);
        j += EncodeJournalRecord(kJournalItem, EncodeJournalItem(MakeItem(4)));
        const JournalContents c = ReadJournalBytes(U8(j), j.size());
        EXPECT_EQ(c.Items.size(), k.kept ? 2u : 1u);
        EXPECT_EQ(c.Cut, !k.kept);
    }
}

TEST(JournalWriter, WritesWhatItIsGivenAndEnds)
{
    TempDir dir;
    const fs::path path = dir.path / "a.journal";
    CJournalWriter w;
    ASSERT_EQ(w.Create(path.string(), 42), 0);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // An existing journal is never overwritten.
    CJournalWriter other;
    EXPECT_EQ(other.Create(path.string()), EEXIST);
    ASSERT_EQ(w.AppendReader(MakeReader(1)), 0);
    for (uint32_t i = 0; i < 1000; ++i)
        ASSERT_EQ(w.AppendItem(MakeItem(i)), 0);
    ASSERT_EQ(w.AppendMessage({Time(3), "Stop monitor"}), 0);
    ASSERT_EQ(w.Close(), 0);
    const std::string bytes = Slurp(path);
    const JournalContents c = ReadJournalBytes(U8(bytes), bytes.size());
    EXPECT_TRUE(c.Ended);
    EXPECT_FALSE(c.Cut);
    EXPECT_EQ(c.Header.Started, 42u);
    ASSERT_EQ(c.Items.size(), 1000u);
    ExpectSame(MakeItem(999), c.Items[999]);
    ASSERT_EQ(c.Lines.size(), 1u);
    EXPECT_EQ(w.Written(), bytes.size());
}

// Without any Sync the records reach the file within a fraction of a
// second: a process killed a second after a record loses nothing.
TEST(JournalWriter, RecordsReachTheFileByThemselves)
{
    TempDir dir;
    const fs::path path = dir.path / "b.journal";
    CJournalWriter w;
    ASSERT_EQ(w.Create(path.string()), 0);
    ASSERT_EQ(w.AppendItem(MakeItem(7)), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    size_t items = 0;
    while (std::chrono::steady_clock::now() < until && items == 0) {
        const std::string bytes = Slurp(path);
        items = ReadJournalBytes(U8(bytes), bytes.size()).Items.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(items, 1u);
    w.Discard();
    EXPECT_FALSE(fs::exists(path));
}

// A journal read again and again while a writer appends to it: every read
// sees a prefix of what is written, in order, never an item that is not whole.
TEST(JournalWriter, ReadWhileGrowing)
{
    TempDir dir;
    const fs::path path = dir.path / "c.journal";
    CJournalWriter w;
    ASSERT_EQ(w.Create(path.string()), 0);
    constexpr uint32_t kItems = 60000;
    std::thread writer([&] {
        for (uint32_t i = 0; i < kItems; ++i) {
            w.AppendItem(MakeItem(i));
            if (i % 5000 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        w.Close();
    });
    size_t last = 0;
    int reads = 0;
    for (;;) {
        CTraceStore store;
        const StoreResult r = store.Open(path.string());
        ASSERT_TRUE(r.Journal);
        ASSERT_TRUE(r.Code == kStoreOk || r.Code == kStoreEndOfFile);
        ASSERT_GE(store.Count(), last);
        for (size_t i = last; i < store.Count(); ++i)
            ASSERT_EQ(store.Item(i).ItemId, i);
        last = store.Count();
        ++reads;
        if (last == kItems)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    writer.join();
    EXPECT_GT(reads, 1);
}

// A full disk (the file size limit here): the writer reports it, stops, and
// the journal holds every record before the failure, whole.
TEST(JournalWriter, DiskFullKeepsTheJournalReadable)
{
    TempDir dir;
    const fs::path path = dir.path / "d.journal";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{100000, 100000};
        setrlimit(RLIMIT_FSIZE, &lim);
        CJournalWriter w;
        if (w.Create(path.string()) != 0)
            _exit(10);
        int err = 0;
        for (uint32_t i = 0; i < 100000 && !err; ++i) {
            err = w.AppendItem(MakeItem(i));
            if (i % 100 == 0 && !err)
                err = w.Sync();
        }
        // The failure sticks and Close tells it too.
        const int again = w.AppendItem(MakeItem(0));
        const int closed = w.Close();
        _exit(err == EFBIG && again == EFBIG && closed == EFBIG ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string bytes = Slurp(path);
    EXPECT_LE(bytes.size(), 100000u);
    const JournalContents c = ReadJournalBytes(U8(bytes), bytes.size());
    EXPECT_FALSE(c.Cut);
    EXPECT_GT(c.Items.size(), 1000u);
    for (size_t i = 0; i < c.Items.size(); ++i)
        ASSERT_EQ(c.Items[i].ItemId, i);
}

// A disk that fills in the middle of a large write takes part of it: the
// whole records of that part stay in the journal, the torn one goes.
size_t g_room = 0;  // bytes the disk still takes
long long FillingWrite(int fd, const void* data, size_t n)
{
    if (g_room == 0) {
        errno = ENOSPC;
        return -1;
    }
    const size_t put = std::min(n, g_room);
    const ssize_t r = ::write(fd, data, put);
    if (r > 0)
        g_room -= static_cast<size_t>(r);
    return r;
}

TEST(JournalWriter, DiskFullInTheMiddleOfAWriteKeepsItsWholeRecords)
{
    // Where the room ends, counted from the first item record.
    struct Case {
        const char* what;
        size_t itemsWhole;  // whole item records that fit
        size_t extra;       // bytes of the next record that fit too
    } cases[] = {
        {"no room at all", 0, 0},
        {"inside a record's header", 40, 5},
        {"inside a payload", 100, kJournalRecordHeaderBytes + 3},
        {"at a record's end", 250, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path path = dir.path / "f.journal";
        CJournalWriter w;
        g_room = SIZE_MAX;
        w.SetWriteFunction(FillingWrite);
        ASSERT_EQ(w.Create(path.string()), 0);
        ASSERT_EQ(w.AppendReader(MakeReader(1)), 0);
        ASSERT_EQ(w.Sync(), 0);
        size_t room = 0;
        for (uint32_t i = 0; i < c.itemsWhole; ++i)
            room += kJournalRecordHeaderBytes + EncodeJournalItem(MakeItem(i)).size();
        g_room = room + c.extra;
        // All of them gathered first, written at once by the sync.
        for (uint32_t i = 0; i < 400; ++i)
            ASSERT_EQ(w.AppendItem(MakeItem(i)), 0);
        EXPECT_EQ(w.Sync(), ENOSPC);
        EXPECT_EQ(w.Error(), ENOSPC);
        EXPECT_EQ(w.AppendItem(MakeItem(0)), ENOSPC);
        w.Close();
        const std::string bytes = Slurp(path);
        const JournalContents got = ReadJournalBytes(U8(bytes), bytes.size());
        EXPECT_TRUE(got.HeaderOk);
        EXPECT_FALSE(got.Cut);
        EXPECT_EQ(got.End, bytes.size());
        EXPECT_EQ(got.Readers.size(), 1u);
        ASSERT_EQ(got.Items.size(), c.itemsWhole);
        for (size_t i = 0; i < got.Items.size(); ++i)
            ASSERT_EQ(got.Items[i].ItemId, i);
    }
}

}  // namespace
