// Runs the built qtr on small trace files and checks its output and exit
// status.
#include "../QtrRun.h"
#include "FileBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

using tracefile_test::B;
using tracefile_test::kExample;


const std::string kHeader =
    "Item\tTime\tReader\tCommand\tCommand code\tData In\tData Out\tStatus\tStatus info\tCardID\tCla\tIns\t"
    "Card command\tP1\tP2\tLc\tData\tLi\tCmd. ret\tData ret\n";
const std::string kExampleRow =
    "00000000\t07:38:42.125\tP (Id:1)\tSmartcard get state.\tNo data.\t00000000\t00000004\t00000000\t"
    "Success.\t\t\t\t\t\t\t\t\t\t\t\n";

using qtr_test::Result;

class Qtr : public qtr_test::QtrTest {};

}  // namespace

TEST_F(Qtr, ShowsTheExample)
{
    const std::string f = File("ex.qtr", kExample);
    Result r = Run({"rows", f});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, kHeader + kExampleRow);
    EXPECT_EQ(r.err, "");

    r = Run({"detail", f, "0"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "Command: 00310038 \nCommand desc.: Smartcard get state.\nCommand code: No data \n"
                     "Command code desc.: -\n--\n\n--\n06 00 00 00 \n");

    r = Run({"log", f});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "07:38:42.125\tStop monitor\n");

    r = Run({"readers", f});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "1\tR1\tP\tM\t\t\t0\n");

    r = Run({"info", f});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "version: 150\nreaders: 1\nitems: 1\nmessages: 1\ninput bytes: 0\noutput bytes: 4\n"
                     "total bytes: 4\ntiming: no\n");

    r = Run({"--help"});
    EXPECT_EQ(r.rc, 0);
    for (const char* c : {"rows FILE", "detail FILE ROW", "log FILE", "readers FILE", "info FILE",
                          "convert IN -o OUT"})
        EXPECT_NE(r.out.find(c), std::string::npos) << c;
}

// List order: ascending number, stable; an unnumbered item takes its row's
// position. Readers are found by their Id.
TEST_F(Qtr, RowsInListOrderWithReadersById)
{
    B b;
    b.u32(150).u32(2);
    b.wide("").wide("First").wide("").wide("").wide("").u32(9).u32(0);
    b.wide("").wide("Second").wide("").wide("").wide("").u32(4).u32(1);
    struct It {
        uint32_t id, cmd, reader;
    };
    const It items[] = {{5, 0x00310004, 4}, {1, 0x00310008, 9}, {5, 0x00310018, 4}, {0xFFFFFFFF, 0x00310050, 0}};
    b.u32(4);
    for (const It& it : items)
        b.u32(it.id).u32(it.cmd).u32(it.reader).u32(0).u32(0).u32(0).time();
    b.u32(0);
    const std::string f = File("order.qtr", b.s);
    Result r = Run({"rows", f});
    ASSERT_EQ(r.rc, 0) << r.err;
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(r.out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[1].starts_with("00000001\t07:38:42.125\tFirst (Id:9)\tSmartcard get a")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("00000005\t07:38:42.125\tSecond (Id:4)\tSmartcard ")) << lines[2];
    EXPECT_NE(lines[2].find("Smartcard power."), std::string::npos);
    EXPECT_NE(lines[3].find("Smartcard eject."), std::string::npos);
    EXPECT_TRUE(lines[4].starts_with("00000003\t07:38:42.125\t\tUnknown\t")) << lines[4];

    r = Run({"readers", f});
    EXPECT_EQ(r.out, "9\t\tFirst\t\t\t\t0\n4\t\tSecond\t\t\t\t1\n");

    // The same numbers go into a converted file.
    const std::string out = (dir / "conv.qtr").string();
    r = Run({"convert", f, "-o", out});
    ASSERT_EQ(r.rc, 0) << r.err;
    const std::string conv = Read(out);
    ASSERT_GT(conv.size(), 200u);
    // Numbered now, the item is listed by its number when the file is read again.
    const std::string again = Run({"rows", out}).out;
    EXPECT_LT(again.find("\n00000003\t"), again.find("\n00000005\t"));
    // The last item block starts with the number 3.
    EXPECT_NE(conv.find(B().u32(3).u32(0x00310050).s), std::string::npos);
}

TEST_F(Qtr, OldVersionsAndConversion)
{
    B v100;
    v100.u32(100).u32(1).wide("Prod").wide("Maker").wide("ID").wide("svc").u32(0);
    v100.u32(2);
    for (int i = 0; i < 2; ++i)
        v100.u32(0x00310014).u32(0).u32(0).u32(1).bytes({i}).u32(0);
    const std::string f = File("old.qtr", v100.s);
    Result r = Run({"readers", f});
    EXPECT_EQ(r.out, "0\t-\tProd\tMaker\tID\tsvc\t0\n");
    r = Run({"log", f});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    r = Run({"info", f});
    EXPECT_EQ(r.out.substr(0, 35), "version: 100\nreaders: 1\nitems: 2\nme");

    const std::string out = (dir / "new.qtr").string();
    r = Run({"convert", f, "-o", out});
    ASSERT_EQ(r.rc, 0) << r.err;
    r = Run({"info", out});
    EXPECT_EQ(r.out.substr(0, 13), "version: 150\n");
    r = Run({"rows", out});
    EXPECT_NE(r.out.find("\n00000000\t"), std::string::npos);
    EXPECT_NE(r.out.find("\n00000001\t"), std::string::npos);
    r = Run({"readers", out});
    EXPECT_EQ(r.out, "0\t\tProd\tMaker\tID\tsvc\t0\n");  // a name now, although empty
}

TEST_F(Qtr, ExitStatusAndMessages)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int rc;
        std::string out;  // exact, or "*" for any
        std::string err;  // exact, or a part when it starts with "~"
    };
    const std::string ex = File("ex.qtr", kExample);
    const std::string cut = File("cut.qtr", kExample.substr(0, 100));
    const std::string v151 = File("v151.qtr", B().u32(151).u32(0).u32(0).u32(0).s);
    const std::string tiny = File("tiny.qtr", "\x96");
    const std::string vmax = File("vmax.qtr", B().u32(0xFFFFFFFF).u32(0).u32(0).u32(0).s);
    const std::string missing = (dir / "missing.qtr").string();
    const std::string eof = "An attempt was made to access an unnamed file past its end.\n";
    const std::string cutAt = eof + "qtr: " + cut + ": breaks off at byte 100\n";
    const Case cases[] = {
        {"unsupported version", {"rows", v151}, 2, "", "qtr: " + v151 + ": unsupported trace file version 151\n"},
        {"unsupported version, info", {"info", v151}, 2, "", "qtr: " + v151 + ": unsupported trace file version 151\n"},
        {"version above 2^31, unsigned", {"info", vmax}, 2, "", "qtr: " + vmax + ": unsupported trace file version 4294967295\n"},
        {"missing file", {"rows", missing}, 2, "", "qtr: " + missing + ": cannot open: not found\n"},
        {"folder", {"log", dir.string()}, 2, "", "qtr: " + dir.string() + ": cannot open: is a folder\n"},
        {"cut in the messages", {"rows", cut}, 3, kHeader + kExampleRow, cutAt},
        {"cut, log", {"log", cut}, 3, "", cutAt},
        {"cut, readers", {"readers", cut}, 3, "1\tR1\tP\tM\t\t\t0\n", cutAt},
        {"cut, detail", {"detail", cut, "0"}, 3, "*", cutAt},
        {"shorter than a version", {"info", tiny}, 2, "", "qtr: " + tiny + ": not a trace file (it holds only 1 byte)\n"},
        {"cut, convert", {"convert", cut, "-o", (dir / "never.qtr").string()}, 3, "",
         cutAt + "qtr: " + (dir / "never.qtr").string() + " was not written\n"},
        {"row out of range", {"detail", ex, "1"}, 2, "", "qtr detail: " + ex + ": no row 1 (the file has 1 rows)\n"},
        {"row not a number", {"detail", ex, "x"}, 2, "", "~usage: qtr detail FILE ROW"},
        {"negative row", {"detail", ex, "-1"}, 2, "", "~usage: qtr detail FILE ROW"},
        {"no file", {"rows"}, 2, "", "~qtr rows: FILE is missing\nusage: qtr rows FILE"},
        {"convert without -o", {"convert", ex}, 2, "", "~usage"},
        {"convert into a missing folder", {"convert", ex, "-o", (dir / "no/x.qtr").string()}, 1, "",
         "qtr: " + (dir / "no/x.qtr").string() + ": cannot write: folder " + (dir / "no").string() + ": not found\n"},
        {"unknown command", {"frobnicate"}, 2, "", "~unknown command 'frobnicate'"},
        {"no command", {}, 2, "", "~usage: qtr COMMAND"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = Run(c.args);
        EXPECT_EQ(r.rc, c.rc);
        if (c.out != "*") {
            EXPECT_EQ(r.out, c.out);
        }
        if (c.err.starts_with("~")) {
            EXPECT_NE(r.err.find(c.err.substr(1)), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
    }
    EXPECT_FALSE(fs::exists(dir / "never.qtr"));
}

// The conventions every command keeps: help on stdout with status 0, usage
// errors with status 2 and the usage on stderr, inputs that cannot be used
// (missing, a folder, empty) named with status 2, outputs that cannot be
// written named with status 1, and never an OUT (nor a temporary file) left
// by a failed run.
TEST_F(Qtr, EveryCommandKeepsTheConventions)
{
    // A usage error of each command; every command qtr --help lists gets the
    // help checks, whether it is in this table or not.
    const std::vector<std::pair<std::string, std::vector<std::string>>> usageErrors = {
        {"rows", {"--no-such-option"}},
        {"detail", {"only-a-file.qtr"}},
        {"log", {}},
        {"readers", {"a.qtr", "b.qtr"}},
        {"info", {"--no-such-option"}},
        {"convert", {"in.qtr"}},
        {"xml", {}},
        {"paste", {"x.xml"}},
        {"print", {"f.qtr"}},
        {"record", {"--reader", "x", "-o", "x.qtr"}},
        {"version", {"extra"}},
        {"send", {"--reader", "0"}},
        {"admin", {"--no-such-option"}},
        {"decode", {"--no-such-option"}},
        {"export", {"f.qtr", "--format", "csv"}},
    };
    const Result top = Run({"--help"});
    ASSERT_EQ(top.rc, 0);
    for (const char* s : {"exit status:", "  2  usage error", "  4  driver absent", "QUENWICK_DIR",
                          "$XDG_RUNTIME_DIR/quenwick", "/run/quenwick", "qtr --version"})
        EXPECT_NE(top.out.find(s), std::string::npos) << s;
    std::vector<std::string> names;
    for (size_t at = 0; (at = top.out.find("\n  qtr ", at)) != std::string::npos;) {
        at += 7;
        const std::string name = top.out.substr(at, top.out.find_first_of(" \n", at) - at);
        if (name.empty() || name[0] == '-' || name == "help" || name == "COMMAND")
            continue;
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    for (const auto& [name, args] : usageErrors)
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " is not listed";
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const Result help = Run({name, "--help"});
        EXPECT_EQ(help.rc, 0);
        EXPECT_TRUE(help.out.starts_with("usage: qtr " + name)) << help.out;
        EXPECT_NE(help.out.find("-h, --help"), std::string::npos);
        EXPECT_EQ(help.err, "");
        // -h, help NAME, and --help after other arguments: the same text,
        // before the command's own parser sees anything.
        for (const std::vector<std::string>& other :
             {std::vector<std::string>{name, "-h"}, {"help", name}, {name, "--dir", "/nonexistent", "x", "--help"}}) {
            const Result r = Run(other);
            EXPECT_EQ(r.rc, 0) << other.back();
            EXPECT_EQ(r.out, help.out) << other.back();
        }
    }
    for (const auto& [name, args] : usageErrors) {
        std::vector<std::string> all = {name};
        all.insert(all.end(), args.begin(), args.end());
        const Result r = Run(all);
        EXPECT_EQ(r.rc, 2) << name << "\n" << r.err;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_NE(r.err.find("usage: qtr " + name), std::string::npos) << name << "\n" << r.err;
    }
    const Result unknownHelp = Run({"help", "frobnicate"});
    EXPECT_EQ(unknownHelp.rc, 2);
    EXPECT_NE(unknownHelp.err.find("unknown command 'frobnicate'"), std::string::npos);
    const Result version = Run({"--version"});
    EXPECT_EQ(version.rc, 0);
    EXPECT_NE(version.out.find("qtr "), std::string::npos);
    EXPECT_NE(version.out.find("1.5.0.0"), std::string::npos);  // the driver's protocol
    EXPECT_NE(version.out.find("150"), std::string::npos);      // the trace file written

    // Inputs that cannot be used, for every command that reads a file.
    const std::string ex = File("ex.qtr", kExample);
    const std::string xml = File("items.xml", Run({"xml", ex}).out);
    const std::string out = (dir / "out.qtr").string();
    const std::string pdf = (dir / "out.pdf").string();
    const std::string missing = (dir / "missing.qtr").string();
    const std::string folder = (dir / "folder").string();
    fs::create_directory(folder);
    const std::string empty = File("empty.qtr", "");
    const bool canPrint = Run({"print", ex, "--pdf", pdf}).rc == 0;
    fs::remove(pdf);
    const std::pair<std::string, std::string> inputs[] = {
        {missing, "cannot open: not found"},
        {folder, "cannot open: is a folder"},
        {empty, "not a trace file (it is empty)"},
    };
    for (const auto& [in, says] : inputs) {
        std::vector<std::vector<std::string>> runs = {
            {"rows", in}, {"detail", in, "0"}, {"log", in}, {"readers", in}, {"info", in}, {"xml", in}, {"decode", in},
            {"convert", in, "-o", out}, {"paste", xml, "--into", in, "-o", out},
            {"export", in, "--format", "csv", "-o", out},
        };
        if (canPrint)
            runs.push_back({"print", in, "--pdf", pdf});
        for (const auto& args : runs) {
            const Result r = Run(args);
            EXPECT_EQ(r.rc, 2) << args[0] << " " << in;
            EXPECT_EQ(r.out, "") << args[0] << " " << in;
            EXPECT_EQ(r.err, "qtr: " + in + ": " + says + "\n") << args[0];
        }
    }
    for (const auto& [in, says] : {inputs[0], inputs[1]}) {
        const Result r = Run({"paste", in, "-o", out});
        EXPECT_EQ(r.rc, 2);
        EXPECT_EQ(r.err, "qtr: " + in + ": " + says + "\n");
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(pdf));

    // Outputs that cannot be written: nothing is made, the run says why.
    const std::string plain = File("plain", "a file");
    const std::pair<std::string, std::string> outputs[] = {
        {(dir / "no/such/out.qtr").string(), "cannot write: folder " + (dir / "no/such").string() + ": not found"},
        {plain + "/out.qtr", "cannot write: " + plain + " is not a folder"},
        {folder, "cannot write: is a folder"},
    };
    for (const auto& [target, says] : outputs) {
        std::vector<std::vector<std::string>> runs = {
            {"convert", ex, "-o", target},
            {"paste", xml, "-o", target},
            {"export", ex, "--format", "csv", "-o", target},
            // checked before the host is looked for
            {"record", "--dir", (dir / "no-host").string(), "--reader", "0", "-o", target},
        };
        if (canPrint)
            runs.push_back({"print", ex, "--pdf", target});
        for (const auto& args : runs) {
            const Result r = Run(args);
            EXPECT_EQ(r.rc, 1) << args[0] << " " << target;
            EXPECT_EQ(r.out, "") << args[0];
            EXPECT_EQ(r.err, "qtr: " + target + ": " + says + "\n") << args[0];
        }
    }
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_FALSE(fs::exists(dir / "no"));
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

    // A good run replaces OUT whole; OUT may not be the input itself (by
    // its name or another), which is a usage error that leaves it as it is.
    ASSERT_EQ(Run({"convert", ex, "-o", out}).rc, 0);
    const std::string first = Read(out);
    for (const std::string& same : {out, (dir / "." / "out.qtr").string()}) {
        const Result inPlace = Run({"convert", out, "-o", same});
        EXPECT_EQ(inPlace.rc, 2) << inPlace.err;
        EXPECT_NE(inPlace.err.find("OUT is the input file itself"), std::string::npos) << inPlace.err;
        EXPECT_EQ(Read(out), first);
    }
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"export", out, "--format", "csv", "-o", out},
                                               {"print", out, "--pdf", out}}) {
        const Result r = Run(args);
        EXPECT_EQ(r.rc, 2) << args[0] << ": " << r.err;
        EXPECT_EQ(Read(out), first) << args[0];
    }
}

// A file with timing: the Duration column on request, the info line, and
// the conversion that keeps it (160) or drops it (--version 150).
TEST_F(Qtr, TimingInRowsInfoAndConvert)
{
    B b;
    b.raw(kExample);
    b.s[0] = static_cast<char>(160);
    b.u32(1).u32(0).u32(0x2E8D8B00).u32(0x01DD6FE0).u32(8123456).u32(0);
    const std::string f = File("timed.qtr", b.s);

    Result r = Run({"rows", f, "--duration"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, kHeader.substr(0, kHeader.size() - 1) + "\tDuration\n" +
                         kExampleRow.substr(0, kExampleRow.size() - 1) + "\t812.345 ms\n");
    r = Run({"rows", f});
    EXPECT_EQ(r.out, kHeader + kExampleRow);
    r = Run({"rows", "--duration", File("plain.qtr", kExample)});
    EXPECT_EQ(r.out, kHeader.substr(0, kHeader.size() - 1) + "\tDuration\n" +
                         kExampleRow.substr(0, kExampleRow.size() - 1) + "\t\n");

    r = Run({"info", f});
    EXPECT_EQ(r.out, "version: 160\nreaders: 1\nitems: 1\nmessages: 1\ninput bytes: 0\noutput bytes: 4\n"
                     "total bytes: 4\ntiming: yes (1 of 1 items)\n");

    const std::string keep = (dir / "keep.qtr").string(), drop = (dir / "drop.qtr").string();
    r = Run({"convert", f, "-o", keep});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(Read(keep), b.s);
    r = Run({"convert", f, "-o", drop, "--version", "150"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(Read(drop), kExample);
    for (const char* v : {"160", "100", "x"}) {
        r = Run({"convert", f, "-o", drop, "--version", v});
        EXPECT_EQ(r.rc, 2) << v;
        EXPECT_NE(r.err.find("usage"), std::string::npos);
    }
    r = Run({"rows", f, "--durations"});
    EXPECT_EQ(r.rc, 2);
    r = Run({"decode", f});
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.out.find("\nTiming: 812.345 ms\n  Duration: 812.345 ms\n  Completed: "), std::string::npos) << r.out;
}
