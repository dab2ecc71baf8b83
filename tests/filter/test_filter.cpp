// The filter language on the fixture trace: which items each expression
// keeps (the expected sets worked out from the items by hand), the errors
// with their columns, the failure rule, hex patterns and the find pattern.
#include "FilterFixture.h"
#include "decode/Decode.h"
#include "filter/Filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class FilterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        readers = filter_fixture::Readers();
        items = filter_fixture::Items();
    }
    const ReaderInfo* ReaderOf(const CTraceItem& item) const
    {
        for (const ReaderInfo& r : readers)
            if (static_cast<uint32_t>(r.Id) == item.ReaderId)
                return &r;
        return nullptr;
    }
    template <class Pred>
    std::vector<uint32_t> Kept(Pred pred) const
    {
        std::vector<uint32_t> ids;
        for (const auto& item : items)
            if (pred(*item, ReaderOf(*item)))
                ids.push_back(item->ItemId);
        return ids;
    }
    std::vector<uint32_t> Kept(const CFilter& f) const
    {
        return Kept([&f](const CTraceItem& i, const ReaderInfo* r) { return f.Matches(i, r); });
    }

    std::vector<ReaderInfo> readers;
    std::vector<std::unique_ptr<CTraceItem>> items;
};

using Ids = std::vector<uint32_t>;
const Ids kAll = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

struct Case {
    const char* expression;
    Ids kept;
};

TEST_F(FilterTest, ExpressionsKeepTheirRows)
{
    const Case cases[] = {
        {"", kAll},
        {"   ", kAll},
        {"failed", {3, 4, 5, 8, 9}},
        {"not failed", {0, 1, 2, 6, 7, 10, 11}},
        {"failed == false", {0, 1, 2, 6, 7, 10, 11}},
        {"failed != no", {3, 4, 5, 8, 9}},
        // instruction by name (any letter case) and by byte
        {"ins == VERIFY", {3, 4}},
        {"ins == verify", {3, 4}},
        {"ins == 20", {3, 4}},
        {"ins == 0x20", {3, 4}},
        {"ins == \"20\"", {3, 4}},
        {"ins != VERIFY", {0, 1, 2, 5, 6, 7, 8, 9, 10, 11}},
        {"ins == \"GET DATA\"", {6}},
        {"ins == get_data", {6}},
        {"ins == A4", {2, 8, 11}},
        {"ins == SELECT", {2, 8, 11}},
        {"ins ~ resp", {7}},
        {"ins > C0", {6}},
        {"ins > B0", {6, 7}},
        {"cla == 80", {6}},
        {"cla != 00", {0, 1, 6, 9, 10}},
        // status word, with X for any digit
        {"sw == 9000", {2, 7, 11}},
        {"sw == 6AXX", {5}},
        {"sw == 6xxx", {3, 4, 5, 6}},
        {"sw != 9000", {0, 1, 3, 4, 5, 6, 8, 9, 10}},
        {"sw1 == 61", {6}},
        {"sw > 9000", {}},
        {"sw < 6200", {6}},
        {"sw ~ c2", {3}},
        // request by name in its several spellings and by code
        {"code == transmit", {2, 3, 4, 5, 6, 7, 8, 11}},
        {"code == \"Smartcard power.\"", {0}},
        {"code == 'smartcard power'", {0}},
        {"code == IOCTL_SMARTCARD_IS_PRESENT", {9}},
        {"code == \"is present\"", {9}},
        {"code == 310018", {10}},
        {"code == 0x00310008", {1}},
        {"code ~ attribute", {1}},
        {"code ~ 31000", {0, 1}},
        // completion status
        {"status == 0", {0, 1, 2, 3, 4, 5, 6, 7, 10, 11}},
        {"status != 0", {8, 9}},
        {"status == C00000BB", {8}},
        {"status == pending", {9}},
        {"status == \"Command not supported.\"", {8}},
        {"status ~ supported", {8}},
        {"status > 100", {8, 9}},
        // the decoder's names and meanings (those of the Decode tab)
        {"status == STATUS_PENDING", {9}},
        {"status == not_supported", {8}},
        {"status == STATUS_IO_TIMEOUT", {}},
        {"code == IOCTL_SMARTCARD_EJECT", {10}},
        {"sw ~ \"file or application not found\"", {5}},
        {"sw ~ \"tries left\"", {3}},
        // reader by Id (decimal) or name
        {"reader == 2", {4, 11}},
        {"reader == \"other reader\"", {4, 11}},
        {"reader == \"Other Reader (Id:2)\"", {4, 11}},
        {"reader ~ \"Id:1\"", {0, 1, 2, 3, 5, 6, 7, 8, 9}},
        {"reader > 1", {4, 10, 11}},
        {"reader ~ nobody", {}},
        // input length
        {"len == 0", {9, 10}},
        {"len > 16", {2, 3, 4}},
        {"len < 0x10", {0, 1, 5, 6, 7, 8, 9, 10, 11}},
        {"len ~ 7", {3, 4}},
        // data, as hex patterns in both spellings
        {"in ~ \"A4 04 00\"", {2, 8}},
        {"in ~ a40400", {2, 8}},
        {"in ~ 0xA40400", {2, 8}},
        {"out ~ 9000", {2, 7, 11}},
        {"in == \"01 00 00 00\"", {0}},
        {"in != \"01 00 00 00\"", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"in ~ 3F00 or out ~ 3F00", {8, 11}},
        // any cell
        {"text ~ \"not supported\"", {8}},
        {"text ~ select", {2, 8, 11}},
        {"text == SELECT", {2, 8, 11}},
        {"text ~ 'Virtual Reader A'", {0, 1, 2, 3, 5, 6, 7, 8, 9}},
        {"text ~ \"No data.\"", {9, 10}},
        {"text ~ 0710:20", {}},                                 // the end of one cell and the start of the next
        {"text ~ 0007 and text ~ \"virtual reader\"", {2, 7}},  // Lc of 2, Item of 7
        {"text == 00000007 or text == '10:20:08.000'", {7, 8}},
        {"text ~ '3f 00'", {8, 11}},  // the Data cell
        // joining, precedence (and before or), keywords in any case
        {"(ins == VERIFY or ins == READ_BINARY) and failed", {3, 4, 5}},
        {"ins == VERIFY or ins == READ_BINARY and failed", {3, 4, 5}},
        {"not (code == \"is present\" or code == \"is absent\")", {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11}},
        {"FAILED AND Reader == 2", {4}},
        {"ins==verify and not sw==9000", {3, 4}},
        {"not not failed", {3, 4, 5, 8, 9}},
        {"((failed))", {3, 4, 5, 8, 9}},
    };
    for (const Case& c : cases) {
        CFilter f;
        FilterError e;
        ASSERT_TRUE(f.Parse(c.expression, &e)) << c.expression << ": " << e.Text();
        EXPECT_EQ(Kept(f), c.kept) << c.expression;
    }
}

struct ErrorCase {
    const char* expression;
    size_t column;
    const char* message;  // a part of the message
};

TEST_F(FilterTest, WrongExpressionsSayWhereAndFilterNothing)
{
    const ErrorCase cases[] = {
        {"foo == 1", 1, "unknown field 'foo'"},
        {"ins = 20", 5, "'=' is not an operator"},
        {"ins ==", 7, "expected a value after '=='"},
        {"ins == VERYFY", 8, "no instruction is named 'VERYFY'"},
        {"(failed", 8, "missing ')' for the '(' at column 1"},
        {"failed)", 7, "')' without its '('"},
        {"failed failed", 8, "expected 'and' or 'or'"},
        {"ins == 123", 8, "too many digits for ins"},
        {"sw < 6XXX", 6, "X (any digit) only with == or !="},
        {"in ~ A4B", 6, "not a hex pattern"},
        {"out == \"\"", 8, "not a hex pattern"},
        {"in > 00", 4, "compared with ==, != or ~"},
        {"text < a", 6, "compared with ==, != or ~"},
        {"text ~ \"abc", 8, "no closing \""},
        {"len == big", 8, "'len' needs a number"},
        {"len == 99999999999", 8, "'len' needs a number"},
        {"ins", 1, "'ins' needs an operator"},
        {"ins and failed", 5, "'ins' needs an operator"},
        {"and failed", 1, "expected a field"},
        {"not", 4, "expected a field, 'not', 'failed' or '(' before the end"},
        {"status == nothing", 11, "no status is named"},
        {"code == fly", 9, "no request is named"},
        {"code < transmit", 8, "needs a hex number"},
        {"cla == ZZ", 8, "'cla' needs a hex number"},
        {"reader < abc", 10, "needs a reader Id"},
        {"failed > 1", 8, "only with == or !="},
        {"failed == maybe", 11, "true or false"},
        {"sw != 90 !", 10, "'!' is not an operator"},
        {"ins >= 20", 5, "'>=' is not an operator"},
        // columns count characters, not bytes
        {"text ~ \xC3\xA9 and x == 1", 14, "unknown field 'x'"},
    };
    for (const ErrorCase& c : cases) {
        CFilter f;
        ASSERT_TRUE(f.Parse("failed"));
        FilterError e;
        EXPECT_FALSE(f.Parse(c.expression, &e)) << c.expression;
        EXPECT_EQ(e.Column, c.column) << c.expression << ": " << e.Text();
        EXPECT_NE(e.Message.find(c.message), std::string::npos) << c.expression << ": " << e.Message;
        // A wrong expression filters nothing out.
        EXPECT_TRUE(f.IsEmpty()) << c.expression;
        EXPECT_EQ(Kept(f), kAll) << c.expression;
    }
    FilterError e;
    CFilter f;
    EXPECT_FALSE(f.Parse("text ~ \xC3\xA9 and x == 1", &e));
    EXPECT_EQ(e.Position, 14u);
    EXPECT_EQ(e.Text().rfind("column 14: ", 0), 0u);
}

TEST_F(FilterTest, DeepNestingAndLongInputEndWithAnAnswer)
{
    CFilter f;
    FilterError e;
    EXPECT_FALSE(f.Parse(std::string(100000, '(') + "failed" + std::string(100000, ')'), &e));
    EXPECT_NE(e.Message.find("nested too deeply"), std::string::npos);
    std::string nots;
    for (int i = 0; i < 50000; ++i)
        nots += "not ";
    EXPECT_FALSE(f.Parse(nots + "failed", &e));
    EXPECT_NE(e.Message.find("nested too deeply"), std::string::npos);
    // Long flat chains are fine.
    std::string chain = "failed";
    for (int i = 0; i < 20000; ++i)
        chain += " or ins == 20";
    ASSERT_TRUE(f.Parse(chain, &e)) << e.Text();
    EXPECT_EQ(Kept(f), (Ids{3, 4, 5, 8, 9}));
    // Any bytes at all give a result, never a crash.
    std::string junk;
    for (int i = 0; i < 4096; ++i)
        junk += static_cast<char>((i * 7919) & 0xFF);
    f.Parse(junk, &e);
}

TEST_F(FilterTest, FailedRule)
{
    EXPECT_EQ(Kept([](const CTraceItem& i, const ReaderInfo*) { return IsFailedItem(i); }), (Ids{3, 4, 5, 8, 9}));
    // Only a transmit's answer carries a status word; the same bytes at the
    // end of an attribute's value are no failure (item 1 ends in 6F 00).
    auto item = filter_fixture::Item(0, 0x00310014, 1, filter_fixture::Io({0, 0xB0, 0, 0, 2}),
                                     filter_fixture::Io({1, 2, 0x6F, 0x00}), 0);
    EXPECT_TRUE(IsFailedItem(*item));
    item->CmdId = 0x00310008;
    EXPECT_FALSE(IsFailedItem(*item));
    // The final status word of one command: normal processing succeeds,
    // warnings and errors fail; the telecom groups are normal under the SIM
    // and UICC classes only.
    struct SwCase {
        int cla, sw1, sw2;
        bool failed;
    };
    for (const SwCase& c : std::initializer_list<SwCase>{
             {0x00, 0x90, 0x00, false}, {0x00, 0x90, 0x01, true},  {0x00, 0x61, 0x00, false}, {0x00, 0x61, 0x10, false},
             {0x00, 0x62, 0x83, true},  {0x00, 0x63, 0xC0, true},  {0x00, 0x63, 0xC2, true},  {0x00, 0x64, 0x00, true},
             {0x00, 0x67, 0x00, true},  {0x00, 0x6D, 0x00, true},  {0x00, 0x6C, 0x10, true},  {0xA0, 0x9F, 0x16, false},
             {0xA0, 0x91, 0x0B, false}, {0xA0, 0x92, 0x02, false}, {0xA0, 0x98, 0x04, true},  {0xA0, 0x94, 0x04, true},
             {0x80, 0x91, 0x0B, false}, {0x00, 0x9F, 0x10, false}, {0xFF, 0x91, 0x00, true},  {0xFF, 0x9F, 0x10, true},
             {0x90, 0x91, 0x00, true}}) {
        auto t = filter_fixture::Item(0, 0x00310014, 1, filter_fixture::Io({c.cla, 0xB0, 0, 0, 2}),
                                      filter_fixture::Io({c.sw1, c.sw2}), 0);
        EXPECT_EQ(IsFailedItem(*t), c.failed) << std::hex << c.cla << " " << c.sw1 << c.sw2;
    }
    // A transmit without an answer fails only by its status.
    auto bare = filter_fixture::Item(0, 0x00310014, 1, filter_fixture::Io({0, 0xB0, 0, 0, 2}), {}, 0);
    EXPECT_FALSE(IsFailedItem(*bare));
}

// A 6CXX is no failure when the next command of its reader retries it with
// the exact Le; the filter sees that when it reads the rows in list order.
TEST_F(FilterTest, FailedFollowsTheRetryOfA6C)
{
    using filter_fixture::Io;
    using filter_fixture::Item;
    std::vector<std::unique_ptr<CTraceItem>> v;
    v.push_back(Item(0, 0x00310014, 1, Io({0x00, 0xB0, 0x00, 0x00, 0x00}), Io({0x6C, 0x40}), 0));  // retried
    v.push_back(Item(1, 0x00310028, 2, {}, {}, 0));                                                // other reader
    v.push_back(Item(2, 0x00310014, 1, Io({0x00, 0xB0, 0x00, 0x00, 0x40}), Io({0x90, 0x00}), 0));  // the retry
    v.push_back(Item(3, 0x00310014, 1, Io({0x00, 0xCA, 0x01, 0x01, 0x00}), Io({0x6C, 0x05}), 0));  // not retried
    v.push_back(Item(4, 0x00310014, 1, Io({0x00, 0xCA, 0x01, 0x02, 0x05}), Io({0x90, 0x00}), 0));  // other P2
    v.push_back(Item(5, 0x00310014, 1, Io({0x00, 0xB2, 0x01, 0x04, 0x00}), Io({0x6C, 0x1C}), 0));  // last row
    std::vector<CTraceItem*> rows;
    for (auto& i : v)
        rows.push_back(i.get());
    const CDecodeVectorList list(rows);
    CFilter f;
    ASSERT_TRUE(f.Parse("failed"));
    Ids kept;
    for (size_t i = 0; i < rows.size(); ++i)
        if (f.Matches(list, i, nullptr))
            kept.push_back(rows[i]->ItemId);
    EXPECT_EQ(kept, (Ids{3, 5}));
    EXPECT_FALSE(IsFailedItem(list, 0));
    EXPECT_TRUE(IsFailedItem(*rows[0]));  // without neighbours nothing retried it
}

// cla, ins and sw are read as the Decode tab reads them: a transmit's APDU
// after its header's own length (12 with 4 bytes of protocol information),
// and only a transmit has them.
TEST_F(FilterTest, ApduFieldsFollowTheDecoder)
{
    std::vector<uint8_t> in = {0x02, 0, 0, 0, 0x0C, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0xA4, 0x04, 0x00, 0x00};
    auto t = filter_fixture::Item(0, 0x00310014, 1, in, filter_fixture::Io({0x90, 0x00}), 0);
    auto attr = filter_fixture::Item(1, 0x0031000C, 1, filter_fixture::Io({0x00, 0xA4, 0x04, 0x00}), {}, 0);
    const struct {
        const char* expression;
        bool transmit, attribute;
    } cases[] = {
        {"ins == SELECT", true, false}, {"ins == A4", true, false},  {"cla == 00", true, false},
        {"ins == BB", false, false},    {"cla == AA", false, false}, {"sw == 9000", true, false},
    };
    for (const auto& c : cases) {
        CFilter f;
        ASSERT_TRUE(f.Parse(c.expression)) << c.expression;
        EXPECT_EQ(f.Matches(*t, nullptr), c.transmit) << c.expression;
        EXPECT_EQ(f.Matches(*attr, nullptr), c.attribute) << c.expression;
    }
}

// An instruction's name is the decoder's for its class (and P1) or the
// list's for its byte; a term keeps no table per class and byte.
TEST_F(FilterTest, InstructionNamesByClassAndList)
{
    using filter_fixture::Io;
    auto install = filter_fixture::Item(0, 0x00310014, 1, Io({0x80, 0xE6, 0x0C, 0x00, 0x00}), Io({0x90, 0x00}), 0);
    auto status = filter_fixture::Item(1, 0x00310014, 1, Io({0x80, 0xF2, 0x00, 0x0C, 0x00}), Io({0x90, 0x00}), 0);
    auto getStatus = filter_fixture::Item(2, 0x00310014, 1, Io({0x80, 0xF2, 0x80, 0x00, 0x00}), Io({0x90, 0x00}), 0);
    auto sim = filter_fixture::Item(3, 0x00310014, 1, Io({0xA0, 0x88, 0x00, 0x00, 0x00}), Io({0x9F, 0x0C}), 0);
    const struct {
        const char* expression;
        bool install, status, getStatus, sim;
    } cases[] = {
        {"ins == INSTALL", true, false, false, false},
        {"ins == \"TERMINATE DF\"", true, false, false, false},
        {"ins == STATUS", false, true, false, false},
        {"ins == \"GET STATUS\"", false, false, true, false},
        {"ins ~ status", false, true, true, false},
        {"ins == RUN_GSM_ALGORITHM", false, false, false, true},
        {"ins == \"INTERNAL AUTHENTICATE\"", false, false, false, true},  // the list's text of 88
        {"ins ~ f2", false, true, true, false},
        {"ins ~ 8", false, false, false, true},
    };
    for (const auto& c : cases) {
        CFilter f;
        ASSERT_TRUE(f.Parse(c.expression)) << c.expression;
        EXPECT_EQ(f.Matches(*install, nullptr), c.install) << c.expression;
        EXPECT_EQ(f.Matches(*status, nullptr), c.status) << c.expression;
        EXPECT_EQ(f.Matches(*getStatus, nullptr), c.getStatus) << c.expression;
        EXPECT_EQ(f.Matches(*sim, nullptr), c.sim) << c.expression;
    }
}

TEST(HexPattern, Forms)
{
    std::vector<uint8_t> b;
    EXPECT_TRUE(ParseHexPattern("A4 04 00", b));
    EXPECT_EQ(b, (std::vector<uint8_t>{0xA4, 0x04, 0x00}));
    EXPECT_TRUE(ParseHexPattern("a40400", b));
    EXPECT_EQ(b, (std::vector<uint8_t>{0xA4, 0x04, 0x00}));
    EXPECT_TRUE(ParseHexPattern("  0x3f00 ", b));
    EXPECT_EQ(b, (std::vector<uint8_t>{0x3F, 0x00}));
    for (const char* bad : {"", " ", "A", "A4 0", "A 4", "G0", "0x", "A4-04", "select"})
        EXPECT_FALSE(ParseHexPattern(bad, b)) << bad;
}

TEST_F(FilterTest, FindPattern)
{
    auto found = [this](const std::string& text) {
        const CFindPattern p(text);
        return Kept([&p](const CTraceItem& i, const ReaderInfo* r) { return p.Matches(i, r); });
    };
    EXPECT_EQ(found("select"), (Ids{2, 8, 11}));  // Card command cell, any case
    EXPECT_EQ(found("a40400"), (Ids{2, 8}));      // bytes of the input
    EXPECT_EQ(found("A4 04 00"), (Ids{2, 8}));
    EXPECT_EQ(found("6a82"), (Ids{5}));       // the answer (bytes and Cmd. ret)
    EXPECT_EQ(found("11 22 33"), (Ids{7}));   // inside the response data
    EXPECT_EQ(found("other"), (Ids{4, 11}));  // Reader cell
    EXPECT_EQ(found("Pending."), (Ids{9}));
    EXPECT_EQ(found("00000007"), (Ids{7}));  // Item cell
    EXPECT_EQ(found(""), (Ids{}));
    EXPECT_EQ(found("no such text"), (Ids{}));
    EXPECT_EQ(found("0710:20"), (Ids{}));  // across the Item and Time cells
    EXPECT_EQ(found("A (Id:1)"), (Ids{0, 1, 2, 3, 5, 6, 7, 8, 9}));
}

TEST(FilterHelp, Lines)
{
    const std::string help = FilterHelpText();
    ASSERT_FALSE(help.empty());
    EXPECT_EQ(help.back(), '\n');
    size_t start = 0;
    while (start < help.size()) {
        const size_t nl = help.find('\n', start);
        EXPECT_LE(nl - start, 78u) << help.substr(start, nl - start);
        start = nl + 1;
    }
    for (const char* field :
         {"reader", "code", "status", "ins", "cla", "sw", "sw1", "len", "in, out", "text", "failed"})
        EXPECT_NE(help.find("    " + std::string(field) + " "), std::string::npos) << field;
}

}  // namespace
