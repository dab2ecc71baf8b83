/*
 * Builds the texts of the command list's cells, their lengths in characters, and the longer detail
 * texts. AppendCellText holds the rules for each column, and the row and cell builders go through
 * it. BuildRowLengths and FitRowLengths work out the same lengths without building a text, so a
 * change to a cell's format must be made in all three. Codes are looked up in hash indexes that
 * are built on first use and then only read.
 */
#include "text/Vocabulary.h"
#include "protocol.h"
#include "text/Apdu.h"

#include "store/TraceItem.h"
#include "store/ReaderInfo.h"

#include <algorithm>
#include <string_view>
#include <climits>
#include <cstddef>
#include <utility>
#include <vector>
#include <iterator>

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// "%0<digits>X"
void AppendHex(std::string& out, uint32_t v, int digits)
{
    // Room for eight digits, so digits must not exceed 8. The buffer is filled from the right, and
    // higher digits that do not fit the width are dropped: 0x1234 with 2 digits gives "34".
    char buf[8];
    for (int i = digits - 1; i >= 0; --i) {
        buf[i] = kHex[v & 0xF];
        v >>= 4;
    }
    out.append(buf, static_cast<size_t>(digits));
}

// "%02X " for each byte.
void AppendHexBytes(std::string& out, const uint8_t* p, size_t n)
{
    // Grows the string once and writes in place. Each byte takes three characters, with a blank
    // after the last one too; the length functions count on that 3 * n.
    const size_t start = out.size();
    out.resize(start + 3 * n);
    char* d = out.data() + start;
    for (size_t i = 0; i < n; ++i) {
        d[0] = kHex[p[i] >> 4];
        d[1] = kHex[p[i] & 0xF];
        d[2] = ' ';
        d += 3;
    }
}

// Unsigned decimal, zero-padded to at least `width` digits.
void AppendDec(std::string& out, uint32_t v, int width)
{
    // Ten digits hold the largest 32-bit value. They are collected lowest first and written out
    // backwards, and the do loop lets 0 produce one digit.
    char buf[10];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i)
        out.push_back('0');
    while (n > 0)
        out.push_back(buf[--n]);
}

void AppendSigned(std::string& out, int32_t v)
{
    if (v < 0) {
        out.push_back('-');
        // The negation is done in unsigned arithmetic, since the lowest int32_t value has no
        // positive counterpart.
        AppendDec(out, static_cast<uint32_t>(0) - static_cast<uint32_t>(v), 1);
    } else {
        AppendDec(out, static_cast<uint32_t>(v), 1);
    }
}

const uint8_t* InBytes(const CTraceItem& item)
{
    return item.DataIn ? item.DataIn.get() : nullptr;
}
uint32_t InLen(const CTraceItem& item)
{
    // A missing buffer counts as length 0 whatever DataInLen says. A test on InLen or OutLen
    // therefore also proves that the pointer may be read.
    return item.DataIn ? item.DataInLen : 0;
}
uint32_t OutLen(const CTraceItem& item)
{
    return item.DataOut ? item.DataOutLen : 0;
}

// Where the lengths and the data of a command APDU of n >= 4 bytes are, as
// the list reads them (the APDU reader's list reading).
ApduInfo ReadApduShape(const uint8_t* b, uint32_t n)
{
    ApduInfo a;
    ReadApdu(b, n, ApduReading::List, a);
    return a;
}

bool HasApdu(const CTraceItem& item)
{
    // The APDU starts after 8 leading bytes and needs at least its four header bytes, hence 12.
    // Code that has passed this test may read b[0] to b[3] and call ReadApduShape.
    return InLen(item) >= 12;
}
bool HasResponse(const CTraceItem& item)
{
    // The answer also follows 8 leading bytes and must hold at least SW1 and SW2, hence 10. The
    // input must have its own 8 bytes as well.
    return InLen(item) >= 8 && OutLen(item) >= 10;
}

void AppendTime(std::string& s, const LocalTime& t)
{
    AppendDec(s, t.wHour, 2);
    s.push_back(':');
    AppendDec(s, t.wMinute, 2);
    s.push_back(':');
    AppendDec(s, t.wSecond, 2);
    s.push_back('.');
    AppendDec(s, t.wMilliseconds, 3);
}

void AppendReader(std::string& s, const ReaderInfo* reader)
{
    if (reader == nullptr)
        return;
    if (reader->Product)
        s += *reader->Product;
    // The blank is written even when there is no product name, so the text is then " (Id:3)".
    // ReaderTextChars counts it the same way.
    s += " (Id:";
    AppendSigned(s, reader->Id);
    s += ')';
}

// The list text of a table's codes by code, as its lookup function gives it,
// from a small hash table instead of a walk over the table (the find and
// the filters build the texts of every row).
class CTextIndex {
public:
    template <class Rows>
    CTextIndex(const Rows& rows, const char* (*lookup)(uint32_t))
    {
        // Doubling from 8 keeps the size a power of two, which the mask needs, and at least four
        // times the rows: 100 rows give 512 slots. The empty slots that remain are what ends the
        // search in Text.
        while (m_slots.size() < 4 * rows.size())
            m_slots.resize(m_slots.size() * 2);
        m_mask = m_slots.size() - 1;
        for (const auto& row : rows) {
            size_t i = Hash(row.Code);
            // Steps past slots taken by other codes. A repeated code finds its own slot and is
            // left alone, so the first entry stays.
            while (m_slots[i].Used && m_slots[i].Code != row.Code)
                i = (i + 1) & m_mask;
            if (!m_slots[i].Used)
                m_slots[i] = Slot{row.Code, lookup(row.Code), true};
        }
    }
    // The code's text, or nullptr when the table has none for it.
    const char* Text(uint32_t code) const
    {
        // The loop has no bound of its own: it ends at the code or at an empty slot, and the
        // constructor leaves enough of those.
        for (size_t i = Hash(code);; i = (i + 1) & m_mask) {
            const Slot& s = m_slots[i];
            if (!s.Used)
                return nullptr;
            if (s.Code == code)
                return s.Text;
        }
    }

private:
    struct Slot {
        uint32_t Code = 0;
        const char* Text = nullptr;
        // A separate flag, because 0 can be a real code and the stored Text may be nullptr.
        bool Used = false;
    };
    // Uses the upper 16 bits of the product, where the multiplication has mixed the code's bits
    // best. The start slot is thus at most 65535; a larger table would still work, with longer
    // searches.
    size_t Hash(uint32_t code) const { return ((code * 0x9E3779B1u) >> 16) & m_mask; }
    std::vector<Slot> m_slots = std::vector<Slot>(8);
    size_t m_mask = 7;
};

const CTextIndex& CommandTexts()
{
    // Built once, on the first call; C++ makes other threads wait until the construction is
    // finished.
    static const CTextIndex index(RequestDefs(), GetCommandDesc);
    return index;
}
const CTextIndex& CommandCodeTexts()
{
    static const CTextIndex index(AttributeDefs(), GetCommandCodeDesc);
    return index;
}
const CTextIndex& StatusTexts()
{
    static const CTextIndex index(NtStatusDefs(), GetStatusDesc);
    return index;
}

void AppendOr(std::string& s, const char* t, const char* fallback)
{
    s += t ? t : fallback;
}

}  // namespace

// The position is the column number used in AppendCellText, the kinds table, the column masks and
// RowLengths. A column that is moved or added must be changed in all of them.
const ColumnDef kColumns[kColumnCount] = {
    {"Item", true},    {"Time", true},     {"Reader", true},       {"Command", true},     {"Command code", true},
    {"Data In", true}, {"Data Out", true}, {"Status", true},       {"Status info", true}, {"CardID", true},
    {"Cla", false},    {"Ins", false},     {"Card command", true}, {"P1", true},          {"P2", true},
    {"Lc", true},      {"Data", false},    {"Li", true},           {"Cmd. ret", false},   {"Data ret", false},
};

// Returns false only for an empty input and then leaves word untouched, so callers must test the
// result before they use it.
bool FirstInputWord(const CTraceItem& item, uint32_t& word)
{
    const uint32_t n = InLen(item);
    if (n == 0)
        return false;
    // Inputs shorter than a word show the bytes present, the missing high
    // bytes taken as zero.
    uint8_t b[4] = {0, 0, 0, 0};
    const uint8_t* p = InBytes(item);
    for (uint32_t i = 0; i < 4 && i < n; ++i)
        b[i] = p[i];
    word = qw_get_u32(b);
    return true;
}

// Appends one cell and leaves it empty when the item lacks the bytes for it. Columns that need no
// APDU are answered first; the rest share one length check and are read from the bytes after the 8
// leading ones.
void AppendCellText(std::string& s, const CTraceItem& item, const ReaderInfo* reader, int column)
{
    switch (column) {
    case 0: AppendDec(s, item.ItemId, 8); return;
    case 1: AppendTime(s, item.TimeInsert); return;
    case 2: AppendReader(s, reader); return;
    case 3: AppendOr(s, CommandTexts().Text(item.CmdId), "Unknown"); return;
    case 4: {
        uint32_t word = 0;
        if (!FirstInputWord(item, word))
            s += "No data.";
        else
            AppendOr(s, CommandCodeTexts().Text(word), "Unknown");
        return;
    }
    case 5: AppendHex(s, InLen(item), 8); return;
    case 6: AppendHex(s, OutLen(item), 8); return;
    case 7: AppendHex(s, item.Status, 8); return;
    case 8: AppendOr(s, StatusTexts().Text(item.Status), "Command error code: Unknown"); return;
    case 9:
        // Takes bytes 4 to 7 of the input, so all 8 leading bytes must be present.
        if (InLen(item) >= 8)
            AppendHex(s, qw_get_u32(item.DataIn.get() + 4), 8);
        return;
    case 18:
    case 19:
        if (HasResponse(item)) {
            // HasResponse ensures that m is at least 2. The last two bytes are the status word and
            // those before them the data: a DataOutLen of 12 gives m = 4, two data bytes and then
            // SW1-SW2.
            const uint8_t* r = item.DataOut.get() + 8;
            const uint32_t m = item.DataOutLen - 8;
            if (column == 18)
                AppendHex(s, static_cast<uint32_t>(r[m - 2]) << 8 | r[m - 1], 4);
            else
                AppendHexBytes(s, r, m - 2);
        }
        return;
    default: break;
    }
    // Turns away column numbers that do not exist as well as items too short for an APDU, so b[0]
    // to b[3] can be read below.
    if (column < 10 || column > 17 || !HasApdu(item))
        return;
    const uint8_t* b = item.DataIn.get() + 8;
    const uint32_t n = item.DataInLen - 8;
    switch (column) {
    case 10: AppendHex(s, b[0], 2); return;
    case 11: AppendHex(s, b[1], 2); return;
    case 12: AppendOr(s, GetCardCommandName(b[1]), "Unknown"); return;
    case 13: AppendHex(s, b[2], 2); return;
    case 14: AppendHex(s, b[3], 2); return;
    default: break;
    }
    // The header columns sit at fixed places and have returned already; only Lc, Data and Li need
    // the APDU to be taken apart.
    const ApduInfo a = ReadApduShape(b, n);
    switch (column) {
    case 15:
        if (a.HasLc)
            AppendHex(s, a.Lc, 4);
        return;
    case 16:
        if (a.HasLc) {
            // This leading blank is the 1 in the length 1 + 3 * DataLength that BuildRowLengths
            // works out.
            s.push_back(' ');
            AppendHexBytes(s, b + a.DataOffset, a.DataLength);
        }
        return;
    default:
        if (a.HasLe)
            AppendHex(s, a.Le, 4);
        return;
    }
}

RowTexts BuildRowTexts(const CTraceItem& item, const ReaderInfo* reader)
{
    RowTexts r;
    for (int c = 0; c < kColumnCount; ++c)
        AppendCellText(r[static_cast<size_t>(c)], item, reader, c);
    return r;
}

std::string BuildCellText(const CTraceItem& item, const ReaderInfo* reader, int column)
{
    std::string s;
    AppendCellText(s, item, reader, column);
    return s;
}

// Writes the chosen cells one after another into out, whose old content is dropped. Bit c of
// columns selects column c. Cell c runs from ends[c - 1], or 0 for the first, up to ends[c].
void BuildRowText(std::string& out, RowTextEnds& ends, const CTraceItem& item, const ReaderInfo* reader,
                  uint32_t columns)
{
    out.clear();
    for (int c = 0; c < kColumnCount; ++c) {
        if ((columns >> c & 1u) != 0)
            AppendCellText(out, item, reader, c);
        // Set for columns left out too; their end equals the one before, so they read as empty
        // cells.
        ends[static_cast<size_t>(c)] = static_cast<uint32_t>(out.size());
    }
}

// A quick test before a text search: a column is ruled out when the text has a character its cells
// cannot contain. A set bit means only that a match is possible. "1F" rules out Item and Time, and
// an empty text keeps all columns.
uint32_t ColumnsThatMayHold(std::string_view text)
{
    // What each column's texts are made of: the numbers (decimal, the time
    // of day, hexadecimal with or without blanks) and the names (anything).
    enum Kind : uint8_t { kDecimal, kTime, kHex, kHexBytes, kName };
    // Must follow the order of kColumns. A kind that is too narrow would make a search miss cells,
    // while kName merely costs time.
    static constexpr Kind kinds[kColumnCount] = {
        kDecimal, kTime, kName, kName, kName, kHex, kHex,      kHex, kName, kHex,
        kHex,     kHex,  kName, kHex,  kHex,  kHex, kHexBytes, kHex, kHex,  kHexBytes,
    };
    auto holds = [](Kind k, char ch) {
        const bool digit = ch >= '0' && ch <= '9';
        // Lower-case digits are accepted although the cells are written in upper case, so the mask
        // also suits a search that ignores case.
        const bool hex = digit || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
        switch (k) {
        case kDecimal: return digit;
        case kTime: return digit || ch == ':' || ch == '.';
        case kHex: return hex;
        case kHexBytes: return hex || ch == ' ';
        case kName: return true;
        }
        return true;
    };
    uint32_t columns = 0;
    for (int c = 0; c < kColumnCount; ++c)
        if (std::all_of(text.begin(), text.end(), [&](char ch) { return holds(kinds[c], ch); }))
            columns |= 1u << c;
    return columns;
}

namespace {

// Characters of a UTF-8 text (continuation bytes do not count).
int Utf8Chars(const char* s)
{
    int chars = 0;
    // Bytes of the form 10xxxxxx continue a character and add 0: a letter coded in two bytes
    // counts as 1.
    for (; *s != '\0'; ++s)
        chars += (static_cast<unsigned char>(*s) & 0xC0) != 0x80;
    return chars;
}

int Utf8Chars(const std::string& s)
{
    int chars = 0;
    for (unsigned char ch : s)
        chars += (ch & 0xC0) != 0x80;
    return chars;
}

// Digits of AppendDec(v, width).
int DecChars(uint32_t v, int width)
{
    // Must agree with AppendDec: 12345 with width 8 gives 8, and 123456789 gives 9.
    int n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n > width ? n : width;
}

int OrUnknownChars(const char* t, const char* fallback)
{
    return Utf8Chars(t ? t : fallback);
}

// The characters of a table's texts by code: the same answer as Lookup (the
// first row of a code wins), from a small hash table instead of a walk over
// the table.
class CLengthIndex {
public:
    // From the rows of a table that carry a list text (first row of a code
    // wins).
    template <class Rows>
    explicit CLengthIndex(const Rows& rows)
    {
        size_t n = 0;
        for (const auto& row : rows)
            n += row.ListText != nullptr;
        // Sized as in CTextIndex, but from the rows that have a text, since only those are
        // entered. Empty slots always remain to end a search.
        while (m_slots.size() < 4 * n)
            m_slots.resize(m_slots.size() * 2);
        m_mask = m_slots.size() - 1;
        for (const auto& row : rows) {
            // Such a row must not take the slot: a later row of the same code may carry the text,
            // and otherwise Chars has to return the fallback.
            if (row.ListText == nullptr)
                continue;
            size_t i = Hash(row.Code);
            while (m_slots[i].Used && m_slots[i].Code != row.Code)
                i = (i + 1) & m_mask;
            // Counted once here, so a lookup later costs no walk over the text.
            if (!m_slots[i].Used)
                m_slots[i] = Slot{row.Code, Utf8Chars(row.ListText), true};
        }
    }
    // The characters of the code's text, or fallback when it has none.
    int Chars(uint32_t code, int fallback) const
    {
        for (size_t i = Hash(code);; i = (i + 1) & m_mask) {
            const Slot& s = m_slots[i];
            if (!s.Used)
                return fallback;
            if (s.Code == code)
                return s.Chars;
        }
    }

private:
    struct Slot {
        uint32_t Code = 0;
        int Chars = 0;
        bool Used = false;
    };
    size_t Hash(uint32_t code) const { return ((code * 0x9E3779B1u) >> 16) & m_mask; }
    std::vector<Slot> m_slots = std::vector<Slot>(8);
    size_t m_mask = 7;
};

const CLengthIndex& CommandChars()
{
    static const CLengthIndex index(RequestDefs());
    return index;
}
const CLengthIndex& CommandCodeChars()
{
    static const CLengthIndex index(AttributeDefs());
    return index;
}
const CLengthIndex& StatusChars()
{
    static const CLengthIndex index(NtStatusDefs());
    return index;
}

// Characters of the "Card command" cell for every instruction byte.
const std::array<int, 256>& CardCommandChars()
{
    // Filled on the first call. Instructions without a name get the length of "Unknown", the text
    // AppendCellText shows for them.
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t{};
        for (uint32_t ins = 0; ins < 256; ++ins)
            t[ins] = OrUnknownChars(GetCardCommandName(ins), "Unknown");
        return t;
    }();
    return table;
}

}  // namespace

// Gives for each column the number of characters AppendCellText would append, not bytes. Columns
// that stay empty keep the 0 from the initialisation.
RowLengths BuildRowLengths(const CTraceItem& item, const ReaderInfo* reader)
{
    RowLengths r{};
    r[0] = DecChars(item.ItemId, 8);
    const LocalTime& t = item.TimeInsert;
    // The 3 stands for the two colons and the point: 2 + 2 + 2 + 3 + 3 = 12 for an ordinary time.
    // A field with more digits than its width makes the sum larger.
    r[1] = DecChars(t.wHour, 2) + DecChars(t.wMinute, 2) + DecChars(t.wSecond, 2) + DecChars(t.wMilliseconds, 3) + 3;
    r[2] = ReaderTextChars(reader);
    // sizeof counts the closing zero byte of the literal, hence the - 1.
    constexpr int kUnknown = sizeof("Unknown") - 1;
    constexpr int kNoData = sizeof("No data.") - 1;
    constexpr int kNoStatus = sizeof("Command error code: Unknown") - 1;
    r[3] = CommandChars().Chars(item.CmdId, kUnknown);
    uint32_t word = 0;
    r[4] = FirstInputWord(item, word) ? CommandCodeChars().Chars(word, kUnknown) : kNoData;
    r[5] = 8;
    r[6] = 8;
    r[7] = 8;
    r[8] = StatusChars().Chars(item.Status, kNoStatus);
    if (InLen(item) >= 8)
        r[9] = 8;
    if (HasApdu(item)) {
        const uint8_t* b = item.DataIn.get() + 8;
        const ApduInfo a = ReadApduShape(b, item.DataInLen - 8);
        r[10] = 2;
        r[11] = 2;
        r[12] = CardCommandChars()[b[1]];
        r[13] = 2;
        r[14] = 2;
        if (a.HasLc) {
            r[15] = 4;
            // Three data bytes take 1 + 9 = 10 characters: the leading blank, then two digits and
            // a blank for each.
            r[16] = static_cast<int>(1 + 3 * a.DataLength);
        }
        if (a.HasLe)
            r[17] = 4;
    }
    if (HasResponse(item)) {
        r[18] = 4;
        // 10 is the 8 leading bytes plus the status word: a DataOutLen of 12 leaves two data
        // bytes, so 6 characters. HasResponse keeps the subtraction from going below 0.
        r[19] = static_cast<int>(3 * (item.DataOutLen - 10));
    }
    return r;
}

int ReaderTextChars(const ReaderInfo* reader)
{
    if (reader == nullptr)
        return 0;
    // A negative Id needs one character more for its sign, and its digits are counted on the
    // unsigned value as in AppendSigned.
    const int id = reader->Id < 0 ? 1 + DecChars(static_cast<uint32_t>(0) - static_cast<uint32_t>(reader->Id), 1)
                                  : DecChars(static_cast<uint32_t>(reader->Id), 1);
    // 5 is the length of " (Id:" and the last 1 is the closing bracket: an Id of -12 without a
    // product name gives 5 + 3 + 1 = 9.
    return (reader->Product ? Utf8Chars(*reader->Product) : 0) + 5 + id + 1;
}

// Raises the entries of longest that this item exceeds and returns a bit for each column that
// grew, so 0 means no column needs widening. Entries never shrink. readerChars comes from the
// caller, who can work it out once per reader with ReaderTextChars.
uint32_t FitRowLengths(const CTraceItem& item, int readerChars, RowLengths& longest)
{
    // Only what can still grow is looked at: most columns reach the longest
    // text they can ever have within the first rows.
    uint32_t grown = 0;
    auto fit = [&](int column, int chars) {
        if (chars > longest[static_cast<size_t>(column)]) {
            longest[static_cast<size_t>(column)] = chars;
            grown |= 1u << column;
        }
    };
    fit(0, DecChars(item.ItemId, 8));
    const LocalTime& t = item.TimeInsert;
    // With all fields within their widths the length is 12, so the digits need not be counted; the
    // other branch gives the same sum for larger values.
    if (t.wHour < 100 && t.wMinute < 100 && t.wSecond < 100 && t.wMilliseconds < 1000)
        fit(1, 12);
    else
        fit(1,
            DecChars(t.wHour, 2) + DecChars(t.wMinute, 2) + DecChars(t.wSecond, 2) + DecChars(t.wMilliseconds, 3) + 3);
    fit(2, readerChars);
    constexpr int kUnknown = sizeof("Unknown") - 1;
    constexpr int kNoData = sizeof("No data.") - 1;
    constexpr int kNoStatus = sizeof("Command error code: Unknown") - 1;
    fit(3, CommandChars().Chars(item.CmdId, kUnknown));
    uint32_t word = 0;
    fit(4, FirstInputWord(item, word) ? CommandCodeChars().Chars(word, kUnknown) : kNoData);
    // These columns have a fixed length of 8, so after the first item this one test skips all
    // three.
    if (longest[5] < 8 || longest[6] < 8 || longest[7] < 8) {
        fit(5, 8);
        fit(6, 8);
        fit(7, 8);
    }
    fit(8, StatusChars().Chars(item.Status, kNoStatus));
    if (InLen(item) >= 8)
        fit(9, 8);
    if (HasApdu(item)) {
        const uint8_t* b = item.DataIn.get() + 8;
        fit(12, CardCommandChars()[b[1]]);
        fit(13, 2);
        fit(14, 2);
        // Taking the APDU apart is the costly step. Lc and Li are never longer than 4, so it is
        // skipped once both have reached that.
        if (longest[15] < 4 || longest[17] < 4) {
            const ApduInfo a = ReadApduShape(b, item.DataInLen - 8);
            if (a.HasLc)
                fit(15, 4);
            if (a.HasLe)
                fit(17, 4);
        }
    }
    // "Cla", "Ins", "Data", "Cmd. ret" and "Data ret" are never fitted.
    return grown;
}

// An unknown command or code leaves its description empty here, where the list shows "Unknown".
// Without input bytes the text ends early, with "No data" and "-" in place of the code and its
// description.
std::string CommandDetailText(const CTraceItem& item)
{
    std::string s = "Command: ";
    AppendHex(s, item.CmdId, 8);
    s += " \r\nCommand desc.: ";
    if (const char* d = GetCommandDesc(item.CmdId))
        s += d;
    uint32_t word = 0;
    if (!FirstInputWord(item, word)) {
        s += "\r\nCommand code: No data \r\nCommand code desc.: -";
        return s;
    }
    s += "\r\nCommand code: ";
    AppendHex(s, word, 8);
    s += " \r\nCommand code desc.: ";
    if (const char* d = GetCommandCodeDesc(word))
        s += d;
    return s;
}

// Accepts a null pointer or a length of 0 and then returns an empty text. Otherwise the text ends
// with a blank, as each byte brings its own.
std::string BytesDetailText(const uint8_t* data, uint32_t length)
{
    std::string s;
    if (data != nullptr && length > 0)
        AppendHexBytes(s, data, length);
    return s;
}
