/*
 * Decides which rows of a trace a filter keeps or a search finds. CFilter::Parse runs a recursive
 * descent parser over the expression and keeps a tree of nodes whose values are already converted
 * to numbers, code lists or bytes. Matches then gathers the facts of one item in an ItemFacts and
 * evaluates the tree on them. Syntax errors leave the parser as a ParseFailure exception, which
 * Parse turns into a FilterError with a column. CFindPattern is the simpler search: one text,
 * looked for in the data bytes and in the cells. Both use one lower-case row buffer per thread, so
 * a thread handles one row at a time.
 */
#include "filter/Filter.h"

#include "decode/Decode.h"
#include "decode/LogicalChannel.h"
#include "store/TraceItem.h"
#include "store/ReaderInfo.h"
#include "text/Vocabulary.h"

#include <algorithm>
#include <functional>
#include <array>
#include <bitset>
#include <cstdio>
#include <optional>
#include <string_view>

// ---- names ------------------------------------------------------------------
// The names the filter knows for codes, instructions, statuses and status
// words: those of the command list and those of the decoder (the Decode tab),
// so that a name read in either view can be typed.
namespace {

constexpr uint32_t kTransmit = kIoctlSmartcardTransmit;
// Request codes of the smart card reader interface: device type 0x31,
// function numbers 0 to 1023.
constexpr uint32_t kFirstRequestCode = 0x00310000;
// The function number sits two bits up, so neighbouring codes lie 4 apart and function 1023 gives
// 1023 * 4 = 0xFFC.
constexpr uint32_t kLastRequestCode = 0x00310FFC;

// Up to two names for one code, one from each source. A code known to neither gives an empty list,
// which matches no name.
std::vector<std::string> RequestNames(uint32_t code)
{
    std::vector<std::string> names;
    if (const char* t = GetCommandDesc(code))
        names.emplace_back(t);
    if (const char* t = RequestCodeName(code))
        names.emplace_back(t);
    return names;
}

std::vector<std::string> StatusNames(uint32_t status)
{
    std::vector<std::string> names;
    if (const char* t = GetStatusDesc(status))
        names.emplace_back(t);
    if (const NtStatusDef* d = FindNtStatus(status))
        names.emplace_back(d->Name);
    return names;
}

// Every status the filter can name, for checking a name when it is read:
// the named values lie in the first codes of each severity.
const std::vector<uint32_t>& NamedStatuses()
{
    // Built once, when a status name is first read, and shared from then on. Severities and codes
    // are both walked upward, so the list is ascending; ReadValue copies its matches in this order
    // and Compare relies on it for a binary search.
    static const std::vector<uint32_t> codes = [] {
        std::vector<uint32_t> v;
        // The severity is the top two bits of a status, so 4 * 4096 = 16384 values are tried. A
        // name used only by a status beyond these ranges would be unknown to == and !=, though ~
        // would still find it.
        for (uint32_t severity : {0x00000000u, 0x40000000u, 0x80000000u, 0xC0000000u})
            for (uint32_t c = 0; c < 0x1000; ++c)
                if (GetStatusDesc(severity | c) != nullptr || FindNtStatus(severity | c) != nullptr)
                    v.push_back(severity | c);
        return v;
    }();
    return codes;
}

std::string SwText(uint16_t sw, bool hasApdu, uint8_t cla, uint8_t ins)
{
    // A status word can mean different things after different commands, so class and instruction
    // are passed on when the APDU is known.
    const uint8_t sw1 = static_cast<uint8_t>(sw >> 8), sw2 = static_cast<uint8_t>(sw & 0xFF);
    return hasApdu ? SwMeaning(sw1, sw2, cla, ins) : SwMeaning(sw1, sw2);
}

// ---- text helpers -----------------------------------------------------------

char Lower(char c)
{
    // Only ASCII letters change. Bytes from 0x80 up stay as they are, so UTF-8 text keeps its
    // length and its characters.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ToLower(std::string s)
{
    for (char& c : s)
        c = Lower(c);
    return s;
}

// lowerNeedle must already be in lower case: only the haystack is lowered, character by character
// and without a copy. A needle with an upper-case ASCII letter would never match.
bool ContainsLower(const std::string& haystack, const std::string& lowerNeedle)
{
    if (lowerNeedle.empty())
        return true;
    if (haystack.size() < lowerNeedle.size())
        return false;
    const auto it = std::search(haystack.begin(), haystack.end(), lowerNeedle.begin(), lowerNeedle.end(),
                                [](char a, char b) { return Lower(a) == b; });
    return it != haystack.end();
}

bool EqualsLower(const std::string& s, const std::string& lower)
{
    // The sizes are compared first because std::equal takes as many characters from lower as s
    // has.
    return s.size() == lower.size() &&
           std::equal(s.begin(), s.end(), lower.begin(), [](char a, char b) { return Lower(a) == b; });
}

// The cell texts of a row in lower case, built into a buffer of the thread
// that is used again for every row (a find or a filter over the texts looks
// at every row of a long trace).
struct LoweredRow {
    std::string text;
    // ends[c] is where cell c stops in text and cell c + 1 begins. The cells ab, empty and cd give
    // the text abcd and the ends 2, 2 and 4.
    RowTextEnds ends{};

    void Build(const CTraceItem& item, const ReaderInfo* reader, uint32_t columns = kAllColumnsSet)
    {
        BuildRowText(text, ends, item, reader, columns);
        // Lowering changes no lengths, so ends stays right for the lowered text.
        for (char& c : text)
            c = Lower(c);
    }
    size_t CellBegin(size_t column) const { return column == 0 ? 0 : ends[column - 1]; }
    // Whether a cell contains lowerNeedle (every cell contains "").
    bool AnyCellContains(const std::string& lowerNeedle) const
    {
        if (lowerNeedle.empty())
            return true;
        const std::string_view all(text);
        // Hits come in rising order, so column only moves forward. In abcd with the ends 2, 2 and
        // 4, bc is found at 1, but 1 + 2 = 3 lies past the end of cell 0 and the hit does not
        // count; cd at 2 moves on to cell 2 and fits. The walk needs the last end to be the length
        // of text, or it would run off the array.
        size_t column = 0;
        for (size_t at = all.find(lowerNeedle); at != std::string_view::npos; at = all.find(lowerNeedle, at + 1)) {
            // The hit lies in the cell where it starts, or spans two cells.
            while (ends[column] <= at)
                ++column;
            if (at + lowerNeedle.size() <= ends[column])
                return true;
        }
        return false;
    }
    bool AnyCellEquals(const std::string& lower) const
    {
        // The sizes must agree before the characters are compared; otherwise the start of a longer
        // cell, or text running on into the next cell, would pass as equal.
        for (size_t c = 0; c < ends.size(); ++c)
            if (ends[c] - CellBegin(c) == lower.size() && text.compare(CellBegin(c), lower.size(), lower) == 0)
                return true;
        return false;
    }
};

LoweredRow& ThreadRow()
{
    // The buffer's memory is kept from row to row. A caller must be done with the returned row
    // before the same thread builds another, since both are the same object.
    thread_local LoweredRow row;
    return row;
}

bool IsAlnum(char c)
{
    // Bytes from 0x80 up count as letters, so that a UTF-8 character in a name is kept and not
    // turned into '_'.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (static_cast<unsigned char>(c) >= 0x80);
}

// A name as it is compared: upper case, every run of other characters one
// '_', no '_' at the ends, without the prefixes of the request and status
// names ("IOCTL_SMARTCARD_", "SMARTCARD_", "STATUS_"). "Smartcard get
// attribute.", "IOCTL_SMARTCARD_GET_ATTRIBUTE" and "get attribute" are all
// "GET_ATTRIBUTE".
std::string NormalName(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (IsAlnum(c)) {
            out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    while (!out.empty() && out.back() == '_')
        out.pop_back();
    // Each prefix is tried once and in this order: IOCTL_SMARTCARD_EJECT loses IOCTL_ and then
    // SMARTCARD_, leaving EJECT. The other way round, SMARTCARD_ would not yet be in front and
    // would stay. The size test keeps a name from being stripped to nothing.
    for (const char* prefix : {"IOCTL_", "SMARTCARD_", "STATUS_"}) {
        const std::string p(prefix);
        if (out.size() > p.size() && out.compare(0, p.size(), p) == 0)
            out.erase(0, p.size());
    }
    return out;
}

std::string Hex(uint32_t v, int digits)
{
    char buf[16];
    // digits is the least width: 5 with 2 digits gives 05, and a value that needs more digits is
    // written in full.
    std::snprintf(buf, sizeof buf, "%0*X", digits, v);
    return buf;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// ---- what the filter reads of an item ---------------------------------------

// The APDU and status word fields as the decoder reads them (the Decode
// tab): the command APDU of a transmit after its header's own length, the
// status word as the last two bytes of its answer after the header.
struct ItemFacts {
    const CTraceItem& item;
    const ReaderInfo* reader;
    const IItemMarks* marks = nullptr;
    const IDecodeList* list = nullptr;  // for `failed`: the items after this one
    size_t index = 0;
    bool hasApdu = false;
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    bool hasSw = false;
    uint16_t sw = 0;
    mutable uint32_t textsBuilt = 0;  // the columns built in ThreadRow()

    // The decoding is done here once per row, and all terms of the expression read the same
    // fields. Where hasApdu or hasSw stays false the zeros beside it mean nothing, so the flag has
    // to be tested before they are compared.
    ItemFacts(const CTraceItem& i, const ReaderInfo* r) : item(i), reader(r)
    {
        ApduInfo a;
        if (ParseTransmitApdu(item, a)) {
            hasApdu = true;
            cla = a.Cla;
            ins = a.Ins;
            p1 = a.P1;
        }
        ResponseInfo resp;
        if (ParseTransmitResponse(item, resp)) {
            hasSw = true;
            // SW1 is the high byte: 6A and 82 give 6A82.
            sw = static_cast<uint16_t>(resp.Sw1 << 8 | resp.Sw2);
        }
    }
    // The row's texts in lower case (at least those of the columns asked
    // for), built once per item: one item is looked at a time on a thread.
    const LoweredRow& Texts(uint32_t columns) const
    {
        LoweredRow& row = ThreadRow();
        // Only columns not yet in the buffer cause work, and then the whole union is built again.
        // After the column set 1, a request for set 4 builds 5, and a later request for 1 builds
        // nothing. Building just the missing columns would lose the texts that earlier terms asked
        // for.
        if ((columns & ~textsBuilt) != 0) {
            textsBuilt |= columns;
            row.Build(item, reader, textsBuilt);
        }
        return row;
    }
    std::string Cell(int column) const { return BuildCellText(item, reader, column); }
};

bool ContainsBytes(const uint8_t* data, uint32_t len, const std::vector<uint8_t>& bytes)
{
    // The empty pattern is found in any data, even where there is none. Otherwise missing or too
    // short data is ruled out before the pointer is used.
    if (bytes.empty())
        return true;
    if (data == nullptr || len < bytes.size())
        return false;
    return std::search(data, data + len, bytes.begin(), bytes.end()) != data + len;
}

}  // namespace

// Blanks may stand between pairs but not inside one: "A4 04 00" and a40400 give the same three
// bytes, while "A 4", "A40" and an empty text are refused. After a refusal bytes may still hold
// the pairs read so far, so a caller has to go by the result.
bool ParseHexPattern(const std::string& text, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X'))
        i += 2;
    // high holds the first digit of a pair, or -1 between pairs. For A4 it becomes 10, and 10 << 4
    // | 4 gives 0xA4.
    int high = -1;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (IsBlank(c)) {
            if (high >= 0)
                return false;  // a blank inside a pair
            continue;
        }
        const int d = HexDigit(c);
        if (d < 0)
            return false;
        if (high < 0) {
            high = d;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    return high < 0 && !bytes.empty();
}

// ---- the expression tree ------------------------------------------------------

namespace {

enum class Field { Reader, Code, Status, Ins, Cla, Sw, Sw1, Len, In, Out, Text, Failed, Item, Channel, Marked };
enum class Op { Eq, Ne, Lt, Gt, Contains };

struct FieldDef {
    const char* name;
    Field field;
    int hexDigits;  // 0: decimal number (or name / text / bytes)
};

// The names must be in lower case, since the typed field is lowered before it is looked up here.
// For the hex fields hexDigits is also the limit that ReadHex enforces: sw takes at most 4 digits.
constexpr FieldDef kFields[] = {
    {"reader", Field::Reader, 0}, {"code", Field::Code, 8},       {"status", Field::Status, 8},
    {"ins", Field::Ins, 2},       {"cla", Field::Cla, 2},         {"sw", Field::Sw, 4},
    {"sw1", Field::Sw1, 2},       {"len", Field::Len, 0},         {"in", Field::In, 0},
    {"out", Field::Out, 0},       {"text", Field::Text, 0},       {"failed", Field::Failed, 0},
    {"item", Field::Item, 0},     {"channel", Field::Channel, 0}, {"marked", Field::Marked, 0},
};

}  // namespace

struct CFilter::Node {
    // The kind decides which members count: And, Or and Not use kids, Cmp uses field, op and the
    // forms of the value, and Failed and Marked use none of them.
    enum Kind { And, Or, Not, Failed, Marked, Cmp } kind = Cmp;
    // The operands of And and Or (a chain is one node, so that a long chain
    // never makes a deep tree), the one operand of Not.
    std::vector<std::unique_ptr<Node>> kids;
    Field field = Field::Text;
    Op op = Op::Eq;
    // The value, in the forms the field compares.
    bool numeric = false;
    // Where mask has a zero digit, number must have one too, or the masked comparison could never
    // succeed.
    uint64_t number = 0;
    uint64_t mask = ~uint64_t(0);  // the digits that must match (X is any)
    std::string name;              // NormalName of a name
    std::string lower;             // the value's text in lower case
    uint32_t columns = 0;          // the list columns whose texts may hold it
    std::vector<uint8_t> bytes;    // a hex pattern
    // A name of a request or a status: the codes that carry it, ascending.
    std::vector<uint32_t> codes;
    // An instruction's name (== or ~), worked out when the value is read:
    // the rows of the instruction table whose name matches, the INS bytes
    // whose list text matches and (for ~) those whose hex digits do. The
    // command's row is found by its class, INS and P1 (a few bytes per term,
    // whatever the expression's length).
    std::vector<const InsDef*> insRows;
    std::bitset<256> insBytes;

    void ReadInsName(Op o);

    bool Eval(const ItemFacts& f) const;
    bool InsMatches(uint8_t cla, uint8_t ins, uint8_t p1) const;
    // The comparison with o (never Ne: "!=" is the negation of "==").
    bool Compare(const ItemFacts& f, Op o) const;
};

namespace {

bool CompareNumber(Op op, uint64_t v, const CFilter::Node& n)
{
    // For sw == 6AXX the number is 6A00 and the mask clears the last two digits, so 6A82 becomes
    // 6A00 and matches, while 6B00 does not. The order comparisons ignore the mask, which works
    // because ReadValue refuses X with them.
    switch (op) {
    case Op::Eq: return (v & n.mask) == n.number;
    case Op::Ne: return (v & n.mask) != n.number;
    case Op::Lt: return v < n.number;
    case Op::Gt: return v > n.number;
    case Op::Contains: break;
    }
    return false;
}

// normal must have been through NormalName already; only the names of the list are normalised
// here.
bool AnyNameIs(const std::vector<std::string>& names, const std::string& normal)
{
    for (const std::string& n : names)
        if (NormalName(n) == normal)
            return true;
    return false;
}

std::string Joined(const std::string& first, const std::vector<std::string>& rest)
{
    // Joining the hex code and its names with blanks lets one contains search cover them all.
    std::string s = first;
    for (const std::string& r : rest)
        s += ' ' + r;
    return s;
}

}  // namespace

bool CFilter::Node::Eval(const ItemFacts& f) const
{
    // And and Or stop at the first operand that settles the result, so a cheap condition written
    // first can save a dearer one behind it.
    switch (kind) {
    case And:
        for (const auto& k : kids)
            if (!k->Eval(f))
                return false;
        return true;
    case Or:
        for (const auto& k : kids)
            if (k->Eval(f))
                return true;
        return false;
    case Not: return !kids[0]->Eval(f);
    // An item given without its list is judged by itself alone, so the answer may differ from the
    // one found within the list.
    case Failed: return f.list != nullptr ? IsFailedItem(*f.list, f.index) : IsFailedItem(f.item);
    // Without a set of marks no row counts as marked: marked is false and not marked is true for
    // every row.
    case Marked: return f.marks != nullptr && f.marks->IsMarked(f.item);
    case Cmp: break;
    }
    // "!=" is the negation of "==" for every field, also one a row lacks.
    if (op == Op::Ne)
        return !Compare(f, Op::Eq);
    return Compare(f, op);
}

bool CFilter::Node::InsMatches(uint8_t cla, uint8_t ins, uint8_t p1) const
{
    // insBytes settles what depends on INS alone. A name can also belong to a table row chosen by
    // class, INS and P1, so that row is looked up and compared by address. insRows therefore has
    // to point into the same table that FindIns takes its rows from.
    if (insBytes[ins])
        return true;
    const InsDef* row = FindIns(cla, ins, p1);
    return row != nullptr && std::find(insRows.begin(), insRows.end(), row) != insRows.end();
}

void CFilter::Node::ReadInsName(Op o)
{
    // text is null for a byte without a name. With ~ the typed text is looked for inside the name;
    // with == the normal forms are compared, so "GET DATA" and get_data are the same name. lower,
    // and for == also name, must be set before the call.
    auto matches = [&](const char* text) {
        return text != nullptr && (o == Op::Contains ? ContainsLower(text, lower) : NormalName(text) == name);
    };
    for (const InsDef& r : InsDefs())
        if (matches(r.Name))
            insRows.push_back(&r);
    // With ~ the two hex digits count as well: ins ~ a4 sets the bit of 0xA4 whatever that byte is
    // called.
    for (uint32_t b = 0; b < 256; ++b)
        if (matches(GetCardCommandName(b)) || (o == Op::Contains && ContainsLower(Hex(b, 2), lower)))
            insBytes.set(b);
}

bool CFilter::Node::Compare(const ItemFacts& f, Op o) const
{
    const CTraceItem& item = f.item;
    // A field that the row lacks gives false for every operator arriving here. Since Eval makes !=
    // the opposite of ==, sw != 9000 holds for a row without a status word.
    switch (field) {
    case Field::Reader: {
        if (numeric)
            return CompareNumber(o, item.ReaderId, *this);
        const std::string cell = f.reader != nullptr ? f.Cell(2) : std::string();
        if (o == Op::Contains)
            return ContainsLower(cell, lower);
        // Without reader information the cell is empty and no name equals it. Testing the cell
        // first also keeps a null f.reader from being followed.
        return !cell.empty() &&
               (EqualsLower(cell, lower) || (f.reader->Product && EqualsLower(*f.reader->Product, lower)));
    }
    case Field::Code:
        if (o == Op::Contains)
            return ContainsLower(Joined(Hex(item.CmdId, 8), RequestNames(item.CmdId)), lower);
        // A name was turned into its codes when the expression was read, so == builds no names per
        // row. The search needs codes in rising order.
        return numeric ? CompareNumber(o, item.CmdId, *this)
                       : std::binary_search(codes.begin(), codes.end(), item.CmdId);
    case Field::Status:
        if (o == Op::Contains)
            return ContainsLower(Joined(Hex(item.Status, 8), StatusNames(item.Status)), lower);
        return numeric ? CompareNumber(o, item.Status, *this)
                       : std::binary_search(codes.begin(), codes.end(), item.Status);
    case Field::Ins:
        if (!f.hasApdu)
            return false;
        // Only a hex value with ==, < or > is compared with the byte itself. Names and ~ use the
        // tables prepared by ReadInsName.
        return numeric && o != Op::Contains ? CompareNumber(o, f.ins, *this) : InsMatches(f.cla, f.ins, f.p1);
    case Field::Cla:
        if (!f.hasApdu)
            return false;
        return o == Op::Contains ? ContainsLower(Hex(f.cla, 2), lower) : CompareNumber(o, f.cla, *this);
    case Field::Sw:
        if (!f.hasSw)
            return false;
        // The text searched is the four digits, a blank and the meaning, so ~ can hit on 6a as
        // well as on a word of the meaning.
        if (o == Op::Contains)
            return ContainsLower(Hex(f.sw, 4) + ' ' + SwText(f.sw, f.hasApdu, f.cla, f.ins), lower);
        return CompareNumber(o, f.sw, *this);
    case Field::Sw1:
        if (!f.hasSw)
            return false;
        return o == Op::Contains ? ContainsLower(Hex(f.sw >> 8, 2), lower) : CompareNumber(o, f.sw >> 8, *this);
    case Field::Len:
        return o == Op::Contains ? ContainsLower(std::to_string(item.DataInLen), lower)
                                 : CompareNumber(o, item.DataInLen, *this);
    case Field::Item:
        return o == Op::Contains ? ContainsLower(std::to_string(item.ItemId), lower)
                                 : CompareNumber(o, item.ItemId, *this);
    case Field::Channel: {
        // Only the APDU of a transmit has a channel; any other row gives false, even for channel
        // == 0.
        if (!f.hasApdu || item.CmdId != kTransmit)
            return false;
        const int channel = LogicalChannel(f.cla);
        return o == Op::Contains ? ContainsLower(std::to_string(channel), lower)
                                 : CompareNumber(o, static_cast<uint64_t>(channel), *this);
    }
    case Field::In:
    case Field::Out: {
        const bool in = field == Field::In;
        const uint8_t* data = in ? item.DataIn.get() : item.DataOut.get();
        const uint32_t len = in ? item.DataInLen : item.DataOutLen;
        if (o == Op::Contains)
            return ContainsBytes(data, len, bytes);
        // bytes is not empty here, since ReadValue refuses an empty pattern. An item without data
        // therefore never equals it, and data is read only when the lengths agree.
        return len == bytes.size() && (len == 0 || std::equal(bytes.begin(), bytes.end(), data));
    }
    case Field::Text:
        // columns was worked out from the lowered value when it was read, which limits the cells
        // that have to be built for the row.
        return o == Op::Contains ? f.Texts(columns).AnyCellContains(lower) : f.Texts(columns).AnyCellEquals(lower);
    // These two have node kinds of their own and are answered in Eval, so they do not arrive here
    // as comparisons.
    case Field::Failed:
    case Field::Marked: break;
    }
    return false;
}

// ---- reading an expression ------------------------------------------------------

namespace {

struct Token {
    enum Kind { End, LParen, RParen, Operator, Word, String } kind = End;
    Op op = Op::Eq;
    std::string text;  // a word or the string's contents
    // The byte offset of the token's first character; it becomes a column only when a message is
    // made.
    size_t pos = 0;
};

// Each 'not' and each '(' adds one level. The limit bounds the recursion of the parser and, since
// chains of and and or are flat, also that of Eval and of destroying the tree.
constexpr int kMaxDepth = 200;

// Thrown by Fail and caught in CFilter::Parse; pos is a byte offset into the expression.
struct ParseFailure {
    size_t pos;
    std::string message;
};

// Works with one token of lookahead: m_tok is the token not yet used, and each Parse method leaves
// it on the first token after what it has read. From loosest to tightest the levels are or, and,
// not, so a or b and not c is read as a or (b and (not c)).
class Parser {
public:
    explicit Parser(const std::string& s) : m_s(s) {}

    std::unique_ptr<CFilter::Node> ParseAll()
    {
        // The first token has to be loaded before a Parse method looks at m_tok.
        Next();
        auto node = ParseOr(0);
        // ParseOr returns at the first token it cannot use, so anything but the end is an error:
        // "failed failed" stops at the second word.
        if (m_tok.kind != Token::End) {
            if (m_tok.kind == Token::RParen)
                Fail(m_tok.pos, "')' without its '('");
            Fail(m_tok.pos, "expected 'and' or 'or' before " + Describe(m_tok));
        }
        return node;
    }

private:
    [[noreturn]] void Fail(size_t pos, std::string message) { throw ParseFailure{pos, std::move(message)}; }

    static std::string Describe(const Token& t)
    {
        switch (t.kind) {
        case Token::End: return "the end";
        case Token::LParen: return "'('";
        case Token::RParen: return "')'";
        case Token::Operator:
        case Token::Word: return "'" + t.text + "'";
        case Token::String: return "\"" + t.text + "\"";
        }
        return "?";
    }

    static bool IsWordChar(char c)
    {
        // The characters listed here end a word even without a blank, so item>9 is read as three
        // tokens, while 0x90, 6AXX and IOCTL_SMARTCARD_TRANSMIT are one word each.
        return !IsBlank(c) && c != '(' && c != ')' && c != '=' && c != '!' && c != '<' && c != '>' && c != '~' &&
               c != '"' && c != '\'';
    }

    void Next()
    {
        // Reads the token at m_pos into m_tok and moves m_pos behind it. At the end of the text
        // each further call gives End again.
        size_t i = m_pos;
        while (i < m_s.size() && IsBlank(m_s[i]))
            ++i;
        Token t;
        t.pos = i;
        if (i >= m_s.size()) {
            t.kind = Token::End;
            m_pos = i;
            m_tok = t;
            return;
        }
        const char c = m_s[i];
        auto op = [&](Op o, size_t n) {
            t.kind = Token::Operator;
            t.op = o;
            t.text = m_s.substr(i, n);
            i += n;
        };
        // The character after c, or 0 at the end of the text, so that two-character operators are
        // seen without reading too far.
        const char d = i + 1 < m_s.size() ? m_s[i + 1] : '\0';
        if (c == '(') {
            t.kind = Token::LParen;
            t.text = "(";
            ++i;
        } else if (c == ')') {
            t.kind = Token::RParen;
            t.text = ")";
            ++i;
        } else if (c == '=' && d == '=') {
            op(Op::Eq, 2);
        } else if (c == '!' && d == '=') {
            op(Op::Ne, 2);
        } else if (c == '=') {
            Fail(i, "'=' is not an operator: use '=='");
        } else if (c == '!') {
            Fail(i, "'!' is not an operator: use 'not' or '!='");
        } else if (c == '<' || c == '>') {
            if (d == '=')
                Fail(i, std::string("'") + c + "=' is not an operator: use '" + c + "' (or 'not')");
            op(c == '<' ? Op::Lt : Op::Gt, 1);
        } else if (c == '~') {
            op(Op::Contains, 1);
        } else if (c == '"' || c == '\'') {
            t.kind = Token::String;
            ++i;
            bool closed = false;
            while (i < m_s.size()) {
                // A backslash is dropped only before the quote in use or before another backslash.
                // In double quotes a\"b gives a"b, while a\b keeps its backslash.
                if (m_s[i] == '\\' && i + 1 < m_s.size() && (m_s[i + 1] == c || m_s[i + 1] == '\\')) {
                    t.text += m_s[i + 1];
                    i += 2;
                    continue;
                }
                if (m_s[i] == c) {
                    closed = true;
                    ++i;
                    break;
                }
                t.text += m_s[i++];
            }
            if (!closed)
                Fail(t.pos, "the quoted text has no closing " + std::string(1, c));
        } else {
            // Every character that IsWordChar refuses was dealt with above, so a word has at least
            // one character and Next moves on.
            t.kind = Token::Word;
            while (i < m_s.size() && IsWordChar(m_s[i]))
                t.text += m_s[i++];
        }
        m_pos = i;
        m_tok = t;
    }

    // Only an unquoted word can be a keyword; "and" in quotes is a plain text.
    bool IsKeyword(const char* k) const { return m_tok.kind == Token::Word && ToLower(m_tok.text) == k; }

    static std::unique_ptr<CFilter::Node> Negate(std::unique_ptr<CFilter::Node> operand)
    {
        auto n = std::make_unique<CFilter::Node>();
        n->kind = CFilter::Node::Not;
        n->kids.push_back(std::move(operand));
        return n;
    }

    // A chain of operands joined by one keyword, as one node.
    template <class Operand>
    std::unique_ptr<CFilter::Node> Chain(CFilter::Node::Kind kind, const char* keyword, Operand operand)
    {
        auto first = operand();
        // A single operand is handed up as it is, so an And or Or node has at least two kids. a
        // and b and c gives one node with three.
        if (!IsKeyword(keyword))
            return first;
        auto n = std::make_unique<CFilter::Node>();
        n->kind = kind;
        n->kids.push_back(std::move(first));
        while (IsKeyword(keyword)) {
            Next();
            n->kids.push_back(operand());
        }
        return n;
    }

    std::unique_ptr<CFilter::Node> ParseOr(int depth)
    {
        return Chain(CFilter::Node::Or, "or", [&] { return ParseAnd(depth); });
    }

    std::unique_ptr<CFilter::Node> ParseAnd(int depth)
    {
        return Chain(CFilter::Node::And, "and", [&] { return ParseFactor(depth); });
    }

    std::unique_ptr<CFilter::Node> ParseFactor(int depth)
    {
        if (depth > kMaxDepth)
            Fail(m_tok.pos, "the expression is nested too deeply");
        // not takes the next factor only: not failed and marked means (not failed) and marked, and
        // parentheses are needed to negate both.
        if (IsKeyword("not")) {
            Next();
            return Negate(ParseFactor(depth + 1));
        }
        if (m_tok.kind == Token::LParen) {
            // The place of the '(' is kept for the message: a missing ')' shows only at the end of
            // the text, which says little about where it belongs.
            const size_t open = m_tok.pos;
            Next();
            auto inner = ParseOr(depth + 1);
            if (m_tok.kind != Token::RParen) {
                if (m_tok.kind == Token::End)
                    Fail(m_tok.pos, "missing ')' for the '(' at column " + std::to_string(ColumnOf(open)));
                Fail(m_tok.pos, "expected ')' (or 'and', 'or') before " + Describe(m_tok));
            }
            Next();
            return inner;
        }
        if (m_tok.kind != Token::Word)
            Fail(m_tok.pos, "expected a field, 'not', 'failed' or '(' before " + Describe(m_tok));
        // Keywords are ordinary words to Next. Without this test one in the place of an operand
        // would be reported as an unknown field.
        if (IsKeyword("and") || IsKeyword("or"))
            Fail(m_tok.pos, "expected a field, 'not', 'failed' or '(' before " + Describe(m_tok));
        return ParseComparison();
    }

    size_t ColumnOf(size_t pos) const
    {
        // Columns count characters from 1, not bytes: UTF-8 continuation bytes have the form
        // 10xxxxxx and are left out. After a two-byte letter and a blank, byte offset 3 is column
        // 3, not 4.
        size_t col = 1;
        for (size_t i = 0; i < pos && i < m_s.size(); ++i)
            col += (static_cast<unsigned char>(m_s[i]) & 0xC0) != 0x80;
        return col;
    }

    std::unique_ptr<CFilter::Node> ParseComparison()
    {
        // A copy, because Next replaces m_tok while the field's text and place are still needed
        // for messages.
        const Token fieldTok = m_tok;
        const std::string lname = ToLower(fieldTok.text);
        const FieldDef* def = nullptr;
        for (const FieldDef& f : kFields)
            if (lname == f.name)
                def = &f;
        if (def == nullptr)
            Fail(fieldTok.pos, "unknown field '" + fieldTok.text +
                                   "' (fields: reader, code, status, ins, cla, sw, sw1, len, in, out, text, failed, "
                                   "item, channel, marked)");
        Next();
        auto n = std::make_unique<CFilter::Node>();
        if (def->field == Field::Failed || def->field == Field::Marked) {
            const bool failed = def->field == Field::Failed;
            n->kind = failed ? CFilter::Node::Failed : CFilter::Node::Marked;
            // Written alone the condition is complete, and the token just read is left for the
            // caller.
            if (m_tok.kind != Token::Operator)
                return n;
            // failed == true / marked != no ...
            const Token opTok = m_tok;
            const std::string word = failed ? "failed" : "marked";
            if (opTok.op != Op::Eq && opTok.op != Op::Ne)
                Fail(opTok.pos, "'" + word + "' is compared only with == or != (or written alone)");
            Next();
            if (m_tok.kind != Token::Word && m_tok.kind != Token::String)
                Fail(m_tok.pos, "expected true or false after " + Describe(opTok));
            const std::string v = ToLower(m_tok.text);
            bool truth = false;
            if (v == "true" || v == "yes" || v == "1")
                truth = true;
            else if (v != "false" && v != "no" && v != "0")
                Fail(m_tok.pos, "'" + word + "' is true or false, not " + Describe(m_tok));
            Next();
            // failed == true and failed != false keep the node; failed == false and failed != true
            // negate it.
            if (truth == (opTok.op == Op::Eq))
                return n;
            return Negate(std::move(n));
        }
        // When the text ends right after the field, the message points at the field, as there is
        // nothing to show at the end.
        if (m_tok.kind != Token::Operator)
            Fail(m_tok.kind == Token::End ? fieldTok.pos : m_tok.pos,
                 "'" + fieldTok.text + "' needs an operator (==, !=, <, >, ~) and a value");
        const Token opTok = m_tok;
        Next();
        if (m_tok.kind != Token::Word && m_tok.kind != Token::String)
            Fail(m_tok.pos, "expected a value after '" + opTok.text + "'");
        const Token value = m_tok;
        Next();
        n->kind = CFilter::Node::Cmp;
        n->field = def->field;
        n->op = opTok.op;
        ReadValue(*n, *def, opTok, value);
        return n;
    }

    // A hex number with up to digits digits, an optional "0x" and X for any
    // digit. False when the text is not of that form.
    bool ReadHex(const std::string& text, int digits, uint64_t& number, uint64_t& mask, bool& wildcard, size_t pos,
                 const char* field)
    {
        std::string d = text;
        // The prefix needs at least one character behind it, so that 0X alone is read as the digit
        // 0 and any digit: the bytes 00 to 0F.
        if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X'))
            d.erase(0, 2);
        if (d.empty())
            return false;
        // False sends the caller on to try the value as a name. A value of hex digits and X alone
        // is thus a number and is never looked up as a name; with too many digits it is an error.
        for (char c : d)
            if (HexDigit(c) < 0 && c != 'x' && c != 'X')
                return false;
        if (static_cast<int>(d.size()) > digits)
            Fail(pos, std::string("too many digits for ") + field + " (at most " + std::to_string(digits) + ")");
        number = 0;
        mask = 0;
        wildcard = false;
        // Each digit shifts both numbers by 4 bits, and X leaves zeros in both: 6AXX gives the
        // number 6A00 and FF00 in the low mask bits.
        for (char c : d) {
            number <<= 4;
            mask <<= 4;
            if (c == 'x' || c == 'X') {
                wildcard = true;
            } else {
                number |= static_cast<uint64_t>(HexDigit(c));
                mask |= 0xF;
            }
        }
        // Missing leading digits are zeros that must match.
        mask |= ~uint64_t(0) << (4 * d.size());
        return true;
    }

    static bool ReadDecimal(const std::string& text, uint64_t& number)
    {
        // Values up to 0xFFFFFFFF are taken, in decimal or after 0x in hex: 0x1F gives 31. The
        // limit is tested within the loops, so a long row of digits cannot overflow the 64 bits.
        // After a false result number may hold part of a value and must not be used.
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            number = 0;
            for (size_t i = 2; i < text.size(); ++i) {
                const int d = HexDigit(text[i]);
                if (d < 0 || number > 0xFFFFFFFFull)
                    return false;
                number = number << 4 | static_cast<uint64_t>(d);
            }
            return number <= 0xFFFFFFFFull;
        }
        if (text.empty())
            return false;
        number = 0;
        for (char c : text) {
            if (c < '0' || c > '9')
                return false;
            number = number * 10 + static_cast<uint64_t>(c - '0');
            if (number > 0xFFFFFFFFull)
                return false;
        }
        return true;
    }

    void ReadValue(CFilter::Node& n, const FieldDef& def, const Token& opTok, const Token& value)
    {
        const std::string& v = value.text;
        // Set for every field, because ~ works on the lowered text even where == compares numbers.
        n.lower = ToLower(v);
        n.columns = ColumnsThatMayHold(n.lower);
        const bool ordered = opTok.op == Op::Lt || opTok.op == Op::Gt;
        switch (def.field) {
        case Field::In:
        case Field::Out:
            if (ordered)
                Fail(opTok.pos, std::string("'") + def.name + "' is compared with ==, != or ~ only");
            if (!ParseHexPattern(v, n.bytes))
                Fail(value.pos,
                     "'" + v + "' is not a hex pattern (pairs of hex digits, such as \"A4 04 00\" or a40400)");
            return;
        case Field::Text:
            if (ordered)
                Fail(opTok.pos, "'text' is compared with ==, != or ~ only");
            return;
        case Field::Reader:
        case Field::Len:
        case Field::Item:
        case Field::Channel:
            // ~ on these fields is a text search, so any value will do: item ~ 12 also finds item
            // 112.
            if (opTok.op == Op::Contains)
                return;
            if (ReadDecimal(v, n.number)) {
                n.numeric = true;
                return;
            }
            if (def.field == Field::Len)
                Fail(value.pos, "'len' needs a number of bytes, not '" + v + "'");
            if (def.field == Field::Item)
                Fail(value.pos, "'item' needs an item number, not '" + v + "'");
            if (def.field == Field::Channel)
                Fail(value.pos, "'channel' needs a channel number, not '" + v + "'");
            // A value that is no number can only be a reader's name here, and names are not
            // ordered.
            if (ordered)
                Fail(value.pos, std::string("'") + opTok.text + "' needs a reader Id (a number)");
            return;  // a reader's name
        default: break;
        }
        // Fields given in hex: code, status, ins, cla, sw, sw1.
        if (opTok.op == Op::Contains) {
            if (def.field == Field::Ins)
                n.ReadInsName(Op::Contains);
            return;
        }
        bool wildcard = false;
        if (ReadHex(v, def.hexDigits, n.number, n.mask, wildcard, value.pos, def.name)) {
            n.numeric = true;
            if (wildcard && ordered)
                Fail(value.pos, "X (any digit) only with == or !=");
            return;
        }
        if (ordered)
            Fail(value.pos, std::string("'") + opTok.text + "' needs a hex number, not '" + v + "'");
        // STATUS_SUCCESS, success and "Success." all become SUCCESS. A value without a letter or
        // digit, such as "--", leaves nothing and is refused.
        n.name = NormalName(v);
        if (n.name.empty())
            Fail(value.pos, std::string("'") + def.name + "' needs a hex number or a name, not '" + v + "'");
        bool known = false;
        switch (def.field) {
        case Field::Code:
            // Every request name belongs to a code of the reader interface.
            for (uint32_t c = kFirstRequestCode; c <= kLastRequestCode; c += 4)
                if (AnyNameIs(RequestNames(c), n.name))
                    n.codes.push_back(c);
            // A name may belong to several codes, and each of them then matches. An unknown name
            // is reported as an error here; otherwise == would quietly keep no row.
            known = !n.codes.empty();
            if (!known)
                Fail(value.pos, "no request is named '" + v + "' (a hex code or a name such as transmit)");
            return;
        case Field::Status:
            for (uint32_t code : NamedStatuses())
                if (AnyNameIs(StatusNames(code), n.name))
                    n.codes.push_back(code);
            known = !n.codes.empty();
            if (!known)
                Fail(value.pos, "no status is named '" + v + "' (a hex status or a name such as success)");
            return;
        case Field::Ins:
            // != uses the tables made for == too, because Eval negates that result. n.name is set
            // by now, as the call needs.
            n.ReadInsName(Op::Eq);
            known = !n.insRows.empty() || n.insBytes.any();
            if (!known)
                Fail(value.pos, "no instruction is named '" + v + "' (a hex byte or a name such as VERIFY)");
            return;
        // cla, sw and sw1 take numbers only with ==; words from the meaning of a status word are
        // found with sw and ~.
        default: Fail(value.pos, std::string("'") + def.name + "' needs a hex number, not '" + v + "'");
        }
    }

    const std::string& m_s;
    size_t m_pos = 0;
    Token m_tok;
};

}  // namespace

std::string FilterError::Text() const
{
    return "column " + std::to_string(Column) + ": " + Message;
}

// These stand here because destroying the tree needs the complete Node type.
CFilter::CFilter() = default;
CFilter::~CFilter() = default;
CFilter::CFilter(CFilter&&) noexcept = default;
CFilter& CFilter::operator=(CFilter&&) noexcept = default;

bool CFilter::Parse(const std::string& expression, FilterError* error)
{
    // The old filter is dropped first, so after a syntax error there is no tree and Matches keeps
    // every row.
    m_root.reset();
    m_expression.clear();
    m_usesMarks = false;
    // An expression that is empty or all blanks is valid and keeps every row.
    if (std::all_of(expression.begin(), expression.end(), IsBlank))
        return true;
    try {
        Parser p(expression);
        m_root = p.ParseAll();
        m_expression = expression;
        // Searches the whole tree for a marked condition. Such a filter depends on the marks as
        // well as on the items, so its result can change while the items stay the same.
        std::function<bool(const Node&)> usesMarks = [&](const Node& n) {
            return n.kind == Node::Marked ||
                   std::any_of(n.kids.begin(), n.kids.end(), [&](const auto& k) { return usesMarks(*k); });
        };
        m_usesMarks = usesMarks(*m_root);
        return true;
    } catch (const ParseFailure& f) {
        if (error != nullptr) {
            // Position stays a byte offset, while Column counts characters by the rule of
            // Parser::ColumnOf.
            error->Position = std::min(f.pos, expression.size());
            error->Column = 1;
            for (size_t i = 0; i < error->Position; ++i)
                error->Column += (static_cast<unsigned char>(expression[i]) & 0xC0) != 0x80;
            error->Message = f.message;
        }
        return false;
    } catch (const std::bad_alloc&) {
        if (error != nullptr) {
            error->Position = 0;
            error->Column = 1;
            error->Message = "not enough memory for the expression";
        }
        return false;
    }
}

bool CFilter::Matches(const CTraceItem& item, const ReaderInfo* reader) const
{
    if (m_root == nullptr)
        return true;
    ItemFacts f(item, reader);
    f.marks = m_marks;
    return m_root->Eval(f);
}

bool CFilter::Matches(const IDecodeList& list, size_t index, const ReaderInfo* reader) const
{
    if (m_root == nullptr)
        return true;
    const CTraceItem* item = list.GetDecodeItem(index);
    // With a filter set, an index that has no item matches nothing.
    if (item == nullptr)
        return false;
    ItemFacts f(*item, reader);
    f.list = &list;
    f.index = index;
    f.marks = m_marks;
    return m_root->Eval(f);
}

// ---- find ---------------------------------------------------------------------------

CFindPattern::CFindPattern(const std::string& text) : m_lower(ToLower(text)), m_columns(ColumnsThatMayHold(m_lower))
{
    // A text that is also a hex pattern is searched both ways: 9000 as the bytes 90 00 and as cell
    // text. A refused pattern can leave pairs behind ("A4 0" leaves A4), and without the clear
    // they would be searched for as well.
    if (!ParseHexPattern(text, m_bytes))
        m_bytes.clear();
}

bool CFindPattern::Matches(const CTraceItem& item, const ReaderInfo* reader) const
{
    // An empty pattern finds nothing; AnyCellContains would find it in every row.
    if (m_lower.empty())
        return false;
    // The data bytes come first because searching them needs no cell text to be built.
    if (!m_bytes.empty() && (ContainsBytes(item.DataIn.get(), item.DataInLen, m_bytes) ||
                             ContainsBytes(item.DataOut.get(), item.DataOutLen, m_bytes)))
        return true;
    LoweredRow& row = ThreadRow();
    row.Build(item, reader, m_columns);
    return row.AnyCellContains(m_lower);
}

// ---- help ---------------------------------------------------------------------------

const char* FilterHelpText()
{
    // The fields are listed by hand here and again in the parser's message for an unknown field,
    // so a new entry in kFields needs both texts changed. The examples must stay expressions that
    // Parse accepts.
    return "filter expressions (qtr rows FILE --filter EXPR; View > Filter in Varnolt):\n"
           "  A row is kept when the expression holds for it. Comparisons\n"
           "    FIELD == VALUE   FIELD != VALUE   FIELD < VALUE   FIELD > VALUE\n"
           "    FIELD ~ VALUE    (contains; letter case is ignored in texts and names)\n"
           "  are joined with and, or, not and parentheses; 'failed' alone is a\n"
           "  condition too. A VALUE with blanks or any of ( ) = ! < > ~ goes in\n"
           "  \"double\" or 'single' quotes.\n"
           "  fields:\n"
           "    reader   the reader's Id (decimal), or its name\n"
           "    code     the request: its code (hex) or name: transmit, power,\n"
           "             \"get attribute\", IOCTL_SMARTCARD_TRANSMIT, \"Smartcard eject.\"\n"
           "    status   the completion status (hex) or its name: success, pending\n"
           "    ins      the instruction byte (hex) or its name: VERIFY, \"GET DATA\"\n"
           "    cla      the class byte (hex)\n"
           "    sw       the answer's status word SW1 SW2 (hex), ~ also its meaning\n"
           "    sw1      the status word's first byte (hex)\n"
           "    len      the length of the input data in bytes (decimal, or 0x hex)\n"
           "    item     the item number (decimal): item > 9 and item < 21\n"
           "    channel  a transmit's logical channel (decimal) by its class byte\n"
           "    in, out  the input, output data: == all of it, ~ contains, given as\n"
           "             a hex pattern such as \"A4 04 00\" or a40400\n"
           "    text     any cell text of the row\n"
           "    failed   the request failed (see the rule below)\n"
           "    marked   the row was marked in the window (Edit > Mark); never in qtr\n"
           "  Hex values may start with 0x; X stands for any digit with == and !=\n"
           "  (sw == 6AXX). cla, ins, sw and sw1 are those the Decode tab shows\n"
           "  (a transmit's APDU after its header's own length); a row without\n"
           "  them matches none of ==, <, >, ~ on them, and != is always the\n"
           "  opposite of ==.\n"
           "  examples:\n"
           "    ins == VERIFY and sw != 9000\n"
           "    failed or sw1 == 61\n"
           "    code == transmit and in ~ \"00 A4 04 00\"\n"
           "    not (code == \"is present\" or code == \"is absent\")\n";
}
