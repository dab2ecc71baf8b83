#include "text/Vocabulary.h"
#include "protocol.h"
#include "text/Apdu.h"

#include "store/TraceItem.h"
#include "store/ReaderInfo.h"

#include <algorithm>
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
    char buf[8];
    for (int i = digits - 1; i >= 0; --i) {
        buf[i] = kHex[v & 0xF];
        v >>= 4;
    }
    out.append(buf, static_cast<size_t>(digits));
}

std::string Hex(uint32_t v, int digits)
{
    std::string s;
    AppendHex(s, v, digits);
    return s;
}

// "%02X " for each byte.
void AppendHexBytes(std::string& out, const uint8_t* p, size_t n)
{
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
    return item.DataIn ? item.DataInLen : 0;
}
uint32_t OutLen(const CTraceItem& item)
{
    return item.DataOut ? item.DataOutLen : 0;
}

// The fields of a command APDU as the list shows them.
struct ApduTexts {
    std::string Cla, Ins, CardCommand, P1, P2, Lc, Data, Li;
};

// Where the lengths and the data of a command APDU of n >= 4 bytes are, as
// the list reads them (the APDU reader's list reading).
ApduInfo ReadApduShape(const uint8_t* b, uint32_t n)
{
    ApduInfo a;
    ReadApdu(b, n, ApduReading::List, a);
    return a;
}

ApduTexts DecodeApdu(const uint8_t* b, uint32_t n)
{
    ApduTexts t;
    t.Cla = Hex(b[0], 2);
    t.Ins = Hex(b[1], 2);
    const char* name = GetCardCommandName(b[1]);
    t.CardCommand = name ? name : "Unknown";
    t.P1 = Hex(b[2], 2);
    t.P2 = Hex(b[3], 2);
    const ApduInfo a = ReadApduShape(b, n);
    if (a.HasLc) {
        t.Data.reserve(1 + 3 * a.DataLength);
        t.Data.push_back(' ');
        AppendHexBytes(t.Data, b + a.DataOffset, a.DataLength);
        t.Lc = Hex(a.Lc, 4);
    }
    if (a.HasLe)
        t.Li = Hex(a.Le, 4);
    return t;
}

bool HasApdu(const CTraceItem& item)
{
    return InLen(item) >= 12;
}
bool HasResponse(const CTraceItem& item)
{
    return InLen(item) >= 8 && OutLen(item) >= 10;
}

std::string CmdRet(const CTraceItem& item)
{
    const uint8_t* r = item.DataOut.get() + 8;
    const uint32_t m = item.DataOutLen - 8;
    std::string s;
    AppendHex(s, static_cast<uint32_t>(r[m - 2]) << 8 | r[m - 1], 4);
    return s;
}

std::string DataRet(const CTraceItem& item)
{
    const uint8_t* r = item.DataOut.get() + 8;
    const uint32_t m = item.DataOutLen - 8;
    std::string s;
    AppendHexBytes(s, r, m - 2);
    return s;
}

std::string TimeText(const LocalTime& t)
{
    std::string s;
    s.reserve(12);
    AppendDec(s, t.wHour, 2);
    s.push_back(':');
    AppendDec(s, t.wMinute, 2);
    s.push_back(':');
    AppendDec(s, t.wSecond, 2);
    s.push_back('.');
    AppendDec(s, t.wMilliseconds, 3);
    return s;
}

std::string ReaderText(const ReaderInfo* reader)
{
    if (reader == nullptr)
        return {};
    std::string s = reader->Product.value_or(std::string());
    s += " (Id:";
    AppendSigned(s, reader->Id);
    s += ')';
    return s;
}

std::string CommandCodeText(const CTraceItem& item)
{
    uint32_t word = 0;
    if (!FirstInputWord(item, word))
        return "No data.";
    const char* t = GetCommandCodeDesc(word);
    return t ? t : "Unknown";
}

std::string OrUnknown(const char* t, const char* fallback)
{
    return t ? t : fallback;
}

}  // namespace

const ColumnDef kColumns[kColumnCount] = {
    {"Item", true},    {"Time", true},     {"Reader", true},       {"Command", true},     {"Command code", true},
    {"Data In", true}, {"Data Out", true}, {"Status", true},       {"Status info", true}, {"CardID", true},
    {"Cla", false},    {"Ins", false},     {"Card command", true}, {"P1", true},          {"P2", true},
    {"Lc", true},      {"Data", false},    {"Li", true},           {"Cmd. ret", false},   {"Data ret", false},
};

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

RowTexts BuildRowTexts(const CTraceItem& item, const ReaderInfo* reader)
{
    RowTexts r;
    AppendDec(r[0], item.ItemId, 8);
    r[1] = TimeText(item.TimeInsert);
    r[2] = ReaderText(reader);
    r[3] = OrUnknown(GetCommandDesc(item.CmdId), "Unknown");
    r[4] = CommandCodeText(item);
    AppendHex(r[5], InLen(item), 8);
    AppendHex(r[6], OutLen(item), 8);
    AppendHex(r[7], item.Status, 8);
    r[8] = OrUnknown(GetStatusDesc(item.Status), "Command error code: Unknown");
    if (InLen(item) >= 8)
        AppendHex(r[9], qw_get_u32(item.DataIn.get() + 4), 8);
    if (HasApdu(item)) {
        ApduTexts a = DecodeApdu(item.DataIn.get() + 8, item.DataInLen - 8);
        r[10] = std::move(a.Cla);
        r[11] = std::move(a.Ins);
        r[12] = std::move(a.CardCommand);
        r[13] = std::move(a.P1);
        r[14] = std::move(a.P2);
        r[15] = std::move(a.Lc);
        r[16] = std::move(a.Data);
        r[17] = std::move(a.Li);
    }
    if (HasResponse(item)) {
        r[18] = CmdRet(item);
        r[19] = DataRet(item);
    }
    return r;
}

std::string BuildCellText(const CTraceItem& item, const ReaderInfo* reader, int column)
{
    std::string s;
    switch (column) {
    case 0: AppendDec(s, item.ItemId, 8); return s;
    case 1: return TimeText(item.TimeInsert);
    case 2: return ReaderText(reader);
    case 3: return OrUnknown(GetCommandDesc(item.CmdId), "Unknown");
    case 4: return CommandCodeText(item);
    case 5: AppendHex(s, InLen(item), 8); return s;
    case 6: AppendHex(s, OutLen(item), 8); return s;
    case 7: AppendHex(s, item.Status, 8); return s;
    case 8: return OrUnknown(GetStatusDesc(item.Status), "Command error code: Unknown");
    case 9:
        if (InLen(item) >= 8)
            AppendHex(s, qw_get_u32(item.DataIn.get() + 4), 8);
        return s;
    case 18: return HasResponse(item) ? CmdRet(item) : s;
    case 19: return HasResponse(item) ? DataRet(item) : s;
    default: break;
    }
    if (column < 10 || column > 17 || !HasApdu(item))
        return s;
    const uint8_t* b = item.DataIn.get() + 8;
    const uint32_t n = item.DataInLen - 8;
    switch (column) {
    case 10: return Hex(b[0], 2);
    case 11: return Hex(b[1], 2);
    case 12: return OrUnknown(GetCardCommandName(b[1]), "Unknown");
    case 13: return Hex(b[2], 2);
    case 14: return Hex(b[3], 2);
    default: break;
    }
    ApduTexts a = DecodeApdu(b, n);
    switch (column) {
    case 15: return std::move(a.Lc);
    case 16: return std::move(a.Data);
    default: return std::move(a.Li);
    }
}

namespace {

// Characters of a UTF-8 text (continuation bytes do not count).
int Utf8Chars(const char* s)
{
    int chars = 0;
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
        while (m_slots.size() < 4 * n)
            m_slots.resize(m_slots.size() * 2);
        m_mask = m_slots.size() - 1;
        for (const auto& row : rows) {
            if (row.ListText == nullptr)
                continue;
            size_t i = Hash(row.Code);
            while (m_slots[i].Used && m_slots[i].Code != row.Code)
                i = (i + 1) & m_mask;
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
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t{};
        for (uint32_t ins = 0; ins < 256; ++ins)
            t[ins] = OrUnknownChars(GetCardCommandName(ins), "Unknown");
        return t;
    }();
    return table;
}

}  // namespace

RowLengths BuildRowLengths(const CTraceItem& item, const ReaderInfo* reader)
{
    RowLengths r{};
    r[0] = DecChars(item.ItemId, 8);
    const LocalTime& t = item.TimeInsert;
    r[1] = DecChars(t.wHour, 2) + DecChars(t.wMinute, 2) + DecChars(t.wSecond, 2) + DecChars(t.wMilliseconds, 3) + 3;
    r[2] = ReaderTextChars(reader);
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
            r[16] = static_cast<int>(1 + 3 * a.DataLength);
        }
        if (a.HasLe)
            r[17] = 4;
    }
    if (HasResponse(item)) {
        r[18] = 4;
        r[19] = static_cast<int>(3 * (item.DataOutLen - 10));
    }
    return r;
}

int ReaderTextChars(const ReaderInfo* reader)
{
    if (reader == nullptr)
        return 0;
    const int id = reader->Id < 0 ? 1 + DecChars(static_cast<uint32_t>(0) - static_cast<uint32_t>(reader->Id), 1)
                                  : DecChars(static_cast<uint32_t>(reader->Id), 1);
    return (reader->Product ? Utf8Chars(*reader->Product) : 0) + 5 + id + 1;
}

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

std::string BytesDetailText(const uint8_t* data, uint32_t length)
{
    std::string s;
    if (data != nullptr && length > 0)
        AppendHexBytes(s, data, length);
    return s;
}
