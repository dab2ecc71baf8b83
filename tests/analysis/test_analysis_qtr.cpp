// qtr sessions and qtr stats on trace files: the forms, the JSON read back
// by a JSON reader, and the exit statuses.
#include "../QtrRun.h"
#include "AnalysisFixture.h"

#include "engine/VarnoltDoc.h"
#include "files/TraceFile.h"

#include <gtest/gtest.h>

using namespace analysis_test;
using qtr_test::Result;

namespace {

// Fixture for running qtr on a trace file made from known flows. The tests compare exact rows,
// item numbers and times, so a change to the flows or to their order here means new expected texts
// in all of those tests.
class QtrAnalysis : public qtr_test::QtrTest {
protected:
    // A trace file of the given flows on readers 1 and 2.
    std::string FlowFile(const std::string& name = "flows.qtr")
    {
        Trace t;
        EmvFlow(t);
        t.reader = 2;
        PivFlow(t);
        CVarnoltDoc doc;
        // The items are moved out of the trace in row order, so the trace must not be used after
        // this loop.
        for (auto& it : t.owned)
            doc.AppendItem(std::move(it));
        return File(name, WriteTraceBytes(doc));
    }
    // Whether python's json module reads the text (and what it prints for
    // the expression given, applied to the object d).
    std::string PyJson(const std::string& json, const std::string& expr)
    {
        // Each call overwrites the same out.json and py.txt, so only the last call's files remain
        // in the folder.
        File("out.json", json);
        // The expression lands inside print(...), so its top-level commas separate print
        // arguments: "d['rows'], d['sessions']" gives "19 2", with no tuple brackets. Quote has to
        // carry the single quotes of the expression through the shell. With 2>&1 a Python
        // traceback ends up in py.txt as well.
        const std::string cmd = "python3 -c " +
                                Quote("import json,sys; d=json.load(open(sys.argv[1])); print(" + expr + ")") + " " +
                                Quote((dir / "out.json").string()) + " > " + Quote((dir / "py.txt").string()) + " 2>&1";
        const int rc = std::system(cmd.c_str());
        std::string out = Read(dir / "py.txt");
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        // The prefix keeps a failed run from matching an expected value, and the traceback behind
        // it shows up in the test's message.
        return rc == 0 ? out : "python failed: " + out;
    }
};

TEST_F(QtrAnalysis, SessionsTextAndJson)
{
    const std::string f = FlowFile();
    Result r = Run({"sessions", f});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "trace: 19 rows, 2 readers, 2 card sessions");
    // Items count from 1 and rows from 0, so item 16 is row 15.
    EXPECT_NE(r.out.find("\n      PIN verification, reference 80 (PIV Card Application PIN): failed, 2 tries left: "
                         "item 16 (row 15), 1.000 ms\n"),
              std::string::npos)
        << r.out;

    r = Run({"sessions", f, "--format", "json"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(PyJson(r.out, "d['rows'], d['sessions'], [x['reader'] for x in d['readers']]"), "19 2 [1, 2]");
    // First and last are both included: items 5 to 11 are 11 - 5 + 1 = 7 rows.
    EXPECT_EQ(PyJson(r.out, "[(c['kind'], c['name'], c['first']['item'], c['last']['item'], c['rows']) for c in "
                            "d['readers'][0]['children'][0]['children']]"),
              "[('application', 'PPSE', 3, 4, 2), ('application', 'Visa Credit/Debit', 5, 11, 7)]");
    // The last digit of 63C2 is the number of tries left, here 2. The other two have no such
    // count, which JSON null shows as None. Both end in 9000, so the status word alone does not
    // tell a passed check from a query.
    EXPECT_EQ(PyJson(r.out, "[(v['result'], v['tries_left'], v['sw']) for v in "
                            "d['readers'][1]['children'][0]['children'][0]['children']]"),
              "[('failed', 2, '63C2'), ('passed', None, '9000'), ('query', None, '9000')]");

    // The filter is applied before the sessions are worked out. One VERIFY is left, the power-up
    // row is gone and the session says so, yet the row keeps its number from the whole trace: item
    // 9 (row 8).
    r = Run({"sessions", f, "--filter", "reader == 1 and ins == VERIFY"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "trace: 1 row, 1 reader, 1 card session\n"
                     "reader 1: item 9 (row 8), 30.000 ms\n"
                     "  card session (no power-up seen), T=0, still open at the end: item 9 (row 8), 30.000 ms\n"
                     "    PIN verification, reference 80: passed: item 9 (row 8), 30.000 ms\n");
}

TEST_F(QtrAnalysis, StatsInEachFormat)
{
    const std::string f = FlowFile();
    Result r = Run({"stats", f});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "rows: 19, transmits: 15, timing: yes");
    // The numbers are count, minimum, median, 95th percentile and maximum. With four values a
    // single slow one of 30 ms already sets the last two, while the median stays at 1 ms.
    EXPECT_NE(
        r.out.find("  interindustry  20   VERIFY                        4    1.000      1.000   30.000   30.000\n"),
        std::string::npos)
        << r.out;

    r = Run({"stats", f, "--format", "json"});
    ASSERT_EQ(r.rc, 0) << r.err;
    // The one failed PIN is the 63C2 of the sessions test. The pair [0, 7] puts all 7 of reader 2
    // into second 0, the same 7 that the CSV gives for that reader.
    EXPECT_EQ(PyJson(r.out, "d['rows'], d['outcomes']['pin_failed'], d['instructions'][0]['name'], "
                            "d['instructions'][0]['duration']['p95_ms'], d['rate']['readers'][1]['per_second']"),
              "19 1 VERIFY 30.0 [[0, 7]]");

    r = Run({"stats", f, "--format", "csv"});
    ASSERT_EQ(r.rc, 0) << r.err;
    // The + 1 takes the newline into the comparison, so the CRLF line end is checked too.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "table,key,name,count,min_ms,median_ms,p95_ms,max_ms\r\n");
    // The line end in front ties the match to the start of a row. A reader has no name and no
    // times here, but its empty cells are still written, which keeps the row at eight columns.
    EXPECT_NE(r.out.find("\r\nreader,2,,7,,,,\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\nsw,63C2,"), std::string::npos);
}

TEST_F(QtrAnalysis, UsageErrorsAndBrokenFiles)
{
    const std::string f = FlowFile();
    struct Case {
        std::vector<std::string> args;
        int rc;
        const char* err;  // part of the message
    };
    // Each case ends with status 2 and nothing on standard output, a missing trace file just like
    // a wrong option.
    const Case cases[] = {
        {{"sessions"}, 2, "FILE is missing"},
        {{"sessions", "--format", "json"}, 2, "FILE comes first"},
        {{"sessions", f, "--format", "csv"}, 2, "unknown format 'csv' (text, json)"},
        {{"sessions", f, "--filter"}, 2, "--filter needs an expression"},
        {{"sessions", f, "--filter", "ins =="}, 2, "bad filter expression"},
        {{"sessions", f, "--plot", "sw"}, 2, "unknown option '--plot'"},
        {{"stats", f, "--format", "xml"}, 2, "unknown format 'xml' (text, json, csv)"},
        {{"stats", f, "--plot", "pie", "-o", "x.png"}, 2, "unknown plot 'pie'"},
        {{"stats", f, "--plot", "sw"}, 2, "--plot needs -o"},
        {{"stats", f, "--plot", "sw", "-o", "x.pdf"}, 2, "OUT must end in .png or .svg"},
        {{"stats", f, "-o", "x.png"}, 2, "-o and --size go with --plot"},
        {{"stats", f, "--plot", "sw", "-o", "x.png", "--size", "10x10"}, 2, "--size needs"},
        {{"stats", f, "--plot", "sw", "-o", "x.png", "--format", "csv"}, 2, "--format does not go with it"},
        {{"stats", (dir / "missing.qtr").string()}, 2, "missing.qtr"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        const Result r = Run(c.args);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }

    // A file that breaks off: what was read is shown, then the message.
    const std::string whole = Read(f);
    // Dropping the last 60 bytes leaves a file that starts well and ends too early. That has its
    // own status, 3, apart from the 2 of the cases above.
    const std::string cut = File("cut.qtr", whole.substr(0, whole.size() - 60));
    const Result r = Run({"sessions", cut});
    EXPECT_EQ(r.rc, 3) << r.err;
    EXPECT_NE(r.out.find("trace: "), std::string::npos);
    EXPECT_NE(r.err.find("breaks off"), std::string::npos) << r.err;
}

TEST_F(QtrAnalysis, PlotsEachChartAsPngAndSvg)
{
    // The drawing is left to a separate program expected next to qtr. A build without it skips
    // this test instead of failing.
    if (!std::filesystem::exists(std::filesystem::path(QTR_PATH).parent_path() / "qtr-render"))
        GTEST_SKIP() << "no qtr-render in this build (no Qt)";
    const std::string f = FlowFile();
    const char* shots = std::getenv("VARNOLT_SHOTS");
    for (const char* kind : {"timeline", "durations", "ins", "sw"}) {
        SCOPED_TRACE(kind);
        const std::string png = (dir / (std::string(kind) + ".png")).string();
        const std::string svg = (dir / (std::string(kind) + ".svg")).string();
        Result r = Run({"stats", f, "--plot", kind, "-o", png});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string bytes = Read(png);
        // The size check comes first, so the substr below has bytes to work on. A PNG file starts
        // with one non-text byte, and the letters follow at positions 1 to 3.
        ASSERT_GT(bytes.size(), 5000u);
        EXPECT_EQ(bytes.substr(1, 3), "PNG");
        r = Run({"stats", f, "--plot", kind, "-o", svg, "--filter", "reader == 2", "--size", "800x500"});
        ASSERT_EQ(r.rc, 0) << r.err;
        const std::string text = Read(svg);
        EXPECT_NE(text.find("<svg"), std::string::npos);
        // The closing quote is left out of the search so that a unit or a fraction may follow the
        // 800.
        EXPECT_NE(text.find("width=\"800"), std::string::npos) << text.substr(0, 400);
        if (shots != nullptr) {
            std::filesystem::create_directories(shots);
            std::filesystem::copy_file(png, std::filesystem::path(shots) / ("qtr-plot-" + std::string(kind) + ".png"),
                                       std::filesystem::copy_options::overwrite_existing);
        }
    }
    // Nothing is written when it cannot be: a folder that is not there, a
    // trace that breaks off.
    Result r = Run({"stats", f, "--plot", "sw", "-o", (dir / "no" / "sw.png").string()});
    // A picture that cannot be written gives status 1, unlike wrong usage (2) and a broken trace
    // (3).
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("sw.png"), std::string::npos) << r.err;
    const std::string whole = Read(f);
    const std::string cut = File("cut.qtr", whole.substr(0, whole.size() - 60));
    // Unlike the sessions text, which shows the rows read before the break, a plot of a cut trace
    // leaves no file behind.
    r = Run({"stats", cut, "--plot", "sw", "-o", (dir / "cut.png").string()});
    EXPECT_EQ(r.rc, 3);
    EXPECT_FALSE(std::filesystem::exists(dir / "cut.png"));
}

TEST_F(QtrAnalysis, HelpIsCompleteAndFitsTheTerminal)
{
    for (const char* cmd : {"sessions", "stats"}) {
        SCOPED_TRACE(cmd);
        const Result r = Run({cmd, "--help"});
        EXPECT_EQ(r.rc, 0);
        EXPECT_NE(r.out.find("--filter EXPR"), std::string::npos);
        EXPECT_NE(r.out.find("--format"), std::string::npos);
        size_t start = 0;
        while (start < r.out.size()) {
            size_t end = r.out.find('\n', start);
            // A last line without a newline is measured up to the end of the text; start then
            // moves past the size and the loop ends.
            if (end == std::string::npos)
                end = r.out.size();
            // The newline is not counted, so 79 characters fit a terminal 80 columns wide with one
            // to spare.
            EXPECT_LE(end - start, 79u) << r.out.substr(start, end - start);
            start = end + 1;
        }
    }
}

}  // namespace
