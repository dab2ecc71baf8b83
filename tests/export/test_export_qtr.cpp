// qtr export: formats, rows, hiding, exit statuses, and OUT written only on
// success.
#include "../QtrRun.h"
#include "ExportFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace export_test;

namespace {

using qtr_test::Result;

// Writes the fixture into the test's folder and runs "qtr export" on it, returning exit status and
// captured output.
class QtrExport : public qtr_test::QtrTest {
protected:
    void SetUp() override
    {
        // The base class goes first, as dir is used right after it.
        QtrTest::SetUp();
        trace = (dir / "fixture.qtr").string();
        // The temporary stream closes with this statement, so qtr finds the complete file.
        std::ofstream(trace, std::ios::binary) << FixtureFile();
    }
    // qtr export ARGS...
    Result Run(const std::vector<std::string>& args)
    {
        std::vector<std::string> all{"export"};
        all.insert(all.end(), args.begin(), args.end());
        // The qualified name matters: a plain Run would call this same method again without end.
        return QtrTest::Run(all);
    }
    // Files in dir other than the fixture and the captured output.
    std::vector<std::string> Others() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string n = e.path().filename().string();
            // What remains is what an export left behind, including a partial file under another
            // name. Subfolders are not searched.
            if (n != "fixture.qtr" && n != "stdout" && n != "stderr" && n != "cut.qtr")
                names.push_back(n);
        }
        return names;
    }

    std::string trace;
};

TEST_F(QtrExport, WritesEveryFormat)
{
    for (const char* f : {"pcapng", "jsonl", "csv", "text"}) {
        SCOPED_TRACE(f);
        const fs::path out = dir / (std::string("all.") + f);
        const Result r = Run({trace, "--format", f, "-o", out.string()});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_GT(fs::file_size(out), 0u);
    }
    // A pcapng file starts with a section header block, whose type is these four bytes.
    EXPECT_EQ(Read(dir / "all.pcapng").substr(0, 4), std::string("\x0A\x0D\x0D\x0A", 4));
    const std::string jsonl = Read(dir / "all.jsonl");
    EXPECT_EQ(std::count(jsonl.begin(), jsonl.end(), '\n'), static_cast<long>(kItems.size()));
}

TEST_F(QtrExport, RowsHidingAndStandardOutput)
{
    // Row 5 is given twice and before row 2, yet two lines are expected with item 2 first: rows
    // come out once each, in file order.
    const Result r = Run({trace, "--format=jsonl", "-o", "-", "--hide-secrets", "5", "2", "5"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
    EXPECT_EQ(r.out.rfind("{\"item\":2,", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\"data\":\"****************\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("3139373330"), std::string::npos);

    // The same row without hiding must show the digits, which proves that their absence above
    // comes from --hide-secrets.
    const Result shown = Run({trace, "--format", "jsonl", "-o", "-", "5"});
    EXPECT_NE(shown.out.find("3139373330"), std::string::npos) << shown.out;
}

TEST_F(QtrExport, FilterKeepsItsRowsOfThoseGiven)
{
    const Result all = Run({trace, "--format", "text", "-o", "-", "--filter", "ins == VERIFY or sw == 6982"});
    ASSERT_EQ(all.rc, 0) << all.err;
    EXPECT_EQ(all.out.rfind("#4 item 4\n", 0), 0u) << all.out;
    EXPECT_NE(all.out.find("\n#5 item 5\n"), std::string::npos);
    EXPECT_NE(all.out.find("\n#7 item 7\n"), std::string::npos);
    // One '#' per item heading: rows 4, 5 and 7 make three.
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '#'), 3);
    // With rows: those of them the filter keeps.
    const Result some = Run({trace, "--format", "text", "-o", "-", "--filter", "ins == VERIFY", "2", "5", "6"});
    // The filter keeps rows 4 and 5, the arguments name 2, 5 and 6, so only row 5 is in both.
    ASSERT_EQ(some.rc, 0) << some.err;
    EXPECT_EQ(some.out.rfind("#5 item 5\n", 0), 0u) << some.out;
    EXPECT_EQ(std::count(some.out.begin(), some.out.end(), '#'), 1);
    // None kept: an empty export.
    const Result none = Run({trace, "--format", "jsonl", "-o", "-", "--filter", "ins == 0xEE"});
    EXPECT_EQ(none.rc, 0);
    EXPECT_EQ(none.out, "");
    const Result bad = Run({trace, "--format", "jsonl", "-o", "-", "--filter", "ins =="});
    EXPECT_EQ(bad.rc, 2);  // a usage error
    EXPECT_NE(bad.err.find("bad filter expression, column"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.out, "");
}

TEST_F(QtrExport, ExitStatusesAndNoOutputOnFailure)
{
    const std::string out = (dir / "o.csv").string();
    struct Case {
        std::vector<std::string> Args;
        int Rc;
        const char* Err;  // part of stderr
    };
    // Status 2 covers wrong arguments, an input that cannot be opened and a folder given as
    // output; status 1 is expected where the output file's parent folder does not exist.
    const Case cases[] = {
        {{trace, "-o", out}, 2, "usage: qtr export"},
        {{trace, "--format", "xml", "-o", out}, 2, "unknown export format 'xml'"},
        {{trace, "--format", "csv"}, 2, "usage: qtr export"},
        {{trace, "--format", "csv", "-o", out, "99"}, 2, "no row 99 (the file has 13 rows)"},
        {{trace, "--format", "csv", "-o", out, "x1"}, 2, "usage"},
        {{(dir / "missing.qtr").string(), "--format", "csv", "-o", out}, 2, "cannot open"},
        {{trace, "--format", "csv", "-o", (dir / "no" / "o.csv").string()}, 1, "o.csv"},
        {{trace, "--format", "csv", "-o", dir.string()}, 2, "is a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args.size() > 1 ? c.Args[1] + " " + c.Args.back() : "");
        const Result r = Run(c.Args);
        EXPECT_EQ(r.rc, c.Rc) << r.err;
        EXPECT_NE(r.err.find(c.Err), std::string::npos) << r.err;
        // Checked after each case, so a leftover is blamed on the run that made it. The message is
        // evaluated only on failure, when the list has a first element.
        EXPECT_TRUE(Others().empty()) << Others().front();
    }
    const Result help = Run({"--help"});
    EXPECT_EQ(help.rc, 0);
    EXPECT_NE(help.out.find("--hide-secrets"), std::string::npos);
}

TEST_F(QtrExport, PartlyReadFileIsExportedAsFarAsItWasRead)
{
    const std::string whole = FixtureFile();
    const std::string cut = (dir / "cut.qtr").string();
    // Dropping the last 40 bytes breaks the file inside its final item, so 12 of the 13 items can
    // still be read.
    std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() - 40);
    const fs::path out = dir / "cut.jsonl";
    const Result r = Run({cut, "--format", "jsonl", "-o", out.string()});
    // Unlike the failures above, status 3 comes with a written output file, holding the items read
    // before the break.
    EXPECT_EQ(r.rc, 3) << r.err;
    // The reported position is the length of the cut file, the point where the data ends.
    EXPECT_EQ(r.err, "qtr: " + cut + ": breaks off at byte " + std::to_string(whole.size() - 40) + "\n");
    const std::string text = Read(out);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(kItems.size() - 1));
}

}  // namespace
