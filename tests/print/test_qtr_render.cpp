// qtr print through its Qt helper qtr-render: where qtr finds the helper
// (beside itself, in ../lib/varnolt), what a missing or failing helper
// gives, and that qtr itself needs no Qt library.
#include "../QtrRun.h"

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

class QtrRender : public qtr_test::QtrTest {
protected:
    // A copy of the built qtr at dir/rel; its path.
    std::string PlaceQtr(const std::string& rel)
    {
        const fs::path p = dir / rel;
        fs::create_directories(p.parent_path());
        fs::copy_file(QTR_PATH, p);
        return p.string();
    }
    void PlaceHelper(const std::string& rel, const std::string& script = {})
    {
        const fs::path p = dir / rel;
        fs::create_directories(p.parent_path());
        if (script.empty()) {
            fs::copy_file(QTR_RENDER_PATH, p);
        } else {
            std::ofstream(p) << script;
            chmod(p.c_str(), 0755);
        }
    }
    qtr_test::Result RunAt(const std::string& qtr, const std::vector<std::string>& args)
    {
        std::string cmd = Quote(qtr);
        for (const auto& a : args)
            cmd += " " + Quote(a);
        cmd += " >" + Quote((dir / "stdout").string()) + " 2>" + Quote((dir / "stderr").string());
        const int status = std::system(cmd.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Read(dir / "stdout"), Read(dir / "stderr")};
    }
    // The files of a folder whose name holds ".tmp".
    std::vector<std::string> TempFiles(const fs::path& folder)
    {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().find(".tmp") != std::string::npos)
                found.push_back(e.path().string());
        return found;
    }
};

TEST_F(QtrRender, FindsItsHelperOrSaysWhereItLooked)
{
    // An empty trace of the current version: no readers, items or lines.
    const std::string trace = File("t.qtr", std::string("\x96\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));

    struct Case {
        const char* name;
        const char* qtr;     // where qtr lies, below dir
        const char* helper;  // where qtr-render lies (nullptr: nowhere)
        const char* script;  // a stand-in helper (nullptr: the real one)
        int rc;
        const char* says;  // part of stderr (nullptr: stderr is empty)
    };
    const Case cases[] = {
        {"beside", "side/qtr", "side/qtr-render", nullptr, 0, nullptr},
        {"installed", "inst/bin/qtr", "inst/lib/varnolt/qtr-render", nullptr, 0, nullptr},
        {"missing", "alone/qtr", nullptr, nullptr, 1, "cannot find qtr-render (looked for "},
        {"fails", "fail/qtr", "fail/qtr-render", "#!/bin/sh\necho 'qtr: broken' >&2\nexit 1\n", 1, "qtr: broken"},
        {"dies", "dies/qtr", "dies/qtr-render", "#!/bin/sh\nkill -9 $$\n", 1, "ended by signal 9"},
        {"writes but fails", "half/qtr", "half/qtr-render", "#!/bin/sh\necho x > \"$3\"\nexit 1\n", 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string qtr = PlaceQtr(c.qtr);
        if (c.helper)
            PlaceHelper(c.helper, c.script ? c.script : "");
        const fs::path pdf = dir / (std::string(c.name) + ".pdf");
        const qtr_test::Result r = RunAt(qtr, {"print", trace, "--pdf", pdf.string()});
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_EQ(r.out, "");
        if (c.says) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        } else if (c.rc == 0) {
            EXPECT_EQ(r.err, "");
        }
        EXPECT_EQ(fs::exists(pdf), c.rc == 0);
        if (c.rc == 0) {
            EXPECT_EQ(Read(pdf).substr(0, 5), "%PDF-");
        }
        EXPECT_EQ(TempFiles(dir), std::vector<std::string>());
    }
}

TEST_F(QtrRender, QtrLinksNoQt)
{
    const qtr_test::Result r = RunAt("ldd", {QTR_PATH});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out.find("libQt"), std::string::npos) << r.out;
}

TEST_F(QtrRender, HelperAnswersItsUsage)
{
    const std::string helper = QTR_RENDER_PATH;
    const struct {
        std::vector<std::string> args;
        int rc;
        const char* says;
    } cases[] = {
        {{"--help"}, 0, nullptr},
        {{}, 2, "usage: qtr-render WORD"},
        {{"nonsense"}, 2, "unknown work 'nonsense'"},
        {{"pdf"}, 2, "qtr-render pdf: needs TRACE and OUT.pdf"},
        {{"pdf", (dir / "missing.qtr").string(), (dir / "o.pdf").string()}, 2, "missing.qtr"},
    };
    for (const auto& c : cases) {
        const qtr_test::Result r = RunAt(helper, c.args);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        if (c.says) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.out.find("qtr-render pdf TRACE OUT.pdf"), std::string::npos) << r.out;
        }
    }
    EXPECT_FALSE(fs::exists(dir / "o.pdf"));
}

}  // namespace
