// Runs the built qtr's xml and paste subcommands on small files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

// Feeds hand-made clipboard texts to the command-line program through the shell and checks its
// exit status, both output streams and the files it leaves. Each test has a fresh folder: File
// writes an input there, Path names a file in it, and Run returns the status with the captured
// streams. Text and Info build the expected XML as well as the input, so a trace made by paste can
// be compared byte for byte with what xml prints from it.
struct Result {
    int rc;
    std::string out, err;
};

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const std::string kRoot = "<ListCmd xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                          "xmlns:Tolvane1=\"http://www.tolvane.com/2000/DataType\">";

// Element order and spacing matter, because the result is compared with the program's output as a
// whole string. cmd is written in decimal: 0x00310014 appears as 3211284.
std::string Info(uint32_t id, uint32_t cmd, const std::string& in, const std::string& out, const std::string& time)
{
    return "<DataInfo><ItemId>" + std::to_string(id) + "</ItemId><CmdId>" + std::to_string(cmd) +
           "</CmdId><ReaderId>1</ReaderId><DataIn>" + in + "</DataIn><DataOut>" + out +
           "</DataOut><Status>0</Status><TimeInsert>" + time + "</TimeInsert></DataInfo>";
}

// The three items are numbered 0, 1, 2, so a trace of kA and kC has a gap that kB fits into.
const std::string kA = Info(0, 3211320, "", "06 00 00 00", "04-09-2010 07:38:42.125");
const std::string kB = Info(1, 3211284, "00 A4 04 00", "90 00", "04-09-2010 07:38:42.250");
const std::string kC = Info(2, 3211284, "00 B0 00 00 10", "6A 82", "04-09-2010 07:38:43.000");

std::string Text(const std::string& items)
{
    return kDecl + kRoot + items + "</ListCmd>";
}

class QtrClip : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An array rather than a pointer to a literal, because mkdtemp writes the chosen name into
        // it.
        char tmpl[] = "/tmp/qtr-clip-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string File(const std::string& name, const std::string& content)
    {
        const fs::path p = dir / name;
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the program is started.
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    std::string Path(const std::string& name) const { return (dir / name).string(); }
    static std::string Read(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    Result Run(const std::string& args)
    {
        const std::string out = Path("stdout"), err = Path("stderr");
        // args goes to the shell unquoted and is split at spaces. Each run overwrites the captured
        // streams of the run before.
        const std::string cmd = std::string(QTR_PATH) + " " + args + " >" + out + " 2>" + err;
        const int status = std::system(cmd.c_str());
        // A program ended by a signal has no exit status; it is reported as -1, which no test
        // expects.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Read(out), Read(err)};
    }

    fs::path dir;
};

}  // namespace

TEST_F(QtrClip, PasteThenXmlGivesTheTextBack)
{
    const std::string xml = File("in.xml", Text(kA + kB + kC));
    Result r = Run("paste " + xml + " -o " + Path("t.qtr"));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "3 items added\n");

    r = Run("xml " + Path("t.qtr"));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, Text(kA + kB + kC));

    // Rows in ascending row order, whatever order they are named in.
    r = Run("xml " + Path("t.qtr") + " 2 0 2");
    EXPECT_EQ(r.rc, 0) << r.err;
    // Row 2 was named twice but comes out once.
    EXPECT_EQ(r.out, Text(kA + kC));
}

TEST_F(QtrClip, PasteIntoATraceAppendsAndRowsFollowTheNumbers)
{
    ASSERT_EQ(Run("paste " + File("ac.xml", Text(kA + kC)) + " -o " + Path("ac.qtr")).rc, 0);
    Result r = Run("paste " + File("b.xml", Text(kB)) + " --into " + Path("ac.qtr") + " -o " + Path("abc.qtr"));
    ASSERT_EQ(r.rc, 0) << r.err;
    // The count is of the items added, not of the three the new trace holds.
    EXPECT_EQ(r.out, "1 item added\n");
    // The row of the pasted item goes between those of 0 and 2.
    r = Run("xml " + Path("abc.qtr"));
    EXPECT_EQ(r.out, Text(kA + kB + kC));
    // xml prints in row order, so the total is checked separately through info.
    r = Run("info " + Path("abc.qtr"));
    EXPECT_NE(r.out.find("items: 3\n"), std::string::npos) << r.out;
}

TEST_F(QtrClip, PasteOfTextsThatAreNotTheClipboardForm)
{
    // A text that gives no item is no clipboard text: a usage error, and no
    // file. One that breaks off or holds a malformed item gives the items
    // before the fault, as Paste in the window does.
    const struct {
        const char* name;
        std::string text;
        int rc;
        const char* says;  // on stdout for 0, on stderr otherwise (after "qtr: FILE: ")
    } cases[] = {
        {"plain text", "just some words", 2, "not a clipboard text\n"},
        {"empty file", "", 2, "not a clipboard text (it is empty)\n"},
        {"another root", kDecl + "<Other>" + kA + "</Other>", 2, "not a clipboard text\n"},
        {"breaks off in the second item", Text(kA).substr(0, (kDecl + kRoot + kA).size()) + "<DataInfo><ItemId>4", 0,
         "1 item added\n"},
        {"malformed number in the third item", Text(kA + kB + "<DataInfo><ItemId>x</ItemId></DataInfo>" + kC), 0,
         "2 items added\n"},
    };
    // The case that breaks off is cut right after kA, which drops the closing tag, and then gets
    // an unfinished item 4; only kA counts.
    for (const auto& c : cases) {
        const std::string xml = File("c.xml", c.text);
        const Result r = Run("paste " + xml + " -o " + Path("c.qtr"));
        EXPECT_EQ(r.rc, c.rc) << c.name << r.err;
        if (c.rc == 0) {
            EXPECT_EQ(r.out, c.says) << c.name;
        } else {
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_EQ(r.err, "qtr: " + xml + ": " + c.says) << c.name;
        }
        EXPECT_EQ(fs::exists(Path("c.qtr")), c.rc == 0) << c.name;
        // Removed so that a file from one case cannot satisfy the existence check of the next.
        fs::remove(Path("c.qtr"));
    }
}

TEST_F(QtrClip, ErrorsAndExitStatus)
{
    ASSERT_EQ(Run("paste " + File("in.xml", Text(kA + kB)) + " -o " + Path("t.qtr")).rc, 0);
    const std::string good = Read(Path("t.qtr"));
    // Without its last 5 bytes the trace ends too early, which the cases below expect to give
    // status 3.
    File("short.qtr", good.substr(0, good.size() - 5));
    // A trace without items: version 150, no readers, items or lines.
    File("empty.qtr", std::string("\x96\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
    // Status 2 covers bad arguments and inputs that cannot be used, 3 a trace that is cut short,
    // and 1 an output that cannot be created. Row 2 is refused because t.qtr has two items, so
    // only rows 0 and 1 exist.
    const struct {
        std::string args;
        int rc;
    } cases[] = {
        {"xml", 2},
        {"xml " + Path("t.qtr") + " x", 2},
        {"xml " + Path("t.qtr") + " -1", 2},
        {"xml " + Path("t.qtr") + " 2", 2},
        {"xml " + Path("missing.qtr"), 2},
        {"xml " + Path("short.qtr"), 3},
        {"xml " + Path("empty.qtr"), 0},  // nothing to copy: no text, a note
        {"paste " + Path("in.xml"), 2},
        {"paste -o " + Path("o.qtr"), 2},
        {"paste " + Path("in.xml") + " --into " + Path("t.qtr") + " -o " + Path("t.qtr"), 2},
        {"paste " + Path("missing.xml") + " -o " + Path("o.qtr"), 2},
        {"paste " + dir.string() + " -o " + Path("o.qtr"), 2},
        {"paste " + Path("in.xml") + " --into " + Path("missing.qtr") + " -o " + Path("o.qtr"), 2},
        {"paste " + Path("in.xml") + " --into " + Path("short.qtr") + " -o " + Path("o.qtr"), 3},
        {"paste " + Path("in.xml") + " -o " + Path("no/such/dir/o.qtr"), 1},
    };
    for (const auto& c : cases) {
        const Result r = Run(c.args);
        EXPECT_EQ(r.rc, c.rc) << c.args << "\n" << r.err;
        // Holds for the case with status 0 too, where the note about the empty trace is expected
        // on stderr.
        EXPECT_FALSE(r.err.empty()) << c.args;
    }
    // Nothing was written where a failure stopped the paste.
    EXPECT_FALSE(fs::exists(Path("o.qtr")));
    // One case names t.qtr both as --into and as -o; it must be refused with the file left
    // untouched.
    EXPECT_EQ(Read(Path("t.qtr")), good);
}
