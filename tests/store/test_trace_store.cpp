// The store opens every trace file to what File Open reads from it: the
// same readers, items, lines, results and offsets, also for files that
// break off at any byte.
#include "engine/RowList.h"
#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"
#include "files/StoreFile.h"
#include "files/TraceFile.h"
#include "protocol.h"
#include "store/Journal.h"
#include "store/StoreItems.h"
#include "store/StoreTrace.h"
#include "store/TraceStore.h"

#include "../core/FileBuilder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using tracefile_test::B;

struct TempDir {
    fs::path path;
    TempDir()
    {
        char tmpl[] = "/tmp/qtr-store-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string File(const std::string& name, const std::string& content) const
    {
        const fs::path p = path / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
};

// Files of every version: two readers, three items (one without input,
// one without output), two lines; 160 with timing for two of the items
// (the second entry for item 0 replaces the first, one names no item).
std::string Build(int version)
{
    B b;
    b.u32(static_cast<uint32_t>(version)).u32(2);
    for (int r = 1; r <= 2; ++r) {
        if (version >= 106)
            b.wide("R" + std::to_string(r));
        b.wide("Product").wide("Maker").wide("USB\\VID").wide("svc").u32(static_cast<uint32_t>(r));
        if (version >= 105)
            b.u32(r == 2 ? 1 : 0);
    }
    b.u32(3);
    for (uint32_t i = 0; i < 3; ++i) {
        if (version >= 150)
            b.u32(10 + i);
        b.u32(0x00310014).u32(1 + i % 2).u32(i == 2 ? 0xC0000001u : 0);
        if (i == 0)
            b.u32(0);
        else
            b.u32(5).bytes({0x00, 0xA4, 0x04, 0x00, int(i)});
        if (i == 1)
            b.u32(0);
        else
            b.u32(2).bytes({0x90, 0x00});
        if (version >= 105)
            b.time();
    }
    if (version >= 105) {
        b.u32(2);
        b.time().u32(12).raw("Stop monitor");
        b.time().u32(5).raw(std::string("ab\0cd", 5));
    }
    if (version >= 160) {
        b.u32(4);
        b.u32(0).u32(1).u32(0).u32(2).u32(0);
        b.u32(2).u32(3).u32(0).u32(4).u32(0);
        b.u32(0).u32(5).u32(0).u32(6).u32(0);
        b.u32(9).u32(7).u32(0).u32(8).u32(0);
    }
    return b.s;
}

// A file opened in place (File Open maps it) gives the document what the
// sequential reader gives it: results, texts, flags, readers, lines, items.
void ExpectSameAsSequential(const CVarnoltDoc& doc, const TraceFileResult& opened, const std::string& path)
{
    CVarnoltDoc seq;
    const TraceFileResult want = ReadTraceFileSequentially(seq, path);
    EXPECT_EQ(opened.Code, want.Code);
    EXPECT_EQ(opened.Version, want.Version);
    EXPECT_EQ(opened.Offset, want.Offset);
    if (want.Code != kTraceFileIoError && want.Code != kTraceFileNoMemory) {
        EXPECT_EQ(opened.Message, want.Message);
    }
    EXPECT_EQ(doc.CanSave, seq.CanSave);
    EXPECT_EQ(doc.CanPrint, seq.CanPrint);
    EXPECT_EQ(doc.GetReaders() == doc.GetFileReaders(), seq.GetReaders() == seq.GetFileReaders());
    EXPECT_EQ(doc.GetFileReaders()->GetCount(), seq.GetFileReaders()->GetCount());
    EXPECT_EQ(doc.GetLineCount(), seq.GetLineCount());
    ASSERT_EQ(doc.GetItemCount(), seq.GetItemCount());
    // Written out, both hold the same (the open times of version 100 aside).
    if (want.Version >= 105) {
        EXPECT_EQ(WriteTraceBytes(doc), WriteTraceBytes(seq));
    }
}

// The store holds what the document holds after File Open of the same file.
void ExpectSameAsOpen(const std::string& path, const std::string& what)
{
    SCOPED_TRACE(what);
    CVarnoltDoc doc;
    const TraceFileResult want = FileCommands::Open(doc, path);
    ExpectSameAsSequential(doc, want, path);
    CTraceStore store;
    const StoreResult got = store.Open(path);
    EXPECT_EQ(got.Code, want.Code);
    EXPECT_EQ(got.Version, want.Version);
    EXPECT_EQ(got.Offset, want.Offset);
    EXPECT_FALSE(got.Journal);
    const bool wantReaders = doc.GetReaders() == doc.GetFileReaders();
    EXPECT_EQ(store.ReadersWhole(), wantReaders);
    if (wantReaders && store.ReadersWhole()) {
        ASSERT_EQ(store.Readers().size(), doc.GetReaders()->GetCount());
        for (unsigned i = 0; i < doc.GetReaders()->GetCount(); ++i) {
            const ReaderInfo* r = doc.GetReaders()->GetAt(i);
            const ReaderInfo& s = store.Readers()[i];
            EXPECT_EQ(s.Name, r->Name);
            EXPECT_EQ(s.Product, r->Product);
            EXPECT_EQ(s.Manufacturer, r->Manufacturer);
            EXPECT_EQ(s.InstanceId, r->InstanceId);
            EXPECT_EQ(s.Service, r->Service);
            EXPECT_EQ(s.Id, r->Id);
            EXPECT_EQ(s.Removed, r->Removed);
        }
    }
    ASSERT_EQ(store.Count(), doc.GetItemCount());
    uint64_t in = 0, out = 0;
    size_t timed = 0;
    for (size_t i = 0; i < store.Count(); ++i) {
        const CTraceItem* d = doc.GetItem(i);
        CTraceItem s;
        store.CopyItem(i, s);
        EXPECT_EQ(s.ItemId, d->ItemId);
        EXPECT_EQ(s.CmdId, d->CmdId);
        EXPECT_EQ(s.ReaderId, d->ReaderId);
        EXPECT_EQ(s.Status, d->Status);
        ASSERT_EQ(s.DataInLen, d->DataInLen);
        ASSERT_EQ(s.DataOutLen, d->DataOutLen);
        EXPECT_EQ(s.DataIn == nullptr, d->DataIn == nullptr);
        if (s.DataInLen) {
            EXPECT_EQ(std::memcmp(s.DataIn.get(), d->DataIn.get(), s.DataInLen), 0);
        }
        if (s.DataOutLen) {
            EXPECT_EQ(std::memcmp(s.DataOut.get(), d->DataOut.get(), s.DataOutLen), 0);
        }
        if (got.Version >= 105) {
            EXPECT_EQ(s.TimeInsert, d->TimeInsert);
        }
        EXPECT_EQ(s.HasTiming, d->HasTiming);
        EXPECT_EQ(s.TimeComplete, d->TimeComplete);
        EXPECT_EQ(s.Duration, d->Duration);
        in += d->DataInLen;
        out += d->DataOutLen;
        timed += d->HasTiming;
    }
    EXPECT_EQ(store.InBytes(), in);
    EXPECT_EQ(store.OutBytes(), out);
    EXPECT_EQ(store.TimedCount(), timed);
    // Opened for its counts only, the file gives the same result and sums.
    CTraceStore counted;
    const StoreResult c = counted.OpenForCounts(path);
    EXPECT_EQ(c.Code, got.Code);
    EXPECT_EQ(c.Offset, got.Offset);
    EXPECT_EQ(counted.Count(), store.Count());
    EXPECT_EQ(counted.InBytes(), in);
    EXPECT_EQ(counted.OutBytes(), out);
    EXPECT_EQ(counted.TimedCount(), timed);
    EXPECT_EQ(counted.Lines().size(), store.Lines().size());
    EXPECT_EQ(counted.ReadersWhole(), store.ReadersWhole());
    ASSERT_EQ(store.Lines().size(), doc.GetLineCount());
    for (size_t i = 0; i < store.Lines().size(); ++i) {
        EXPECT_EQ(store.Lines()[i].Text, doc.GetLine(i)->Text);
        EXPECT_EQ(store.Lines()[i].Time, doc.GetLine(i)->Time);
    }
}

TEST(TraceStore, EveryVersionCutAtEveryByte)
{
    TempDir dir;
    for (int version : {100, 105, 106, 150, 160}) {
        const std::string whole = Build(version);
        for (size_t cut = 0; cut <= whole.size(); ++cut) {
            const std::string path = dir.File("t.qtr", whole.substr(0, cut));
            ExpectSameAsOpen(path, "version " + std::to_string(version) + " cut at " + std::to_string(cut));
        }
    }
}

TEST(TraceStore, OddFiles)
{
    TempDir dir;
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"the example", tracefile_test::kExample},
        {"version 151", B().u32(151).u32(0).s},
        {"version 99", B().u32(99).s},
        {"an input length past the end", B().u32(150).u32(0).u32(1).u32(0).u32(1).u32(0).u32(0).u32(0xFFFFFFF0u).s},
        {"a huge item count", B().u32(150).u32(0).u32(0xFFFFFFFFu).u32(0).s},
        {"a reader text past the end", B().u32(150).u32(1).u32(0x7FFFFFFF).s},
        {"a message text past the end", B().u32(105).u32(0).u32(0).u32(1).time().u32(1000).raw("ab").s},
        {"trailing bytes", tracefile_test::kExample + "xyz"},
        {"empty", ""},
    };
    for (const Case& k : cases)
        ExpectSameAsOpen(dir.File("o.qtr", k.bytes), k.what);
}

TEST(TraceStore, MissingFileAndFolder)
{
    TempDir dir;
    CTraceStore store;
    StoreResult r = store.Open((dir.path / "none.qtr").string());
    EXPECT_EQ(r.Code, kStoreCannotOpen);
    EXPECT_EQ(r.SystemError, ENOENT);
    r = store.Open(dir.path.string());
    EXPECT_EQ(r.Code, kStoreCannotOpen);
    EXPECT_EQ(r.SystemError, EISDIR);
}

// A pipe cannot be mapped: its bytes are read into memory, to the same
// result.
TEST(TraceStore, ReadsAPipe)
{
    const std::string bytes = Build(160);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread feeder([&] {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t put = write(fds[1], bytes.data() + at, std::min<size_t>(7, bytes.size() - at));
            if (put <= 0)
                break;
            at += static_cast<size_t>(put);
        }
        close(fds[1]);
    });
    CTraceStore store;
    const StoreResult r = store.Open("/dev/fd/" + std::to_string(fds[0]));
    feeder.join();
    close(fds[0]);
    EXPECT_EQ(r.Code, kStoreOk);
    EXPECT_EQ(store.Count(), 3u);
    EXPECT_EQ(store.TimedCount(), 2u);
    EXPECT_EQ(store.Item(0).TimeComplete, 5u);
}

}  // namespace

namespace {

// Written straight from the store, a trace file is the bytes File Save
// writes after File Open of the same source: every version, both output
// versions, and journals (with and without timing, cut ones too).
TEST(TraceStore, WritesWhatSaveWrites)
{
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> sources;
    for (int version : {105, 106, 150, 160})
        sources.emplace_back("version " + std::to_string(version), Build(version));
    {
        // Unnumbered items in a numbered version: they get their position.
        std::string v150 = Build(150);
        const size_t second = v150.find(B().u32(11).u32(0x00310014).s);
        ASSERT_NE(second, std::string::npos);
        v150.replace(second, 4, B().u32(0xFFFFFFFFu).s);
        sources.emplace_back("version 150 with an unnumbered item", v150);
    }
    {
        std::string j = EncodeJournalHeader(5);
        ReaderInfo r;
        r.Name = "J\xC3\xA4";  // outside ASCII
        r.Product = "P";
        r.Id = 3;
        j += EncodeJournalRecord(kJournalReader, EncodeJournalReader(r));
        for (uint32_t i = 0; i < 20; ++i) {
            CTraceItem it;
            it.ItemId = i;
            it.CmdId = 0x00310014;
            it.ReaderId = 3;
            const uint8_t in[6] = {0, 0xB0, 0, 0, uint8_t(i), 0};
            it.SetDataIn(in, i % 6);
            it.SetDataOut(in, 2);
            it.TimeInsert.wYear = 2026, it.TimeInsert.wMonth = 12, it.TimeInsert.wDay = 18;
            if (i % 4 != 3)
                it.SetTiming(1000 + i, 7 + i);
            j += EncodeJournalRecord(it.HasTiming ? kJournalTimedItem : kJournalItem, EncodeJournalItem(it));
        }
        CMessageLine line;
        line.Text = "Stop monitor \xC3\xA4";
        j += EncodeJournalRecord(kJournalMessage, EncodeJournalMessage(line));
        sources.emplace_back("journal", j);
        sources.emplace_back("journal cut", j.substr(0, j.size() - 3));
    }
    for (const auto& [what, bytes] : sources) {
        for (int32_t version : {0, 150}) {
            SCOPED_TRACE(what + " as " + std::to_string(version));
            const std::string path = dir.File("w.src", bytes);
            CVarnoltDoc doc;
            CRowList rows;  // numbers the unnumbered items, as the window's list does
            doc.AddView(&rows);
            FileCommands::Open(doc, path);
            const std::string want = WriteTraceBytes(doc, version);
            doc.RemoveView(&rows);
            CTraceStore store;
            store.Open(path);
            EXPECT_EQ(WriteStoreTraceBytes(store, version), want);
            const std::string out = (dir.path / "w.qtr").string();
            const TraceFileResult w = WriteStoreTraceFile(store, out, {}, version);
            EXPECT_TRUE(w.Ok()) << w.Message;
            std::ifstream in(out, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), want);
        }
    }
}

// A store-backed trace view shows what a fresh document that opened the
// same file shows (no command list: the file's numbers stay): written out,
// the same bytes; the same readers by Id, counts, sums and links.
TEST(StoreTrace, ViewsWhatTheDocumentOpens)
{
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> sources;
    for (int version : {105, 106, 150, 160})
        sources.emplace_back("version " + std::to_string(version), Build(version));
    const std::string v160 = Build(160);
    // Cut in the reader section (no readers), in the items, in the lines.
    for (size_t cut : {size_t(12), size_t(120), size_t(300), v160.size() - 30})
        sources.emplace_back("cut at " + std::to_string(cut), v160.substr(0, cut));
    {
        std::string j = EncodeJournalHeader(5);
        ReaderInfo r;
        r.Name = "J";
        r.Id = 3;
        j += EncodeJournalRecord(kJournalReader, EncodeJournalReader(r));
        for (uint32_t i = 0; i < 5; ++i) {
            CTraceItem it;
            it.ItemId = i;
            it.CmdId = 0x00310014;
            it.ReaderId = 3;
            const uint8_t in[4] = {0, 0xB0, 0, uint8_t(i)};
            it.SetDataIn(in, 4);
            if (i % 2)
                it.SetTiming(1000 + i, 7 + i);
            j += EncodeJournalRecord(it.HasTiming ? kJournalTimedItem : kJournalItem, EncodeJournalItem(it));
        }
        CMessageLine line;
        line.Text = "Stop monitor";
        j += EncodeJournalRecord(kJournalMessage, EncodeJournalMessage(line));
        sources.emplace_back("journal", j);
    }
    for (const auto& [what, bytes] : sources) {
        SCOPED_TRACE(what);
        const std::string path = dir.File("v.src", bytes);
        CVarnoltDoc doc;
        ReadTraceFile(doc, path);
        auto store = std::make_unique<CTraceStore>();
        store->Open(path);
        const CStoreTrace view(std::move(store));
        for (int32_t version : {0, 150}) {
            EXPECT_EQ(TraceFileVersionFor(view, version), TraceFileVersionFor(doc, version));
            EXPECT_EQ(WriteTraceBytes(view, version), WriteTraceBytes(doc, version));
        }
        const unsigned readers = doc.GetReaders() ? doc.GetReaders()->GetCount() : 0;
        ASSERT_EQ(view.GetReaders()->GetCount(), readers);
        for (uint32_t id : {0u, 1u, 2u, 3u, 7u}) {
            const ReaderInfo* want = doc.GetReader(id);
            const ReaderInfo* got = view.GetReader(id);
            ASSERT_EQ(got == nullptr, want == nullptr) << id;
            if (got) {
                EXPECT_EQ(got->Name, want->Name);
            }
        }
        ASSERT_EQ(view.GetItemCount(), doc.GetItemCount());
        CStoreItemView scratch;
        EXPECT_EQ(view.PeekItem(view.GetItemCount(), scratch), nullptr);
        uint64_t want = 0, got = 0;
        EXPECT_EQ(view.CountedDataBytes(view.GetItemCount(), got), doc.CountedDataBytes(doc.GetItemCount(), want));
        EXPECT_EQ(got, want);
        EXPECT_FALSE(view.CountedDataBytes(view.GetItemCount() + 1, got));
        // Every item is visited by its link, and a link leads to its item.
        std::vector<size_t> visited;
        view.VisitItemLinks([&](size_t i, CItemRef link) {
            visited.push_back(i);
            EXPECT_EQ(link.ItemId(), view.PeekItem(i, scratch)->ItemId);
        });
        ASSERT_EQ(visited.size(), view.GetItemCount());
        for (size_t i = 0; i < visited.size(); ++i)
            EXPECT_EQ(visited[i], i);
        EXPECT_EQ(view.GetLine(view.GetLineCount()), nullptr);
    }
}

// Opened for a trace view, a file gives the results and texts File Open
// gives for it, and what was read of it.
TEST(StoreTrace, OpensWithTheResultsOfFileOpen)
{
    TempDir dir;
    const std::string v160 = Build(160);
    std::string journal = EncodeJournalHeader(5);
    {
        CTraceItem it;
        it.ItemId = 1;
        it.SetDataIn(reinterpret_cast<const uint8_t*>("\x00\xA4"), 2);
        journal += EncodeJournalRecord(kJournalItem, EncodeJournalItem(it));
        journal += EncodeJournalRecord(kJournalItem, EncodeJournalItem(it));
    }
    std::string badJournal = journal;
    badJournal[9] ^= 0x55;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""},
        {"no version word", "\x96\x00"},
        {"version 99", B().u32(99).u32(0).s},
        {"version 150", Build(150)},
        {"version 160", v160},
        {"cut in the readers", v160.substr(0, 120)},
        {"cut in the items", v160.substr(0, 300)},
        {"cut in the timing", v160.substr(0, v160.size() - 7)},
        {"journal", journal},
        {"journal cut", journal.substr(0, journal.size() - 3)},
        {"journal with a damaged header", badJournal},
    };
    std::vector<std::pair<std::string, std::string>> paths;
    for (const auto& [what, bytes] : files)
        paths.emplace_back(what, dir.File(std::to_string(paths.size()) + ".qtr", bytes));
    paths.emplace_back("missing", (dir.path / "none.qtr").string());
    paths.emplace_back("folder", dir.path.string());
    for (const auto& [what, path] : paths) {
        SCOPED_TRACE(what);
        CVarnoltDoc doc;
        const TraceFileResult want = ReadTraceFile(doc, path);
        auto store = std::make_unique<CTraceStore>();
        const TraceFileResult got = OpenTraceStore(*store, path);
        EXPECT_EQ(got.Code, want.Code);
        EXPECT_EQ(got.Message, want.Message);
        EXPECT_EQ(got.Version, want.Version);
        EXPECT_EQ(got.SystemError, want.SystemError);
        EXPECT_EQ(got.Offset, want.Offset);
        EXPECT_EQ(got.Journal, want.Journal);
        const CStoreTrace view(std::move(store));
        EXPECT_EQ(view.GetItemCount(), doc.GetItemCount());
        EXPECT_EQ(view.GetLineCount(), doc.GetLineCount());
    }
}

}  // namespace

namespace {

// A version 150 file of one reader and items with these numbers.
std::string BuildNumbered(const std::vector<uint32_t>& ids)
{
    B b;
    b.u32(150).u32(1);
    b.wide("R1").wide("Product").wide("Maker").wide("USB\\VID").wide("svc").u32(1).u32(0);
    b.u32(static_cast<uint32_t>(ids.size()));
    for (uint32_t id : ids)
        b.u32(id).u32(0x00310014).u32(1).u32(0).u32(1).bytes({int(id & 0x7F)}).u32(0).time();
    b.u32(0);
    return b.s;
}

// The command list's order of a store's items, as `qtr rows` lists them:
// items in order are their own rows; others are placed by number (equal
// numbers in file order), an unnumbered one numbered by its place.
TEST(StoreItems, RowOrderOfAStore)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<size_t> items;      // the item shown in each row
        std::vector<uint32_t> numbers;  // its number there
    };
    const Case cases[] = {
        {"in order", BuildNumbered({3, 5, 5, 9}), {0, 1, 2, 3}, {3, 5, 5, 9}},
        {"out of order", BuildNumbered({7, 2, 7, 4}), {1, 3, 0, 2}, {2, 4, 7, 7}},
        {"unnumbered", Build(105), {0, 1, 2}, {0, 1, 2}},
        {"empty", BuildNumbered({}), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTraceStore store;
        ASSERT_TRUE(store.Open(dir.File("order.qtr", c.bytes)).Ok());
        CStoreRowOrder order;
        order.Build(store);
        ASSERT_EQ(order.Count(), c.items.size());
        for (size_t row = 0; row < order.Count(); ++row) {
            EXPECT_EQ(order.Item(row), c.items[row]) << row;
            EXPECT_EQ(order.Number(row), c.numbers[row]) << row;
        }
    }
}

// The headless list over a file opened in place: its rows link to the
// items without making any (row i is item i while nothing else came); an
// item added later goes to its place among them; a file whose items the
// list numbers (105) gets them made and numbered, as before.
TEST(StoreItems, HeadlessRowsOfAnOpenedFile)
{
    TempDir dir;
    struct Case {
        int version;
        std::vector<uint32_t> ids;
        bool made;
    };
    for (const Case& c : {Case{150, {10, 11, 12}, false}, Case{105, {0, 1, 2}, true}}) {
        SCOPED_TRACE(c.version);
        const std::string path = dir.File("h" + std::to_string(c.version) + ".qtr", Build(c.version));
        CVarnoltDoc doc;
        CRowList rows;
        doc.AddView(&rows);
        ASSERT_TRUE(FileCommands::Open(doc, path).Ok());
        const CStoreItems* items = doc.GetStoreItems();
        ASSERT_NE(items, nullptr);
        ASSERT_EQ(rows.GetRowCount(), 3u);
        CStoreItemView view;
        for (size_t i = 0; i < 3; ++i) {
            const CTraceItem* item = rows.PeekRow(i, view);
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->ItemId, c.ids[i]);
            EXPECT_EQ(item->DataInLen, i == 0 ? 0u : 5u);
        }
        EXPECT_EQ(items->MadeCount(), c.made ? 3u : 0u);
        EXPECT_EQ(rows.GetRowRef(3).Bits(), 0u);
        EXPECT_EQ(rows.PeekRow(3, view), nullptr);

        // An item of one's own between them (its number after the first).
        auto own = std::make_unique<CTraceItem>();
        own->ItemId = c.ids[0];
        CTraceItem* added = doc.AppendItem(std::move(own));
        ASSERT_EQ(rows.GetRowCount(), 4u);
        EXPECT_EQ(rows.GetRow(1), added);
        EXPECT_EQ(rows.PeekRow(2, view)->ItemId, c.ids[1]);
        EXPECT_EQ(rows.PeekRow(3, view)->ItemId, c.ids[2]);
        EXPECT_EQ(items->MadeCount(), c.made ? 3u : 0u);
        doc.ClearTrace();
        EXPECT_EQ(rows.GetRowCount(), 0u);
    }
}

// A file opened in place: the items are read where they lie and made one
// by one when asked for; edits take made items out and put items of the
// document's own after them; a save writes what the sequential reader's
// document writes after the same edits.
TEST(StoreItems, OpenedInPlaceAndEdited)
{
    TempDir dir;
    const std::string path = dir.File("e.qtr", Build(160));
    CVarnoltDoc doc;
    ASSERT_TRUE(FileCommands::Open(doc, path).Ok());
    CVarnoltDoc seq;
    ASSERT_TRUE(ReadTraceFileSequentially(seq, path).Ok());
    const CStoreItems* items = doc.GetStoreItems();
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(doc.GetItemCount(), 3u);
    EXPECT_EQ(items->MadeCount(), 0u);
    EXPECT_TRUE(doc.HasTiming());

    // Reading for a save makes nothing; asking for an item makes that one,
    // the same object every time.
    EXPECT_EQ(WriteTraceBytes(doc), WriteTraceBytes(seq));
    EXPECT_EQ(items->MadeCount(), 0u);
    CTraceItem* second = doc.GetItem(1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(doc.GetItem(1), second);
    EXPECT_EQ(items->MadeCount(), 1u);
    EXPECT_EQ(second->ItemId, 11u);
    ASSERT_EQ(second->DataInLen, 5u);
    EXPECT_EQ(second->DataIn[4], 1);
    EXPECT_EQ(second->DataOutLen, 0u);
    EXPECT_EQ(doc.GetItem(3), nullptr);

    // Cut the second item, paste one of one's own, cut the first.
    doc.RemoveItems({second});
    seq.RemoveItems({seq.GetItem(1)});
    for (CVarnoltDoc* d : {&doc, &seq}) {
        auto own = std::make_unique<CTraceItem>();
        own->ItemId = 40;
        own->CmdId = 0x00310014;
        const uint8_t apdu[] = {0x00, 0xCA, 0x9F, 0x7F, 0x00};
        own->SetDataIn(apdu, sizeof apdu);
        d->AppendItem(std::move(own));
    }
    ASSERT_EQ(doc.GetItemCount(), 3u);
    EXPECT_EQ(doc.GetItem(1)->ItemId, 12u);
    EXPECT_EQ(doc.GetItem(2)->ItemId, 40u);
    EXPECT_EQ(WriteTraceBytes(doc), WriteTraceBytes(seq));
    doc.RemoveItem(doc.GetItem(0));
    seq.RemoveItem(seq.GetItem(0));
    ASSERT_EQ(doc.GetItemCount(), 2u);
    EXPECT_EQ(WriteTraceBytes(doc), WriteTraceBytes(seq));
    EXPECT_EQ(WriteTraceBytes(doc, 150), WriteTraceBytes(seq, 150));
    // An item that is not in the trace changes nothing.
    CTraceItem stranger;
    doc.RemoveItem(&stranger);
    EXPECT_EQ(doc.GetItemCount(), 2u);

    doc.ClearTrace();
    EXPECT_EQ(doc.GetStoreItems(), nullptr);
    EXPECT_EQ(doc.GetItemCount(), 0u);
    EXPECT_EQ(doc.GetItem(0), nullptr);
}

// Rows link to a store's items by index; the link goes dead with the store.
TEST(StoreItems, RowLinks)
{
    TempDir dir;
    const std::string path = dir.File("r.qtr", Build(160));
    auto store = std::make_unique<CTraceStore>();
    ASSERT_TRUE(store->Open(path).Ok());
    auto items = std::make_unique<CStoreItems>(std::move(store));
    EXPECT_TRUE(items->InListOrder());
    const CItemRef row = items->Ref(2);
    EXPECT_TRUE(row.InStore());
    EXPECT_EQ(row.ItemId(), 12u);
    EXPECT_TRUE(row.HasTiming());
    EXPECT_FALSE(items->Ref(1).HasTiming());
    EXPECT_EQ(items->MadeCount(), 0u);
    CStoreItemView view;
    ASSERT_NE(row.Peek(view), nullptr);
    EXPECT_EQ(row.Peek(view)->Status, 0xC0000001u);
    EXPECT_EQ(items->MadeCount(), 0u);
    EXPECT_EQ(row.get(), items->Item(2));
    EXPECT_EQ(items->MadeCount(), 1u);
    items.reset();
    EXPECT_EQ(row.get(), nullptr);
    CStoreItemView after;
    EXPECT_EQ(row.Peek(after), nullptr);
    // A row of one's own item is that item.
    CTraceItem own;
    own.ItemId = 7;
    const CItemRef mine(&own);
    EXPECT_FALSE(mine.InStore());
    EXPECT_EQ(mine.get(), &own);
    EXPECT_EQ(mine.ItemId(), 7u);
}

// Items are made one by one wherever they lie among the store's items: each
// stays the same object until it is forgotten, and forgetting one leaves
// its neighbours (also those on either side of a boundary of the table that
// holds them).
// A journal of n items numbered 0..n-1, each with its number in its input.
std::string NumberedJournal(uint32_t n)
{
    std::string j = EncodeJournalHeader(1);
    for (uint32_t i = 0; i < n; ++i) {
        CTraceItem it;
        it.ItemId = i;
        const uint8_t in[] = {0x00, 0xB0, uint8_t(i >> 8), uint8_t(i)};
        it.SetDataIn(in, sizeof in);
        j += EncodeJournalRecord(kJournalItem, EncodeJournalItem(it));
    }
    return j;
}

std::unique_ptr<CStoreItems> ItemsOf(const std::string& bytes)
{
    auto store = std::make_unique<CTraceStore>();
    EXPECT_TRUE(store->OpenBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).Ok());
    return std::make_unique<CStoreItems>(std::move(store));
}

TEST(StoreItems, MadeItemsByIndex)
{
    constexpr uint32_t kItems = 5000;
    const std::string j = NumberedJournal(kItems);
    const std::unique_ptr<CStoreItems> owner = ItemsOf(j);
    CStoreItems& items = *owner;
    ASSERT_EQ(items.Count(), kItems);
    const uint32_t picks[] = {0, 1023, 1024, 2047, 4096, kItems - 1};
    std::vector<CTraceItem*> made;
    for (uint32_t k : picks) {
        EXPECT_EQ(items.Made(k), nullptr);
        made.push_back(items.Item(k));
        ASSERT_NE(made.back(), nullptr);
        EXPECT_EQ(made.back()->ItemId, k);
        EXPECT_EQ(made.back()->DataIn[3], uint8_t(k));
    }
    EXPECT_EQ(items.MadeCount(), std::size(picks));
    EXPECT_EQ(items.Made(1), nullptr);
    EXPECT_EQ(items.Made(3000), nullptr);
    EXPECT_EQ(items.Item(kItems), nullptr);
    items.Forget(1024);
    items.Forget(3000);  // never made
    EXPECT_EQ(items.MadeCount(), std::size(picks) - 1);
    for (size_t n = 0; n < std::size(picks); ++n) {
        if (picks[n] != 1024) {
            EXPECT_EQ(items.Made(picks[n]), made[n]) << picks[n];
        }
    }
    EXPECT_EQ(items.Made(1024), nullptr);
    const CTraceItem* again = items.Item(1024);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->ItemId, 1024u);
}

// Rows held as a run of a store's items read as the same rows held one by
// one, whatever was done to them; only rows that go on a run stay one.
TEST(StoreItems, RowRefsReadAsTheirRows)
{
    const std::string ja = NumberedJournal(200), jb = NumberedJournal(50);
    const std::unique_ptr<CStoreItems> a = ItemsOf(ja), b = ItemsOf(jb);
    CTraceItem own;
    own.ItemId = 1000;
    struct Step {
        char op;  // 'a', 'b': push items from..to-1 of that store; 'o': push one's own item;
                  // 'A': append a run of store a from..to-1; 'e': erase row from (as a vector);
                  // 'c': clear
        uint32_t from, to;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        bool run;  // still held as a run
    };
    const Case cases[] = {
        {"a store's items in order", {{'a', 0, 200}}, true},
        {"from the middle on", {{'a', 10, 20}}, true},
        {"a run appended to a run", {{'A', 0, 50}, {'A', 50, 120}, {'a', 120, 121}}, true},
        {"a run appended after nothing", {{'A', 7, 9}}, true},
        {"an item left out", {{'a', 0, 10}, {'a', 11, 12}}, false},
        {"an item again", {{'a', 0, 10}, {'a', 9, 10}}, false},
        {"a run that does not go on", {{'A', 0, 10}, {'A', 20, 30}}, false},
        {"another store's item", {{'a', 0, 5}, {'b', 5, 6}}, false},
        {"an item of one's own after", {{'a', 0, 5}, {'o', 0, 0}}, false},
        {"an item of one's own first", {{'o', 0, 0}, {'a', 0, 5}}, false},
        {"a run after single rows", {{'o', 0, 0}, {'A', 0, 10}}, false},
        {"a row taken out", {{'a', 0, 30}, {'e', 3, 0}}, false},
        {"cleared and begun again", {{'o', 0, 0}, {'c', 0, 0}, {'a', 5, 8}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CRowRefs rows;
        std::vector<CItemRef> want;
        for (const Step& s : c.steps) {
            switch (s.op) {
            case 'a':
            case 'b':
                for (uint32_t k = s.from; k < s.to; ++k) {
                    rows.push_back((s.op == 'a' ? *a : *b).Ref(k));
                    want.push_back((s.op == 'a' ? *a : *b).Ref(k));
                }
                break;
            case 'o':
                rows.push_back(&own);
                want.push_back(&own);
                break;
            case 'A': {
                CRowRefs run;
                for (uint32_t k = s.from; k < s.to; ++k) {
                    run.push_back(a->Ref(k));
                    want.push_back(a->Ref(k));
                }
                rows.append(run);
                break;
            }
            case 'e': {
                std::vector<CItemRef>& v = rows.Edit();
                v.erase(v.begin() + s.from);
                want.erase(want.begin() + s.from);
                break;
            }
            case 'c':
                rows.clear();
                want.clear();
                break;
            }
        }
        EXPECT_EQ(rows.IsRun(), c.run);
        ASSERT_EQ(rows.size(), want.size());
        EXPECT_EQ(rows.end() - rows.begin(), static_cast<std::ptrdiff_t>(want.size()));
        size_t i = 0;
        for (const CItemRef& row : rows)
            EXPECT_EQ(row.Bits(), want[i++].Bits()) << i;
        EXPECT_EQ(rows.back().Bits(), want.back().Bits());
        EXPECT_EQ(rows.back().ItemId(), want.back().ItemId());
        EXPECT_TRUE(rows.ToVector() == want);
        // The list's search for a number's place goes the same way.
        for (uint32_t id : {0u, 9u, 10u, 11u, 150u, 5000u})
            EXPECT_EQ(RowInsertPosition(rows, id), RowInsertPosition(want, id)) << id;
        CRowRefs copy = rows, other;
        other.swap(copy);
        EXPECT_TRUE(copy.empty());
        EXPECT_TRUE(other.ToVector() == want);
    }
}

}  // namespace

namespace {

// A disk that takes only so many bytes more (SIZE_MAX: no limit).
size_t g_room = SIZE_MAX;
long long LimitedWrite(int fd, const void* data, size_t n)
{
    if (g_room == 0) {
        errno = ENOSPC;
        return -1;
    }
    const ssize_t r = ::write(fd, data, std::min(n, g_room));
    if (r > 0 && g_room != SIZE_MAX)
        g_room -= static_cast<size_t>(r);
    return r;
}

std::unique_ptr<uint8_t[]> Record(uint32_t i, uint32_t& length)
{
    const uint8_t in[] = {2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0xB0, uint8_t(i >> 8), uint8_t(i), uint8_t(i % 9)};
    const uint8_t out[] = {2, 0, 0, 0, 8, 0, 0, 0, uint8_t(i), 0x90, 0x00};
    const size_t n = qw_record_size(sizeof in, sizeof out);
    auto rec = std::make_unique<uint8_t[]>(n);
    length = static_cast<uint32_t>(
        qw_build_record(rec.get(), n, 0x00310014u, 1, in, i % 4 == 3 ? 0 : sizeof in, out, sizeof out, 0));
    return rec;
}

// A recording with a journal keeps its items in the journal's file, the
// document only their index; a disk that fills ends the recording and keeps
// every item it took.
TEST(StoreItems, RecordingIntoTheJournal)
{
    struct Case {
        const char* what;
        size_t room;
    } cases[] = {{"room enough", SIZE_MAX}, {"a disk that fills", 20000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        CVarnoltDoc doc;
        CVarnoltDoc plain;  // the same records kept in memory
        CJournalWriter journal;
        g_room = SIZE_MAX;
        journal.SetWriteFunction(LimitedWrite);
        ASSERT_EQ(journal.Create((dir.path / "r.journal").string()), 0);
        g_room = c.room;
        doc.SetJournal(&journal);
        uint32_t fed = 0;
        for (uint32_t i = 0; i < 5000; ++i) {
            uint32_t len = 0;
            ++fed;
            auto a = Record(i, len);
            plain.AddRecord(std::move(a), len);
            auto b = Record(i, len);
            if (doc.AddRecord(std::move(b), len) == kRecordEndOfCapture)
                break;
            if (i == 2500) {  // read while it records
                ASSERT_EQ(doc.GetItem(2400)->ItemId, 2400u);
            }
        }
        const int failed = doc.JournalError();
        doc.SetJournal(nullptr);
        journal.Close();
        g_room = SIZE_MAX;
        ASSERT_NE(doc.GetStoreItems(), nullptr);
        EXPECT_TRUE(doc.GetStoreItems()->IsGrowing());
        if (c.room == SIZE_MAX) {
            EXPECT_EQ(fed, 5000u);
        } else {
            EXPECT_LT(fed, 5000u);
            EXPECT_EQ(failed, ENOSPC);
        }
        ASSERT_EQ(doc.GetItemCount(), fed);
        CStoreItemView view;
        for (uint32_t i = 0; i < fed; ++i) {
            const CTraceItem* got = doc.PeekItem(i, view);
            const CTraceItem* want = plain.GetItem(i);
            ASSERT_NE(got, nullptr);
            ASSERT_EQ(got->ItemId, want->ItemId);
            ASSERT_EQ(got->DataInLen, want->DataInLen);
            ASSERT_EQ(got->DataOutLen, want->DataOutLen);
            ASSERT_EQ(std::memcmp(got->DataOut.get(), want->DataOut.get(), want->DataOutLen), 0) << i;
            if (want->DataInLen) {
                ASSERT_EQ(std::memcmp(got->DataIn.get(), want->DataIn.get(), want->DataInLen), 0) << i;
            }
        }
        // Made items are the same objects each time, and Cut works on them.
        CTraceItem* first = doc.GetItem(0);
        EXPECT_EQ(doc.GetItem(0), first);
        doc.RemoveItems({first, doc.GetItem(fed - 1)});
        ASSERT_EQ(doc.GetItemCount(), fed - 2);
        EXPECT_EQ(doc.GetItem(0)->ItemId, 1u);
        EXPECT_EQ(doc.GetItem(fed - 3)->ItemId, fed - 2);
    }
}

// A recording's store read by another thread while its writer appends:
// whatever count a reader sees, every item below it is whole, and the sums
// and the timed count already hold those items. Run under ThreadSanitizer
// this also shows that nothing the two threads share is a plain field.
TEST(TraceStore, ReadWhileAppending)
{
    TempDir dir;
    const std::string path = (dir.path / "r.journal").string();
    CJournalWriter w;
    ASSERT_EQ(w.Create(path), 0);
    auto store = std::make_unique<CTraceStore>();
    const StoreResult opened = store->OpenGrowing(path);
    if (opened.SystemError == ENOMEM)  // ThreadSanitizer's address space now and then
        GTEST_SKIP() << "no address space for a growing journal's map";
    ASSERT_TRUE(opened.Ok()) << opened.SystemError;
    CStoreItems items(std::move(store), true);
    constexpr uint32_t kItems = 20000;
    auto inLen = [](uint32_t i) { return i % 7; };
    std::vector<uint64_t> inBefore(kItems + 1, 0);  // input bytes of the items below i
    for (uint32_t i = 0; i < kItems; ++i)
        inBefore[i + 1] = inBefore[i] + inLen(i);

    std::atomic<bool> stop{false};
    std::atomic<int> writerError{0};
    std::thread writer([&] {
        const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        for (uint32_t i = 0; i < kItems && !stop.load(); ++i) {
            CTraceItem it;
            it.ItemId = i;
            it.CmdId = 0x00310014;
            it.SetDataIn(data, inLen(i));
            it.SetDataOut(data, 2);
            if (i % 2 == 0)
                it.SetTiming(1000 + i, i);
            uint64_t at = 0;
            int err = w.AppendItemAt(it, at);
            if (!err)
                err = w.WriteNow();  // only bytes in the file are read
            ItemBlockView v;
            v.ItemId = i;
            v.CmdId = it.CmdId;
            v.InLen = it.DataInLen;
            v.OutLen = it.DataOutLen;
            v.HasTiming = it.HasTiming;
            v.TimeComplete = it.TimeComplete;
            v.Duration = it.Duration;
            if (err || !items.Growing()->AppendBlock(at, v)) {
                writerError.store(err ? err : -1);
                return;
            }
        }
    });

    const CTraceStore& s = items.Store();
    size_t seen = 0, wrong = 0;
    CStoreItemView scratch;
    while (seen < kItems && !writerError.load()) {
        const size_t n = items.Count();
        const uint64_t in = s.InBytes();
        const size_t timed = s.TimedCount();
        if (in < inBefore[n] || s.OutBytes() < 2 * n || timed < (n + 1) / 2)
            ++wrong;
        for (; seen < n; ++seen) {
            const uint32_t k = static_cast<uint32_t>(seen);
            const ItemBlockView v = s.Item(k);
            const CItemRef ref = items.Ref(k);
            if (v.ItemId != k || v.InLen != inLen(k) || (v.InLen && v.In[v.InLen - 1] != v.InLen) ||
                v.HasTiming != (k % 2 == 0) || (v.HasTiming && v.TimeComplete != 1000 + k) || ref.ItemId() != k ||
                ref.HasTiming() != v.HasTiming)
                ++wrong;
            // Some items are made (as the shown rows are), the rest viewed.
            const CTraceItem* item = k % 16 == 0 ? items.Item(k) : &items.Peek(k, scratch);
            if (!item || item->ItemId != k || item->DataOutLen != 2)
                ++wrong;
        }
    }
    stop.store(true);
    writer.join();
    EXPECT_EQ(writerError.load(), 0);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(seen, kItems);
    EXPECT_EQ(s.TimedCount(), kItems / 2);
    EXPECT_EQ(s.InBytes(), inBefore[kItems]);
    EXPECT_EQ(items.MadeCount(), kItems / 16);
    w.Discard();
}

}  // namespace
