/*
 * Checks how a trace item becomes the texts of the list's twenty columns and of the detail view.
 * Most tests build an item with MakeItem, often from kHeader joined to an APDU or an answer by
 * Cat, run it through BuildRowTexts and compare single columns by the Col names. BuildRowTexts
 * then serves as the reference for the other ways to the same result: one cell alone, lengths
 * without texts, and a whole row in one buffer. ShapeItems supplies the items for the last two, so
 * a change of format has to be made alike in each path.
 */
#include "text/Vocabulary.h"

#include "store/TraceItem.h"
#include "store/ReaderInfo.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The first argument is taken by value, so appending to it leaves the shared kHeader as it was and
// the caller gets a new buffer.
Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The 8-byte header of a T=1 transmit request: protocol 2, header length 8.
const Bytes kHeader = {0x02, 0, 0, 0, 0x08, 0, 0, 0};

// The defaults describe a request that brought no output and ended with status 0. For an empty
// vector data() may be a null pointer, so the setters are then called with length 0.
CTraceItem MakeItem(uint32_t cmd, const Bytes& in, const Bytes& out = {}, uint32_t status = 0)
{
    CTraceItem item;
    item.CmdId = cmd;
    // Buffers of exactly the data's size, so a read past the end trips ASan.
    item.SetDataIn(in.data(), static_cast<uint32_t>(in.size()));
    item.SetDataOut(out.data(), static_cast<uint32_t>(out.size()));
    item.Status = status;
    return item;
}

std::string Str(const char* p)
{
    return p ? p : "<not found>";
}

TEST(VocabularyLookup, Tables)
{
    // The four lookups share one signature, so a function pointer lets one table of cases cover
    // them all. An Expected of nullptr means that the key must not be found.
    struct Case {
        const char* (*Fn)(uint32_t);
        uint32_t Key;
        const char* Expected;
    };
    const Case cases[] = {
        {GetCommandDesc, 0x00310004, "Smartcard power."},
        {GetCommandDesc, 0x00310010, "Smartcard confiscate"},
        {GetCommandDesc, 0x00310014, "Smartcard transmit."},
        {GetCommandDesc, 0x00310040, "Smartcard get perf cntr."},
        {GetCommandDesc, 0x00310050, nullptr},
        {GetCommandDesc, 0x00310024, nullptr},
        {GetCommandCodeDesc, 0x00030120, "PROTOCOL_TYPES"},
        {GetCommandCodeDesc, 0x00000000, "Command unknown."},
        {GetCommandCodeDesc, 0x00000002, "BYTES_TRANSMITTED"},
        {GetCommandCodeDesc, 0x7FFE0002, "BYTES_TRANSMITTED"},
        {GetCommandCodeDesc, 0x7FFF0007, "SUPRESS_T1_IFS_REQUEST"},
        {GetCommandCodeDesc, 0x00030126, "SYNC_PROTOCOL_TYPES"},
        {GetCommandCodeDesc, 0x7FFE0003, "TRANSMISSION_TIME"},
        {GetCommandCodeDesc, 0x00000001, nullptr},
        {GetStatusDesc, 0x00000000, "Success."},
        {GetStatusDesc, 0x00000103, "Pending."},
        {GetStatusDesc, 0xC00000BB, "Command not supported."},
        {GetStatusDesc, 0xC0000001, nullptr},
        {GetCardCommandName, 0xA4, "SELECT"},
        {GetCardCommandName, 0x82, "EXTERNAL (/ MUTUAL) AUTHENTICATE"},
        {GetCardCommandName, 0x22, "MANAGE SECURITY ENVIRONMENT"},
        {GetCardCommandName, 0x24, "CHANGE REFERENCE DATA"},
        {GetCardCommandName, 0xFE, "TERMINATE CARD USAGE"},
        {GetCardCommandName, 0x04, "DEACTIVATE FILE"},
        {GetCardCommandName, 0x00, nullptr},
        {GetCardCommandName, 0x1A4, nullptr},  // compared as a 32-bit value
    };
    for (const Case& c : cases)
        EXPECT_EQ(Str(c.Fn(c.Key)), Str(c.Expected)) << std::hex << c.Key;
}

TEST(VocabularyColumns, TitlesAndAutoFit)
{
    const char* titles[kColumnCount] = {"Item",    "Time",     "Reader",       "Command",     "Command code",
                                        "Data In", "Data Out", "Status",       "Status info", "CardID",
                                        "Cla",     "Ins",      "Card command", "P1",          "P2",
                                        "Lc",      "Data",     "Li",           "Cmd. ret",    "Data ret"};
    for (int i = 0; i < kColumnCount; ++i) {
        EXPECT_STREQ(kColumns[i].Title, titles[i]);
        // Cla, Ins, Data, Cmd. ret and Data ret keep their width; the other fifteen columns grow
        // with their texts. FitRowLengths is held to the same flags further down.
        const bool fixed = i == 10 || i == 11 || i == 16 || i == 18 || i == 19;
        EXPECT_EQ(kColumns[i].AutoFit, !fixed) << i;
    }
}

// The order must follow that of kColumns, since the values index a RowTexts directly: kItem is 0
// and kDataRet is 19. A column put in between shifts the ones after it, and also the bare numbers
// and bit masks used in other tests here.
enum Col {
    kItem,
    kTime,
    kReader,
    kCommand,
    kCommandCode,
    kDataIn,
    kDataOut,
    kStatus,
    kStatusInfo,
    kCardId,
    kCla,
    kIns,
    kCardCommand,
    kP1,
    kP2,
    kLc,
    kData,
    kLi,
    kCmdRet,
    kDataRet
};

TEST(VocabularyRows, PlainColumns)
{
    // The input is 8 header bytes and 5 APDU bytes, 13 in all, so Data In reads 0000000D: the
    // column shows the length in hex, not the bytes. The first header word, 2, gives the command
    // code and the second, 8, the CardID, both read with the low byte first.
    CTraceItem item = MakeItem(0x00310014, Cat(kHeader, {0x00, 0xA4, 0x04, 0x00, 0x02}), {}, 0xC0000001);
    item.ItemId = 5;
    // Each part of the time has fewer digits than its field, so the expected text shows the zero
    // padding: two digits for hour, minute and second, three for milliseconds.
    item.TimeInsert.wHour = 9;
    item.TimeInsert.wMinute = 5;
    item.TimeInsert.wSecond = 3;
    item.TimeInsert.wMilliseconds = 7;
    ReaderInfo reader;
    reader.Product = "Virtual Reader";
    reader.Id = 3;
    const RowTexts r = BuildRowTexts(item, &reader);
    EXPECT_EQ(r[kItem], "00000005");
    EXPECT_EQ(r[kTime], "09:05:03.007");
    EXPECT_EQ(r[kReader], "Virtual Reader (Id:3)");
    EXPECT_EQ(r[kCommand], "Smartcard transmit.");
    EXPECT_EQ(r[kCommandCode], "BYTES_TRANSMITTED");
    EXPECT_EQ(r[kDataIn], "0000000D");
    EXPECT_EQ(r[kDataOut], "00000000");
    EXPECT_EQ(r[kStatus], "C0000001");
    EXPECT_EQ(r[kStatusInfo], "Command error code: Unknown");
    EXPECT_EQ(r[kCardId], "00000008");
    // No output was set, so both answer columns stay empty, although the input does hold an APDU.
    EXPECT_EQ(r[kCmdRet], "");
    EXPECT_EQ(r[kDataRet], "");
}

TEST(VocabularyRows, FallBacksAndEdges)
{
    CTraceItem big = MakeItem(0x00310050, {});
    // The value lies above 2147483647, the largest signed 32-bit number. It also has ten digits,
    // which shows that the padding to eight is a minimum and cuts nothing off.
    big.ItemId = 3000000000u;  // unsigned, not a negative number
    EXPECT_EQ(BuildRowTexts(big, nullptr)[kItem], "3000000000");
    const RowTexts r = BuildRowTexts(big, nullptr);
    EXPECT_EQ(r[kCommand], "Unknown");
    EXPECT_EQ(r[kReader], "");
    EXPECT_EQ(r[kStatusInfo], "Success.");

    // A reader without a product still gives its Id, with the blank that would follow the name
    // left in front. Only a null reader gives an empty cell.
    ReaderInfo noProduct;
    noProduct.Id = -1;
    EXPECT_EQ(BuildRowTexts(big, &noProduct)[kReader], " (Id:-1)");
}

// Command code, CardID and the presence of APDU and response columns by the
// lengths of input and output.
TEST(VocabularyRows, ColumnsByLength)
{
    // The limits that the cases straddle are these: the command code takes up to 4 bytes, the
    // CardID needs 8, an APDU needs 12 (header and 4 bytes), and an answer needs 10 bytes of
    // output (header and 2 bytes of SW). The answer also depends on the input: 7 input bytes hide
    // it even when the output is long enough, while 8 are enough without an APDU.
    struct Case {
        Bytes In;
        Bytes Out;
        const char* CommandCode;
        const char* CardId;
        bool Apdu;
        bool Response;
    };
    const Case cases[] = {
        {{}, {}, "No data.", "", false, false},
        {{0x02}, {}, "BYTES_TRANSMITTED", "", false, false},           // 1 byte, zero-extended
        {{0x20, 0x01, 0x03}, {}, "PROTOCOL_TYPES", "", false, false},  // 3 bytes -> 0x00030120
        {{0x01, 0x00, 0x00}, {}, "Unknown", "", false, false},
        {{0x20, 0x01, 0x03, 0x00}, {}, "PROTOCOL_TYPES", "", false, false},
        {kHeader, {}, "BYTES_TRANSMITTED", "00000008", false, false},
        {Cat(kHeader, {1, 2, 3}), {}, "BYTES_TRANSMITTED", "00000008", false, false},
        {Cat(kHeader, {1, 2, 3, 4}), {}, "BYTES_TRANSMITTED", "00000008", true, false},
        {Cat(kHeader, {1, 2, 3, 4}), Cat(kHeader, {0x90}), "BYTES_TRANSMITTED", "00000008", true, false},
        {Cat(kHeader, {1, 2, 3, 4}), Cat(kHeader, {0x90, 0x00}), "BYTES_TRANSMITTED", "00000008", true, true},
        {{0x02, 0, 0, 0, 0x08, 0, 0}, Cat(kHeader, {0x90, 0x00}), "BYTES_TRANSMITTED", "", false, false},
        {kHeader, Cat(kHeader, {0x90, 0x00}), "BYTES_TRANSMITTED", "00000008", false, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const RowTexts r = BuildRowTexts(MakeItem(0x00310014, c.In, c.Out), nullptr);
        EXPECT_EQ(r[kCommandCode], c.CommandCode) << i;
        EXPECT_EQ(r[kCardId], c.CardId) << i;
        // Cla and the card command stand for the whole APDU group. An instruction without a name
        // still fills its cell with "Unknown", so an empty cell means that no APDU was read.
        EXPECT_EQ(!r[kCla].empty(), c.Apdu) << i;
        EXPECT_EQ(!r[kCardCommand].empty(), c.Apdu) << i;
        EXPECT_EQ(!r[kCmdRet].empty(), c.Response) << i;
    }
}

TEST(VocabularyRows, ApduForms)
{
    // In the cases n is the length of the APDU and b4 its fifth byte, at index 4. A b4 of 0 with
    // more bytes after it announces a two-byte length. Take 00 D6 00 00 00 00 01 AA 00 01 02: b4
    // is 0, the next two bytes give Lc 0001, AA is the data, and the rest, 00 01 02, starts with
    // 0, so Li is 0102. The Data text has a blank before the first byte and one after each byte.
    struct Case {
        Bytes Apdu;
        const char* Lc;
        const char* Data;
        const char* Li;
    };
    const Case cases[] = {
        // n = 4: header only
        {{0x00, 0xA4, 0x04, 0x00}, "", "", ""},
        // n = 5: Le only
        {{0x00, 0xB0, 0x00, 0x00, 0x10}, "", "", "0010"},
        {{0x00, 0xB0, 0x00, 0x00, 0x00}, "", "", "0000"},
        // n = 7, b4 = 0: extended Le only
        {{0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x00}, "", "", "0100"},
        // short Lc with data, no Le
        {{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}, "0002", " 3F 00 ", ""},
        // short Lc with data and Le
        {{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00}, "0002", " 3F 00 ", "0000"},
        {{0x00, 0xA4, 0x04, 0x00, 0x01, 0x3F, 0x20}, "0001", " 3F ", "0020"},
        // n = 7 with b4 != 0 is the data form
        {{0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB}, "0002", " AA BB ", ""},
        // extended Lc
        {{0x00, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB}, "0002", " AA BB ", ""},
        {{0x00, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA, 0x05}, "0001", " AA ", "0005"},
        // three bytes after the data, first 0: two-byte Le
        {{0x00, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA, 0x00, 0x01, 0x02}, "0001", " AA ", "0102"},
        {{0x00, 0xA4, 0x04, 0x00, 0x01, 0x3F, 0x00, 0x12, 0x34}, "0001", " 3F ", "1234"},
        // three bytes after the data, first not 0: the last byte is Le
        {{0x00, 0xA4, 0x04, 0x00, 0x01, 0x3F, 0x01, 0x12, 0x34}, "0001", " 3F ", "0034"},
        // two bytes after the data: the last byte is Le
        {{0x00, 0xA4, 0x04, 0x00, 0x01, 0x3F, 0x00, 0x34}, "0001", " 3F ", "0034"},
        // extended Lc of 0: a lone space
        {{0x00, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07}, "0000", " ", "0007"},
        // lying lengths: the announced Lc, the bytes present, no Le
        {{0x00, 0xD6, 0x00, 0x00, 0x05, 0xAA, 0xBB}, "0005", " AA BB ", ""},
        {{0x00, 0xD6, 0x00, 0x00, 0xFF, 0xAA}, "00FF", " AA ", ""},
        {{0x00, 0xD6, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xAA}, "FFFF", " AA ", ""},
        {{0x00, 0xD6, 0x00, 0x00, 0x00, 0x10, 0x00, 0xAA, 0xBB}, "1000", " AA BB ", ""},
        // n = 6 with b4 = 0: the extended length is cut short
        {{0x00, 0xD6, 0x00, 0x00, 0x00, 0x01}, "", "", ""},
        // n = 6 with b4 != 0
        {{0x00, 0xD6, 0x00, 0x00, 0x01, 0xAA}, "0001", " AA ", ""},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // The header takes the first 8 bytes of the input, so the APDU starts at index 8 and its
        // b4 is byte 12 of the item.
        const CTraceItem item = MakeItem(0x00310014, Cat(kHeader, c.Apdu));
        const RowTexts r = BuildRowTexts(item, nullptr);
        EXPECT_EQ(r[kLc], c.Lc) << "case " << i;
        EXPECT_EQ(r[kData], c.Data) << "case " << i;
        EXPECT_EQ(r[kLi], c.Li) << "case " << i;
    }
}

TEST(VocabularyRows, ApduHeaderFields)
{
    // The four header bytes are shown as two hex digits each. An instruction that the list has no
    // name for, as 00 here, reads "Unknown" and is not left blank.
    struct Case {
        Bytes Apdu;
        const char *Cla, *Ins, *Name, *P1, *P2;
    };
    const Case cases[] = {
        {{0x00, 0xA4, 0x04, 0x00}, "00", "A4", "SELECT", "04", "00"},
        {{0x80, 0x00, 0xFF, 0x0A}, "80", "00", "Unknown", "FF", "0A"},
        {{0x0C, 0xB0, 0x81, 0x10, 0x00}, "0C", "B0", "READ BINARY", "81", "10"},
    };
    for (const Case& c : cases) {
        // Decoded whatever the request code: here a set-attribute request.
        const RowTexts r = BuildRowTexts(MakeItem(0x0031000C, Cat(kHeader, c.Apdu)), nullptr);
        EXPECT_EQ(r[kCla], c.Cla);
        EXPECT_EQ(r[kIns], c.Ins);
        EXPECT_EQ(r[kCardCommand], c.Name);
        EXPECT_EQ(r[kP1], c.P1);
        EXPECT_EQ(r[kP2], c.P2);
    }
}

TEST(VocabularyRows, Response)
{
    // The last two bytes after the header are the status word and what stands before them is the
    // data: 6F 01 90 00 splits into "9000" and "6F 01 ". Unlike the Data column, this one has no
    // blank in front, so an answer of SW alone gives an empty text.
    struct Case {
        Bytes Resp;
        const char* CmdRet;
        const char* DataRet;
    };
    const Case cases[] = {
        {{0x90, 0x00}, "9000", ""},
        {{0x6F, 0x01, 0x90, 0x00}, "9000", "6F 01 "},
        {{0x01, 0x6A, 0x82}, "6A82", "01 "},
    };
    for (const Case& c : cases) {
        const RowTexts r = BuildRowTexts(MakeItem(0x00310014, kHeader, Cat(kHeader, c.Resp)), nullptr);
        EXPECT_EQ(r[kCmdRet], c.CmdRet);
        EXPECT_EQ(r[kDataRet], c.DataRet);
    }
}

// One cell gives the same text as the whole row, for every column.
TEST(VocabularyRows, CellMatchesRow)
{
    ReaderInfo reader;
    reader.Product = "R";
    reader.Id = 1;
    // The items cover no input at all, an input too short for a CardID, a full APDU with an
    // answer, a length that promises more than follows, an extended Le alone, and an extended
    // length cut short.
    const CTraceItem items[] = {
        MakeItem(0x00310014, {}),
        MakeItem(0x00310008, {0x03, 0x03}),
        MakeItem(0x00310014, Cat(kHeader, {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00}),
                 Cat(kHeader, {0x6F, 0x01, 0x90, 0x00}), 0x103),
        MakeItem(0x00310014, Cat(kHeader, {0x00, 0xD6, 0x00, 0x00, 0x00, 0x10, 0x00, 0xAA})),
        MakeItem(0x00310014, Cat(kHeader, {0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x00})),
        MakeItem(0x00310014, Cat(kHeader, {0x00, 0xD6, 0x00, 0x00, 0x00, 0x01})),
    };
    for (const CTraceItem& item : items) {
        // Both elements are cast to one pointer type because the list in a range-based for needs a
        // single element type, which nullptr and &reader do not share.
        for (const ReaderInfo* rd :
             {static_cast<const ReaderInfo*>(nullptr), static_cast<const ReaderInfo*>(&reader)}) {
            const RowTexts r = BuildRowTexts(item, rd);
            for (int c = 0; c < kColumnCount; ++c)
                EXPECT_EQ(BuildCellText(item, rd, c), r[c]) << "column " << c;
        }
    }
    // A column number just outside the range, at either end, must give an empty text and not index
    // past the row.
    EXPECT_EQ(BuildCellText(items[0], nullptr, -1), "");
    EXPECT_EQ(BuildCellText(items[0], nullptr, kColumnCount), "");
}

// Counts characters of UTF-8 text by skipping the continuation bytes, whose top two bits are 10.
// The pair C3 A9 counts as 1, since C3 passes the test and A9 masks to 80. The lengths under test
// are in characters, so size() would be too large for a name with such letters.
int Chars(const std::string& s)
{
    int n = 0;
    for (unsigned char ch : s)
        n += (ch & 0xC0) != 0x80;
    return n;
}

// Items of every shape the columns tell apart: requests known and unknown,
// inputs of 0 to 300 bytes (every APDU case, short and extended lengths,
// lengths that promise more than follows), first words from the table and
// off it, answers with and without SW, statuses known and unknown, times
// with fields wider than their padding.
std::vector<CTraceItem> ShapeItems()
{
    std::vector<CTraceItem> items;
    // The fixed seed makes each run build the same items, so a failure can be repeated. The
    // generator returns bits 16 to 23 because the low bits of such a sequence repeat after a short
    // period.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<uint8_t>(seed >> 16);
    };
    const uint32_t codes[] = {0x00310004, 0x00310008, 0x00310014, 0x00310040, 0x00310024, 0xDEADBEEF};
    const uint32_t statuses[] = {0, 0x103, 0xC0000120, 0x12345678};
    const uint8_t lengthBytes[] = {0x00, 0x01, 0x02, 0x10, 0xFF};
    for (uint32_t n = 0; n <= 300; ++n) {
        for (uint8_t b4 : lengthBytes) {
            Bytes in(n);
            for (uint8_t& b : in)
                b = next();
            // Byte 12 is the APDU's b4, after 8 header bytes and 4 APDU bytes. Setting it from the
            // list steers each length through the short and extended forms, which random bytes
            // would seldom do for the value 0.
            if (n > 12)
                in[12] = b4;
            if (n > 4 && n % 3 == 0) {
                in[0] = 0x03;  // a first word from the table (0x00010103)
                in[1] = 0x01;
                in[2] = 0x01;
                in[3] = 0x00;
            }
            // Output lengths run from 0 to 16. Below 10 there is no room for header and SW; from
            // 10 on there is an SW with 0 to 6 data bytes before it.
            Bytes out(n % 17);
            for (uint8_t& b : out)
                b = next();
            // The five values of b4 leave the remainders 0, 1, 2, 0 and 3 when divided by 4, so
            // each length n meets all four statuses.
            CTraceItem item = MakeItem(codes[n % 6], in, out, statuses[(n + b4) % 4]);
            // From n = 25 on the product passes 99999999, so the item number outgrows its eight
            // digits. At n = 300 it is 1200011100, still within 32 bits.
            item.ItemId = n * 4000037u;
            item.TimeInsert.wHour = static_cast<uint16_t>(n % 7 == 0 ? 123 : n % 24);
            item.TimeInsert.wMinute = static_cast<uint16_t>(n % 60);
            item.TimeInsert.wSecond = static_cast<uint16_t>(n % 11 == 0 ? 65535 : n % 60);
            item.TimeInsert.wMilliseconds = static_cast<uint16_t>(n % 13 == 0 ? 1000 : n);
            items.push_back(std::move(item));
        }
    }
    return items;
}

// The lengths worked out without texts are the texts' lengths, cell by cell;
// fitting rows one by one gives the longest text of each auto-fit column at
// exactly the rows where a longer text comes.
TEST(VocabularyRows, LengthsWithoutTexts)
{
    ReaderInfo plain, wide, negative, unnamed;
    plain.Product = "Reader";
    plain.Id = 3;
    wide.Product = "Lecteur \xC3\xA9tendu \xE2\x82\xAC";  // multi-byte characters
    wide.Id = 123456;
    negative.Product = "N";
    negative.Id = -42;
    unnamed.Id = 0;
    const ReaderInfo* readers[] = {nullptr, &plain, &wide, &negative, &unnamed};
    const std::vector<CTraceItem> items = ShapeItems();
    for (const ReaderInfo* reader : readers) {
        // Both arrays start at the widths of the titles, so a column counts as grown only when a
        // text is longer than its title. They start afresh for each reader, as the reader's text
        // has its own length.
        RowLengths fitted{};
        RowLengths expected{};
        for (int c = 0; c < kColumnCount; ++c)
            fitted[c] = expected[c] = Chars(kColumns[c].Title);
        for (const CTraceItem& item : items) {
            const RowTexts texts = BuildRowTexts(item, reader);
            const RowLengths lengths = BuildRowLengths(item, reader);
            uint32_t grows = 0;
            for (int c = 0; c < kColumnCount; ++c) {
                ASSERT_EQ(lengths[c], Chars(texts[c])) << "column " << c << " of item " << item.ItemId;
                // Bit c of the mask stands for column c. A time of 12 characters under the
                // 4-character title "Time" sets bit 1, and a second time of the same length sets
                // nothing, since only a longer text counts.
                if (kColumns[c].AutoFit && lengths[c] > expected[c]) {
                    expected[c] = lengths[c];
                    grows |= 1u << c;
                }
            }
            // FitRowLengths updates fitted in place, so this call must come before the comparison
            // of the two arrays. It gets the length of the reader's text ready-made, as that is
            // the same for every row of a reader.
            ASSERT_EQ(FitRowLengths(item, ReaderTextChars(reader), fitted), grows) << "item " << item.ItemId;
            ASSERT_EQ(fitted, expected);
        }
    }
    EXPECT_EQ(ReaderTextChars(nullptr), 0);
    EXPECT_EQ(ReaderTextChars(&wide), Chars("Lecteur \xC3\xA9tendu \xE2\x82\xAC (Id:123456)"));
}

// The row built into one buffer holds the cells that BuildRowTexts gives,
// and the columns left out for a text are only columns that cannot hold it.
TEST(VocabularyRows, RowTextInOneBuffer)
{
    ReaderInfo reader;
    reader.Product = "Lecteur \xC3\xA9tendu";
    reader.Id = -7;
    // Text and ends live outside the loops and are used again for each row, so BuildRowText has to
    // replace what the previous row left and not append to it.
    std::string text;
    RowTextEnds ends{};
    // Only the letters A to Z change; the bytes of multi-byte characters pass through untouched.
    auto lower = [](std::string s) {
        for (char& c : s)
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return s;
    };
    for (const CTraceItem& item : ShapeItems()) {
        for (const ReaderInfo* rd :
             {static_cast<const ReaderInfo*>(nullptr), static_cast<const ReaderInfo*>(&reader)}) {
            const RowTexts cells = BuildRowTexts(item, rd);
            BuildRowText(text, ends, item, rd);
            for (int c = 0; c < kColumnCount; ++c) {
                // An entry of ends is the offset just past its column's text, and a column starts
                // where the one before it ends. With cells of 8 and 12 bytes the ends are 8 and
                // 20, and column 1 is the 12 bytes from offset 8.
                const uint32_t begin = c == 0 ? 0 : ends[c - 1];
                ASSERT_EQ(text.substr(begin, ends[c] - begin), cells[c]) << "column " << c << " of " << item.ItemId;
                // Every part of a cell (in either case) may be held by its column.
                for (size_t at = 0; at < cells[c].size(); at += 5) {
                    // Parts of 6 bytes at steps of 5 overlap by one byte, so each pair of
                    // neighbouring bytes in the cell falls into some part.
                    const std::string part = cells[c].substr(at, 6);
                    ASSERT_NE(ColumnsThatMayHold(part) & (1u << c), 0u) << part;
                    ASSERT_NE(ColumnsThatMayHold(lower(part)) & (1u << c), 0u) << part;
                }
            }
            // Only the columns asked for.
            BuildRowText(text, ends, item, rd, 1u << 3 | 1u << 12);
            EXPECT_EQ(text, cells[3] + cells[12]);
            // Columns left out add no text but still get an end. Columns 0 to 2 are empty here, so
            // the end of column 3 equals its own length, and the last end is the length of the
            // whole text.
            EXPECT_EQ(ends[3], cells[3].size());
            EXPECT_EQ(ends[19], text.size());
        }
    }
    // Numbers cannot hold letters past F, blanks or colons, but names can.
    struct Case {
        const char* text;
        uint32_t columns;
    };
    // Bit c stands for column c. The names are Reader, Command, Command code, Status info and Card
    // command, and they may hold free text, so they stay in every expected set.
    const uint32_t names = 1u << 2 | 1u << 3 | 1u << 4 | 1u << 8 | 1u << 12;
    const uint32_t hexBytes = 1u << 16 | 1u << 19;
    const uint32_t hex = 1u << 5 | 1u << 6 | 1u << 7 | 1u << 9 | 1u << 10 | 1u << 11 | 1u << 13 | 1u << 14 | 1u << 15 |
                         1u << 17 | 1u << 18 | hexBytes;
    // Each text drops the columns whose alphabet lacks one of its characters. The o in "doe" rules
    // out hex, the blank in "a4 04" leaves only the byte columns beside the names, and the F in
    // "3F" rules out Item and Time, which are decimal. An empty text is part of any cell, so it
    // drops nothing.
    const Case cases[] = {
        {"", kAllColumnsSet},
        {"doe", names},
        {"9000", names | hex | 1u << 0 | 1u << 1},
        {"a4 04", names | hexBytes},
        {"10:20", names | 1u << 1},
        {"3F", names | hex},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ColumnsThatMayHold(c.text), c.columns) << c.text;
}

TEST(VocabularyDetail, CommandText)
{
    struct Case {
        uint32_t Cmd;
        Bytes In;
        const char* Text;
    };
    // The wording differs from the list's on purpose of the expected texts: without input the
    // detail has "No data" without a full stop and "-" as description, and an unknown code leaves
    // its description empty where the list has "Unknown". Three input bytes, 20 01 03, are
    // zero-extended to 00030120.
    const Case cases[] = {
        {0x00310014,
         {0x02, 0, 0, 0, 0x08, 0, 0, 0},
         "Command: 00310014 \r\nCommand desc.: Smartcard transmit.\r\n"
         "Command code: 00000002 \r\nCommand code desc.: BYTES_TRANSMITTED"},
        {0x00310004,
         {},
         "Command: 00310004 \r\nCommand desc.: Smartcard power.\r\n"
         "Command code: No data \r\nCommand code desc.: -"},
        {0x00310099,
         {0x01, 0, 0, 0},
         "Command: 00310099 \r\nCommand desc.: \r\nCommand code: 00000001 \r\nCommand code desc.: "},
        {0x00310008,
         {0x20, 0x01, 0x03},
         "Command: 00310008 \r\nCommand desc.: Smartcard get attribute.\r\n"
         "Command code: 00030120 \r\nCommand code desc.: PROTOCOL_TYPES"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CommandDetailText(MakeItem(c.Cmd, c.In)), c.Text);
}

TEST(VocabularyDetail, BytesText)
{
    const Bytes in = {0x02, 0, 0, 0, 0x08, 0, 0, 0xAB};
    // Each byte is followed by a blank, the last one too. Length 0 and a null pointer both give an
    // empty text, the latter even with a length of 8.
    EXPECT_EQ(BytesDetailText(in.data(), 8), "02 00 00 00 08 00 00 AB ");
    EXPECT_EQ(BytesDetailText(in.data(), 0), "");
    EXPECT_EQ(BytesDetailText(nullptr, 8), "");
}

}  // namespace
