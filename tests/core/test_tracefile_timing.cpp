// Trace files with timing (version 160): written only when some item has
// timing, read back whole, cut at every byte, counts that cannot be met,
// and the forced version 150 that drops it.
#include "RecordingViews.h"
#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"
#include "files/TraceFile.h"

#include "FileBuilder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <iterator>
#include <vector>
#include <unistd.h>

namespace {

using tracefile_test::B;
using tracefile_test::kExample;

TraceFileResult ReadBytes(CVarnoltDoc& doc, const std::string& bytes)
{
    return ReadTraceBytes(doc, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

B& U64(B& b, uint64_t v)
{
    b.u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32));
    return b;
}

// The example file as version 160: the same sections, then one timing
// entry for item 0 (completion 2026-12-18 13:00 UTC, 812.3456 ms).
constexpr uint64_t kCompletion = 134420724000000000ull;
constexpr uint64_t kDuration = 8123456;
const std::string kTimed = [] {
    B b;
    b.raw(kExample);
    b.s[0] = static_cast<char>(160);
    b.u32(1).u32(0);
    U64(b, kCompletion);
    U64(b, kDuration);
    return b.s;
}();
// Offsets in it: the example's 124 bytes, the count, one 20-byte entry.
constexpr size_t kTimingAt = 124;

TEST(TraceFileTiming, ReadsVersion160)
{
    ASSERT_EQ(kTimed.size(), kTimingAt + 4 + 20);
    CVarnoltDoc doc;
    const TraceFileResult r = ReadBytes(doc, kTimed);
    ASSERT_TRUE(r.Ok()) << r.Message;
    EXPECT_EQ(r.Version, 160);
    ASSERT_EQ(doc.GetItemCount(), 1u);
    const CTraceItem* it = doc.GetItem(0);
    EXPECT_EQ(it->CmdId, 0x00310038u);
    EXPECT_EQ(it->DataOutLen, 4u);
    EXPECT_TRUE(it->HasTiming);
    EXPECT_EQ(it->TimeComplete, kCompletion);
    EXPECT_EQ(it->Duration, kDuration);
    EXPECT_EQ(doc.GetLineCount(), 1u);
    EXPECT_EQ(doc.CanSave, 1u);
    // Written back byte for byte; without timing exactly the example.
    EXPECT_EQ(WriteTraceBytes(doc), kTimed);
    EXPECT_EQ(WriteTraceBytes(doc, kTraceFileVersion), kExample);
    doc.GetItem(0)->HasTiming = false;
    EXPECT_EQ(WriteTraceBytes(doc), kExample);
}

TEST(TraceFileTiming, UntimedTracesStayVersion150)
{
    CVarnoltDoc doc;
    ASSERT_TRUE(ReadBytes(doc, kExample).Ok());
    EXPECT_FALSE(doc.HasTiming());
    EXPECT_EQ(TraceFileVersionFor(doc), 150);
    EXPECT_EQ(WriteTraceBytes(doc), kExample);
}

// As with a cut 150 file: what was read whole stays
// (the timing entry only once all of its 20 bytes are there), the message
// says the file ended, Save stays disabled.
TEST(TraceFileTiming, CutAtEveryByte)
{
    for (size_t cut = 0; cut < kTimed.size(); ++cut) {
        SCOPED_TRACE(cut);
        CVarnoltDoc doc;
        RecLog log;
        doc.AddView(&log);
        const TraceFileResult r = ReadBytes(doc, kTimed.substr(0, cut));
        EXPECT_EQ(r.Code, kTraceFileEndOfFile);
        EXPECT_EQ(r.Message, "An attempt was made to access an unnamed file past its end.");
        EXPECT_EQ(doc.GetFileReaders()->GetCount(), cut >= 44 ? 1u : 0u);
        EXPECT_EQ(doc.GetItemCount(), cut >= 90 ? 1u : 0u);
        EXPECT_EQ(doc.GetLineCount(), cut >= kTimingAt ? 1u : 0u);
        EXPECT_FALSE(doc.HasTiming());
        EXPECT_EQ(doc.CanSave, 0u);
        EXPECT_EQ(doc.CanPrint, 0u);
    }
}

TEST(TraceFileTiming, DamagedTimingSections)
{
    auto file = [](uint32_t count, std::initializer_list<uint32_t> positions) {
        B b;
        b.raw(kExample);
        b.s[0] = static_cast<char>(160);
        b.u32(count);
        for (uint32_t p : positions) {
            b.u32(p);
            U64(b, 5);
            U64(b, 7);
        }
        return b.s;
    };
    struct Case {
        const char* what;
        std::string bytes;
        int code;
        bool timed;
    };
    const Case cases[] = {
        // The entries read whole before the end are kept, as a cut item
        // section keeps its whole items (from a stream of unknown size too).
        {"4 billion entries", file(0xFFFFFFFF, {0}), kTraceFileEndOfFile, true},
        {"one entry more than present", file(2, {0}), kTraceFileEndOfFile, true},
        {"no entry of four billion", file(0xFFFFFFFF, {}), kTraceFileEndOfFile, false},
        {"no entries", file(0, {}), kTraceFileOk, false},
        {"a position past the items", file(1, {1}), kTraceFileOk, false},
        {"the last position", file(1, {0xFFFFFFFF}), kTraceFileOk, false},
        {"the same item twice", file(2, {0, 0}), kTraceFileOk, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CVarnoltDoc doc;
        const TraceFileResult r = ReadBytes(doc, c.bytes);
        EXPECT_EQ(r.Code, c.code);
        ASSERT_EQ(doc.GetItemCount(), 1u);
        EXPECT_EQ(doc.GetItem(0)->HasTiming, c.timed);
        EXPECT_EQ(doc.GetLineCount(), 1u);
    }
    // Bytes after the timing section are not read, as after a 150 file's
    // message section.
    CVarnoltDoc doc;
    EXPECT_TRUE(ReadBytes(doc, kTimed + "xyz").Ok());
}

TEST(TraceFileTiming, PositionsFollowTheTraceOrder)
{
    // Three items, the middle one without timing; positions are those of the
    // item section, not the item numbers.
    CVarnoltDoc doc;
    for (uint32_t i = 0; i < 3; ++i) {
        auto item = std::make_unique<CTraceItem>();
        item->ItemId = 10 - i;
        item->CmdId = 0x00310014;
        if (i != 1)
            item->SetTiming(1000 + i, 20 + i);
        doc.AppendItem(std::move(item));
    }
    const std::string bytes = WriteTraceBytes(doc);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 160);
    const std::string tail = bytes.substr(bytes.size() - 44);
    B want;
    want.u32(2).u32(0);
    U64(want, 1000);
    U64(want, 20);
    want.u32(2);
    U64(want, 1002);
    U64(want, 22);
    EXPECT_EQ(tail, want.s);

    CVarnoltDoc back;
    ASSERT_TRUE(ReadBytes(back, bytes).Ok());
    ASSERT_EQ(back.GetItemCount(), 3u);
    EXPECT_EQ(back.GetItem(0)->ItemId, 10u);
    EXPECT_TRUE(back.GetItem(0)->HasTiming);
    EXPECT_FALSE(back.GetItem(1)->HasTiming);
    EXPECT_EQ(back.GetItem(2)->Duration, 22u);
    EXPECT_EQ(back.GetItem(2)->TimeComplete, 1002u);
}

// A file larger than the write buffer whose only timed item is the last:
// its version is set once the items are written, at the start of the file.
TEST(TraceFileTiming, VersionOfALargeFileIsSetAfterItsItems)
{
    CVarnoltDoc doc;
    const uint8_t data[40] = {};
    for (uint32_t i = 0; i < 40000; ++i) {
        auto item = std::make_unique<CTraceItem>();
        item->ItemId = i;
        item->SetDataIn(data, sizeof data);
        doc.AppendItem(std::move(item));
    }
    char tmpl[] = "/tmp/qtr-timing-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    auto slurp = [&tmpl] {
        std::ifstream in(tmpl, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    TraceFileResult w = FileCommands::Save(doc, tmpl);
    ASSERT_TRUE(w.Ok()) << w.Message;
    EXPECT_EQ(w.Version, 150);
    std::string bytes = slurp();
    ASSERT_GT(bytes.size(), 2u << 20);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 150);
    EXPECT_EQ(bytes, WriteTraceBytes(doc));

    doc.GetItem(39999)->SetTiming(5, 7);
    w = FileCommands::Save(doc, tmpl);
    ASSERT_TRUE(w.Ok()) << w.Message;
    EXPECT_EQ(w.Version, 160);
    bytes = slurp();
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 160);
    EXPECT_EQ(bytes, WriteTraceBytes(doc));
    CVarnoltDoc back;
    ASSERT_TRUE(FileCommands::Open(back, tmpl).Ok());
    ASSERT_EQ(back.GetItemCount(), 40000u);
    EXPECT_TRUE(back.GetItem(39999)->HasTiming);
    EXPECT_FALSE(back.GetItem(0)->HasTiming);
    // Forced to 150: the same file without the timing.
    w = FileCommands::Save(doc, tmpl, {}, kTraceFileVersion);
    EXPECT_EQ(w.Version, 150);
    EXPECT_EQ(static_cast<uint8_t>(slurp()[0]), 150);
    EXPECT_EQ(slurp().size(), bytes.size() - 24);
    unlink(tmpl);
}

// A save writes the timing section ahead of the items when the document can
// tell where it begins, and again from the items when an item changed in
// place since it was counted: the file is the same bytes as the trace
// written into memory (which gathers the entries) in every case.
TEST(TraceFileTiming, SavedFileIsTheSameWhereverTheEntriesWereMade)
{
    constexpr uint32_t kItems = 9000;  // more entries than the save buffers at once
    auto fill = [](CVarnoltDoc& doc) {
        const uint8_t data[300] = {1, 2, 3};
        for (uint32_t i = 0; i < kItems; ++i) {
            auto item = std::make_unique<CTraceItem>();
            item->ItemId = i;
            item->CmdId = 0x00310014;
            item->SetDataIn(data, i % 5 == 0 ? 0 : 1 + i % 200);
            item->SetDataOut(data, i % 3 == 0 ? 0 : 2 + i % 90);
            if (i % 7 != 3)
                item->SetTiming(134420724000000000ull + i, 100 + i);
            doc.AppendItem(std::move(item));
        }
        doc.AddMessage("ignored without a message log");
        auto line = std::make_unique<CMessageLine>();
        line->Text = "Lecteur \xC3\xA9 \xD0\x96 selected";  // not all of it in the code page
        doc.AppendLine(std::move(line));
    };
    const uint8_t longer[500] = {9};
    struct Case {
        const char* what;
        std::function<void(CVarnoltDoc&)> change;
    };
    const Case cases[] = {
        {"as counted", [](CVarnoltDoc&) {}},
        {"an early item grown in place", [&](CVarnoltDoc& d) { d.GetItem(10)->SetDataOut(longer, sizeof longer); }},
        {"an early item shrunk in place", [](CVarnoltDoc& d) { d.GetItem(11)->SetDataIn(nullptr, 0); }},
        // More bytes gone than the entries that were not written yet take:
        // entries written ahead lie past the real end of the file.
        {"many items shrunk in place",
         [](CVarnoltDoc& d) {
             for (size_t i = 0; i < 4000; ++i)
                 d.GetItem(i)->SetDataOut(nullptr, 0);
         }},
        // So much that the items run past where the entries were to go
        // before the first of them are written.
        {"an early item grown past the section",
         [](CVarnoltDoc& d) {
             const std::vector<uint8_t> big(3 << 20, 5);
             d.GetItem(1)->SetDataOut(big.data(), static_cast<uint32_t>(big.size()));
         }},
        {"the last item grown in place", [&](CVarnoltDoc& d) { d.GetItem(kItems - 1)->SetDataIn(longer, 3); }},
        {"items cut",
         [](CVarnoltDoc& d) {
             d.RemoveItems({d.GetItem(0), d.GetItem(500), d.GetItem(kItems - 1)});
         }},
        {"no item timed",
         [](CVarnoltDoc& d) {
             for (size_t i = 0; i < d.GetItemCount(); ++i)
                 d.GetItem(i)->HasTiming = false;
         }},
    };
    char tmpl[] = "/tmp/qtr-timing-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    auto slurp = [&tmpl] {
        std::ifstream in(tmpl, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (const Case& c : cases) {
        CVarnoltDoc doc;
        fill(doc);
        c.change(doc);
        for (int32_t version : {0, kTraceFileTimingVersion}) {
            const TraceFileResult w = FileCommands::Save(doc, tmpl, {}, version);
            ASSERT_TRUE(w.Ok()) << c.what << ": " << w.Message;
            EXPECT_EQ(slurp(), WriteTraceBytes(doc, version)) << c.what << ", version " << version;
        }
        // Opened again (the items in the mapped file) and saved once more.
        CVarnoltDoc back;
        ASSERT_TRUE(FileCommands::Open(back, tmpl).Ok()) << c.what;
        const std::string before = slurp();
        ASSERT_TRUE(FileCommands::Save(back, tmpl).Ok()) << c.what;
        EXPECT_EQ(slurp(), before) << c.what << ", opened and saved";
    }
    unlink(tmpl);
}

}  // namespace
