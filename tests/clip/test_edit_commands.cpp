// The Edit commands on the document, through an in-memory clipboard and a
// command list that keeps its rows sorted and lets the test select rows.
#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"
#include "files/Clipboard.h"
#include "files/EditCommands.h"

#include <gtest/gtest.h>

#include "protocol.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace {

// Runs the Edit commands on a real document and checks, after each one, the trace order, the row
// order, the clipboard text and the CanUndo flag. The fixture attaches a row list and a clipboard
// to the document, Record fills the trace, Select picks rows by position, and then the commands
// are called. The trace grows by appending while the list sorts by number, so TraceIds and RowIds
// can differ after a paste or an undo. One test works without the fixture, because it adds records
// from a second thread while the first one pastes. The last tests save to and open real files in a
// folder made on first use.
class SelCmdList : public ICmdListView {
public:
    void AddItem(CTraceItem* item) override
    {
        if (!item)
            return;
        // upper_bound finds the place after every row with the same number, so a later item with
        // an equal number goes below the earlier one. With rows 0, 1, 2, 3, another item 1 lands
        // at position 2.
        auto pos = std::upper_bound(rows.begin(), rows.end(), item->ItemId,
                                    [](uint32_t id, const CTraceItem* r) { return id < r->ItemId; });
        // An unnumbered item takes the position just found for it as its number. This has to come
        // before the insert, which may move the vector's storage and leave pos invalid.
        if (item->ItemId == kUnnumberedItem)
            item->ItemId = static_cast<uint32_t>(pos - rows.begin());
        rows.insert(pos, item);
    }
    void ClearItems() override
    {
        rows.clear();
        // The set holds pointers to items, so it must not outlive the rows it was chosen from.
        selected.clear();
    }
    CTraceItem* GetSelectedItem(int n) const override
    {
        // n counts down only on selected rows, because the second test runs only when the first
        // holds. The result follows row order, not the order of selecting: after Select({4, 1, 2})
        // on rows 0 to 4, n = 0, 1, 2 give items 1, 2, 4 and n = 3 gives null.
        for (size_t i = 0; i < rows.size(); ++i)
            if (selected.count(rows[i]) && n-- == 0)
                return rows[i];
        return nullptr;
    }
    void DeleteSelectedRows() override
    {
        // Takes the pointers out of the list and deletes no item. The selection is cleared only
        // afterwards, because the predicate reads it.
        std::erase_if(rows, [this](CTraceItem* r) { return selected.count(r) != 0; });
        selected.clear();
    }
    // Selects the rows at these positions (and only them).
    void Select(std::initializer_list<size_t> positions)
    {
        selected.clear();
        // These are row positions, not item numbers; the two agree only while the rows are
        // numbered 0, 1, 2 without a gap. A position past the end makes at() throw.
        for (size_t p : positions)
            selected.insert(rows.at(p));
    }
    std::vector<uint32_t> RowIds() const
    {
        std::vector<uint32_t> ids;
        for (const CTraceItem* r : rows)
            ids.push_back(r->ItemId);
        return ids;
    }

    std::vector<CTraceItem*> rows;
    // Keyed by pointer rather than by number, so that two rows with the same ItemId can be
    // selected separately.
    std::set<const CTraceItem*> selected;
};

class EditCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        doc.AddView(&list);
        doc.SetClipboard(&clip);
    }
    void TearDown() override
    {
        // tmp stays empty in tests that never call Tmp(), and then there is no folder to remove.
        if (!tmp.empty())
            std::filesystem::remove_all(tmp);
    }
    // A folder of this run's own, so that copies running side by side
    // never write each other's files.
    const std::string& Tmp()
    {
        if (tmp.empty()) {
            // mkdtemp writes the chosen name over the X characters, so it needs a writable string.
            // If it fails, tmp stays empty, which is what the tests using the folder assert on
            // first.
            std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "clip-edit-XXXXXX").string();
            if (mkdtemp(tmpl.data()) != nullptr)
                tmp = tmpl + "/";
        }
        return tmp;
    }

    // A complete trace of n items numbered 0..n-1, as after a recording.
    void Record(uint32_t n)
    {
        // The number also goes into the last input byte, the status and the milliseconds, so a
        // test can tell whether an item kept its own contents. Item 1, for instance, has input 00
        // A4 04 01, status 10 and 1 ms.
        for (uint32_t i = 0; i < n; ++i) {
            auto item = std::make_unique<CTraceItem>();
            item->ItemId = i;
            item->CmdId = 0x00310014u;
            item->ReaderId = 1;
            const uint8_t in[] = {0x00, 0xA4, 0x04, static_cast<uint8_t>(i)};
            item->SetDataIn(in, sizeof in);
            const uint8_t out[] = {0x90, 0x00};
            item->SetDataOut(out, sizeof out);
            item->Status = i * 10;
            item->TimeInsert.wYear = 2010;
            item->TimeInsert.wMonth = 9;
            item->TimeInsert.wDay = 4;
            item->TimeInsert.wMilliseconds = static_cast<uint16_t>(i);
            doc.AppendItem(std::move(item));
        }
        // CanCopy and CanUndo are false while CanSave is 0, so the tests that cut or copy recorded
        // rows depend on this flag.
        doc.CanSave = 1;
        doc.CanPrint = 1;
    }

    // Reads the numbers in the document's own order, which is the order of appending, not the
    // sorted order that RowIds gives.
    std::vector<uint32_t> TraceIds() const
    {
        std::vector<uint32_t> ids;
        for (size_t i = 0; i < doc.GetItemCount(); ++i)
            ids.push_back(doc.GetItem(i)->ItemId);
        return ids;
    }

    // The item numbers held by the clipboard's text, in text order.
    std::vector<uint32_t> ClipIds() const
    {
        std::vector<uint32_t> ids;
        // Goes through the same reader that takes in pasted text. No text at all and a text
        // without items both give an empty list.
        if (clip.Text)
            ReadClipboardText(*clip.Text, [&](std::unique_ptr<CTraceItem> item) { ids.push_back(item->ItemId); });
        return ids;
    }

    CVarnoltDoc doc;
    SelCmdList list;
    CMemoryClipboard clip;
    std::string tmp;
};

using Ids = std::vector<uint32_t>;

}  // namespace

TEST_F(EditCommands, CopyOfThreeRowsPlacesThemInRowOrder)
{
    Record(5);
    list.Select({4, 1, 2});
    // The leading :: is needed: inside a TEST_F body the plain name EditCommands means the fixture
    // class, which hides the commands of the same name.
    ASSERT_TRUE(::EditCommands::CanCopy(doc));
    ::EditCommands::Copy(doc);
    // The rows were selected as 4, 1, 2 but are copied as 1, 2, 4, since GetSelectedItem counts
    // through the rows from the top.
    EXPECT_EQ(ClipIds(), (Ids{1, 2, 4}));
    EXPECT_EQ(TraceIds(), (Ids{0, 1, 2, 3, 4}));
    EXPECT_EQ(list.RowIds(), (Ids{0, 1, 2, 3, 4}));
    EXPECT_EQ(doc.CanUndo, 0u);
    EXPECT_FALSE(clip.IsOpen());
    // The text is the one MakeClipboardText gives for those items.
    std::string expected;
    ASSERT_TRUE(MakeClipboardText({doc.GetItem(1), doc.GetItem(2), doc.GetItem(4)}, expected));
    EXPECT_EQ(*clip.Text, expected);
    // A zero byte inside the text would end it early for a reader that takes it as a C string.
    EXPECT_EQ(expected.find('\0'), std::string::npos);
}

TEST_F(EditCommands, CopyWithoutSelectionLeavesTheClipboard)
{
    Record(3);
    clip.Text = "another program's text";
    // The commands are then called although they are disabled, to show that they check the
    // selection themselves and do not rely on the caller having asked CanCopy.
    EXPECT_FALSE(::EditCommands::CanCopy(doc));
    ::EditCommands::Copy(doc);
    ::EditCommands::Cut(doc);
    EXPECT_EQ(clip.Text, "another program's text");
    EXPECT_EQ(TraceIds(), (Ids{0, 1, 2}));
    EXPECT_EQ(doc.CanUndo, 0u);
}

TEST_F(EditCommands, CutOfSecondAndFourthThenUndo)
{
    Record(5);
    list.Select({1, 3});
    ::EditCommands::Cut(doc);
    EXPECT_EQ(TraceIds(), (Ids{0, 2, 4}));
    EXPECT_EQ(list.RowIds(), (Ids{0, 2, 4}));
    EXPECT_EQ(ClipIds(), (Ids{1, 3}));
    // CanUndo is what a Cut leaves behind for Undo; a Copy on its own leaves it at 0.
    EXPECT_EQ(doc.CanUndo, 1u);
    EXPECT_TRUE(::EditCommands::CanUndo(doc));
    EXPECT_TRUE(::EditCommands::CanPaste(doc));

    ::EditCommands::Undo(doc);
    // Appended at the end of the trace, shown in number order.
    EXPECT_EQ(TraceIds(), (Ids{0, 2, 4, 1, 3}));
    EXPECT_EQ(list.RowIds(), (Ids{0, 1, 2, 3, 4}));
    // Undo uses up the clipboard text, so it cannot put the same items back twice and Paste is
    // disabled as well.
    EXPECT_FALSE(clip.Text.has_value());
    EXPECT_EQ(doc.CanUndo, 0u);
    EXPECT_FALSE(::EditCommands::CanUndo(doc));
    EXPECT_FALSE(::EditCommands::CanPaste(doc));
    EXPECT_FALSE(clip.IsOpen());
    // The items came back whole.
    const CTraceItem* back = doc.GetItem(3);
    // Index 3 is item 1, the first one appended after 0, 2, 4. The values below are those that
    // Record gave it.
    ASSERT_EQ(back->DataInLen, 4u);
    EXPECT_EQ(back->DataIn[3], 1);
    EXPECT_EQ(back->Status, 10u);
    EXPECT_EQ(back->TimeInsert.wMilliseconds, 1);
}

TEST_F(EditCommands, CutThenCopyThenUndoPastesTheCopiedRows)
{
    Record(5);
    list.Select({1});
    ::EditCommands::Cut(doc);
    ASSERT_EQ(TraceIds(), (Ids{0, 2, 3, 4}));
    list.Select({2, 3});  // items 3 and 4
    ::EditCommands::Copy(doc);
    // The Copy replaced the cut item on the clipboard but left CanUndo as the Cut had set it.
    EXPECT_EQ(doc.CanUndo, 1u);
    EXPECT_TRUE(::EditCommands::CanUndo(doc));
    ::EditCommands::Undo(doc);
    // Undo pastes whatever the clipboard now holds. Items 3 and 4 therefore appear twice, and the
    // cut item 1 does not come back.
    EXPECT_EQ(TraceIds(), (Ids{0, 2, 3, 4, 3, 4}));
    EXPECT_EQ(list.RowIds(), (Ids{0, 2, 3, 3, 4, 4}));
    EXPECT_EQ(doc.CanUndo, 0u);
}

TEST_F(EditCommands, PasteOfAnotherProgramsTextPastesNothingAndEmptiesTheClipboard)
{
    Record(2);
    // Set by hand to show that a Paste which adds no item leaves the flag alone.
    doc.CanUndo = 1;
    for (const char* text : {"plain words", "<html><body>x</body></html>", ""}) {
        clip.Text = text;
        // CanPaste asks only whether there is a text, not whether it can be read, so even the
        // empty string enables it.
        ASSERT_TRUE(::EditCommands::CanPaste(doc));
        ::EditCommands::Paste(doc);
        EXPECT_EQ(TraceIds(), (Ids{0, 1})) << text;
        EXPECT_FALSE(clip.Text.has_value()) << text;
        EXPECT_EQ(doc.CanUndo, 1u) << text;
        EXPECT_FALSE(::EditCommands::CanPaste(doc)) << text;
    }
}

TEST_F(EditCommands, PasteIntoAnEmptyDocumentLeavesSaveCopyCutAndPrintDisabled)
{
    ASSERT_TRUE(::EditCommands::CanPaste(doc) == false);
    std::vector<std::unique_ptr<CTraceItem>> source;
    std::vector<const CTraceItem*> ptrs;
    // The numbers are out of order on purpose: the trace must keep the order of the text, 7, 3, 9,
    // while the rows sort to 3, 7, 9. source owns the items and ptrs only points to them.
    for (uint32_t id : {7u, 3u, 9u}) {
        source.push_back(std::make_unique<CTraceItem>());
        source.back()->ItemId = id;
        ptrs.push_back(source.back().get());
    }
    std::string text;
    ASSERT_TRUE(MakeClipboardText(ptrs, text));
    clip.Text = text;
    doc.CanUndo = 1;

    ::EditCommands::Paste(doc);
    EXPECT_EQ(TraceIds(), (Ids{7, 3, 9}));
    EXPECT_EQ(list.RowIds(), (Ids{3, 7, 9}));
    // Paste added items, so an earlier Cut can no longer be undone.
    EXPECT_EQ(doc.CanUndo, 0u);
    EXPECT_EQ(doc.CanSave, 0u);
    EXPECT_EQ(doc.CanPrint, 0u);
    // With a row selected, the missing CanSave is the only thing left that can disable Copy.
    list.Select({0});
    EXPECT_FALSE(::EditCommands::CanCopy(doc));
    EXPECT_FALSE(::EditCommands::CanUndo(doc));
    EXPECT_FALSE(FileCommands::CanSave(doc));
    // A second Paste finds the clipboard empty and is disabled.
    EXPECT_FALSE(::EditCommands::CanPaste(doc));
    ::EditCommands::Paste(doc);
    EXPECT_EQ(doc.GetItemCount(), 3u);
}

TEST_F(EditCommands, PastedItemsWithLowNumbersGoBetweenOlderRows)
{
    Record(4);
    auto pasted = std::make_unique<CTraceItem>();
    pasted->ItemId = 1;
    // Both items have number 1, so a different CmdId is needed to recognise the pasted one.
    pasted->CmdId = 42;
    std::string text;
    ASSERT_TRUE(MakeClipboardText({pasted.get()}, text));
    clip.Text = text;
    ::EditCommands::Paste(doc);
    EXPECT_EQ(TraceIds(), (Ids{0, 1, 2, 3, 1}));
    EXPECT_EQ(list.RowIds(), (Ids{0, 1, 1, 2, 3}));
    // The pasted item sits below the older item with the same number, at position 2.
    EXPECT_EQ(list.rows[2]->CmdId, 42u);
}

TEST_F(EditCommands, DamagedTextPastesTheItemsBeforeTheFault)
{
    Record(1);
    doc.CanUndo = 1;
    // Number 7x is malformed, so item 8 is not read although it is well formed itself.
    clip.Text = "<ListCmd><DataInfo><ItemId>5</ItemId></DataInfo>"
                "<DataInfo xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:nil=\"true\"/>"
                "<DataInfo><ItemId>6</ItemId></DataInfo><DataInfo><ItemId>7x</ItemId></DataInfo>"
                "<DataInfo><ItemId>8</ItemId></DataInfo></ListCmd>";
    ::EditCommands::Paste(doc);
    // The nil item gives nothing; the malformed one ends the reading.
    EXPECT_EQ(TraceIds(), (Ids{0, 5, 6}));
    EXPECT_FALSE(clip.Text.has_value());
    EXPECT_EQ(doc.CanUndo, 0u);

    // The text ends in the middle of a number. Item 9 was already complete and is kept; the
    // unfinished item is dropped, not taken as number 1.
    clip.Text = "<ListCmd><DataInfo><ItemId>9</ItemId></DataInfo><DataInfo><ItemId>1";
    ::EditCommands::Paste(doc);
    EXPECT_EQ(TraceIds(), (Ids{0, 5, 6, 9}));
    EXPECT_FALSE(clip.Text.has_value());
}

TEST_F(EditCommands, ClipboardHeldByAnotherProgram)
{
    Record(3);
    list.Select({1});
    clip.Text = "held";
    clip.HeldByOther = true;
    ::EditCommands::Copy(doc);
    ::EditCommands::Cut(doc);
    ::EditCommands::Paste(doc);
    ::EditCommands::Undo(doc);
    // A text is present, but it cannot be reached while the clipboard is held, so Paste is
    // disabled.
    EXPECT_FALSE(::EditCommands::CanPaste(doc));
    EXPECT_EQ(clip.Text, "held");
    // Cut removes nothing it could not place on the clipboard.
    EXPECT_EQ(TraceIds(), (Ids{0, 1, 2}));
    EXPECT_EQ(list.RowIds(), (Ids{0, 1, 2}));
    EXPECT_EQ(doc.CanUndo, 0u);
}

TEST_F(EditCommands, NoMemoryForTheTextLeavesTheClipboardEmpty)
{
    Record(3);
    list.Select({0, 2});
    clip.Text = "old";
    clip.FailAllocation = true;
    ::EditCommands::Copy(doc);
    // The old text is gone as well, so a Copy that runs out of memory does not leave the clipboard
    // as it found it.
    EXPECT_FALSE(clip.Text.has_value());
    clip.Text = "old";
    ::EditCommands::Cut(doc);
    EXPECT_FALSE(clip.Text.has_value());
    // Cut removes rows only once their text is on the clipboard, so this failure costs no items.
    EXPECT_EQ(TraceIds(), (Ids{0, 1, 2}));
    EXPECT_EQ(doc.CanUndo, 0u);
    EXPECT_FALSE(clip.IsOpen());
}

TEST_F(EditCommands, WithoutCommandListOrClipboardNothingHappens)
{
    Record(3);
    list.Select({0});
    doc.RemoveView(&list);
    clip.Text = "<ListCmd><DataInfo><ItemId>5</ItemId></DataInfo></ListCmd>";
    const std::string before = *clip.Text;
    ::EditCommands::Copy(doc);
    ::EditCommands::Cut(doc);
    ::EditCommands::Paste(doc);
    ::EditCommands::Undo(doc);
    EXPECT_FALSE(::EditCommands::CanCopy(doc));
    EXPECT_FALSE(::EditCommands::CanPaste(doc));
    EXPECT_EQ(clip.Text, before);
    // Without a command list the commands give up before they open the clipboard, and the text
    // stays as it was.
    EXPECT_EQ(clip.OpenCount, 0);
    EXPECT_EQ(doc.GetItemCount(), 3u);

    doc.AddView(&list);
    // The second half turns the case round: the list is attached again and the clipboard is
    // missing.
    doc.SetClipboard(nullptr);
    ::EditCommands::Copy(doc);
    ::EditCommands::Cut(doc);
    ::EditCommands::Paste(doc);
    ::EditCommands::Undo(doc);
    EXPECT_FALSE(::EditCommands::CanPaste(doc));
    EXPECT_EQ(doc.GetItemCount(), 3u);
}

TEST_F(EditCommands, EnableRules)
{
    Record(2);
    // Copy needs CanSave and a selection; Undo needs CanSave and CanUndo, whatever is selected.
    // Each row gives the three inputs and then the two expected answers.
    const struct {
        uint32_t canSave, canUndo;
        bool select;
        bool copy, undo;
    } cases[] = {
        {1, 0, true, true, false},   {1, 1, true, true, true},
        {1, 1, false, false, true},  {0, 1, true, false, false},  // during a recording
        {0, 0, false, false, false},
    };
    for (const auto& c : cases) {
        doc.CanSave = c.canSave;
        doc.CanUndo = c.canUndo;
        if (c.select)
            list.Select({1});
        else
            list.Select({});
        EXPECT_EQ(::EditCommands::CanCopy(doc), c.copy) << c.canSave << c.canUndo << c.select;
        EXPECT_EQ(::EditCommands::CanUndo(doc), c.undo) << c.canSave << c.canUndo << c.select;
    }
    // Paste does not depend on CanSave: only on a text on the clipboard.
    doc.CanSave = 0;
    // This is no clipboard form, yet it enables Paste; the content matters only when Paste reads
    // it.
    clip.Text = "x";
    EXPECT_TRUE(::EditCommands::CanPaste(doc));
    EXPECT_FALSE(clip.IsOpen());
    clip.Text.reset();
    EXPECT_FALSE(::EditCommands::CanPaste(doc));
}

// Paste is enabled during a recording: its appends and those of the monitor
// thread go through the same store, and every row lands in number order.
TEST(EditCommandsRecording, PasteWhileTheMonitorThreadAddsItems)
{
    CInlineDispatcher dispatcher;
    CVarnoltDoc doc(nullptr, &dispatcher);
    SelCmdList list;
    CMemoryClipboard clip;
    doc.AddView(&list);
    doc.SetClipboard(&clip);

    auto pasted = std::make_unique<CTraceItem>();
    // CmdId is left unset, so the count at the end can tell pasted items from records, which carry
    // 0x00310014.
    pasted->ItemId = 5;
    std::string text;
    ASSERT_TRUE(MakeClipboardText({pasted.get()}, text));

    constexpr int kRecords = 400;
    std::atomic<bool> done{false};
    std::atomic<int> pastes{0};
    std::thread monitor([&] {
        uint8_t rec[64];
        const uint8_t in[] = {0x00, 0xA4, 0x04, 0x00};
        for (int i = 0; i < kRecords; ++i) {
            // Half of the records come after a paste, so that the two
            // overlap however the threads are scheduled.
            while (i == kRecords / 2 && pastes.load() == 0)
                std::this_thread::yield();
            const size_t n = qw_build_record(rec, sizeof rec, 0x00310014u, 1, in, sizeof in, nullptr, 0, 0);
            // AddRecord takes ownership of its buffer, so each record gets its own allocation of
            // exactly n bytes while rec is reused for the next one.
            auto copy = std::make_unique<uint8_t[]>(n);
            std::copy(rec, rec + n, copy.get());
            doc.AddRecord(std::move(copy), static_cast<uint32_t>(n));
        }
        done = true;
    });
    while (!done) {
        // Paste empties the clipboard, so the text has to be put back for every round.
        clip.Text = text;
        if (::EditCommands::CanPaste(doc)) {
            ::EditCommands::Paste(doc);
            ++pastes;
        }
        // Tasks waiting in the dispatcher run here, on the thread that also pastes. SelCmdList has
        // no lock of its own.
        dispatcher.RunPendingTasks();
    }
    monitor.join();
    // Records added after the last round of the loop may still have tasks waiting. They must run
    // before the rows are counted.
    dispatcher.RunPendingTasks();

    // Each paste adds one item and each record adds one, so 3 pastes would make 403.
    EXPECT_EQ(doc.GetItemCount(), static_cast<size_t>(kRecords + pastes.load()));
    EXPECT_EQ(list.rows.size(), doc.GetItemCount());
    const Ids ids = list.RowIds();
    // Equal neighbours count as sorted, which matters here because the pasted items share number
    // 5.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_GT(pastes.load(), 0);
    EXPECT_EQ(std::count_if(list.rows.begin(), list.rows.end(), [](const CTraceItem* r) { return r->CmdId == 0; }),
              pastes.load());
    // list is declared after doc and so is destroyed first; it is taken off while both still
    // exist.
    doc.RemoveView(&list);
}

// The trace counts as unsaved after a recording, a paste, a cut or an undo,
// and as saved after a save or an open, and after a clear; an empty trace is
// never unsaved.
TEST_F(EditCommands, ModifiedUntilSavedOrOpened)
{
    ASSERT_FALSE(Tmp().empty());
    const std::string path = Tmp() + "modified_state.qtr";
    // Records as the monitor thread hands them over.
    auto intake = [this](uint32_t n) {
        for (uint32_t k = 0; k < n; ++k) {
            const uint8_t in[] = {0x00, 0xB0, 0x00, static_cast<uint8_t>(k)};
            const size_t size = qw_record_size(sizeof in, 0);
            auto rec = std::make_unique<uint8_t[]>(size);
            const size_t len = qw_build_record(rec.get(), size, 0x00310014u, 1, in, sizeof in, nullptr, 0, 0);
            doc.AddRecord(std::move(rec), static_cast<uint32_t>(len));
        }
        doc.CanSave = 1;
    };
    EXPECT_FALSE(doc.IsModified());
    intake(3);
    EXPECT_TRUE(doc.IsModified());
    ASSERT_TRUE(FileCommands::Save(doc, path).Ok());
    EXPECT_FALSE(doc.IsModified());

    list.Select({1});
    ::EditCommands::Cut(doc);
    EXPECT_TRUE(doc.IsModified());
    ASSERT_TRUE(FileCommands::Save(doc, path).Ok());
    EXPECT_FALSE(doc.IsModified());
    ::EditCommands::Undo(doc);
    EXPECT_TRUE(doc.IsModified());
    ASSERT_TRUE(FileCommands::Save(doc, path).Ok());
    list.Select({0});
    ::EditCommands::Copy(doc);
    EXPECT_FALSE(doc.IsModified());  // a copy changes nothing
    ::EditCommands::Paste(doc);
    EXPECT_TRUE(doc.IsModified());

    // A save that fails leaves the trace unsaved.
    EXPECT_FALSE(FileCommands::Save(doc, Tmp() + "no/such/dir/t.qtr").Ok());
    EXPECT_TRUE(doc.IsModified());

    ASSERT_TRUE(FileCommands::Open(doc, path).Ok());
    // The last save that worked came after the Undo, with 3 - 1 + 1 = 3 items. The item pasted
    // later never reached the file.
    EXPECT_EQ(doc.GetItemCount(), 3u);
    EXPECT_FALSE(doc.IsModified());
    intake(1);
    EXPECT_TRUE(doc.IsModified());
    doc.ClearTrace();
    EXPECT_FALSE(doc.IsModified());

    // Everything cut: nothing is left to lose.
    intake(2);
    list.Select({0, 1});
    ::EditCommands::Cut(doc);
    EXPECT_EQ(doc.GetItemCount(), 0u);
    EXPECT_FALSE(doc.IsModified());
}

// An opened trace lies mapped in its file: saving it over that very file
// (Ctrl+S after a cut) must not pull the bytes away from under the items it
// is writing. The file's permissions and a link to it stay as they were, and
// nothing is left beside it.
TEST_F(EditCommands, SaveOverTheOpenedFile)
{
    ASSERT_FALSE(Tmp().empty());
    const std::string dir = Tmp() + "save_over_opened/";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "trace.qtr";
    const std::string link = dir + "link.qtr";
    // 2000 records with 300 bytes of input each make at least 600,000 bytes, so the mapped file
    // covers many memory pages.
    for (uint32_t k = 0; k < 2000; ++k) {
        uint8_t in[300] = {0x00, 0xB0, 0x00, static_cast<uint8_t>(k)};
        const size_t size = qw_record_size(sizeof in, 0);
        auto rec = std::make_unique<uint8_t[]>(size);
        const size_t len = qw_build_record(rec.get(), size, 0x00310014u, 1, in, sizeof in, nullptr, 0, 0);
        doc.AddRecord(std::move(rec), static_cast<uint32_t>(len));
    }
    doc.CanSave = 1;
    ASSERT_TRUE(FileCommands::Save(doc, path).Ok());
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);
    // The target is relative and is resolved from the folder of the link itself.
    std::filesystem::create_symlink("trace.qtr", link);

    // The second round opens and saves through the link and starts from the file the first round
    // left, already one item shorter.
    for (const std::string& name : {path, link}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(FileCommands::Open(doc, name).Ok());
        const size_t n = doc.GetItemCount();
        list.Select({1});
        ::EditCommands::Cut(doc);
        ASSERT_TRUE(FileCommands::Save(doc, name).Ok());
        ASSERT_TRUE(FileCommands::Open(doc, name).Ok());
        EXPECT_EQ(doc.GetItemCount(), n - 1);
    }
    // A save that put a new file in place of the name it was given would have turned the link into
    // a plain file.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
        ++files;
    EXPECT_EQ(files, 2u);  // the trace and the link
    doc.ClearTrace();
}
