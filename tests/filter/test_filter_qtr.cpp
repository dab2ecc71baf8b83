// `qtr rows FILE --filter EXPR` on the fixture trace written as a file: the
// rows each expression keeps, printed exactly as without the filter, and the
// answers to wrong expressions and arguments.
#include "../QtrRun.h"
#include "FilterFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

using qtr_test::Result;

// Runs the command-line program on the fixture trace and compares its exit code, standard output
// and standard error with what is expected. Before each test the trace is written afresh to a
// file, whose path the tests pass as an argument. The row tests take the unfiltered listing as
// their reference, so they check which rows a filter keeps and not how a row is worded. The error
// tests check that wrong input gives exit code 2 and prints no rows.
class QtrFilter : public qtr_test::QtrTest {
protected:
    void SetUp() override
    {
        QtrTest::SetUp();
        file = (dir / "fixture.qtr").string();
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs on an
        // incomplete trace.
        ASSERT_TRUE(filter_fixture::WriteFile(file));
    }
    // The final newline adds no empty entry, so titles and twelve rows give 13 lines.
    static std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    std::string file;
};

TEST_F(QtrFilter, KeepsTheRowsOfEachExpressionAsPrintedWithout)
{
    const Result all = Run({"rows", file});
    ASSERT_EQ(all.rc, 0) << all.err;
    const std::vector<std::string> lines = Lines(all.out);
    ASSERT_EQ(lines.size(), 13u);  // the titles and twelve rows
    // The titles are lines[0], so item 4 is lines[5]; its number takes eight digits and a tab,
    // nine characters.
    EXPECT_EQ(lines[5].substr(0, 9), "00000004\t");
    EXPECT_NE(lines[5].find("Other Reader (Id:2)"), std::string::npos);

    const std::pair<const char*, std::vector<int>> cases[] = {
        {"failed", {3, 4, 5, 8, 9}},
        {"ins == VERIFY", {3, 4}},
        {"ins == VERIFY and sw != 9000", {3, 4}},
        {"failed or sw1 == 61", {3, 4, 5, 6, 8, 9}},
        {"code == transmit and in ~ \"00 A4 04 00\"", {2, 8}},
        {"not (code == \"is present\" or code == \"is absent\")", {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11}},
        {"reader == \"Other Reader\"", {4, 11}},
        {"reader == 7", {10}},
        {"text ~ \"Command error code\"", {}},
        {"out ~ 9F7F", {7}},
        {"", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    };
    for (const auto& [expression, ids] : cases) {
        const Result r = Run({"rows", file, "--filter", expression});
        EXPECT_EQ(r.rc, 0) << expression << ": " << r.err;
        EXPECT_EQ(r.err, "") << expression;
        // The titles stay even when no row is kept, as for the "Command error code" case.
        std::string expected = lines[0] + "\n";
        // Item n is line n + 1 of the full listing: item 10 comes from lines[11].
        for (int id : ids)
            expected += lines[static_cast<size_t>(id) + 1] + "\n";
        EXPECT_EQ(r.out, expected) << expression;
    }
    // The option may come first, and goes with --duration.
    EXPECT_EQ(Run({"rows", "--filter", "failed", file}).out, Run({"rows", file, "--filter", "failed"}).out);
    const std::vector<std::string> timed = Lines(Run({"rows", file, "--duration", "--filter", "failed"}).out);
    const std::vector<std::string> timedAll = Lines(Run({"rows", "--duration", file}).out);
    // The titles and the failed items 3, 4, 5, 8 and 9. Their rows must equal those of the full
    // listing, durations included, although the rows between them are gone.
    ASSERT_EQ(timed.size(), 6u);
    ASSERT_EQ(timedAll.size(), 13u);
    EXPECT_EQ(timed[0], timedAll[0]);
    EXPECT_EQ(timed[1], timedAll[4]);   // item 3
    EXPECT_EQ(timed[5], timedAll[10]);  // item 9
}

TEST_F(QtrFilter, WrongExpressionsAndArguments)
{
    Result r = Run({"rows", file, "--filter", "ins == VERYFY"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.out, "");
    // The caret line has two spaces of indent and seven more, which puts the caret under column 8,
    // the V.
    EXPECT_EQ(r.err, "qtr: bad filter expression, column 8: no instruction is named 'VERYFY' (a hex byte or a "
                     "name such as VERIFY)\n  ins == VERYFY\n         ^\n");

    // The expression is read before the file.
    r = Run({"rows", (dir / "missing.qtr").string(), "--filter", "(failed"});
    // A missing file also gives 2, so only the message shows that the expression was read first.
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.err.find("column 8: missing ')'"), std::string::npos) << r.err;
    r = Run({"rows", (dir / "missing.qtr").string(), "--filter", "failed"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.out, "");

    // In turn: no value after the option, no file, the option twice, a second file.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"rows", file, "--filter"},
                                               {"rows", "--filter", "failed"},
                                               {"rows", file, "--filter", "failed", "--filter", "failed"},
                                               {"rows", file, "other.qtr"}}) {
        r = Run(args);
        EXPECT_EQ(r.rc, 2) << args.size();
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("\nusage: qtr rows FILE"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("[--filter EXPR]"), std::string::npos) << r.err;
    }

    // qtr --help describes the language.
    r = Run({"--help"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.out.find("filter expressions"), std::string::npos);
    EXPECT_NE(r.out.find("[--filter EXPR]"), std::string::npos);
}

}  // namespace
