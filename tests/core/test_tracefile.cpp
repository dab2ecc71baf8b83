/*
 * Exercises the trace file format, the open, save and new commands, and the text conversions
 * beneath them. Byte strings built with B or taken from kExample are parsed into a CVarnoltDoc,
 * whose readers, items, message lines and CanSave flag are then checked, and the document is
 * written again to compare bytes. The command tests take the same path through real files, a pipe
 * and failing targets, with a TempDir holding what they create. Recording views added to a
 * document before it is read show what it told them. The code page tests stand apart and need no
 * document.
 */
#include "RecordingViews.h"
#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"
#include "base/CodePage.h"
#include "files/TraceFile.h"

#include "FileBuilder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using tracefile_test::B;
using tracefile_test::kExample;

// The stamp expected wherever B writes time() and wherever kExample holds one. The day of the week
// is set too, because whole LocalTime values are compared.
LocalTime ExampleTime()
{
    LocalTime t;
    t.wYear = 2010, t.wMonth = 9, t.wDay = 4, t.wHour = 7, t.wMinute = 38, t.wSecond = 42, t.wMilliseconds = 125;
    t.wDayOfWeek = 6;  // a Saturday
    return t;
}

// Parses from memory. The size is passed along explicitly, so zero bytes inside the string count
// as data and do not end it.
TraceFileResult ReadBytes(CVarnoltDoc& doc, const std::string& bytes)
{
    return ReadTraceBytes(doc, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Owns one fresh directory for the length of a test. The destructor deletes it with its contents,
// so paths returned by File() are dead once the object leaves scope.
struct TempDir {
    fs::path path;
    TempDir()
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qtr-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string File(const std::string& name, const std::string& content) const
    {
        const fs::path p = path / name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before its path is returned. An existing file of that name is
        // truncated, which lets loops reuse one name.
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
};

// Returns the raw bytes of a file. A file that cannot be opened yields an empty string, so a
// comparison with expected content fails instead of crashing.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Builds by hand the document that kExample describes and compares the output. Service is left
// unset here and still takes a zero length in the file.
TEST(TraceFile, WritesTheExampleByteForByte)
{
    CVarnoltDoc doc;
    RecLog log;
    doc.AddView(&log);
    auto r = std::make_unique<ReaderInfo>();
    r->Name = "R1", r->Product = "P", r->Manufacturer = "M", r->InstanceId = "", r->Id = 1;
    doc.GetFileReaders()->Append(std::move(r));
    doc.MakeFileReadersActive();
    auto item = std::make_unique<CTraceItem>();
    item->ItemId = 0, item->CmdId = 0x00310038, item->ReaderId = 1;
    const uint8_t out[] = {6, 0, 0, 0};
    item->SetDataOut(out, 4);
    item->TimeInsert = ExampleTime();
    doc.AppendItem(std::move(item));
    auto line = std::make_unique<CMessageLine>();
    line->Time = ExampleTime();
    line->Text = "Stop monitor";
    doc.AppendLine(std::move(line));

    const std::string bytes = WriteTraceBytes(doc);
    // 8 bytes of version and reader count, 36 for the reader, 4 for the item count, 42 for the
    // item, 4 for the line count and 30 for the line make 124. A stamp takes 14 of these bytes,
    // and texts and data blocks each follow a 4-byte length.
    ASSERT_EQ(bytes.size(), 124u);
    EXPECT_EQ(bytes, kExample);

    CVarnoltDoc empty;
    // Without content the version and the three counts remain, 16 bytes in total.
    EXPECT_EQ(WriteTraceBytes(empty), B().u32(150).u32(0).u32(0).u32(0).s);
}

// Reads the bytes of the write test back, and checks that the file's reader list becomes the
// active one and that the views hear of it.
TEST(TraceFile, ReadsTheExample)
{
    CVarnoltDoc doc;
    RecTree tree;
    RecLog log;
    doc.AddView(&tree);
    doc.AddView(&log);
    const TraceFileResult r = ReadBytes(doc, kExample);
    ASSERT_TRUE(r.Ok()) << r.Message;
    EXPECT_EQ(r.Version, 150);
    EXPECT_EQ(doc.GetReaders(), doc.GetFileReaders());
    ASSERT_EQ(tree.filled.size(), 1u);
    EXPECT_EQ(tree.filled[0], doc.GetFileReaders());
    ASSERT_EQ(doc.GetReaders()->GetCount(), 1u);
    const ReaderInfo* reader = doc.GetReaders()->GetAt(0);
    EXPECT_EQ(reader->Name, "R1");
    EXPECT_EQ(reader->Product, "P");
    EXPECT_EQ(reader->Manufacturer, "M");
    EXPECT_EQ(reader->InstanceId, "");
    EXPECT_EQ(reader->Service, "");
    EXPECT_EQ(reader->Id, 1);
    EXPECT_EQ(reader->Removed, 0);
    EXPECT_EQ(reader->Monitored, 0);
    ASSERT_EQ(doc.GetItemCount(), 1u);
    const CTraceItem* item = doc.GetItem(0);
    EXPECT_EQ(item->ItemId, 0u);
    EXPECT_EQ(item->CmdId, 0x00310038u);
    // A stored length of 0 leaves the pointer null rather than pointing to an empty block.
    EXPECT_EQ(item->DataIn, nullptr);
    ASSERT_EQ(item->DataOutLen, 4u);
    EXPECT_EQ(item->DataOut[0], 6);
    EXPECT_EQ(item->TimeInsert, ExampleTime());
    ASSERT_EQ(doc.GetLineCount(), 1u);
    EXPECT_EQ(doc.GetLine(0)->Text, "Stop monitor");
    EXPECT_EQ(doc.GetLine(0)->Time, ExampleTime());
    // The log view receives the message line once, with the text that the document stores.
    EXPECT_EQ(log.texts, std::vector<std::string>{"Stop monitor"});
    EXPECT_EQ(doc.CanSave, 1u);
    EXPECT_EQ(doc.CanPrint, 1u);
    // Written again, the file is the same.
    EXPECT_EQ(WriteTraceBytes(doc), kExample);
}

// Covers the fields that depend on the version. Stamps, the removed flag and the message section
// come with 105, the reader name with 106 and the item id with 150.
TEST(TraceFile, ReadsEveryVersionWithItsFields)
{
    // Two readers, three items (the second without input), two lines.
    auto make = [](int v) {
        // Builds the same content for version v, leaving out what that version lacks. The field
        // order here must match the reader's exactly, since nothing in the file marks where a
        // field begins.
        B b;
        b.u32(static_cast<uint32_t>(v)).u32(2);
        for (int r = 0; r < 2; ++r) {
            if (v >= 106)
                b.wide(r ? "" : "Name0");
            b.wide("Prod" + std::to_string(r)).wide("Maker").wide("USB\\VID_1").wide("svc");
            b.u32(r ? 7 : 3);
            if (v >= 105)
                b.u32(static_cast<uint32_t>(r));
        }
        b.u32(3);
        // The loop index is the last input byte, so the third item carries {1, 2, 2} and can be
        // told from the first. The middle item stores just a length of 0.
        for (int i = 0; i < 3; ++i) {
            if (v >= 150)
                b.u32(static_cast<uint32_t>(10 + i));
            b.u32(0x00310014).u32(7).u32(0x103);
            if (i == 1)
                b.u32(0);
            else
                b.u32(3).bytes({1, 2, i});
            b.u32(2).bytes({0x90, 0});
            if (v >= 105)
                b.time();
        }
        // A version 100 file ends right after its last item, without even a line count. The second
        // line has length 0 and must still be kept as an empty line.
        if (v >= 105)
            b.u32(2).time().u32(3).raw("one").time().u32(0);
        return b.s;
    };
    for (int v : {100, 105, 106, 150}) {
        SCOPED_TRACE(v);
        CVarnoltDoc doc;
        RecCmdList list;
        doc.AddView(&list);
        // Version 100 has no stamps, so the items receive the current time. Taking this value
        // before the read keeps the year check valid even when the year changes in between.
        const LocalTime before = GetLocalTimeNow();
        const TraceFileResult r = ReadBytes(doc, make(v));
        ASSERT_TRUE(r.Ok()) << r.Message;
        ASSERT_EQ(doc.GetReaders()->GetCount(), 2u);
        const ReaderInfo* r0 = doc.GetReaders()->GetAt(0);
        const ReaderInfo* r1 = doc.GetReaders()->GetAt(1);
        if (v >= 106) {
            EXPECT_EQ(r0->Name, "Name0");
            EXPECT_EQ(r1->Name, "");  // present although empty
        } else {
            // A name missing from the format stays unset, which is distinct from the empty name
            // that version 106 can store.
            EXPECT_FALSE(r0->Name.has_value());
        }
        EXPECT_EQ(r1->Product, "Prod1");
        EXPECT_EQ(r1->InstanceId, "USB\\VID_1");
        EXPECT_EQ(r1->Id, 7);
        EXPECT_EQ(r1->Removed, v >= 105 ? 1 : 0);
        EXPECT_EQ(doc.GetReader(7), r1);

        ASSERT_EQ(doc.GetItemCount(), 3u);
        for (uint32_t i = 0; i < 3; ++i) {
            const CTraceItem* item = doc.GetItem(i);
            // Stored ids start at 10 so that they cannot be confused with positions: version 150
            // gives 10, 11, 12, the older ones 0, 1, 2.
            EXPECT_EQ(item->ItemId, v >= 150 ? 10 + i : i);  // numbered by the list
            EXPECT_EQ(item->Status, 0x103u);
            EXPECT_EQ(item->DataOutLen, 2u);
            if (v >= 105)
                EXPECT_EQ(item->TimeInsert, ExampleTime());
            else
                EXPECT_GE(item->TimeInsert.wYear, before.wYear);
        }
        EXPECT_EQ(doc.GetItem(1)->DataInLen, 0u);
        EXPECT_EQ(doc.GetItem(1)->DataIn, nullptr);
        EXPECT_EQ(doc.GetItem(2)->DataIn[2], 2);
        ASSERT_EQ(doc.GetLineCount(), v >= 105 ? 2u : 0u);
        if (v >= 105) {
            EXPECT_EQ(doc.GetLine(0)->Text, "one");
            EXPECT_EQ(doc.GetLine(1)->Text, "");
        }
        EXPECT_EQ(doc.CanSave, 1u);
    }
}

// Cuts the example at each length from 0 to 123 bytes. Whatever the cut, the result is an
// end-of-file error and saving stays disabled, while sections and items read completely are kept.
TEST(TraceFile, CutAtEveryFieldKeepsWhatWasRead)
{
    TempDir dir;
    // Offsets of the example: reader section complete at 44, item at 90.
    for (size_t cut = 0; cut < 2 * kExample.size(); ++cut) {
        SCOPED_TRACE(cut);
        CVarnoltDoc doc;
        RecLog log;
        doc.AddView(&log);
        // Each cut from memory, then from a file on disk.
        const bool fromFile = cut >= kExample.size();
        // The first 124 passes use memory, the next 124 repeat the same lengths from disk. Pass
        // 214, for example, leaves 214 % 124 = 90 bytes in a file, just enough for the item.
        const std::string part = kExample.substr(0, cut % kExample.size());
        const TraceFileResult r = fromFile ? FileCommands::Open(doc, dir.File("cut.qtr", part)) : ReadBytes(doc, part);
        EXPECT_EQ(r.Code, kTraceFileEndOfFile);
        EXPECT_EQ(r.Message, "An attempt was made to access an unnamed file past its end.");
        // The file list becomes active once the reader section is complete. At 43 bytes the last
        // reader field is one byte short, so the list stays empty and inactive.
        EXPECT_EQ(doc.GetReaders() == doc.GetFileReaders(), part.size() >= 44);
        EXPECT_EQ(doc.GetFileReaders()->GetCount(), part.size() >= 44 ? 1u : 0u);
        EXPECT_EQ(doc.GetItemCount(), part.size() >= 90 ? 1u : 0u);
        EXPECT_EQ(doc.GetLineCount(), 0u);
        EXPECT_EQ(doc.CanSave, 0u);
        EXPECT_EQ(doc.CanPrint, 0u);
    }
}

TEST(TraceFile, UnsupportedVersionsLeaveAnEmptyDocument)
{
    // 101 lies between two supported versions, so a plain range check would wrongly accept it.
    // -150 checks that the version is read and reported as a signed number.
    for (int v : {0, 99, 101, 151, -150}) {
        SCOPED_TRACE(v);
        CVarnoltDoc doc;
        // The counts are 1 after this read, so the zeros below prove that a rejected version still
        // clears the previous trace.
        ReadBytes(doc, kExample);  // something to lose
        const TraceFileResult r = ReadBytes(doc, B().u32(static_cast<uint32_t>(v)).u32(0).u32(0).u32(0).s);
        EXPECT_EQ(r.Code, kTraceFileBadVersion);
        EXPECT_EQ(r.Version, v);
        EXPECT_EQ(r.Message, "unsupported trace file version " + std::to_string(v));
        EXPECT_EQ(doc.GetItemCount(), 0u);
        EXPECT_EQ(doc.GetLineCount(), 0u);
        EXPECT_EQ(doc.CanSave, 0u);
    }
}

// Counts and lengths far beyond the bytes present fail at once, without
// allocating for them; what is really there stays loaded.
TEST(TraceFile, HugeCountsAndLengthsFailFast)
{
    // One complete item with a single input byte, put before a bad count or length to show that it
    // survives the failure.
    const B item = B().u32(0).u32(0x00310014).u32(0).u32(0).u32(1).bytes({0xAB}).u32(0).time();
    struct Case {
        const char* what;
        std::string bytes;
        size_t items;
    };
    // The last column is the number of items expected to remain. In the 4 GiB input case the
    // second item breaks off at its data, so the first one stays and the second is not added.
    const Case cases[] = {
        {"4 billion readers", B().u32(150).u32(0xFFFFFFFF).wide("x").s, 0},
        {"2 GiB reader text", B().u32(150).u32(1).u32(0x7FFFFFFE).wide("x").s, 0},
        {"4 billion items", B().u32(150).u32(0).u32(0xFFFFFFFF).raw(item.s).s, 1},
        {"4 GiB input", B().u32(150).u32(0).u32(2).raw(item.s).u32(1).u32(1).u32(0).u32(0).u32(0xFFFFFFF0).s, 1},
        {"4 GiB output", B().u32(150).u32(0).u32(1).u32(1).u32(1).u32(0).u32(0).u32(0).u32(0xFFFFFFFF).s, 0},
        {"4 billion lines", B().u32(150).u32(0).u32(0).u32(0xFFFFFFFF).time().u32(0).s, 0},
        {"2 GiB line", B().u32(150).u32(0).u32(0).u32(1).time().u32(0x80000000).raw("abc").s, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CVarnoltDoc doc;
        const TraceFileResult r = ReadBytes(doc, c.bytes);
        EXPECT_EQ(r.Code, kTraceFileEndOfFile);
        EXPECT_EQ(doc.GetItemCount(), c.items);
        EXPECT_EQ(doc.CanSave, 0u);
    }
}

TEST(TraceFile, OddTextLengthAndZeroInMessage)
{
    // A wide text of 3 bytes is one character; its third byte is skipped.
    B b;
    // The fields are version, one reader with an empty name, the 3-byte product, three empty
    // texts, id 4 and the removed flag. Skipping the odd byte matters: if it were left unread,
    // each later field would start one byte early.
    b.u32(150).u32(1).u32(0).u32(3).bytes({'P', 0, 'x'}).u32(0).u32(0).u32(0).u32(4).u32(0);
    b.u32(0);
    b.u32(1).time().u32(5).bytes({'a', 'b', 0, 'c', 'd'});
    CVarnoltDoc doc;
    const TraceFileResult r = ReadBytes(doc, b.s);
    ASSERT_TRUE(r.Ok()) << r.Message;
    EXPECT_EQ(doc.GetReaders()->GetAt(0)->Product, "P");
    EXPECT_EQ(doc.GetReaders()->GetAt(0)->Id, 4);
    // The message ends at its first zero byte, although all five bytes are consumed from the file.
    EXPECT_EQ(doc.GetLine(0)->Text, "ab");
}

// Saves a document with values that are easily damaged on the way, opens it in a second document
// and compares both the fields and the bytes.
TEST(FileCommands, SaveAndOpenRoundTrip)
{
    TempDir dir;
    CVarnoltDoc doc;
    RecLog log;
    doc.AddView(&log);
    ASSERT_TRUE(ReadBytes(doc, kExample).Ok());
    auto item = std::make_unique<CTraceItem>();
    // The status has its top bit set and the id does not match the item's position, so a sign
    // error or a renumbering would show in the checks below.
    item->ItemId = 42, item->CmdId = 0x00310014, item->ReaderId = 1, item->Status = 0xC00000BB;
    const uint8_t in[] = {2, 0, 0, 0, 8, 0, 0, 0, 0, 0xA4, 4, 0};
    item->SetDataIn(in, sizeof in);
    item->TimeInsert = ExampleTime();
    doc.AppendItem(std::move(item));
    // The message mixes characters that Windows-1252 has with one it lacks, U+0416. That one is
    // stored as a character reference and must come back as the character.
    doc.AddMessage("Reder: Lecteur \xC3\xA9\xE2\x82\xAC \xD0\x96 selected with success");
    // Reader texts are stored as UTF-16, where the last character needs two units, so this covers
    // surrogate pairs in both directions.
    doc.GetFileReaders()->GetAt(0)->Product = "Caf\xC3\xA9 \xF0\x9F\x98\x80";

    const std::string path = (dir.path / "t.qtr").string();
    const TraceFileResult w = FileCommands::Save(doc, path);
    ASSERT_TRUE(w.Ok()) << w.Message;

    CVarnoltDoc back;
    RecLog log2;
    back.AddView(&log2);
    const TraceFileResult r = FileCommands::Open(back, path);
    ASSERT_TRUE(r.Ok()) << r.Message;
    EXPECT_EQ(back.GetReaders(), back.GetFileReaders());
    EXPECT_EQ(back.GetReaders()->GetAt(0)->Product, "Caf\xC3\xA9 \xF0\x9F\x98\x80");
    ASSERT_EQ(back.GetItemCount(), 2u);
    const CTraceItem* a = back.GetItem(1);
    EXPECT_EQ(a->ItemId, 42u);
    EXPECT_EQ(a->Status, 0xC00000BBu);
    ASSERT_EQ(a->DataInLen, sizeof in);
    EXPECT_EQ(std::memcmp(a->DataIn.get(), in, sizeof in), 0);
    EXPECT_EQ(a->TimeInsert, ExampleTime());
    ASSERT_EQ(back.GetLineCount(), 2u);
    EXPECT_EQ(back.GetLine(1)->Text, doc.GetLine(1)->Text);
    EXPECT_EQ(back.GetLine(1)->Time.wMilliseconds, doc.GetLine(1)->Time.wMilliseconds);
    // Writing the reopened document gives the very bytes on disk, which also covers fields not
    // compared one by one.
    EXPECT_EQ(Slurp(path), WriteTraceBytes(back));
}

TEST(FileCommands, FailuresOfTheSystem)
{
    TempDir dir;
    CVarnoltDoc doc;
    ASSERT_TRUE(ReadBytes(doc, kExample).Ok());

    // A file that cannot be opened changes nothing.
    const std::string missing = (dir.path / "missing.qtr").string();
    TraceFileResult r = FileCommands::Open(doc, missing);
    EXPECT_EQ(r.Code, kTraceFileCannotOpen);
    EXPECT_EQ(r.Message, missing + " was not found.");
    // On POSIX systems a directory can be opened for reading, so a successful open call alone is
    // not enough to tell that the path is a usable file.
    r = FileCommands::Open(doc, dir.path.string());
    EXPECT_EQ(r.Code, kTraceFileCannotOpen);
    // The document still holds the example from the start of the test: the two failed opens
    // happened before anything was cleared.
    EXPECT_EQ(doc.GetItemCount(), 1u);
    EXPECT_EQ(doc.CanSave, 1u);

    r = FileCommands::Save(doc, dir.path.string());
    EXPECT_EQ(r.Code, kTraceFileCannotOpen);
    r = FileCommands::Save(doc, (dir.path / "no" / "such.qtr").string());
    EXPECT_EQ(r.Code, kTraceFileCannotOpen);

    // Writes to /dev/full fail with a disk-full error although opening it works, which separates
    // kTraceFileIoError from kTraceFileCannotOpen. Systems without the device skip this part.
    if (access("/dev/full", W_OK) == 0) {
        r = FileCommands::Save(doc, "/dev/full");
        EXPECT_EQ(r.Code, kTraceFileIoError);
        EXPECT_EQ(r.Message, "Disk full while accessing /dev/full.");
    }

    // A file cut short, read from disk.
    const std::string cut = dir.File("cut.qtr", kExample.substr(0, 100));
    // 100 bytes lie between the end of the item at 90 and the end of the line at 124, so the new
    // item is kept and the line is lost. Unlike the failed opens above, this replaces the old
    // content and turns CanSave off.
    r = FileCommands::Open(doc, cut);
    EXPECT_EQ(r.Code, kTraceFileEndOfFile);
    EXPECT_EQ(r.Message, "An attempt was made to access an unnamed file past its end.");
    EXPECT_EQ(doc.GetItemCount(), 1u);
    EXPECT_EQ(doc.GetLineCount(), 0u);
    EXPECT_EQ(doc.CanSave, 0u);
}

// A stream whose length is not known beforehand (a pipe) is read with the
// same checks; a huge length is met only by the bytes that arrive.
TEST(FileCommands, ReadsFromAPipe)
{
    TempDir dir;
    const std::string fifo = (dir.path / "pipe.qtr").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The second stream promises almost 2 GiB of input but delivers 3 MiB, so the error has to
    // come from the stream ending and not from comparing the length with a file size.
    for (const std::string& content :
         {kExample,
          B().u32(150).u32(0).u32(1).u32(0).u32(1).u32(2).u32(3).u32(0x7FFFFFFF).raw(std::string(3 << 20, 'x')).s}) {
        // Opening a pipe for writing blocks until the other end is opened for reading, so the
        // writer needs its own thread. It may capture content by reference because it is joined
        // within the same pass.
        std::thread writer([&] {
            const int fd = open(fifo.c_str(), O_WRONLY);
            if (fd >= 0) {
                (void)!write(fd, content.data(), content.size());
                // Closing the write end is what lets the reader see the end of the stream;
                // otherwise it would wait for more bytes.
                close(fd);
            }
        });
        CVarnoltDoc doc;
        const TraceFileResult r = FileCommands::Open(doc, fifo);
        // Must come before any ASSERT that could leave the function: destroying a thread that is
        // still joinable terminates the program.
        writer.join();
        if (content == kExample) {
            EXPECT_TRUE(r.Ok()) << r.Message;
            EXPECT_EQ(WriteTraceBytes(doc), kExample);
        } else {
            EXPECT_EQ(r.Code, kTraceFileEndOfFile);
            EXPECT_EQ(doc.GetItemCount(), 0u);
        }
    }
}

// Starts from a loaded file, so its reader list is active, then checks what New resets, what it
// leaves alone and when it is permitted.
TEST(FileCommands, NewMakesTheSystemListActiveAndClears)
{
    // Stands in for the system's reader list. It counts refreshes, and a refresh clears the
    // removed flag, which is the condition that makes New refresh again.
    class Readers : public IReader {
    public:
        void Refresh() override { ++refreshed, removed = false; }
        unsigned GetCount() const override { return 0; }
        ReaderInfo* GetAt(unsigned) const override { return nullptr; }
        bool AnyMonitored() const override { return monitored; }
        bool AnyRemoved() const override { return removed; }
        int Remove(int32_t) override { return 3; }
        int Add(const ReaderInfo*) override { return 10; }
        int IsLive() const override { return 1; }
        int refreshed = 0;
        bool removed = true;
        bool monitored = false;
    };
    auto owned = std::make_unique<Readers>();
    // The document takes over ownership in its constructor. This raw pointer is kept for changing
    // the flags and comparing addresses, and is valid while doc lives.
    Readers* system = owned.get();
    CVarnoltDoc doc(std::move(owned));
    RecTree tree;
    RecTabs tabs;
    doc.AddView(&tree);
    doc.AddView(&tabs);
    ASSERT_TRUE(ReadBytes(doc, kExample).Ok());
    ASSERT_EQ(doc.GetReaders(), doc.GetFileReaders());
    EXPECT_TRUE(FileCommands::CanNew(doc));  // the file list is never monitored
    // Set beforehand so the outcome is visible: New leaves CanUndo at 1 but moves the active tab
    // from 2 back to 0.
    doc.CanUndo = 1;
    tabs.active = 2;
    FileCommands::New(doc);
    EXPECT_EQ(doc.GetReaders(), system);
    EXPECT_EQ(system->refreshed, 1);
    ASSERT_FALSE(tree.filled.empty());
    EXPECT_EQ(tree.filled.back(), system);
    EXPECT_EQ(tabs.active, 0);
    EXPECT_EQ(doc.GetItemCount(), 0u);
    EXPECT_EQ(doc.CanSave, 0u);
    EXPECT_EQ(doc.CanUndo, 1u);
    EXPECT_TRUE(doc.CommandLock().IsSet());  // released again
    FileCommands::New(doc);
    EXPECT_EQ(system->refreshed, 1);  // nothing removed any more
    system->monitored = true;
    // New is refused while the active list has a monitored reader.
    EXPECT_FALSE(FileCommands::CanNew(doc));
    // A path needs more than 4 characters: "a.qt" has 4 and fails, "/a.qt" has 5 and passes.
    // Characters count, not bytes, so the four accented letters fail although they take 8 bytes.
    EXPECT_FALSE(FileCommands::IsUsablePath("a.qt"));
    EXPECT_TRUE(FileCommands::IsUsablePath("/a.qt"));
    EXPECT_FALSE(FileCommands::IsUsablePath("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"));  // 4 characters
}

TEST(CodePage, Windows1252BothWays)
{
    struct Case {
        const char* utf8;
        std::string ansi;
    };
    // Each pair must convert in both directions without loss. A character with no byte becomes a
    // hexadecimal reference, and an ampersand that already begins such a reference is itself
    // written as one; otherwise "&#x41;" could not be told from an escaped character. Named and
    // decimal references have another form and pass unchanged.
    const Case cases[] = {
        {"Stop monitor", "Stop monitor"},
        {"\xE2\x82\xAC \xC3\xA9 \xC5\xB8 \xE2\x84\xA2", "\x80 \xE9 \x9F \x99"},
        {"\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D", "\x81\x8D\x8F\x90\x9D"},  // undefined bytes
        {"\xD0\x96!", "&#x416;!"},
        {"\xF0\x9F\x98\x80", "&#x1F600;"},
        {"\xC2\x80", "&#x80;"},  // U+0080 has no byte of its own
        {"a&#x41;b", "a&#x26;#x41;b"},
        {"&amp; &#65;", "&amp; &#65;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi);
        EXPECT_EQ(AnsiToUtf8(c.ansi), c.utf8);
    }
    // Every byte reads as one character and writes back as itself.
    for (int b = 1; b < 256; ++b) {
        // The length is given explicitly to make a one-byte string. The loop begins at 1, so the
        // zero byte is not covered.
        const std::string one(1, static_cast<char>(b));
        EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(one)), one) << b;
    }
    // References that we did not write stay as they are.
    EXPECT_EQ(AnsiToUtf8("&#x41; &#x; &#x416"), "&#x41; &#x; &#x416");
    // Malformed UTF-8 becomes U+FFFD, written as a reference.
    EXPECT_EQ(Utf8ToAnsi("a\xFF"
                         "b\xC3"),
              "a&#xFFFD;b&#xFFFD;");
}

TEST(CodePage, Utf16)
{
    // The units are D83D, DE00, 0041 and D800 in little-endian order. The first two combine to
    // 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, and the last is a high surrogate without its
    // partner.
    const uint8_t pair[] = {0x3D, 0xD8, 0x00, 0xDE, 'A', 0, 0x00, 0xD8};
    // The count is in 16-bit units, not bytes. The lone surrogate becomes U+FFFD. The literal is
    // split before the A because a hex escape would otherwise take it as another digit.
    EXPECT_EQ(Utf16LeToUtf8(pair, 4), "\xF0\x9F\x98\x80"
                                      "A\xEF\xBF\xBD");
    EXPECT_EQ(Utf8ToUtf16Le("\xF0\x9F\x98\x80"
                            "A"),
              std::string("\x3D\xD8\x00\xDE"
                          "A\0",
                          6));
    // A null pointer gives an empty text even when the count is not 0.
    EXPECT_EQ(Utf16LeToUtf8(nullptr, 3), "");
}

// Items read from a file live in the document's blocks; removing one,
// replacing the data of one and clearing them all free exactly what is theirs
// (the sanitizer build checks for leaks and double frees).
TEST(TraceFile, LoadedItemsCanBeRemovedChangedAndCleared)
{
    B b;
    b.u32(150).u32(0).u32(3);
    for (uint32_t i = 0; i < 3; ++i) {
        b.u32(i).u32(0x00310014).u32(0).u32(0).u32(3).bytes({1, 2, 3}).u32(2).bytes({0x90, 0}).time();
    }
    b.u32(0);
    // One input larger than a block's quarter gets a block of its own.
    B big;
    // The 2 MiB input is followed by an empty output, a stamp and a line count of 0, so the file
    // is complete and the read must succeed.
    big.u32(150).u32(0).u32(1).u32(0).u32(0x00310014).u32(0).u32(0).u32(2 << 20).raw(std::string(2 << 20, 'x'));
    big.u32(0).time().u32(0);
    CVarnoltDoc doc;
    ASSERT_TRUE(ReadBytes(doc, b.s).Ok());
    doc.RemoveItem(doc.GetItem(1));
    const uint8_t fresh[] = {9, 9, 9, 9, 9};
    // Replaces 3 loaded bytes with 5 copied from the array, so the item now mixes replaced data
    // with data from the load.
    doc.GetItem(0)->SetDataIn(fresh, 5);
    EXPECT_EQ(doc.GetItem(0)->DataIn[4], 9);
    // Removing the middle item moves the last one to index 1, with its id and output data intact.
    EXPECT_EQ(doc.GetItem(1)->ItemId, 2u);
    EXPECT_EQ(doc.GetItem(1)->DataOut[0], 0x90);
    // Taken before the next read clears the document, and read back at the end to show that the
    // removal and the new data were saved.
    const std::string saved = WriteTraceBytes(doc);
    ASSERT_TRUE(ReadBytes(doc, big.s).Ok());  // clears the first trace
    ASSERT_EQ(doc.GetItemCount(), 1u);
    EXPECT_EQ(doc.GetItem(0)->DataInLen, 2u << 20);
    EXPECT_EQ(doc.GetItem(0)->DataIn[(2 << 20) - 1], 'x');
    ASSERT_TRUE(ReadBytes(doc, saved).Ok());
    ASSERT_EQ(doc.GetItemCount(), 2u);
    EXPECT_EQ(doc.GetItem(0)->DataInLen, 5u);
    // Intake and paste still add heap items beside the loaded ones.
    auto item = std::make_unique<CTraceItem>();
    item->SetDataOut(fresh, 5);
    doc.AppendItem(std::move(item));
    EXPECT_EQ(doc.GetItemCount(), 3u);
}

// Data blocks larger than the read buffer, from a file, whole and cut.
TEST(FileCommands, LargeBlocksFromDisk)
{
    TempDir dir;
    // 3 MiB plus 17 bytes, so the size is not a multiple of a power-of-two buffer and the last
    // chunk is a partial one.
    const uint32_t big = (3u << 20) + 17;
    std::string data(big, '\0');
    // The pattern repeats after 256 bytes, so a chunk that is shifted, lost or read twice shows up
    // unless the error is a multiple of 256.
    for (uint32_t i = 0; i < big; ++i)
        data[i] = static_cast<char>(i * 31 + 7);
    B b;
    b.u32(150).u32(0).u32(2);
    // The large block is the input of the first item and the output of the second. Small fields
    // follow each, so a wrong position after a large read spoils what comes next.
    b.u32(0).u32(0x00310014).u32(0).u32(0).u32(big).raw(data).u32(3).bytes({1, 2, 3}).time();
    b.u32(1).u32(0x00310014).u32(0).u32(0).u32(2).bytes({4, 5}).u32(big).raw(data).time();
    b.u32(0);
    const std::string path = dir.File("big.qtr", b.s);
    CVarnoltDoc doc;
    std::vector<std::pair<uint64_t, uint64_t>> ticks;
    const TraceFileResult r = FileCommands::Open(doc, path, [&](uint64_t done, uint64_t total) {
        ticks.push_back({done, total});
    });
    ASSERT_TRUE(r.Ok()) << r.Message;
    ASSERT_EQ(doc.GetItemCount(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(doc.GetItem(0)->DataIn.get()), big), data);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(doc.GetItem(1)->DataOut.get()), big), data);
    EXPECT_EQ(doc.GetItem(1)->DataIn[1], 5);
    ASSERT_FALSE(ticks.empty());
    // The last progress report has to reach the full file size, with done equal to total.
    EXPECT_EQ(ticks.back(), std::make_pair(uint64_t(b.s.size()), uint64_t(b.s.size())));
    EXPECT_EQ(WriteTraceBytes(doc), b.s);
    ticks.clear();
    ASSERT_TRUE(FileCommands::Save(doc, (dir.path / "again.qtr").string(), [&](uint64_t done, uint64_t total) {
                    ticks.push_back({done, total});
                }).Ok());
    ASSERT_FALSE(ticks.empty());
    EXPECT_EQ(ticks.front().second, b.s.size());  // known before the items are written
    EXPECT_EQ(ticks.back(), std::make_pair(uint64_t(b.s.size()), uint64_t(b.s.size())));

    // The first item ends at big + 53 and the file at 2 * big + 97. The cuts fall in the first
    // item's input length, in its input, in its stamp at big + 48, and 2 bytes before the end of
    // the second item's output. So the last cut alone leaves one item.
    for (size_t cut : {size_t(30), size_t(1) << 20, b.s.size() / 2, b.s.size() - 20}) {
        SCOPED_TRACE(cut);
        CVarnoltDoc part;
        const TraceFileResult c = FileCommands::Open(part, dir.File("bigcut.qtr", b.s.substr(0, cut)));
        EXPECT_EQ(c.Code, kTraceFileEndOfFile);
        EXPECT_EQ(part.GetItemCount(), cut > big + 60 ? 1u : 0u);
    }
}
