// Trace printing: the drawing surface, the block drawing of CPrintUtility,
// the page plan and the print job of a whole trace (readers, items, message
// log). GUI-free: the Qt side supplies an IPrintCanvas and drives the job.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CTraceItem;
struct CMessageLine;
struct ReaderInfo;

// Drawing constants, in logical units (one unit is one screen pixel).
inline constexpr int kPrintLeft = 10;
inline constexpr int kPrintGap = 10;
inline constexpr int kReaderHeight = 78;
inline constexpr int kMessageHeight = 14;
inline constexpr int kFirstMessageHeight = 30;
inline constexpr int kHexBytesPerRow = 32;
inline constexpr int kHexRowHeight = 14;
inline constexpr int kHexCellWidth = 7;
inline constexpr int kHexBytePitch = 18;
inline constexpr int kTextHeight = 14;
inline constexpr int kPageNumberHeight = 12;
inline constexpr uint32_t kRgbBlack = 0x000000;
inline constexpr uint32_t kRgbBlue = 0x0000FF;  // 0xRRGGBB
inline constexpr uint32_t kRgbWhite = 0xFFFFFF;

// The banner's texts (string resources 101 and 102).
extern const char* const kPrintBannerName;
extern const char* const kPrintBannerAddress;

struct PrintRect {
    int left = 0, top = 0, right = 0, bottom = 0;
};

struct PrintTextSize {
    int w = 0, h = 0;
};

// An off-screen page. Texts are UTF-8; the font is "Arial" of the given cell
// height. A text's measured height is its cell height, so that what is drawn
// matches the fixed heights of the plan.
class IPrintCanvas {
public:
    virtual ~IPrintCanvas() = default;
    virtual PrintTextSize MeasureText(const std::string& text, int cellHeight, bool italic) = 0;
    // Draws with the top-left corner of the text at (x, y).
    virtual void DrawText(int x, int y, const std::string& text, int cellHeight, bool italic, uint32_t rgb) = 0;
    // Draws one character in the cell (x, y, w, h), centred or left-aligned.
    virtual void DrawCellText(int x, int y, int w, int h, const std::string& text, int cellHeight, bool centred) = 0;
    // Solid black line of width 1.
    virtual void DrawLine(int x1, int y1, int x2, int y2) = 0;
    virtual void FillRect(const PrintRect& r, uint32_t rgb) = 0;
    // Limits drawing to the rows y0 <= y < y1; ResetClip lifts the limit.
    virtual void SetClipRows(int y0, int y1) = 0;
    virtual void ResetClip() = 0;
};

// Draws the banner, page number and blocks on one page; one per page.
class CPrintUtility {
public:
    explicit CPrintUtility(IPrintCanvas& canvas) : m_canvas(canvas) {}
    virtual ~CPrintUtility() = default;

    virtual int GetReaderHeight() const { return kReaderHeight; }
    virtual int GetItemHeight(const CTraceItem* item) const;
    virtual int GetMessageHeight(uint32_t index) const { return index == 0 ? kFirstMessageHeight : kMessageHeight; }
    // Draws "Page: %d"; returns the page rectangle's top + 2.
    virtual int PrintFooter(uint32_t page, const PrintRect& r);
    // Draws the banner; returns its height.
    virtual int PrintHeader(const PrintRect& r);
    virtual void PrintReader(const ReaderInfo* reader, int y);
    virtual void PrintItem(const ReaderInfo* reader, const CTraceItem* item, uint32_t index, int y);
    virtual void PrintMessage(const CMessageLine* message, uint32_t index, int y);

protected:
    PrintTextSize Text(int x, int y, const std::string& text, int height = kTextHeight, bool italic = false,
                       uint32_t rgb = kRgbBlack, bool rightAligned = false);
    void Rule(int y, int x2);
    void HexRow(const uint8_t* bytes, uint32_t count, int x, int y);
    // Title, rule and hex rows of a data section; returns the y below it.
    int DataSection(const char* title, const uint8_t* data, uint32_t length, int y);

private:
    IPrintCanvas& m_canvas;
};

// Planned height of an item block (fixed heights, no text measured).
int PlannedItemHeight(const CTraceItem* item);

// Where the print finds what it prints.
class IPrintSource {
public:
    virtual ~IPrintSource() = default;
    // Reader at a position of the active reader list, or none past its end.
    virtual const ReaderInfo* ReaderAt(uint32_t index) const = 0;
    // The reader an item was captured from (looked up by its ReaderId).
    virtual const ReaderInfo* ReaderOfItem(const CTraceItem& item) const = 0;
    // The item at index; it stays valid until the next ItemAt (a source may
    // read an item where it lies), or nullptr past the end.
    virtual const CTraceItem* ItemAt(uint32_t index) const = 0;
    virtual const CMessageLine* LineAt(uint32_t index) const = 0;
    // The number printed in the header of the item at index: its position
    // in the trace (a source of some of the items keeps their positions).
    virtual uint32_t ItemNumberAt(uint32_t index) const { return index; }
};

// A source over plain sequences that the caller owns.
class CPrintSequences : public IPrintSource {
public:
    std::vector<const ReaderInfo*> Readers;
    std::vector<const CTraceItem*> Items;
    std::vector<const CMessageLine*> Lines;

    const ReaderInfo* ReaderAt(uint32_t index) const override;
    const ReaderInfo* ReaderOfItem(const CTraceItem& item) const override;
    const CTraceItem* ItemAt(uint32_t index) const override;
    const CMessageLine* LineAt(uint32_t index) const override;
};

enum PrintBlockKind : int32_t { kPrintReader = 0, kPrintItem = 1, kPrintMessage = 2 };

// One entry of the page plan. A block taller than the room below the banner
// is continued over several pages: each part has an entry whose Offset is the
// part of the block already printed and whose Height is what shows on this
// page. Whole blocks have Offset 0 and Height 0.
struct PrintBlock {
    int32_t Kind = 0;
    int32_t Page = 0;
    int32_t Index = 0;
    int32_t Top = 0;
    int32_t Offset = 0;
    int32_t Height = 0;

    bool operator==(const PrintBlock&) const = default;
};

// Lays out every reader, item and message line from y0 on pages of height H
// (no entries are made when not one text line fits below the banner);
// returns the page count (at least 1).
uint32_t MakePrintPlan(const IPrintSource& source, int y0, int pageHeight, std::vector<PrintBlock>& plan);

// The print state of one job: made on the first page asked for, whatever
// its number; reset by BeginPrinting and EndPrinting.
class CTracePrintJob {
public:
    explicit CTracePrintJob(const IPrintSource& source) : m_source(source) {}

    void BeginPrinting();
    // Whether page (from 1) exists; every page does until the plan is made.
    bool PreparePage(uint32_t page) const { return page <= m_pageCount; }
    // Draws one page on an off-screen canvas of the page rectangle r.
    void PrintPage(IPrintCanvas& canvas, uint32_t page, const PrintRect& r);
    void EndPrinting();

    bool Planned() const { return m_planned; }
    uint32_t PageCount() const { return m_pageCount; }
    const std::vector<PrintBlock>& Plan() const { return m_plan; }

private:
    const IPrintSource& m_source;
    bool m_planned = false;
    uint32_t m_pageCount = 0xFFFFFFFFu;
    std::vector<PrintBlock> m_plan;
};
