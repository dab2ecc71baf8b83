/*
 * Checks how a trace is divided into pages and what is drawn on them, with no printer or font
 * involved. Fixture owns readers, items and message lines and lends them to a print source;
 * MakePrintPlan turns the source into blocks with page and top, and CTracePrintJob draws a page of
 * that plan onto a RecordingCanvas, whose records the tests compare. Fixed text sizes make the
 * coordinates exact numbers. A job is begun first, makes its plan when a page is first printed and
 * drops it at the end. The later tests replace the fixture's source with ones that read a
 * document, select items or mask secrets.
 */
#include "print/PrintUtility.h"

#include "store/TraceItem.h"
#include "engine/VarnoltDoc.h"
#include "print/DocPrintSource.h"
#include "store/ReaderInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

// Records what is drawn; every character is 7 units wide and a text is as
// tall as its cell.
class RecordingCanvas : public IPrintCanvas {
public:
    struct Text {
        int x, y, h;
        std::string s;
        bool italic;
        uint32_t rgb;
    };
    std::vector<Text> Texts;
    std::vector<std::array<int, 4>> Lines;
    // -1 stands for no clip; Visible tests ClipTop alone for it.
    int ClipTop = -1, ClipBottom = -1;

    PrintTextSize MeasureText(const std::string& text, int cellHeight, bool) override
    {
        return {static_cast<int>(text.size()) * 7, cellHeight};
    }
    void DrawText(int x, int y, const std::string& text, int cellHeight, bool italic, uint32_t rgb) override
    {
        if (Visible(y, cellHeight))
            Texts.push_back({x, y, cellHeight, text, italic, rgb});
    }
    // Puts "^" before a centred text and "<" before any other, so a test can tell cell texts from
    // plain ones and see their alignment: a centred A is recorded as "^A".
    void DrawCellText(int x, int y, int, int h, const std::string& text, int cellHeight, bool centred) override
    {
        if (Visible(y, h))
            Texts.push_back({x, y, cellHeight, (centred ? "^" : "<") + text, false, 0});
    }
    void DrawLine(int x1, int y1, int x2, int y2) override { Lines.push_back({x1, y1, x2, y2}); }
    void FillRect(const PrintRect&, uint32_t) override {}
    void SetClipRows(int y0, int y1) override
    {
        ClipTop = y0;
        ClipBottom = y1;
    }
    void ResetClip() override { ClipTop = ClipBottom = -1; }

    // A text counts only when it lies wholly inside the clip. With rows 38 to 538, a 12 unit text
    // at 526 is kept and one at 527 is dropped. A row cut by a page break is therefore recorded on
    // neither page, which the row count of the tall block relies on.
    bool Visible(int y, int h) const { return ClipTop < 0 || (y >= ClipTop && y + h <= ClipBottom); }
    // Gives the first match in drawing order, or null. The pointer goes into Texts, so it must not
    // be used after more has been drawn on the same canvas.
    const Text* Find(const std::string& s) const
    {
        for (const Text& t : Texts)
            if (t.s == s)
                return &t;
        return nullptr;
    }
    int Bottom() const
    {
        int b = 0;
        for (const Text& t : Texts)
            b = std::max(b, t.y + t.h);
        return b;
    }
};

// Input bytes count up from 00 and output bytes from F0, both wrapping at 256, so the first word
// of an input of four or more bytes is 0x03020100.
std::unique_ptr<CTraceItem> Item(uint32_t in, uint32_t out, uint32_t id = 0)
{
    auto item = std::make_unique<CTraceItem>();
    item->ItemId = id;
    std::vector<uint8_t> a(in), b(out);
    for (uint32_t i = 0; i < in; ++i)
        a[i] = static_cast<uint8_t>(i);
    for (uint32_t i = 0; i < out; ++i)
        b[i] = static_cast<uint8_t>(0xF0 + i);
    item->SetDataIn(a.data(), in);
    item->SetDataOut(b.data(), out);
    return item;
}

TEST(PrintPlan, ItemHeights)
{
    struct Case {
        uint32_t In, Out;
        int Height;
    };
    const Case cases[] = {
        {0, 0, 148},      {1, 0, 174 + 14},  {32, 0, 174 + 14}, {33, 0, 174 + 28},
        {0, 2, 174 + 14}, {0, 65, 174 + 42}, {8, 10, 190 + 28}, {64, 33, 190 + 14 * 4},
    };
    // An item without data is 148 tall. With one buffer it is 174 plus 14 for each started row of
    // 32 bytes, with both it is 190 plus the rows of both: 64 and 33 bytes make 2 + 2 rows, so 190
    // + 56 = 246.
    for (const Case& c : cases)
        EXPECT_EQ(PlannedItemHeight(Item(c.In, c.Out).get()), c.Height) << c.In << "/" << c.Out;
    EXPECT_EQ(PlannedItemHeight(nullptr), 148);

    RecordingCanvas canvas;
    CPrintUtility util(canvas);
    EXPECT_EQ(util.GetReaderHeight(), 78);
    // The first message takes 16 units more than those after it, so a message's height depends on
    // its index. Layout counts on 30, 14, 14.
    EXPECT_EQ(util.GetMessageHeight(0), 30);
    EXPECT_EQ(util.GetMessageHeight(1), 14);
    EXPECT_EQ(util.GetMessageHeight(7), 14);
}

// What is drawn of an item block ends exactly 20 units above its planned
// bottom, so the fixed plan and the drawing agree.
TEST(PrintPlan, DrawnItemMatchesPlannedHeight)
{
    const std::pair<uint32_t, uint32_t> sizes[] = {{0, 0}, {3, 0}, {33, 0}, {0, 10}, {8, 2}, {100, 70}};
    for (auto [in, out] : sizes) {
        RecordingCanvas canvas;
        CPrintUtility util(canvas);
        auto item = Item(in, out);
        util.PrintItem(nullptr, item.get(), 0, 100);
        // For an empty item the lowest text must end at 100 + 148 - 20 = 228; for 100 and 70
        // bytes, 4 + 3 rows make 288, so 368. A change to the drawing without the same change to
        // PlannedItemHeight fails here.
        EXPECT_EQ(canvas.Bottom(), 100 + PlannedItemHeight(item.get()) - 20) << in << "/" << out;
    }
}

// The vectors own the objects and source points at them. Tests may change an object after adding
// it, such as readers[0] or items[2], and the source sees the change, as growing a vector moves
// the owners but not the objects.
struct Fixture {
    std::vector<std::unique_ptr<ReaderInfo>> readers;
    std::vector<std::unique_ptr<CTraceItem>> items;
    std::vector<std::unique_ptr<CMessageLine>> lines;
    CPrintSequences source;

    void AddReader(int id)
    {
        readers.push_back(std::make_unique<ReaderInfo>());
        readers.back()->Id = id;
        readers.back()->Product = "Reader " + std::to_string(id);
        source.Readers.push_back(readers.back().get());
    }
    void AddItem(uint32_t in, uint32_t out, uint32_t readerId = 0, uint32_t itemId = 0)
    {
        items.push_back(Item(in, out, itemId));
        items.back()->ReaderId = readerId;
        source.Items.push_back(items.back().get());
    }
    void AddLine(const std::string& text)
    {
        lines.push_back(std::make_unique<CMessageLine>());
        lines.back()->Text = text;
        source.Lines.push_back(lines.back().get());
    }
};

struct Entry {
    int32_t Kind, Page, Index, Top;
};

void ExpectPlan(const std::vector<PrintBlock>& plan, const std::vector<Entry>& expected)
{
    // Guards the indexing below; it leaves this function only, and the calling test goes on.
    ASSERT_EQ(plan.size(), expected.size());
    for (size_t i = 0; i < plan.size(); ++i) {
        EXPECT_EQ(plan[i].Kind, expected[i].Kind) << i;
        EXPECT_EQ(plan[i].Page, expected[i].Page) << i;
        EXPECT_EQ(plan[i].Index, expected[i].Index) << i;
        EXPECT_EQ(plan[i].Top, expected[i].Top) << i;
        // Offset and Height are both 0 for a block that is placed whole. Parts of a block split
        // over pages carry a Height above 0.
        EXPECT_EQ(plan[i].Offset, 0) << i;
        EXPECT_EQ(plan[i].Height, 0) << i;
    }
}

TEST(PrintPlan, Layout)
{
    Fixture f;
    std::vector<PrintBlock> plan;
    // Nothing to print: one page.
    EXPECT_EQ(MakePrintPlan(f.source, 38, 500, plan), 1u);
    EXPECT_TRUE(plan.empty());

    f.AddReader(0);
    f.AddReader(1);
    f.AddItem(0, 0);   // 148
    f.AddItem(33, 0);  // 202
    f.AddItem(8, 10);  // 218
    f.AddLine("a");    // 30
    f.AddLine("b");    // 14
    f.AddLine("c");    // 14
    // Page height 500 from y0 38: readers 38, 116; item 0 at 194 (ends 342);
    // item 1 would end 544: page 2 at 38 (ends 240); item 2 ends 458; lines
    // 458..488, 488..502 moves, so page 3.
    EXPECT_EQ(MakePrintPlan(f.source, 38, 500, plan), 3u);
    // Index starts at 0 again for each kind, while pages count from 1. The third message is at 52
    // because the one above it takes 14 units from 38.
    ExpectPlan(plan, {{kPrintReader, 1, 0, 38},
                      {kPrintReader, 1, 1, 116},
                      {kPrintItem, 1, 0, 194},
                      {kPrintItem, 2, 1, 38},
                      {kPrintItem, 2, 2, 240},
                      {kPrintMessage, 2, 0, 458},
                      {kPrintMessage, 3, 1, 38},
                      {kPrintMessage, 3, 2, 52}});
}

TEST(PrintPlan, BottomOnThePageEdge)
{
    struct Case {
        int PageHeight;
        int32_t SecondPage, SecondTop;
        uint32_t Pages;
    };
    // Two 148 blocks from y0 = 38: the second ends at 334.
    const Case cases[] = {{334, 1, 186, 1}, {333, 2, 38, 2}, {335, 1, 186, 1}};
    // The page height is the bottom coordinate and not the room below y0, and a block may end
    // exactly on it: 38 + 148 + 148 = 334 fits 334, while 333 sends the second block to the top of
    // page 2.
    for (const Case& c : cases) {
        Fixture f;
        f.AddItem(0, 0);
        f.AddItem(0, 0);
        std::vector<PrintBlock> plan;
        EXPECT_EQ(MakePrintPlan(f.source, 38, c.PageHeight, plan), c.Pages) << c.PageHeight;
        ASSERT_EQ(plan.size(), 2u);
        EXPECT_EQ(plan[1].Page, c.SecondPage) << c.PageHeight;
        EXPECT_EQ(plan[1].Top, c.SecondTop) << c.PageHeight;
    }
}

TEST(PrintPlan, BlockTallerThanThePageIsContinued)
{
    Fixture f;
    f.AddItem(0, 0);
    // 3200 bytes make 100 hex rows of 32.
    f.AddItem(32 * 100, 0);  // 174 + 1400 = 1574 tall
    f.AddItem(0, 0);
    std::vector<PrintBlock> plan;
    const int y0 = 38, h = 538;  // room 500
    const uint32_t pages = MakePrintPlan(f.source, y0, h, plan);
    ASSERT_GE(plan.size(), 5u);
    EXPECT_EQ(plan[0].Page, 1);
    // The tall block starts on a page of its own; its parts join up.
    int off = 0;
    size_t i = 1;
    int32_t page = 2;
    // Walks the parts of the tall block: consecutive pages, each part at the top, each Offset
    // equal to the heights before it. In the first 500 units the last row boundary is 154 + 24 *
    // 14 = 490, so a full part is 490 and not 500.
    for (; i < plan.size() && plan[i].Index == 1; ++i, ++page) {
        EXPECT_EQ(plan[i].Kind, kPrintItem);
        EXPECT_EQ(plan[i].Page, page);
        EXPECT_EQ(plan[i].Top, y0);
        EXPECT_EQ(plan[i].Offset, off);
        EXPECT_GT(plan[i].Height, 0);
        EXPECT_LE(plan[i].Height, h - y0);
        // Parts end on a hex row boundary (rows from 154 on, 14 apart).
        if (off + plan[i].Height < 1574 - 20) {
            // Parts reaching into the last 20 units are exempt, since the rows end at 1554 and
            // only the spacing below the item is left.
            EXPECT_EQ((off + plan[i].Height - 154) % 14, 0);
        }
        off += plan[i].Height;
    }
    // The parts add up to the planned height, so nothing is lost or repeated between them.
    EXPECT_EQ(off, 1574);
    // The next block goes on below the last part.
    ASSERT_LT(i, plan.size());
    EXPECT_EQ(plan[i].Page, plan[i - 1].Page);
    // With parts of 490, 490, 490 and 104 units the next block starts at 38 + 104 = 142.
    EXPECT_EQ(plan[i].Top, y0 + plan[i - 1].Height);
    EXPECT_EQ(pages, static_cast<uint32_t>(plan[i].Page));

    // Every hex row of the tall block is drawn once over its pages.
    CTracePrintJob job(f.source);
    job.BeginPrinting();
    int rowsDrawn = 0;
    // PreparePage agrees to any page until PrintPage has made the plan, then refuses the first
    // page past the end, which ends this loop.
    for (uint32_t p = 1; job.PreparePage(p); ++p) {
        RecordingCanvas canvas;
        job.PrintPage(canvas, p, {0, 0, 800, h});
        for (const auto& t : canvas.Texts)
            if (t.s.rfind("0x0000", 0) == 0 && t.s.back() == ':')
                ++rowsDrawn;
        // Keeps a job that goes on accepting pages from looping for ever.
        ASSERT_LT(p, 100u);
    }
    EXPECT_EQ(rowsDrawn, 100);
}

TEST(PrintPlan, PageTooSmallForAnyLine)
{
    Fixture f;
    f.AddItem(100000, 0);
    f.AddLine("x");
    std::vector<PrintBlock> plan;
    // Only 2 units of room are left, too few for a 14 unit row, so the plan stays empty and a
    // single page is reported.
    EXPECT_EQ(MakePrintPlan(f.source, 38, 40, plan), 1u);
    EXPECT_TRUE(plan.empty());
    // Just one line of room still ends.
    EXPECT_GT(MakePrintPlan(f.source, 38, 52, plan), 1u);
}

// Draws onto a new canvas per call, so the result holds one page only, in drawing order and with
// the cell marks of DrawCellText.
std::vector<std::string> PageTexts(CTracePrintJob& job, uint32_t page, int height = 600)
{
    RecordingCanvas canvas;
    job.PrintPage(canvas, page, {0, 0, 700, height});
    std::vector<std::string> out;
    for (const auto& t : canvas.Texts)
        out.push_back(t.s);
    return out;
}

// Compares whole texts, so "Page: 1" is not found in "Page: 10".
bool Has(const std::vector<std::string>& texts, const std::string& s)
{
    return std::find(texts.begin(), texts.end(), s) != texts.end();
}

TEST(PrintJob, TextsOfPages)
{
    Fixture f;
    f.AddReader(4);
    f.readers[0]->Removed = 1;
    f.readers[0]->Manufacturer = "Maker";
    f.AddReader(2);  // Service and InstanceId absent
    f.AddItem(0, 0, 2, 77);
    f.AddItem(3, 0, 9, 78);  // no reader with Id 9
    f.AddItem(8, 12, 4, 0);
    f.items[2]->CmdId = 0x00310014;
    f.items[2]->DataIn[0] = 2;  // bytes 02 01 02 03: first word 0x03020102
    f.AddItem(4, 0, 4, 5);
    f.AddLine("Start monitor");
    f.AddLine("Stop monitor");

    // The readers and the first two items take 156 + 148 + 188 = 492 units. The third item needs
    // 218 more, which a page of 600 cannot hold, so items 2 and 3 and the messages go to page 2.
    CTracePrintJob job(f.source);
    job.BeginPrinting();
    EXPECT_TRUE(job.PreparePage(5));  // no plan yet: every page may be asked for
    // Preview may ask for any page first.
    const auto p2 = PageTexts(job, 2);
    EXPECT_TRUE(job.Planned());
    const uint32_t pages = job.PageCount();
    EXPECT_EQ(pages, 2u);
    EXPECT_FALSE(job.PreparePage(3));
    const auto p1 = PageTexts(job, 1);

    EXPECT_TRUE(Has(p1, "Varnolt 1.07"));
    EXPECT_TRUE(Has(p1, "https://varnolt.example.org/"));
    EXPECT_TRUE(Has(p1, "Page: 1"));
    EXPECT_TRUE(Has(p2, "Page: 2"));
    EXPECT_TRUE(Has(p1, "Reader name: Reader 4 (Id: 4) - Removed"));
    EXPECT_TRUE(Has(p1, "Reader name: Reader 2 (Id: 2)"));
    EXPECT_TRUE(Has(p1, "Maker"));
    // Reader 2 has no manufacturer, service or instance id set, and a missing text is expected as
    // a question mark.
    EXPECT_TRUE(Has(p1, "?"));
    // Items are numbered by position, not by ItemId; the reader is found by Id.
    EXPECT_TRUE(Has(p1, "Item: 00000000"));
    EXPECT_TRUE(Has(p1, "Reader name: Reader 2 (Id:2)"));
    EXPECT_FALSE(Has(p1, "Item: 00000077"));
    // An input of 3 bytes.
    EXPECT_TRUE(Has(p1, "Item: 00000001"));
    EXPECT_TRUE(Has(p1, "Unknown"));
    EXPECT_TRUE(Has(p1, "[Empty]"));
    EXPECT_TRUE(Has(p1, "-"));
    EXPECT_TRUE(Has(p1, "3 bytes"));

    // Joins both pages, so the checks below do not depend on where the page break falls.
    const auto all = [&] {
        auto v = p1;
        v.insert(v.end(), p2.begin(), p2.end());
        return v;
    }();
    EXPECT_TRUE(Has(all, "Item: 00000003"));
    EXPECT_TRUE(Has(all, "Smartcard transmit."));
    EXPECT_TRUE(Has(all, "0x00310014"));
    EXPECT_TRUE(Has(all, "0x03020102"));
    EXPECT_TRUE(Has(all, "Data in buffer:"));
    EXPECT_TRUE(Has(all, "Data out buffer:"));
    EXPECT_TRUE(Has(all, "Success."));
    EXPECT_TRUE(Has(all, "History"));
    // No time is set in this fixture, so the zero time is what gets printed.
    EXPECT_TRUE(Has(all, "Time: 00:00:00.000"));
    EXPECT_TRUE(Has(all, "Stop monitor"));
    // The heading belongs to the messages as a group and must not come back with the second one.
    EXPECT_EQ(std::count(all.begin(), all.end(), "History"), 1);

    job.EndPrinting();
    // Ending the job throws the plan away, and it again agrees to any page as it did before the
    // first one was printed.
    EXPECT_FALSE(job.Planned());
    EXPECT_TRUE(job.Plan().empty());
    EXPECT_TRUE(job.PreparePage(1000));
}

TEST(PrintJob, EmptyTracePrintsOnePage)
{
    Fixture f;
    CTracePrintJob job(f.source);
    job.BeginPrinting();
    const auto p1 = PageTexts(job, 1);
    EXPECT_EQ(job.PageCount(), 1u);
    // Compares the complete list, so any block or stray text on the page of an empty trace fails.
    EXPECT_EQ(p1, (std::vector<std::string>{"Varnolt 1.07", "https://varnolt.example.org/", "Page: 1"}));
}

TEST(PrintDrawing, BannerAndHexRows)
{
    RecordingCanvas canvas;
    CPrintUtility util(canvas);
    EXPECT_EQ(util.PrintHeader({0, 0, 700, 900}), 36);
    const auto* right = canvas.Find("https://varnolt.example.org/");
    ASSERT_NE(right, nullptr);
    // The text has 28 characters of 7 units, 196 in all, so it must start at 494 to end at 690.
    EXPECT_EQ(right->x + 28 * 7, 690);  // ends 10 units left of the right edge
    EXPECT_TRUE(right->italic);
    EXPECT_EQ(right->rgb, kRgbBlue);
    ASSERT_EQ(canvas.Lines.size(), 1u);
    EXPECT_EQ(canvas.Lines[0], (std::array<int, 4>{10, 24, 700, 24}));
    EXPECT_EQ(util.PrintFooter(3, {0, 5, 700, 900}), 7);
    const auto* page = canvas.Find("Page: 3");
    ASSERT_NE(page, nullptr);
    // The 12 unit line of the footer stands on the bottom edge: 888 + 12 = 900.
    EXPECT_EQ(page->y, 888);
    EXPECT_EQ(page->h, 12);
    EXPECT_FALSE(page->italic);

    // 33 bytes: two rows, 32 bytes and 1 byte; nibbles in 7-unit cells.
    RecordingCanvas c2;
    CPrintUtility u2(c2);
    auto item = Item(33, 0);
    // Two different digits that are letters make the high and low nibble of the single byte in row
    // 2 easy to tell apart.
    item->DataIn[32] = 0xAB;
    u2.PrintItem(nullptr, item.get(), 0, 0);
    const auto* row2 = c2.Find("0x00000020:");
    ASSERT_NE(row2, nullptr);
    const auto* row1 = c2.Find("0x00000000:");
    ASSERT_NE(row1, nullptr);
    EXPECT_EQ(row2->y, row1->y + 14);
    int cellsRow2 = 0;
    for (const auto& t : c2.Texts) {
        // Leaves out other rows and the row label, which starts with 0; the cell texts start with
        // their mark instead.
        if (t.y != row2->y || t.s[0] == '0')
            continue;
        ++cellsRow2;
        if (t.s == "^A")
            EXPECT_EQ(t.x, 10 + 11 * 7 + 10);
        else {
            EXPECT_EQ(t.s, "<B");
            EXPECT_EQ(t.x, 10 + 11 * 7 + 10 + 7);
        }
    }
    // The 31 unused places of the row are not drawn.
    EXPECT_EQ(cellsRow2, 2);
    int cellsRow1 = 0;
    for (const auto& t : c2.Texts)
        cellsRow1 += t.y == row1->y && (t.s[0] == '^' || t.s[0] == '<');
    // 32 bytes with two nibbles each.
    EXPECT_EQ(cellsRow1, 64);
}

// A document's readers are printed by position in the active list; an
// item's reader is the one whose Id it carries.
TEST(PrintJob, DocumentReadersByPositionItemsById)
{
    CVarnoltDoc doc;
    for (int id : {5, 9}) {
        auto r = std::make_unique<ReaderInfo>();
        r->Id = id;
        r->Product = "R" + std::to_string(id);
        doc.GetFileReaders()->Append(std::move(r));
    }
    // Readers appended to the file's list are printed only once that list is the active one, so
    // this comes before the source is asked.
    doc.MakeFileReadersActive();
    // 9 names the second reader by its Id. 1 is no reader's Id but is a valid position, so a
    // lookup by position would wrongly print R9 for item 1 and raise the count below to 4.
    for (uint32_t readerId : {9u, 1u}) {
        auto item = std::make_unique<CTraceItem>();
        item->ReaderId = readerId;
        doc.AppendItem(std::move(item));
    }
    const CDocPrintSource source(doc);
    ASSERT_NE(source.ReaderAt(0), nullptr);
    EXPECT_EQ(source.ReaderAt(0)->Id, 5);
    EXPECT_EQ(source.ReaderAt(1)->Id, 9);
    EXPECT_EQ(source.ReaderAt(2), nullptr);

    CTracePrintJob job(source);
    job.BeginPrinting();
    const auto texts = PageTexts(job, 1);
    EXPECT_TRUE(Has(texts, "Reader name: R5 (Id: 5)"));
    EXPECT_TRUE(Has(texts, "Reader name: R9 (Id: 9)"));
    EXPECT_TRUE(Has(texts, "Reader name: R9 (Id:9)"));  // item 0 carries Id 9
    EXPECT_EQ(
        std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("Reader name:", 0) == 0; }),
        3);  // item 1's Id 1 names no reader
}

TEST(PrintJob, SomeItemsKeepTheirPositionsInTheTrace)
{
    // The rows a filter shows (or the selected ones) are printed with the
    // numbers of their positions in the trace, in the order given.
    CVarnoltDoc doc;
    for (uint32_t id = 0; id < 6; ++id)
        doc.AppendItem(Item(4, 0, id));
    // The positions 4, 1, 5 are out of order on purpose, to show that the source neither sorts nor
    // renumbers. It gives back the document's own items, so the document has to outlive it.
    const CDocItemsPrintSource source(doc, {doc.GetItem(4), doc.GetItem(1), doc.GetItem(5)});
    EXPECT_EQ(source.ItemAt(0), doc.GetItem(4));
    EXPECT_EQ(source.ItemAt(3), nullptr);
    EXPECT_EQ(source.ItemNumberAt(0), 4u);
    EXPECT_EQ(source.ItemNumberAt(1), 1u);
    CTracePrintJob job(source);
    job.BeginPrinting();
    // At 188 units each, the three items need 564, so a page 2000 high holds them together and one
    // page shows them all.
    const auto texts = PageTexts(job, 1, 2000);
    std::vector<std::string> numbers;
    for (const std::string& t : texts)
        if (t.rfind("Item: ", 0) == 0)
            numbers.push_back(t);
    EXPECT_EQ(numbers, (std::vector<std::string>{"Item: 00000004", "Item: 00000001", "Item: 00000005"}));
    // The whole trace, as without a filter: positions 0 to 5.
    const CDocPrintSource whole(doc);
    EXPECT_EQ(whole.ItemNumberAt(3), 3u);
}

}  // namespace

namespace {

// "Hide PINs and keys": an item whose input carries a PIN or key is printed
// from a copy with 2A bytes in their place (the length kept), the others as
// they are, each with its own reader.
TEST(PrintSecrets, HiddenSourceMasksThePinAndKeepsTheRest)
{
    auto item = [](uint32_t id, std::vector<uint8_t> in) {
        auto it = std::make_unique<CTraceItem>();
        it->ItemId = id;
        it->CmdId = 0x00310014;
        it->ReaderId = 3;
        it->SetDataIn(in.data(), static_cast<uint32_t>(in.size()));
        return it;
    };
    // After eight leading bytes and a five byte command head come the four bytes to hide, 31 to
    // 34. The item below has the same head length but no bytes after it, so there is nothing to
    // mask.
    const auto verify = item(0, {2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0x20, 0x00, 0x80, 0x04, 0x31, 0x32, 0x33, 0x34});
    const auto read = item(1, {2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0xB0, 0x00, 0x00, 0x04});
    ReaderInfo reader;
    reader.Id = 3;
    CPrintSequences seq;
    seq.Readers = {&reader};
    seq.Items = {verify.get(), read.get()};
    const CHiddenSecretsPrintSource hidden(seq);
    const CTraceItem* v = hidden.ItemAt(0);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(v, verify.get());
    // Checked before the bytes, because the comparison below reads DataInLen bytes and the copy
    // must keep the length.
    ASSERT_EQ(v->DataInLen, verify->DataInLen);
    EXPECT_EQ(std::vector<uint8_t>(v->DataIn.get(), v->DataIn.get() + v->DataInLen),
              (std::vector<uint8_t>{2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0x20, 0x00, 0x80, 0x04, 0x2A, 0x2A, 0x2A, 0x2A}));
    // The copy must still lead to its reader, although it is a different object from the one in
    // the sequence.
    EXPECT_EQ(hidden.ReaderOfItem(*v), seq.ReaderOfItem(*verify));
    // An item with nothing to hide comes back as the same object, without a copy.
    EXPECT_EQ(hidden.ItemAt(1), read.get());
    EXPECT_EQ(hidden.ItemAt(2), nullptr);
    // Asking again gives the same pointer, so a caller may hold on to an item while it asks for
    // others.
    EXPECT_EQ(hidden.ItemAt(0), v);  // one copy per item
}

}  // namespace
