/*
 * Lays out a trace on pages and draws them. The first PrintPage of a job has MakePrintPlan turn
 * the source's readers, items and messages into a list of blocks in page order; each page then
 * draws just its own blocks, fetching their contents from the source again. Planning measures no
 * text but relies on fixed heights, while the drawing code advances by measured ones, so the two
 * have to add up to the same numbers. A changed gap, label row or title in the drawing needs the
 * same change in the height constants and page cuts.
 */
#include "print/PrintUtility.h"

#include "store/TraceItem.h"
#include "store/ReaderInfo.h"
#include "text/Vocabulary.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

const char* const kPrintBannerName = "Varnolt 1.07";
const char* const kPrintBannerAddress = "https://varnolt.example.org/";

namespace {

// The format must hold exactly one conversion for an unsigned value; a result over 31 characters
// is cut off.
std::string Format(const char* fmt, uint32_t v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::string TimeText(const LocalTime& t)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "Time: %02u:%02u:%02u.%03u", unsigned(t.wHour), unsigned(t.wMinute),
                  unsigned(t.wSecond), unsigned(t.wMilliseconds));
    return buf;
}

std::string IdText(const char* prefix, int32_t id)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%d)", prefix, static_cast<int>(id));
    return buf;
}

// A length without a buffer counts as no input, so the plan and the drawing both leave the section
// out.
bool HasIn(const CTraceItem& item)
{
    return item.DataInLen > 0 && item.DataIn;
}
bool HasOut(const CTraceItem& item)
{
    return item.DataOutLen > 0 && item.DataOut;
}
int Rows(uint32_t length)
{
    // Rounds up: 33 bytes take 2 rows, 0 bytes none. The sum is made in 64 bits because a length
    // near 4 GiB would wrap in 32.
    return static_cast<int>((static_cast<uint64_t>(length) + kHexBytesPerRow - 1) / kHexBytesPerRow);
}

// Layout of an item block below its top (fixed heights of the plan).
constexpr int kItemHead = 128;  // header line, rule, eight label rows
// 26 is the gap of 10 that PrintItem leaves above the input, 14 for the title and 2 for its rule.
constexpr int kInTitle = 26;    // gap, "Data in buffer:", rule
constexpr int kOutTitle = 16;   // "Data out buffer:", rule (plus 10 without input)
constexpr int kItemSpace = 20;  // space below the block

// Offsets inside an item block at which a page may end without cutting a
// text line: below the header, each label row and each hex row.
std::vector<int> ItemCuts(const CTraceItem& item)
{
    // The offsets are added in ascending order, which the binary search in MakePrintPlan needs.
    std::vector<int> cuts;
    // The first cut, 16, is a header text of 14 plus 2 for the rule; the last, 128, is kItemHead,
    // the bottom of the eighth label row.
    for (int i = 0; i <= 8; ++i)
        cuts.push_back(16 + 14 * i);
    int y = kItemHead;
    if (HasIn(item)) {
        y += kInTitle;
        const int rows = Rows(item.DataInLen);
        for (int k = 0; k <= rows; ++k)
            cuts.push_back(y + kHexRowHeight * k);
        y += kHexRowHeight * rows;
    }
    if (HasOut(item)) {
        y += kOutTitle + (HasIn(item) ? 0 : 10);
        const int rows = Rows(item.DataOutLen);
        for (int k = 0; k <= rows; ++k)
            cuts.push_back(y + kHexRowHeight * k);
    }
    return cuts;
}

}  // namespace

int PlannedItemHeight(const CTraceItem* item)
{
    if (item == nullptr)
        return kItemHead + kItemSpace;
    const bool in = HasIn(*item), out = HasOut(*item);
    const int64_t rin = in ? Rows(item->DataInLen) : 0;
    const int64_t rout = out ? Rows(item->DataOutLen) : 0;
    // The sums follow from the constants above: 174 is 128 + 26 + 20 with input only and 128 + 16
    // + 10 + 20 with output only; 190 is 128 + 26 + 16 + 20. An input of 40 bytes alone has 2 rows
    // and gives 174 + 28 = 202.
    int64_t h;
    if (!in && !out)
        h = kItemHead + kItemSpace;
    else if (in && !out)
        h = 174 + 14 * rin;
    else if (!in)
        h = 174 + 14 * rout;
    else
        h = 190 + 14 * (rin + rout);
    // Only inputs and outputs of gigabytes come near the 32-bit limit.
    return static_cast<int>(std::min<int64_t>(h, INT32_MAX / 2));
}

int CPrintUtility::GetItemHeight(const CTraceItem* item) const
{
    return PlannedItemHeight(item);
}

PrintTextSize CPrintUtility::Text(int x, int y, const std::string& text, int height, bool italic, uint32_t rgb,
                                  bool rightAligned)
{
    // Measured first because a right-aligned text needs its width: x is then the right edge, and
    // the text ends kPrintGap before it.
    const PrintTextSize size = m_canvas.MeasureText(text, height, italic);
    if (rightAligned)
        x -= size.w + kPrintGap;
    m_canvas.DrawText(x, y, text, height, italic, rgb);
    return size;
}

void CPrintUtility::Rule(int y, int x2)
{
    m_canvas.DrawLine(kPrintLeft, y, x2, y);
}

int CPrintUtility::PrintHeader(const PrintRect& r)
{
    const PrintTextSize left = Text(kPrintLeft, 10, kPrintBannerName, kTextHeight, true, kRgbBlack);
    Text(r.right, 10, kPrintBannerAddress, kTextHeight, true, kRgbBlue, true);
    Rule(left.h + 10, r.right);
    return left.h + 22;
}

int CPrintUtility::PrintFooter(uint32_t page, const PrintRect& r)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "Page: %u", page);
    Text(kPrintLeft, r.bottom - 12, buf, kPageNumberHeight, false, kRgbBlack);
    return r.top + 2;
}

// Title, rule and three rows take 14 + 2 + 42 = 58 units; the rest of kReaderHeight (78) is space
// below the block.
void CPrintUtility::PrintReader(const ReaderInfo* reader, int y)
{
    if (reader == nullptr)
        return;
    std::string title = "Reader name: " + reader->Product.value_or("?") + IdText(" (Id: ", reader->Id);
    if (reader->Removed)
        title += " - Removed";
    const PrintTextSize t = Text(kPrintLeft, y, title);
    Rule(y + t.h + 1, kPrintLeft + t.w);

    const char* labels[] = {"Manufacture:", "Service:", "Reg. Path:"};
    const std::optional<std::string>* values[] = {&reader->Manufacturer, &reader->Service, &reader->InstanceId};
    int widest = 0;
    int row = y + t.h + 2;
    int rowTops[3];
    // All labels are drawn before the first value, because the values start in one column right of
    // the widest label. That width leaves out kPrintLeft, so the gap is 10 units, not 20.
    for (int i = 0; i < 3; ++i) {
        rowTops[i] = row;
        const PrintTextSize l = Text(kPrintLeft, row, labels[i]);
        widest = std::max(widest, l.w);
        row += l.h;
    }
    for (int i = 0; i < 3; ++i)
        Text(widest + 20, rowTops[i], values[i]->value_or("?"));
}

// Each byte takes two cells of 7 units at a pitch of 18, which leaves 4 units between bytes. The
// high digit comes first: 0xA4 prints as A, then 4.
void CPrintUtility::HexRow(const uint8_t* bytes, uint32_t count, int x, int y)
{
    static const char kDigits[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < count; ++i) {
        m_canvas.DrawCellText(x, y, kHexCellWidth, kHexRowHeight, std::string(1, kDigits[bytes[i] >> 4]), kTextHeight,
                              true);
        m_canvas.DrawCellText(x + kHexCellWidth, y, kHexCellWidth, kHexRowHeight,
                              std::string(1, kDigits[bytes[i] & 0xF]), kTextHeight, false);
        x += kHexBytePitch;
    }
}

int CPrintUtility::DataSection(const char* title, const uint8_t* data, uint32_t length, int y)
{
    const PrintTextSize t = Text(kPrintLeft, y, title);
    Rule(y + t.h + 1, kPrintLeft + t.w);
    int row = y + t.h + 2;
    // For 40 bytes this draws a row at 0x00000000 with 32 bytes and one at 0x00000020 with the
    // last 8.
    for (uint32_t off = 0; off < length; off += kHexBytesPerRow) {
        const PrintTextSize l = Text(kPrintLeft, row, Format("0x%08X:", off));
        const uint32_t n = std::min<uint32_t>(kHexBytesPerRow, length - off);
        HexRow(data + off, n, kPrintLeft + l.w + kPrintGap, row);
        row += l.h;
        if (length - off <= static_cast<uint32_t>(kHexBytesPerRow))
            break;  // keeps off from wrapping near 4 GiB
    }
    return row;
}

void CPrintUtility::PrintItem(const ReaderInfo* reader, const CTraceItem* item, uint32_t index, int y)
{
    if (item == nullptr)
        return;
    // Header line: position in the trace, time, reader.
    const PrintTextSize num = Text(kPrintLeft, y, Format("Item: %08u", index));
    const int xTime = kPrintLeft + num.w + kPrintGap;
    const PrintTextSize time = Text(xTime, y, TimeText(item->TimeInsert));
    int ruleEnd = xTime + time.w + kPrintGap;
    int h = time.h;
    if (reader != nullptr) {
        const int xReader = xTime + time.w + kPrintGap;
        const PrintTextSize rd = Text(xReader, y,
                                      "Reader name: " + reader->Product.value_or("") + IdText(" (Id:", reader->Id));
        ruleEnd = xReader + rd.w;
        h = rd.h;
    }
    Rule(y + h + 1, ruleEnd);

    static const char* const kLabels[8] = {"Command desc.:", "Command id:",  "Command code desc.:", "Command code id:",
                                           "Status desc.:",  "Status code:", "Data in size:",       "Data out size:"};
    int rowTops[8];
    int widest = 0;
    int row = y + h + 2;
    for (int i = 0; i < 8; ++i) {
        rowTops[i] = row;
        const PrintTextSize l = Text(kPrintLeft, row, kLabels[i]);
        widest = std::max(widest, l.w);
        row += l.h;
    }

    std::string values[8];
    const char* desc = GetCommandDesc(item->CmdId);
    values[0] = desc ? desc : "-";
    values[1] = Format("0x%08X", item->CmdId);
    // The command code needs a whole 32-bit word of input. With 1 to 3 bytes there is input but no
    // code, so only the description changes from [Empty] to Unknown.
    if (!HasIn(*item)) {
        values[2] = "[Empty]";
        values[3] = "[Empty]";
    } else if (item->DataInLen < 4) {
        values[2] = "Unknown";
        values[3] = "[Empty]";
    } else {
        uint32_t word = 0;
        FirstInputWord(*item, word);
        const char* code = GetCommandCodeDesc(word);
        values[2] = code ? code : "Unknown";
        values[3] = Format("0x%08X", word);
    }
    const char* status = GetStatusDesc(item->Status);
    values[4] = status ? status : "Unknown";
    values[5] = Format("0x%08X", item->Status);
    values[6] = Format("%u bytes", item->DataInLen);
    values[7] = Format("%u bytes", item->DataOutLen);
    int below = 0;  // bottom of the last value row
    row = rowTops[0];
    for (int i = 0; i < 8; ++i) {
        const PrintTextSize v = Text(widest + 20, row, values[i]);
        row += v.h;
        below = row;
    }

    if (HasIn(*item))
        below = DataSection("Data in buffer:", item->DataIn.get(), item->DataInLen, below + 10);
    // The gap of 10 goes above whichever data section comes first, as PlannedItemHeight and
    // ItemCuts count it; an output after an input follows its last hex row directly.
    if (HasOut(*item))
        DataSection("Data out buffer:", item->DataOut.get(), item->DataOutLen, below + (HasIn(*item) ? 0 : 10));
}

void CPrintUtility::PrintMessage(const CMessageLine* message, uint32_t index, int y)
{
    if (message == nullptr)
        return;
    // Only the first line carries the heading: 16 units for it and 14 for the message make up
    // kFirstMessageHeight.
    if (index == 0) {
        const PrintTextSize t = Text(kPrintLeft, y, "History");
        Rule(y + t.h + 1, kPrintLeft + t.w);
        y += t.h + 2;
    }
    const PrintTextSize t = Text(kPrintLeft, y, TimeText(message->Time));
    Text(kPrintLeft + t.w + kPrintGap, y, message->Text);
}

const ReaderInfo* CPrintSequences::ReaderAt(uint32_t index) const
{
    return index < Readers.size() ? Readers[index] : nullptr;
}

const ReaderInfo* CPrintSequences::ReaderOfItem(const CTraceItem& item) const
{
    // The first reader with the Id wins. Null entries are skipped here, but in MakePrintPlan a
    // null entry ends the list of readers.
    for (const ReaderInfo* r : Readers) {
        if (r != nullptr && r->Id == static_cast<int32_t>(item.ReaderId))
            return r;
    }
    return nullptr;
}

const CTraceItem* CPrintSequences::ItemAt(uint32_t index) const
{
    return index < Items.size() ? Items[index] : nullptr;
}

const CMessageLine* CPrintSequences::LineAt(uint32_t index) const
{
    return index < Lines.size() ? Lines[index] : nullptr;
}

// Readers, items and messages are placed in that order, each list up to its first null result. The
// current page and y carry over from one list to the next.
uint32_t MakePrintPlan(const IPrintSource& source, int y0, int pageHeight, std::vector<PrintBlock>& plan)
{
    plan.clear();
    uint32_t page = 1;
    int y = y0;
    const int room = pageHeight - y0;
    if (room < kTextHeight)
        return page;  // not one line fits below the banner

    auto place = [&](int32_t kind, uint32_t index, int height, const CTraceItem* item) {
        // A block that fits on a page is never split: it moves to the next page if it would pass
        // the bottom. Ending exactly at pageHeight still fits.
        if (height <= room) {
            if (y + height > pageHeight) {
                ++page;
                y = y0;
            }
            plan.push_back({kind, static_cast<int32_t>(page), static_cast<int32_t>(index), y, 0, 0});
            y += height;
            return;
        }
        // Taller than a page: it starts on a page of its own and goes on
        // over the next pages, each part ending at a line boundary when one
        // is there.
        if (y != y0)
            ++page;
        const std::vector<int> cuts = item ? ItemCuts(*item) : std::vector<int>();
        int off = 0;
        // Example: an item with 6400 input bytes has 200 rows and is 2974 high. With y0 38 and
        // pageHeight 1000 the room is 962, and the last cut within it is 154 + 14 * 57 = 952.
        // Three parts of 952 follow, then one of 118, and the next block starts at y 156 on that
        // same page.
        for (;;) {
            const int rest = height - off;
            if (rest <= room) {
                plan.push_back({kind, static_cast<int32_t>(page), static_cast<int32_t>(index), y0, off, rest});
                y = y0 + rest;
                return;
            }
            int cut = off + room;
            // The entry before the upper bound is the last cut that fits. It has to lie beyond
            // off, or the loop would make no progress; without such a cut, as for readers and
            // messages, the part fills the whole room.
            auto it = std::upper_bound(cuts.begin(), cuts.end(), off + room);
            if (it != cuts.begin() && *(it - 1) > off)
                cut = *(it - 1);
            plan.push_back({kind, static_cast<int32_t>(page), static_cast<int32_t>(index), y0, off, cut - off});
            ++page;
            off = cut;
        }
    };

    for (uint32_t i = 0; source.ReaderAt(i) != nullptr; ++i)
        place(kPrintReader, i, kReaderHeight, nullptr);
    for (uint32_t i = 0;; ++i) {
        const CTraceItem* item = source.ItemAt(i);
        if (item == nullptr)
            break;
        place(kPrintItem, i, PlannedItemHeight(item), item);
    }
    for (uint32_t i = 0; source.LineAt(i) != nullptr; ++i)
        place(kPrintMessage, i, i == 0 ? kFirstMessageHeight : kMessageHeight, nullptr);
    return page;
}

void CTracePrintJob::BeginPrinting()
{
    m_planned = false;
    m_pageCount = 0xFFFFFFFFu;
    m_plan.clear();
}

void CTracePrintJob::EndPrinting()
{
    m_plan.clear();
    m_plan.shrink_to_fit();
    m_planned = false;
    m_pageCount = 0xFFFFFFFFu;
}

void CTracePrintJob::PrintPage(IPrintCanvas& canvas, uint32_t page, const PrintRect& r)
{
    CPrintUtility util(canvas);
    canvas.FillRect(r, kRgbWhite);
    const int h = util.PrintHeader(r);
    const int f = util.PrintFooter(page, r);
    // The first page drawn fixes the layout, so every page of the job has to come with a rectangle
    // of the same size. With a 14-unit banner and r.top 0 the blocks start at 36 + 2 = 38.
    if (!m_planned) {
        m_pageCount = MakePrintPlan(m_source, h + f, r.bottom - r.top, m_plan);
        m_planned = true;
    }
    // The plan is in page order.
    auto first = std::lower_bound(m_plan.begin(), m_plan.end(), page,
                                  [](const PrintBlock& b, uint32_t p) { return static_cast<uint32_t>(b.Page) < p; });
    for (auto it = first; it != m_plan.end() && static_cast<uint32_t>(it->Page) == page; ++it) {
        const PrintBlock& b = *it;
        int top = b.Top;
        // Each part draws the block from its beginning, shifted up by Offset, and the clip lets
        // only this page's rows show. With Top 38, Offset 952 and Height 952 drawing starts at
        // -914 and rows 38 to 989 appear.
        if (b.Height > 0) {
            canvas.SetClipRows(b.Top, b.Top + b.Height);
            top -= b.Offset;
        }
        const uint32_t index = static_cast<uint32_t>(b.Index);
        switch (b.Kind) {
        case kPrintReader: util.PrintReader(m_source.ReaderAt(index), top); break;
        case kPrintItem: {
            // The plan holds indexes rather than pointers because an item may be gone after the
            // next ItemAt, so it is fetched again here.
            const CTraceItem* item = m_source.ItemAt(index);
            util.PrintItem(item ? m_source.ReaderOfItem(*item) : nullptr, item, m_source.ItemNumberAt(index), top);
            break;
        }
        default: util.PrintMessage(m_source.LineAt(index), index, top); break;
        }
        // Lifted at once, or the next block on the page would be confined to these rows.
        if (b.Height > 0)
            canvas.ResetClip();
    }
}
