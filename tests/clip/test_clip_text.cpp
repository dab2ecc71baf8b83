// The clipboard text: the exact text written, the hex and time conversions,
// and the reading rules, including damaged and hostile input.
#include "store/TraceItem.h"
#include "files/SoapFile.h"
#include "files/Util.h"
#include "soapH.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// The root as it is written, with its namespace declarations. Reading does not need them, as the
// bare root made by Wrap shows.
const std::string kRootStart = "<ListCmd xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                               "xmlns:Tolvane1=\"http://www.tolvane.com/2000/DataType\">";

// Takes the fields in the order of the written text, day first. Nothing is checked for range, and
// wDayOfWeek keeps its default, which the time tests expect to be 0.
LocalTime Time(int day, int month, int year, int h, int m, int s, int ms)
{
    LocalTime t;
    t.wDay = static_cast<uint16_t>(day);
    t.wMonth = static_cast<uint16_t>(month);
    t.wYear = static_cast<uint16_t>(year);
    t.wHour = static_cast<uint16_t>(h);
    t.wMinute = static_cast<uint16_t>(m);
    t.wSecond = static_cast<uint16_t>(s);
    t.wMilliseconds = static_cast<uint16_t>(ms);
    return t;
}

// The vectors end with this call, so the item must not depend on their storage afterwards. An
// empty vector passes length 0, which stands for an item without data on that side.
std::unique_ptr<CTraceItem> Item(uint32_t id, uint32_t cmd, uint32_t reader, std::vector<uint8_t> in,
                                 std::vector<uint8_t> out, uint32_t status, LocalTime t)
{
    auto item = std::make_unique<CTraceItem>();
    item->ItemId = id;
    item->CmdId = cmd;
    item->ReaderId = reader;
    item->SetDataIn(in.data(), static_cast<uint32_t>(in.size()));
    item->SetDataOut(out.data(), static_cast<uint32_t>(out.size()));
    item->Status = status;
    item->TimeInsert = t;
    return item;
}

// The text that Copy makes for these items.
std::string Write(const std::vector<const CTraceItem*>& items)
{
    // Follows the steps of a copy: convert the items, write the list into a context, take the text
    // out, release the context.
    CSoapFile file;
    CUtil util;
    Varnolt1__DataInfoList list;
    for (const CTraceItem* item : items)
        list.DataInfo.push_back(util.ItemToDataInfo(item));
    struct soap* soap = file.CreateContext();
    EXPECT_NE(soap, nullptr);
    // EXPECT and not ASSERT, because the fatal macros of GoogleTest return without a value and so
    // cannot be used in a function that returns a string.
    EXPECT_EQ(file.WriteList(soap, list, "ListCmd"), 0);
    // The text is copied out while the context still exists; it has to come before the release.
    std::string text = file.GetOutputText(soap);
    file.ReleaseContext(soap);
    // These objects came from ItemToDataInfo and not from the context, so releasing the context
    // does not free them. In Parse it is the other way round, and nothing is deleted there.
    for (auto* info : list.DataInfo)
        delete info;
    return text;
}

// An item without data has a null pointer and length 0, which gives an empty vector. The result
// therefore cannot tell a missing buffer from an empty one; tests that care compare the pointer
// with nullptr.
std::vector<uint8_t> Bytes(const CTraceItem& item, bool in)
{
    const uint8_t* p = in ? item.DataIn.get() : item.DataOut.get();
    const uint32_t n = in ? item.DataInLen : item.DataOutLen;
    return std::vector<uint8_t>(p, p + n);
}

// What Paste would take from a text: one entry per DataInfo read (nullopt for
// a nil one), converted to trace items before the context goes away.
struct ParseResult {
    // The code ReadList returned, 0 for success. A value other than 0 does not mean that items is
    // empty: what was read before the error is kept.
    int error = 0;
    std::vector<std::optional<CTraceItem>> items;
};

// Converts whatever the list holds, even after an error, since the rules under test say which
// items survive one.
ParseResult Parse(const std::string& text)
{
    CSoapFile file;
    CUtil util;
    ParseResult r;
    struct soap* soap = file.CreateContext();
    file.SetInputText(text, soap);
    Varnolt1__DataInfoList list;
    r.error = file.ReadList(soap, list, "ListCmd");
    for (const Varnolt1__DataInfoType* info : list.DataInfo) {
        auto item = util.DataInfoToItem(info);
        if (item)
            r.items.emplace_back(std::move(*item));
        else
            r.items.emplace_back(std::nullopt);
    }
    // The objects in the list belong to the context and go with it, so this must stay after the
    // loop that converts them.
    file.ReleaseContext(soap);
    return r;
}

// Puts the body in a root without namespace declarations. Cases that need a damaged or missing end
// tag build their text by hand.
std::string Wrap(const std::string& body)
{
    return kDecl + "<ListCmd>" + body + "</ListCmd>";
}

}  // namespace

TEST(ClipText, TwoItemExampleIsWrittenByteForByte)
{
    // One item without input and one with data both ways, so that both the empty and the filled
    // element are compared byte for byte.
    auto a = Item(0, 3211320, 1, {}, {0x06, 0x00, 0x00, 0x00}, 0, Time(4, 9, 2010, 7, 38, 42, 125));
    auto b = Item(1, 3211284, 1, {0x00, 0xA4, 0x04, 0x00}, {0x90, 0x00}, 0, Time(4, 9, 2010, 7, 38, 42, 250));
    const std::string expected =
        kDecl + kRootStart +
        "<DataInfo><ItemId>0</ItemId><CmdId>3211320</CmdId><ReaderId>1</ReaderId><DataIn></DataIn>"
        "<DataOut>06 00 00 00</DataOut><Status>0</Status><TimeInsert>04-09-2010 07:38:42.125</TimeInsert>"
        "</DataInfo>"
        "<DataInfo><ItemId>1</ItemId><CmdId>3211284</CmdId><ReaderId>1</ReaderId><DataIn>00 A4 04 00</DataIn>"
        "<DataOut>90 00</DataOut><Status>0</Status><TimeInsert>04-09-2010 07:38:42.250</TimeInsert>"
        "</DataInfo>"
        "</ListCmd>";
    const std::string text = Write({a.get(), b.get()});
    EXPECT_EQ(text, expected);

    // And it reads back as the same two items.
    const ParseResult r = Parse(text);
    EXPECT_EQ(r.error, 0);
    ASSERT_EQ(r.items.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const CTraceItem& want = i == 0 ? *a : *b;
        const CTraceItem& got = *r.items[i];
        EXPECT_EQ(got.ItemId, want.ItemId);
        EXPECT_EQ(got.CmdId, want.CmdId);
        EXPECT_EQ(got.ReaderId, want.ReaderId);
        EXPECT_EQ(Bytes(got, true), Bytes(want, true));
        EXPECT_EQ(Bytes(got, false), Bytes(want, false));
        EXPECT_EQ(got.Status, want.Status);
        EXPECT_EQ(got.TimeInsert, want.TimeInsert);
    }
    // Checked on its own because Bytes gives an empty vector for a null pointer and for an empty
    // buffer alike.
    EXPECT_EQ(r.items[0]->DataIn, nullptr);
}

TEST(ClipText, ItemWithoutDataHasEmptyElementsAndNoBuffers)
{
    // The status has its top bit set: 0xC0000001 must be written as the unsigned 3221225473 and
    // not as a negative number.
    auto item = Item(7, 1, 2, {}, {}, 0xC0000001u, Time(31, 12, 1999, 23, 59, 59, 999));
    const std::string text = Write({item.get()});
    EXPECT_NE(text.find("<DataIn></DataIn><DataOut></DataOut>"), std::string::npos) << text;
    // An empty element is written as a start and an end tag, never in the short form, although the
    // reader accepts that too.
    EXPECT_EQ(text.find("/>"), std::string::npos) << text;
    EXPECT_NE(text.find("<Status>3221225473</Status>"), std::string::npos) << text;

    const ParseResult r = Parse(text);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0]->DataIn, nullptr);
    EXPECT_EQ(r.items[0]->DataInLen, 0u);
    EXPECT_EQ(r.items[0]->DataOut, nullptr);
    EXPECT_EQ(r.items[0]->DataOutLen, 0u);
    EXPECT_EQ(r.items[0]->Status, 0xC0000001u);
}

TEST(ClipText, ReservedCharactersAndHighBytesAreEscapedOnOutput)
{
    CSoapFile file;
    Varnolt1__DataInfoList list;
    Varnolt1__DataInfoType info;
    // Covers the markup characters, a byte above 127 (0xC8 is 200) and a control character (0x01).
    // The last two must come out as numeric references.
    info.DataIn = "a&b<c>d\xC8\x01";
    // The list holds a pointer to a local object, so nothing may delete the entries of this list.
    list.DataInfo.push_back(&info);
    struct soap* soap = file.CreateContext();
    ASSERT_EQ(file.WriteList(soap, list, "ListCmd"), 0);
    const std::string text = file.GetOutputText(soap);
    file.ReleaseContext(soap);
    EXPECT_NE(text.find("<DataIn>a&amp;b&lt;c&gt;d&#200;&#1;</DataIn>"), std::string::npos) << text;

    // gSOAP reads the references back to the same bytes.
    struct soap* in = file.CreateContext();
    file.SetInputText(text, in);
    Varnolt1__DataInfoList read;
    ASSERT_EQ(file.ReadList(in, read, "ListCmd"), 0);
    ASSERT_EQ(read.DataInfo.size(), 1u);
    // Compared before the context is released, because the object read belongs to it.
    EXPECT_EQ(read.DataInfo[0]->DataIn, info.DataIn);
    file.ReleaseContext(in);
}

TEST(ClipText, ManyItemsRoundTrip)
{
    std::vector<std::unique_ptr<CTraceItem>> items;
    std::vector<const CTraceItem*> ptrs;
    for (uint32_t i = 0; i < 300; ++i) {
        // Lengths run from 0 to 36 for the input and 0 to 4 for the output, so items with one or
        // both sides empty are among them.
        std::vector<uint8_t> in(i % 37), out(i % 5);
        for (size_t k = 0; k < in.size(); ++k)
            in[k] = static_cast<uint8_t>(i * 7 + k);
        // The value wraps round to a byte: for item 299 and k = 3 it is 255 - 3 - 299 = -47,
        // stored as 209.
        for (size_t k = 0; k < out.size(); ++k)
            out[k] = static_cast<uint8_t>(255 - k - i);
        // Days stop at 28 so that they exist in each month. The ids go up in threes, which shows
        // that they are kept and not renumbered on the way.
        items.push_back(Item(i * 3, 0x00310000u + i, i % 4, in, out, i * 1000003u,
                             Time(1 + i % 28, 1 + i % 12, 2000 + i, i % 24, i % 60, (i * 7) % 60, i % 1000)));
        // The pointer stays good while the vector grows, since the items live on the heap and only
        // their unique_ptrs move.
        ptrs.push_back(items.back().get());
    }
    const ParseResult r = Parse(Write(ptrs));
    EXPECT_EQ(r.error, 0);
    ASSERT_EQ(r.items.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(r.items[i]->ItemId, items[i]->ItemId);
        EXPECT_EQ(r.items[i]->CmdId, items[i]->CmdId);
        EXPECT_EQ(r.items[i]->ReaderId, items[i]->ReaderId);
        EXPECT_EQ(Bytes(*r.items[i], true), Bytes(*items[i], true));
        EXPECT_EQ(Bytes(*r.items[i], false), Bytes(*items[i], false));
        EXPECT_EQ(r.items[i]->Status, items[i]->Status);
        EXPECT_EQ(r.items[i]->TimeInsert, items[i]->TimeInsert);
    }
}

TEST(ClipText, BytesToHex)
{
    CUtil util;
    // Two upper-case digits per byte, a space between bytes and none at the end.
    const struct {
        std::vector<uint8_t> bytes;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{0x00, 0xA4, 0x04, 0x00}, "00 A4 04 00"},
        {{0xFF}, "FF"},
        {{0x0A, 0xBC, 0xDE}, "0A BC DE"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(util.BytesToHex(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.text);
    const uint8_t one = 1;
    // A null pointer gives an empty text even with a length of 4, so it must be tested before the
    // first byte is read.
    EXPECT_EQ(util.BytesToHex(nullptr, 4), "");
    EXPECT_EQ(util.BytesToHex(&one, 0), "");
}

// A token of odd length gets a 0 before its last digit, not in front: "ABC" becomes "AB0C", so the
// full pairs stay as they are and the last digit becomes a byte of its own. Even lengths and the
// empty token are left alone.
TEST(ClipText, PadHexToken)
{
    CUtil util;
    const struct {
        const char* token;
        const char* padded;
    } cases[] = {{"", ""}, {"A4", "A4"}, {"1", "01"}, {"ABC", "AB0C"}, {"ABCDE", "ABCD0E"}, {"ABCD", "ABCD"}};
    for (const auto& c : cases)
        EXPECT_EQ(util.PadHexToken(c.token), c.padded) << c.token;
}

TEST(ClipText, HexToBytes)
{
    CUtil util;
    // The text is split at spaces, each token padded as in PadHexToken and then read in pairs. A
    // character that is no hex digit counts as 0, so "G1" is 01. "0A\n0B" is one token of five
    // characters, padded to six: 0A, then the line feed and 0 as 00, then 0B.
    const struct {
        std::string text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {" 0a  b ", {0x0A, 0x0B}},
        {"ABC", {0xAB, 0x0C}},
        {"G1", {0x01}},
        {"00 A4 04 00", {0x00, 0xA4, 0x04, 0x00}},
        {"00a40400", {0x00, 0xA4, 0x04, 0x00}},
        {"ff Ff fF", {0xFF, 0xFF, 0xFF}},
        // Only 0x20 splits: a tab is a character worth 0 inside its token.
        {"a\tb", {0xA0, 0x0B}},
        {"0A\n0B", {0x0A, 0x00, 0x0B}},
        {"\xC8\xFF", {0x00}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(util.HexToBytes(c.text), c.bytes) << "[" << c.text << "]";
}

TEST(ClipText, TimeText)
{
    CUtil util;
    EXPECT_EQ(util.FormatTime(Time(4, 9, 2010, 7, 38, 42, 125)), "04-09-2010 07:38:42.125");
    // A time of zeros is no real date but is still written out in full width; formatting does not
    // check the fields.
    EXPECT_EQ(util.FormatTime(LocalTime{}), "00-00-0000 00:00:00.000");

    // Fields read before the stop are kept and the rest stay 0. In "123-09-2010" the day takes 12,
    // then a 3 stands where the dash should be, so only the day is set. "2010-09-04" gives day 20
    // in the same way. A sign is not accepted, and ".5" means 5 milliseconds, not 500.
    const struct {
        std::string text;
        LocalTime time;
    } cases[] = {
        {"04-09-2010 07:38:42.125", Time(4, 9, 2010, 7, 38, 42, 125)},
        {"4-9-2010 7:3:4.5", Time(4, 9, 2010, 7, 3, 4, 5)},
        // Each field reads at most its width of digits.
        {"123-09-2010 07:38:42.125", Time(12, 0, 0, 0, 0, 0, 0)},
        {"04-09-20101 07:38:42.125", Time(4, 9, 2010, 0, 0, 0, 0)},
        {"04-09-2010 07:38:42.12345", Time(4, 9, 2010, 7, 38, 42, 123)},
        // Reading stops at the first field that cannot be read.
        {"04-09-2010 07:3x:42.125", Time(4, 9, 2010, 7, 3, 0, 0)},
        {"04/09/2010 07:38:42.125", Time(4, 0, 0, 0, 0, 0, 0)},
        {"04-09-2010T07:38:42.125", Time(4, 9, 2010, 0, 0, 0, 0)},
        {"2010-09-04T07:38:42", Time(20, 0, 0, 0, 0, 0, 0)},
        {"-4-09-2010 07:38:42.125", Time(0, 0, 0, 0, 0, 0, 0)},
        {"", Time(0, 0, 0, 0, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        const LocalTime t = util.ParseTime(c.text);
        EXPECT_EQ(t, c.time) << c.text;
        // The day of the week is not worked out from the date.
        EXPECT_EQ(t.wDayOfWeek, 0) << c.text;
    }
}

TEST(ClipText, NoObjectAndNoItemGiveNone)
{
    CUtil util;
    // Null goes in and null comes out in both directions; Parse relies on this for nil entries.
    EXPECT_EQ(util.ItemToDataInfo(nullptr), nullptr);
    EXPECT_EQ(util.DataInfoToItem(nullptr), nullptr);
    CSoapFile file;
    EXPECT_EQ(file.GetOutputText(nullptr), "");
    // There is nothing to compare for these two calls: they pass by returning when given no
    // context.
    file.SetInputText("x", nullptr);
    file.ReleaseContext(nullptr);
}

// The reading rules: how many items a text gives and what they hold.
TEST(ClipText, ReadingRules)
{
    // A complete item with id 1. In the cases below a 1 in the expected ids mostly shows that this
    // item outlived what follows it.
    const std::string full =
        "<DataInfo><ItemId>1</ItemId><CmdId>2</CmdId><ReaderId>3</ReaderId><DataIn>0A</DataIn>"
        "<DataOut>0B</DataOut><Status>4</Status><TimeInsert>04-09-2010 07:38:42.125</TimeInsert></DataInfo>";
    // An error drops the item it occurs in and ends the reading, but the items before it stay:
    // with 12x in the second of three, only id 1 is left. Stray text is an error inside an item,
    // while between items it just ends the list. A missing end tag of the root is an error, though
    // the items are kept.
    const struct {
        const char* name;
        std::string text;
        // An item without an ItemId, or with an empty one, counts as 0 here, so an empty item is
        // still an item.
        std::vector<uint32_t> ids;  // ItemId of each item read, in order
        bool error;
    } cases[] = {
        {"plain", Wrap(full), {1}, false},
        {"no declaration, white space around", " \n\t<ListCmd>\n " + full + "\n </ListCmd>\n", {1}, false},
        {"children in another order",
         Wrap("<DataInfo><TimeInsert>04-09-2010 07:38:42.125</TimeInsert><Status>4</Status><ItemId>1</ItemId>"
              "<DataOut>0B</DataOut><ReaderId>3</ReaderId><DataIn>0A</DataIn><CmdId>2</CmdId></DataInfo>"),
         {1},
         false},
        {"prefixes play no part",
         kDecl + "<a:ListCmd xmlns:a=\"urn:a\" xmlns:b=\"urn:b\"><b:DataInfo><b:ItemId>5</b:ItemId></b:DataInfo>"
                 "<x:DataInfo><q:ItemId>6</q:ItemId></x:DataInfo></a:ListCmd>",
         {5, 6},
         false},
        {"another root gives nothing", kDecl + "<ListCmds>" + full + "</ListCmds>", {}, true},
        {"DataInfo as root gives nothing", kDecl + full, {}, true},
        {"other elements are skipped with their contents",
         Wrap("<Other><DataInfo><ItemId>9</ItemId></DataInfo></Other>" + full +
              "<DataInfo><Extra><ItemId>8</ItemId></Extra><ItemId>2</ItemId></DataInfo>"),
         {1, 2},
         false},
        {"first occurrence wins, later ones are skipped even when bad",
         Wrap("<DataInfo><ItemId>3</ItemId><ItemId>4</ItemId><ItemId>bad</ItemId></DataInfo>"),
         {3},
         false},
        {"missing children keep their defaults", Wrap("<DataInfo></DataInfo><DataInfo/>"), {0, 0}, false},
        {"empty number elements read as 0", Wrap("<DataInfo><ItemId></ItemId><CmdId/></DataInfo>"), {0}, false},
        {"white space around a number", Wrap("<DataInfo><ItemId> \n 42\t</ItemId></DataInfo>"), {42}, false},
        {"largest number", Wrap("<DataInfo><ItemId>4294967295</ItemId></DataInfo>"), {4294967295u}, false},
        {"12x in the second of three",
         Wrap("<DataInfo><ItemId>1</ItemId></DataInfo><DataInfo><ItemId>12x</ItemId></DataInfo>"
              "<DataInfo><ItemId>3</ItemId></DataInfo>"),
         {1},
         true},
        {"number too large",
         Wrap("<DataInfo><ItemId>1</ItemId></DataInfo><DataInfo><ItemId>4294967296</ItemId></DataInfo>"),
         {1},
         true},
        {"negative number", Wrap("<DataInfo><ItemId>-1</ItemId></DataInfo>"), {}, true},
        {"signed number", Wrap("<DataInfo><ItemId>+1</ItemId></DataInfo>"), {}, true},
        {"two numbers", Wrap("<DataInfo><ItemId>1 2</ItemId></DataInfo>"), {}, true},
        {"element inside a number", Wrap("<DataInfo><ItemId>1<b/></ItemId></DataInfo>"), {}, true},
        {"element inside a data text",
         Wrap(full + "<DataInfo><ItemId>2</ItemId><DataIn>0A<b>0B</b>0C</DataIn></DataInfo>"),
         {1},
         true},
        {"stray text before the children", Wrap(full + "<DataInfo>junk<ItemId>2</ItemId></DataInfo>"), {1}, true},
        {"stray text between the children",
         Wrap(full + "<DataInfo><ItemId>2</ItemId>junk<CmdId>3</CmdId></DataInfo>"),
         {1},
         true},
        {"stray text between items ends the list",
         Wrap(full + "junk<DataInfo><ItemId>2</ItemId></DataInfo>"),
         {1},
         false},
        {"comments and processing instructions are not text",
         Wrap("<!-- c --><DataInfo><!-- c --><ItemId>7<!-- c -->0</ItemId><?pi x?></DataInfo>"),
         {70},
         false},
        {"text breaks off inside an item",
         kDecl + "<ListCmd>" + full + "<DataInfo><ItemId>2</ItemId><CmdId>3",
         {1},
         true},
        {"text breaks off inside a tag", kDecl + "<ListCmd>" + full + "<Data", {1}, true},
        {"text breaks off after the last item", kDecl + "<ListCmd>" + full, {1}, true},
        {"not XML", "this is some text from another program", {}, true},
        {"empty text", "", {}, true},
        {"only a declaration", kDecl, {}, true},
    };
    for (const auto& c : cases) {
        const ParseResult r = Parse(c.text);
        std::vector<uint32_t> ids;
        for (const auto& item : r.items) {
            // Fatal, because the next line reads through the optional. None of these cases has a
            // nil entry.
            ASSERT_TRUE(item.has_value()) << c.name;
            ids.push_back(item->ItemId);
        }
        EXPECT_EQ(ids, c.ids) << c.name;
        // Tests only whether there was an error, not which; the code itself is printed to help
        // when a case fails.
        EXPECT_EQ(r.error != 0, c.error) << c.name << " error " << r.error;
    }
}

TEST(ClipText, FieldsReadFromText)
{
    const ParseResult r = Parse(Wrap(
        "<DataInfo><ItemId>1</ItemId><CmdId>3211284</CmdId><ReaderId>2</ReaderId><DataIn> 0a  b </DataIn>"
        "<DataOut>ABC</DataOut><Status>5</Status><TimeInsert>04-09-2010 07:38:42.250</TimeInsert></DataInfo>"
        "<DataInfo><DataIn>G1</DataIn><DataOut>&#200;&amp;\xC3\xA9</DataOut><TimeInsert>junk</TimeInsert></DataInfo>"
        "<DataInfo><DataIn>   </DataIn><DataOut><![CDATA[90 00]]></DataOut></DataInfo>"));
    // No error, although the second item has bad hex and a time that cannot be read. Those fields
    // are taken as plain text and converted later with 0 for what makes no sense, unlike the
    // number fields, where bad text stops the reading.
    EXPECT_EQ(r.error, 0);
    ASSERT_EQ(r.items.size(), 3u);
    const CTraceItem& a = *r.items[0];
    EXPECT_EQ(a.CmdId, 3211284u);
    EXPECT_EQ(a.ReaderId, 2u);
    // The two tokens "0a" and "b" give two bytes; the extra spaces add none.
    EXPECT_EQ(Bytes(a, true), (std::vector<uint8_t>{0x0A, 0x0B}));
    EXPECT_EQ(Bytes(a, false), (std::vector<uint8_t>{0xAB, 0x0C}));
    EXPECT_EQ(a.Status, 5u);
    EXPECT_EQ(a.TimeInsert, Time(4, 9, 2010, 7, 38, 42, 250));
    const CTraceItem& b = *r.items[1];
    EXPECT_EQ(Bytes(b, true), (std::vector<uint8_t>{0x01}));
    // Characters that are not hex digits, bytes of 128 and above included,
    // are worth 0.
    EXPECT_EQ(Bytes(b, false), (std::vector<uint8_t>{0x00, 0x00}));
    EXPECT_EQ(b.TimeInsert, LocalTime{});
    // A text of spaces only is not empty but holds no bytes: no buffer.
    const CTraceItem& c = *r.items[2];
    EXPECT_EQ(c.DataIn, nullptr);
    EXPECT_EQ(c.DataInLen, 0u);
    // A CDATA section is read like ordinary text.
    EXPECT_EQ(Bytes(c, false), (std::vector<uint8_t>{0x90, 0x00}));
}

TEST(ClipText, NilDataInfoGivesNoObject)
{
    const ParseResult r = Parse(
        Wrap("<DataInfo xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:nil=\"true\"/>"
             "<DataInfo><ItemId>6</ItemId></DataInfo>"));
    EXPECT_EQ(r.error, 0);
    // The nil element keeps its place in the list as a null entry, so the item after it is the
    // second and not the first.
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_FALSE(r.items[0].has_value());
    ASSERT_TRUE(r.items[1].has_value());
    EXPECT_EQ(r.items[1]->ItemId, 6u);
}

TEST(ClipText, DeepNestingAndLongTextsAreHandled)
{
    const std::string first = "<DataInfo><ItemId>1</ItemId></DataInfo>";
    // A reader that called itself for each level would use stack in proportion to the depth, and
    // the largest depth is there to bring that out.
    for (int depth : {100, 20000, 500000}) {
        std::string deep = "<DataInfo><ItemId>2</ItemId><Q>";
        for (int i = 0; i < depth; ++i)
            deep += "<a>";
        for (int i = 0; i < depth; ++i)
            deep += "</a>";
        deep += "</Q></DataInfo>";
        // The item after the deep one shows that the skipping ended at the right end tag and did
        // not swallow what follows.
        const ParseResult r = Parse(Wrap(first + deep + "<DataInfo><ItemId>3</ItemId></DataInfo>"));
        // An unknown element is skipped whatever its depth.
        EXPECT_EQ(r.items.size(), 3u) << depth;
    }
    {
        // Unclosed nesting: the text ends inside it.
        std::string deep = "<DataInfo><ItemId>2</ItemId>";
        for (int i = 0; i < 200000; ++i)
            deep += "<a>";
        const ParseResult r = Parse(kDecl + "<ListCmd>" + first + deep);
        // The item left open is dropped, and the finished one before it stays.
        EXPECT_EQ(r.items.size(), 1u);
        EXPECT_NE(r.error, 0);
    }
    {
        std::string hex;
        for (int i = 0; i < 1000000; ++i)
            hex += "5A ";
        // The input is a million separate tokens and the output a single token of 3,000,000
        // digits, which makes 1,500,000 bytes. In the time, the day takes 11 and the next
        // character is a 1 instead of a dash, so the month stays 0.
        const ParseResult r = Parse(Wrap("<DataInfo><DataIn>" + hex + "</DataIn><DataOut>" + std::string(3000000, 'f') +
                                         "</DataOut><TimeInsert>" + std::string(100000, '1') +
                                         "</TimeInsert></DataInfo>"));
        ASSERT_EQ(r.items.size(), 1u);
        EXPECT_EQ(r.items[0]->DataInLen, 1000000u);
        EXPECT_EQ(r.items[0]->DataIn[999999], 0x5A);
        EXPECT_EQ(r.items[0]->DataOutLen, 1500000u);
        EXPECT_EQ(r.items[0]->TimeInsert.wDay, 11);
        EXPECT_EQ(r.items[0]->TimeInsert.wMonth, 0);
    }
}

TEST(ClipText, NoLimitOnTheNumberOfItems)
{
    // More DataInfo elements than gSOAP's default limit of a sequence.
    std::string body;
    // The default of SOAP_MAXOCCURS in gSOAP is 100000, so this goes five past it. Empty elements
    // keep the text short.
    for (int i = 0; i < 100005; ++i)
        body += "<DataInfo/>";
    const ParseResult r = Parse(Wrap(body));
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.items.size(), 100005u);
}

TEST(ClipText, IdsAndReferencesAreSafe)
{
    const std::string item = "<ItemId>1</ItemId>";
    // References backward, forward, to a missing id, to a doubled id, to an element of another
    // type and to the enclosing root.
    const std::string cases[] = {
        Wrap("<DataInfo id=\"a\">" + item + "</DataInfo><DataInfo href=\"#a\"/>"),
        Wrap("<DataInfo href=\"#a\"/><DataInfo id=\"a\">" + item + "</DataInfo>"),
        Wrap("<DataInfo href=\"#missing\"/><DataInfo>" + item + "</DataInfo>"),
        Wrap("<DataInfo id=\"a\">" + item + "</DataInfo><DataInfo id=\"a\">" + item + "</DataInfo>"),
        Wrap("<DataInfo><ItemId id=\"n\">1</ItemId></DataInfo><DataInfo href=\"#n\"/>"),
        Wrap("<DataInfo><DataIn id=\"s\">0A</DataIn><DataOut href=\"#s\"/></DataInfo>"),
        Wrap("<DataInfo ref=\"a\"/><DataInfo xsi:type=\"xsd:string\">" + item + "</DataInfo>"),
        kDecl + "<ListCmd id=\"r\"><DataInfo href=\"#r\"/></ListCmd>",
    };
    for (const std::string& text : cases) {
        const ParseResult r = Parse(text);
        for (const auto& entry : r.items) {
            // Whether such a text is an error, and how many entries it gives, is left open. An
            // entry may be null, so it is tested first. The one DataIn text in these cases is
            // "0A", hence at most one byte.
            if (entry) {
                EXPECT_LE(entry->DataInLen, 1u) << text;
            }
        }
    }
}

TEST(ClipText, MutatedTextsNeverBreakTheReader)
{
    // A fixed pseudo-random sequence of damaged copies of a valid text: each
    // must read without a crash or an overread (run under the sanitizers).
    auto a = Item(0, 3211320, 1, {}, {0x06, 0x00, 0x00, 0x00}, 0, Time(4, 9, 2010, 7, 38, 42, 125));
    auto b = Item(1, 3211284, 1, {0x00, 0xA4, 0x04, 0x00}, {0x90, 0x00}, 0, Time(4, 9, 2010, 7, 38, 42, 250));
    const std::string valid = Write({a.get(), b.get()});
    // The literal ends in a written \0 besides the one the compiler adds. Taking sizeof less 1
    // leaves out the second but keeps the first, so a zero byte can be put into the text as well.
    const char pieces[] = "<>/&;#\"'=:x \n\x80\xFF\0";
    // The seed is fixed, so a failing round comes back the same on the next run. Changing the
    // number or order of next() calls changes all the texts after that point.
    uint32_t seed = 12345;
    // The comma operator first steps the seed, which wraps at 32 bits, and then returns its upper
    // 24 bits. The low bits of such a generator repeat after a short period and would make poor
    // choices for the small remainders taken below.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFFFF; };
    for (int round = 0; round < 3000; ++round) {
        std::string text = valid;
        // One to four edits are made on top of each other, so later ones work on text that is
        // already damaged.
        for (int k = 1 + static_cast<int>(next() % 4); k > 0; --k) {
            const size_t at = next() % text.size();
            switch (next() % 4) {
            case 0: text[at] = pieces[next() % (sizeof pieces - 1)]; break;
            // Removes up to 8 characters; erase stops by itself at the end of the text.
            case 1: text.erase(at, 1 + next() % 8); break;
            case 2: text.insert(at, 1, pieces[next() % (sizeof pieces - 1)]); break;
            // Cuts the text off at this point, which leaves nothing when at is 0.
            case 3: text.resize(at); break;
            }
            // An empty text must end the edits, because the next round would take a remainder by a
            // size of 0. It is still given to the reader.
            if (text.empty())
                break;
        }
        const ParseResult r = Parse(text);
        // The undamaged text has two items. Which of them survive, and with what error, depends on
        // the damage and is not checked.
        EXPECT_LE(r.items.size(), 2u);
    }
}
