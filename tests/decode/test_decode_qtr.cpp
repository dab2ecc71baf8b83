// qtr decode on trace files: the output form and the exit statuses.
#include "../QtrRun.h"
#include "../core/FileBuilder.h"
#include "DecodeFixture.h"

#include "engine/VarnoltDoc.h"
#include "files/TraceFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

namespace fs = std::filesystem;
using namespace decode_test;

namespace {

using qtr_test::Result;

class QtrDecode : public qtr_test::QtrTest {
protected:
    // A file holding a SELECT answered with 61XX and its GET RESPONSE.
    std::string PairFile()
    {
        CVarnoltDoc doc;
        doc.AppendItem(Transmit(10, "00 A4 04 00 02 3F 00", "61 04"));
        doc.AppendItem(Transmit(11, "00 C0 00 00 04", "6F 02 84 00 90 00"));
        return File("pair.qtr", WriteTraceBytes(doc));
    }
};

TEST_F(QtrDecode, ExampleFileInTheExactForm)
{
    const std::string f = File("ex.qtr", tracefile_test::kExample);
    const Result r = Run({"decode", f});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "#0 item 0\n"
                     "Request: IOCTL_SMARTCARD_GET_STATE\n"
                     "  Code: 0x00310038\n"
                     "Status: STATUS_SUCCESS\n"
                     "  Meaning: The operation completed successfully.\n"
                     "State: SCARD_SPECIFIC\n"
                     "\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(QtrDecode, RowsInTheOrderGivenWithTheirPairing)
{
    const std::string f = PairFile();
    Result r = Run({"decode", f, "1", "0"});
    ASSERT_EQ(r.rc, 0) << r.err;
    const auto lines = Lines(r.out, false);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "#1 item 11");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  Continues: GET RESPONSE for the answer of item 10"),
              lines.end());
    const auto second = std::find(lines.begin(), lines.end(), "#0 item 10");
    ASSERT_NE(second, lines.end());
    EXPECT_EQ(*(second - 1), "");  // an empty line closes each row
    EXPECT_NE(std::find(second, lines.end(), "  Continued by: GET RESPONSE in item 11"), lines.end());
    EXPECT_EQ(r.out.back(), '\n');

    // All rows when none are given.
    r = Run({"decode", f});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.find("#0 item 10\n"), 0u);
    EXPECT_NE(r.out.find("\n\n#1 item 11\n"), std::string::npos);

    // A filter keeps its rows with their numbers, and their pairing.
    r = Run({"decode", f, "--filter", "ins == \"GET RESPONSE\""});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out.find("#1 item 11\n"), 0u) << r.out;
    EXPECT_EQ(r.out.find("#0 item"), std::string::npos);
    EXPECT_NE(r.out.find("Continues: GET RESPONSE for the answer of item 10"), std::string::npos);
    r = Run({"decode", f, "0", "--filter", "ins == 0xC0"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");  // the row given is not kept
}

TEST_F(QtrDecode, ExitStatuses)
{
    const std::string f = PairFile();
    struct {
        std::vector<std::string> Args;
        int Rc;
    } cases[] = {
        {{"decode"}, 2},
        {{"decode", f, "x"}, 2},
        {{"decode", f, "-1"}, 2},
        {{"decode", f, "2"}, 2},  // the file has 2 rows
        {{"decode", (dir / "missing.qtr").string()}, 2},
        {{"decode", File("bad.qtr", "not a trace file")}, 2},
        {{"decode", "--help"}, 0},
        {{"decode", f, "--filter", "ins =="}, 2},
        {{"decode", f, "--filter"}, 2},
    };
    for (const auto& c : cases) {
        const Result r = Run(c.Args);
        EXPECT_EQ(r.rc, c.Rc) << c.Args.back() << ": " << r.err;
        if (c.Rc != 0) {
            EXPECT_FALSE(r.err.empty());
        }
    }
    // A file that breaks off: what was read is decoded, then the message.
    const std::string whole = Read(f);
    const std::string cut = File("cut.qtr", whole.substr(0, whole.size() - 30));
    const Result r = Run({"decode", cut});
    EXPECT_EQ(r.rc, 3) << r.err;
    EXPECT_FALSE(r.err.empty());
    EXPECT_NE(r.out.find("#0 item 10\n"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// PINs and keys show by default and as ** with --hide-secrets; the lengths
// and the rest of the tree stay.
TEST_F(QtrDecode, HideSecretsStarsPinsAndKeys)
{
    CVarnoltDoc doc;
    doc.AppendItem(Transmit(0, "00 20 00 80 08 31 32 33 34 FF FF FF FF", "63 C2"));
    doc.AppendItem(Transmit(1, "FF 82 00 00 06 A1 B2 C3 D4 E5 F6", "90 00"));
    doc.AppendItem(Transmit(2, "A0 24 00 01 10 31 32 33 34 FF FF FF FF 35 36 37 38 FF FF FF FF", "90 00"));
    doc.AppendItem(Transmit(3, "00 B0 00 00 04", "31 32 33 34 90 00"));  // no secret
    const std::string f = File("secrets.qtr", WriteTraceBytes(doc));
    const Result shown = Run({"decode", f});
    ASSERT_EQ(shown.rc, 0) << shown.err;
    EXPECT_NE(shown.out.find("31 32 33 34 FF FF FF FF"), std::string::npos);
    EXPECT_NE(shown.out.find("A1 B2 C3 D4 E5 F6"), std::string::npos);
    const Result hidden = Run({"decode", f, "--hide-secrets"});
    ASSERT_EQ(hidden.rc, 0) << hidden.err;
    for (const char* secret : {"31 32 33 34 FF", "A1 B2 C3", "35 36 37 38"})
        EXPECT_EQ(hidden.out.find(secret), std::string::npos) << secret << "\n" << hidden.out;
    for (const char* line :
         {"  Verification data (secret): ** ** ** ** ** ** ** **", "  Key: ** ** ** ** ** **", "  Lc: 8",
          "Response: 63C2: verification failed, 2 tries left", "  Data: 4 bytes: 31 32 33 34"})
        EXPECT_NE(hidden.out.find(line), std::string::npos) << line << "\n" << hidden.out;
}

}  // namespace

namespace {

// A file of many rows is decoded in blocks on several threads: the output is
// the rows' trees in row order, as the decoder makes them one by one, with
// exchanges that cross from one block to the next joined.
TEST_F(QtrDecode, ManyRowsInRowOrder)
{
    const auto make = [](uint32_t i) {
        switch (i % 5) {
        case 0: return Transmit(i, "00 A4 04 00 02 3F 00", "61 04");
        case 1: return Transmit(i, "00 C0 00 00 04", "6F 02 84 00 90 00");
        case 2: return Transmit(i, "00 B0 00 00 00", "6C 02");
        case 3: return Transmit(i, "00 B0 00 00 02", "01 02 90 00");
        default: return Transmit(i, "00 20 00 80 04 31 32 33 34", "63 C2");
        }
    };
    constexpr uint32_t kRows = 3 * 4096 + 7;  // blocks of 4096 rows, pairs across their ends
    CVarnoltDoc doc;
    std::vector<std::unique_ptr<CTraceItem>> items;
    std::vector<CTraceItem*> rows;
    for (uint32_t i = 0; i < kRows; ++i) {
        doc.AppendItem(make(i));
        items.push_back(make(i));
        rows.push_back(items.back().get());
    }
    const std::string f = File("many.qtr", WriteTraceBytes(doc));
    const CDecodeVectorList list(rows);
    std::string expected;
    for (uint32_t i = 0; i < kRows; ++i)
        expected += "#" + std::to_string(i) + " item " + std::to_string(i) + "\n" +
                    DecodeTreeText(DecodeItem(list, i)) + "\n";
    const Result r = Run({"decode", f});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(r.out == expected) << "the output differs from the trees made one by one";
    EXPECT_NE(r.out.find("#4096 item 4096\n"), std::string::npos);
    EXPECT_NE(r.out.find("Continues: GET RESPONSE for the answer of item 4095"), std::string::npos);
}

}  // namespace
