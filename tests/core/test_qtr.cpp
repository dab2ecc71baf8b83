// Runs the built qtr on small trace files and checks its output and exit
// status.
#include "../QtrRun.h"
#include "FileBuilder.h"

#include "store/TraceItem.h"
#include "store/Journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using tracefile_test::B;

// Every line of a help text fits 79 columns (UTF-8 characters counted).
void ExpectFits(const std::string& text)
{
    // Lines are taken up to each line feed, so text behind the last one is not measured.
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = text.substr(at, nl - at);
        // UTF-8 continuation bytes have the top bits 10 and are left out, so a two-byte character
        // such as C3 A9 counts as one column. Masking with 0xC0 also makes the result the same
        // whether char is signed or not.
        const auto columns = std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
        EXPECT_LE(columns, 79) << line;
    }
}
using tracefile_test::kExample;

// The header and the row below end in a line feed. Tests that expect an additional column cut that
// last character off, append the column and put the line feed back.
const std::string kHeader =
    "Item\tTime\tReader\tCommand\tCommand code\tData In\tData Out\tStatus\tStatus info\tCardID\tCla\tIns\t"
    "Card command\tP1\tP2\tLc\tData\tLi\tCmd. ret\tData ret\n";
// The tabs after the status text are the empty card command columns: this item has no input data
// to take a card command from, but the row still has as many fields as the header.
const std::string kExampleRow =
    "00000000\t07:38:42.125\tP (Id:1)\tSmartcard get state.\tNo data.\t00000000\t00000004\t00000000\t"
    "Success.\t\t\t\t\t\t\t\t\t\t\t\n";

using qtr_test::Result;

// Adds to the shared fixture the long checks that EveryCommandKeepsTheConventions calls at its
// end, and a small journal for the recover command. The checks work in the test's own folder dir
// and run the built program, so each needs names there that no other check uses.
class Qtr : public qtr_test::QtrTest {
protected:
    void ExpectTheOutputRule(const std::string& ex, const std::string& xml, bool canPrint);
    void ExpectWritesToStandardOutputChecked(const std::string& ex, bool canPrint);
    void ExpectNoTemporaryFileAfterASignal();
    // A recording's journal of one item, ended: its path.
    std::string Journal()
    {
        CTraceItem item;
        item.CmdId = 0x00310038;
        const uint8_t out[4] = {6, 0, 0, 0};
        item.SetDataOut(out, 4);
        // A journal is a header followed by records, each one a kind and its encoded content. The
        // end record is what makes this one a finished recording and not an interrupted one.
        std::string j = EncodeJournalHeader(1);
        j += EncodeJournalRecord(kJournalItem, EncodeJournalItem(item));
        j += EncodeJournalRecord(kJournalEnd, {});
        return File("rec.qtr.journal", j);
    }
};

}  // namespace

// The readers and the message log of a recording's journal, also of one
// whose last record is cut (what came before it is shown, exit 3).
TEST_F(Qtr, ReadersAndLogOfAJournal)
{
    ReaderInfo reader;
    // The tab inside the name would break the tab-separated output, so the reader line is expected
    // to show a space in its place.
    reader.Name = "Desk\treader";
    reader.Product = "P";
    reader.Id = 3;
    CTraceItem item;
    item.CmdId = 0x00310038;
    item.ReaderId = 3;
    CMessageLine line;
    line.Time.wHour = 9, line.Time.wMinute = 5, line.Time.wSecond = 7, line.Time.wMilliseconds = 42;
    line.Text = "Start monitor";
    std::string j = EncodeJournalHeader(1);
    j += EncodeJournalRecord(kJournalReader, EncodeJournalReader(reader));
    j += EncodeJournalRecord(kJournalMessage, EncodeJournalMessage(line));
    j += EncodeJournalRecord(kJournalItem, EncodeJournalItem(item));
    const std::string whole = File("j.qtr.journal", j + EncodeJournalRecord(kJournalEnd, {}));
    // The text j has no end record yet, so taking two bytes off damages the item, its last record.
    // The reader and the message lie before it, which is why both commands still print them in
    // full and differ only in the exit status of 3.
    const std::string cut = File("cut.qtr.journal", j.substr(0, j.size() - 2));
    const std::string readers = "3\tDesk reader\tP\t\t\t\t0\n";
    const std::string log = "09:05:07.042\tStart monitor\n";
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string out;
    };
    const Case cases[] = {
        {{"readers", whole}, 0, readers},
        {{"log", whole}, 0, log},
        {{"readers", cut}, 3, readers},
        {{"log", cut}, 3, log},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const Result r = Run(c.args);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_EQ(r.out, c.out);
        // Standard error has to be empty exactly when the status is 0: a cut journal must not go
        // unmentioned, and a whole one must not cause any noise.
        EXPECT_EQ(r.err.empty(), c.rc == 0) << r.err;
    }
}

TEST_F(Qtr, ShowsTheExample)
{
    const std::string f = File("ex.qtr", kExample);
    Result r = Run({"rows", f});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, kHeader + kExampleRow);
    EXPECT_EQ(r.err, "");

    r = Run({"detail", f, "0"});
    EXPECT_EQ(r.rc, 0);
    // The item's code is not a card command with data, so the command code lines show
    // placeholders, the input part between the two rules is empty, and the four output bytes come
    // last.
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
    for (const char* c : {"rows FILE", "detail FILE ROW", "log FILE", "readers FILE", "info FILE", "convert IN -o OUT"})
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
    // In list order these become number 1, the two items numbered 5 in the order of the file, and
    // the unnumbered one at the end. Its row position is 3, so it shows 00000003 although it
    // stands behind the fives. Reader 0 is not in the list, which leaves its reader column empty.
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
    // One header line and four items.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[1].starts_with("00000001\t07:38:42.125\tFirst (Id:9)\tSmartcard get a")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("00000005\t07:38:42.125\tSecond (Id:4)\tSmartcard ")) << lines[2];
    // The two items numbered 5 are told apart by their command text: power comes before eject
    // because it comes first in the file, which only a stable sort guarantees.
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
    // Conversion has stored the 3 in the file. On the next reading it is an ordinary number, so
    // the item moves in front of the fives, while in the original file it came last.
    EXPECT_LT(again.find("\n00000003\t"), again.find("\n00000005\t"));
    // The last item block starts with the number 3.
    EXPECT_NE(conv.find(B().u32(3).u32(0x00310050).s), std::string::npos);
}

TEST_F(Qtr, OldVersionsAndConversion)
{
    B v100;
    // Version 100 stores four texts for a reader and no name or Id, its items carry no number or
    // time, and there is no message list. The commands have to fill in for all of these.
    v100.u32(100).u32(1).wide("Prod").wide("Maker").wide("ID").wide("svc").u32(0);
    v100.u32(2);
    for (int i = 0; i < 2; ++i)
        v100.u32(0x00310014).u32(0).u32(0).u32(1).bytes({i}).u32(0);
    const std::string f = File("old.qtr", v100.s);
    Result r = Run({"readers", f});
    // The dash stands for a name that the format does not have. After the conversion below the
    // field exists and is empty, so the same column is then blank.
    EXPECT_EQ(r.out, "0\t-\tProd\tMaker\tID\tsvc\t0\n");
    r = Run({"log", f});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    r = Run({"info", f});
    // The first 35 characters cover the three lines for version, readers and items, 13 + 11 + 9,
    // and the first two letters of the next line.
    EXPECT_EQ(r.out.substr(0, 35), "version: 100\nreaders: 1\nitems: 2\nme");

    const std::string out = (dir / "new.qtr").string();
    r = Run({"convert", f, "-o", out});
    ASSERT_EQ(r.rc, 0) << r.err;
    r = Run({"info", out});
    EXPECT_EQ(r.out.substr(0, 13), "version: 150\n");
    r = Run({"rows", out});
    // The old items had no numbers; the converted file lists them as 0 and 1, their positions.
    EXPECT_NE(r.out.find("\n00000000\t"), std::string::npos);
    EXPECT_NE(r.out.find("\n00000001\t"), std::string::npos);
    r = Run({"readers", out});
    EXPECT_EQ(r.out, "0\t\tProd\tMaker\tID\tsvc\t0\n");  // a name now, although empty
}

// Runs a table of good and bad calls and compares status, standard output and standard error.
// Status 2 means that the call or its input cannot be used, 1 that the output cannot be written,
// and 3 that the input breaks off, in which case what was read before the cut is still printed.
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
    // The cut at byte 100 lies behind the item and before the end of the messages. So rows still
    // prints its complete row, and log has no line to print.
    const std::string cut = File("cut.qtr", kExample.substr(0, 100));
    const std::string v151 = File("v151.qtr", B().u32(151).u32(0).u32(0).u32(0).s);
    // A single byte is less than the four that a version takes, so the file is refused as no trace
    // file before any version is compared.
    const std::string tiny = File("tiny.qtr", "\x96");
    // The version has to be printed as an unsigned number; as a signed one this would read -1.
    const std::string vmax = File("vmax.qtr", B().u32(0xFFFFFFFF).u32(0).u32(0).u32(0).s);
    const std::string missing = (dir / "missing.qtr").string();
    // Here the file ends one byte into a field, and the message then names the field's start as
    // well. For the cut at 100 it gives the end of the file only.
    const std::string cut13 = File("cut13.qtr", kExample.substr(0, 13));
    // Only qtr's own line says where the file ends.
    const std::string cutAt = "qtr: " + cut + ": breaks off at byte 100\n";
    const Case cases[] = {
        {"unsupported version", {"rows", v151}, 2, "", "qtr: " + v151 + ": unsupported trace file version 151\n"},
        {"unsupported version, info", {"info", v151}, 2, "", "qtr: " + v151 + ": unsupported trace file version 151\n"},
        {"version above 2^31, unsigned",
         {"info", vmax},
         2,
         "",
         "qtr: " + vmax + ": unsupported trace file version 4294967295\n"},
        {"missing file", {"rows", missing}, 2, "", "qtr: " + missing + ": cannot open: not found\n"},
        {"folder", {"log", dir.string()}, 2, "", "qtr: " + dir.string() + ": cannot open: is a folder\n"},
        {"cut in the messages", {"rows", cut}, 3, kHeader + kExampleRow, cutAt},
        {"cut, log", {"log", cut}, 3, "", cutAt},
        {"cut, readers", {"readers", cut}, 3, "1\tR1\tP\tM\t\t\t0\n", cutAt},
        {"cut, detail", {"detail", cut, "0"}, 3, "*", cutAt},
        {"cut inside a field",
         {"info", cut13},
         3,
         "*",
         "qtr: " + cut13 + ": breaks off at byte 13, inside the field that begins at byte 12\n"},
        {"shorter than a version",
         {"info", tiny},
         2,
         "",
         "qtr: " + tiny + ": not a trace file (it holds only 1 byte)\n"},
        {"cut, convert",
         {"convert", cut, "-o", (dir / "never.qtr").string()},
         3,
         "",
         cutAt + "qtr: " + (dir / "never.qtr").string() + " was not written\n"},
        {"row out of range", {"detail", ex, "1"}, 2, "", "qtr detail: " + ex + ": no row 1 (the file has 1 row)\n"},
        {"row not a number", {"detail", ex, "x"}, 2, "", "~usage: qtr detail FILE ROW"},
        {"negative row", {"detail", ex, "-1"}, 2, "", "~usage: qtr detail FILE ROW"},
        {"no file", {"rows"}, 2, "", "~qtr rows: FILE is missing\nusage: qtr rows FILE"},
        {"convert without -o", {"convert", ex}, 2, "", "~usage"},
        {"convert into a missing folder",
         {"convert", ex, "-o", (dir / "no/x.qtr").string()},
         1,
         "",
         "qtr: " + (dir / "no/x.qtr").string() + ": cannot write: folder " + (dir / "no").string() + ": not found\n"},
        {"unknown command", {"frobnicate"}, 2, "", "~unknown command 'frobnicate'"},
        {"no command: a short usage",
         {},
         2,
         "",
         "usage: qtr COMMAND [ARGS...]\nTry 'qtr --help' for the commands, 'qtr help COMMAND' for one of them.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = Run(c.args);
        EXPECT_EQ(r.rc, c.rc);
        // The star is used where the table leaves the text open and checks only the status and the
        // message.
        if (c.out != "*") {
            EXPECT_EQ(r.out, c.out);
        }
        // A leading tilde asks for a part of the text, found anywhere; without it the whole of
        // standard error has to match, so that an additional line would fail the case.
        if (c.err.starts_with("~")) {
            EXPECT_NE(r.err.find(c.err.substr(1)), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
    }
    // The convert case read a cut file. It must not leave a shortened copy under the name that was
    // asked for.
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
        // The text searched for is seven characters long, a line feed, two spaces, the program
        // name and a space, so the position now stands at the command's name. It is not moved past
        // the name, which keeps the line feed at the end of the line available to the next search.
        at += 7;
        const std::string name = top.out.substr(at, top.out.find_first_of(" \n", at) - at);
        if (name.empty() || name[0] == '-' || name == "help" || name == "COMMAND")
            continue;
        // A command with several forms has several lines in the help text, and its name is wanted
        // once.
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    // This looks in one direction only: each name in the table has to be listed, but a listed
    // command without a table entry is accepted and still gets the help checks below.
    for (const auto& [name, args] : usageErrors)
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " is not listed";
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const Result help = Run({name, "--help"});
        EXPECT_EQ(help.rc, 0);
        EXPECT_TRUE(help.out.starts_with("usage: qtr " + name)) << help.out;
        EXPECT_NE(help.out.find("-h, --help"), std::string::npos);
        EXPECT_EQ(help.err, "");
        // Complete on its own, within 79 columns: options, an example, and
        // the filter language where the command takes one.
        EXPECT_NE(help.out.find("\nexample"), std::string::npos) << help.out;
        // The description of the filter language has to be there exactly when the command offers
        // --filter, so both its absence and a needless copy fail.
        const bool filters = help.out.find("--filter EXPR") != std::string::npos;
        EXPECT_EQ(help.out.find("filter expressions (") != std::string::npos, filters) << help.out;
        EXPECT_EQ(help.out.find("--help for more"), std::string::npos);
        ExpectFits(help.out);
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
        // Apart from the status, nothing may appear on standard output, since a script reading it
        // would take a usage text for data.
        EXPECT_EQ(r.rc, 2) << name << "\n" << r.err;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_NE(r.err.find("usage: qtr " + name), std::string::npos) << name << "\n" << r.err;
    }
    ExpectFits(top.out);
    const Result helpHelp = Run({"help", "help"});
    EXPECT_EQ(helpHelp.rc, 0);
    EXPECT_TRUE(helpHelp.out.starts_with("usage: qtr help [COMMAND]\n")) << helpHelp.out;
    ExpectFits(helpHelp.out);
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
    // The clipboard text is made by the program's own xml command from the example, so paste gets
    // input that matches what the program writes.
    const std::string xml = File("items.xml", Run({"xml", ex}).out);
    const std::string out = (dir / "out.qtr").string();
    const std::string pdf = (dir / "out.pdf").string();
    const std::string missing = (dir / "missing.qtr").string();
    const std::string folder = (dir / "folder").string();
    fs::create_directory(folder);
    const std::string empty = File("empty.qtr", "");
    // Whether a PDF can be made here is found by making one, and the print cases are left out
    // where it fails. The file is removed at once, because a later check expects that no failed
    // run has left one under this name.
    const bool canPrint = Run({"print", ex, "--pdf", pdf}).rc == 0;
    fs::remove(pdf);
    const std::pair<std::string, std::string> inputs[] = {
        {missing, "cannot open: not found"},
        {folder, "cannot open: is a folder"},
        {empty, "not a trace file (it is empty)"},
    };
    for (const auto& [in, says] : inputs) {
        // Each command is given the same three bad inputs and has to answer with the same words.
        // For paste the bad file is the one after --into, with a good clipboard text as its first
        // argument.
        std::vector<std::vector<std::string>> runs = {
            {"rows", in},
            {"detail", in, "0"},
            {"log", in},
            {"readers", in},
            {"info", in},
            {"xml", in},
            {"decode", in},
            {"convert", in, "-o", out},
            {"paste", xml, "--into", in, "-o", out},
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
    // The first argument of paste is clipboard text and not a trace file, so the empty file, whose
    // message speaks of a trace file, is left out here.
    for (const auto& [in, says] : {inputs[0], inputs[1]}) {
        const Result r = Run({"paste", in, "-o", out});
        EXPECT_EQ(r.rc, 2);
        EXPECT_EQ(r.err, "qtr: " + in + ": " + says + "\n");
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(pdf));

    // Outputs that cannot be written: nothing is made, the run says why.
    const std::string plain = File("plain", "a file");
    // The two targets whose folder is missing or is no folder at all give status 1. A target that
    // is itself a folder is taken as a wrong argument and gives 2.
    const std::tuple<std::string, int, std::string> outputs[] = {
        {(dir / "no/such/out.qtr").string(), 1, "cannot write: folder " + (dir / "no/such").string() + ": not found"},
        {plain + "/out.qtr", 1, "cannot write: " + plain + " is not a folder"},
        {folder, 2, "cannot write: is a folder"},
    };
    for (const auto& [target, status, says] : outputs) {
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
            EXPECT_EQ(r.rc, status) << args[0] << " " << target;
            EXPECT_EQ(r.out, "") << args[0];
            EXPECT_EQ(r.err, "qtr: " + target + ": " + says + "\n") << args[0];
        }
    }
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_FALSE(fs::exists(dir / "no"));
    // Temporary files are recognised by .tmp- in their names. The whole folder is searched,
    // because such a file would lie beside its target and not under the target's name.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

    // A good run replaces OUT whole; OUT may not be the input itself (by
    // its name or another), which is a usage error that leaves it as it is.
    ASSERT_EQ(Run({"convert", ex, "-o", out}).rc, 0);
    const std::string first = Read(out);
    // The second spelling has an additional dot in its path. It is a different text for the same
    // file, so comparing names alone would miss it and overwrite the input.
    for (const std::string& same : {out, (dir / "." / "out.qtr").string()}) {
        const Result inPlace = Run({"convert", out, "-o", same});
        EXPECT_EQ(inPlace.rc, 2) << inPlace.err;
        EXPECT_NE(inPlace.err.find("OUT is the input file itself"), std::string::npos) << inPlace.err;
        EXPECT_EQ(Read(out), first);
    }
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"export", out, "--format", "csv", "-o", out},
                                               {"print", out, "--pdf", out},
                                               {"paste", xml, "--into", out, "-o", (dir / "." / "out.qtr").string()}}) {
        const Result r = Run(args);
        EXPECT_EQ(r.rc, 2) << args[0] << ": " << r.err;
        EXPECT_EQ(Read(out), first) << args[0];
    }
    // Nor a journal (perhaps all that is left of a recording) or a clipboard text.
    for (const std::string& input : {Journal(), xml}) {
        const std::string before = Read(input);
        // The clipboard text goes to paste and the journal to recover, the command that reads each
        // kind. Both inputs are compared before and after, as a refusal that came after opening
        // the output would already have emptied them.
        const Result r = Run({input == xml ? "paste" : "recover", input, "-o", input});
        EXPECT_EQ(r.rc, 2) << input << ": " << r.err;
        EXPECT_NE(r.err.find("OUT is the input file itself"), std::string::npos) << r.err;
        EXPECT_EQ(Read(input), before) << input;
    }

    // A failed ASSERT inside one of these helpers ends that helper only, so the following ones
    // still run and report. Both files handed over have to be unchanged by the runs above, as they
    // are the inputs from here on.
    ExpectTheOutputRule(ex, xml, canPrint);
    ExpectWritesToStandardOutputChecked(ex, canPrint);
    ExpectNoTemporaryFileAfterASignal();
}

// What exists at a path, links not followed: "file:CONTENT", "link>TARGET",
// "fifo", "chr:MAJOR,MINOR", "blk:...", "dir", "socket", "none".
std::string WhatIsAt(const fs::path& p)
{
    struct stat st {};
    // With lstat a link is reported as a link. Following it would hide the case where a command
    // replaces the link by a plain file, which the output rule forbids.
    if (::lstat(p.c_str(), &st) != 0)
        return "none";
    if (S_ISLNK(st.st_mode))
        return "link>" + fs::read_symlink(p).string();
    if (S_ISREG(st.st_mode))
        return "file:" + qtr_test::ReadFile(p);
    if (S_ISFIFO(st.st_mode))
        return "fifo";
    if (S_ISDIR(st.st_mode))
        return "dir";
    if (S_ISSOCK(st.st_mode))
        return "socket";
    // Only the two kinds of device are left at this point. Their numbers are part of the text, so
    // a node that was replaced by another, or by a file, shows up in a comparison.
    const std::string dev = std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
    return (S_ISCHR(st.st_mode) ? "chr:" : "blk:") + dev;
}

// The names in a folder, sorted, each with what it is.
std::string Listing(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string() + "=" + WhatIsAt(e.path()));
    // A directory iterator gives its entries in no fixed order, so they are sorted to make two
    // listings comparable. As the content of plain files is included, equal listings mean that
    // neither a name nor a byte has changed. A FIFO is only named and not opened, so listing one
    // does not block.
    std::sort(names.begin(), names.end());
    std::string all;
    for (const auto& n : names)
        all += n + "\n";
    return all;
}

// The one output rule, for every command that writes a file, over every kind
// of OUT: the status, the message, what exists afterwards (in OUT's folder,
// nothing else: no temporary file) and that no device node was replaced.
void Qtr::ExpectTheOutputRule(const std::string& ex, const std::string& xml, bool canPrint)
{
    struct Writer {
        std::string name;
        std::vector<std::string> args;  // OUT is added at the end
        bool writes;                    // false: record without a host
    };
    std::vector<Writer> writers = {
        {"convert", {"convert", ex, "-o"}, true},
        {"paste", {"paste", xml, "-o"}, true},
        {"export", {"export", ex, "--format", "csv", "-o"}, true},
        {"recover", {"recover", Journal(), "-o"}, true},
        // Everything about OUT is checked before the host is looked for.
        {"record", {"record", "--dir", (dir / "no-host").string(), "--reader", "0", "-o"}, false},
    };
    if (canPrint)
        writers.push_back({"print", {"print", ex, "--pdf"}, true});

    // Making device nodes needs root. Other users skip the kinds they cannot make, while for root
    // a failure to make one is an error of the test.
    const bool root = ::geteuid() == 0;
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        // What the command writes, from a run into a new file.
        const fs::path refDir = dir / ("ref-" + w.name);
        fs::create_directory(refDir);
        std::vector<std::string> refArgs = w.args;
        refArgs.push_back((refDir / "out").string());
        const Result ref = Run(refArgs);
        std::string content;
        if (w.writes) {
            ASSERT_EQ(ref.rc, 0) << ref.err;
            content = Read(refDir / "out");
            ASSERT_FALSE(content.empty());
        } else {
            // The folder given with --dir does not exist, so record ends with status 4 once its
            // output has passed the checks. This shows that an ordinary new file is not what stops
            // it.
            ASSERT_EQ(ref.rc, 4) << ref.err;
        }
        // A PDF carries the time it was made: compared by its frame.
        auto same = [&](const std::string& got) {
            // Other outputs are compared byte for byte. For a PDF the first and last bytes and a
            // size above 1000 have to do, which still catches a file that is empty or cut off.
            if (w.name != "print")
                return got == content;
            return got.starts_with("%PDF-") && got.ends_with("%%EOF\n") && got.size() > 1000;
        };
        const std::string written = "file:" + content;

        // One kind of target: how to make it, what a writing command has to answer, and how the
        // folder has to look afterwards. Each kind is made anew for each command in an empty
        // folder, so one run cannot influence the next.
        struct Kind {
            std::string what;
            std::function<bool(const fs::path& folder)> make;  // false: cannot be made here (skipped)
            int rc;                                            // when the command writes
            std::string says;                                  // a part of stderr ("" for none)
            std::string after;  // the folder's listing afterwards ("*" for out written, checked apart)
        };
        const std::vector<Kind> kinds = {
            {"new file", [](const fs::path&) { return true; }, 0, "", "out=" + written + "\n"},
            {"existing file",
             [](const fs::path& f) {
                 std::ofstream(f / "out") << "old";
                 return true;
             },
             0, "", "out=" + written + "\n"},
            {"symlink to a file",
             [](const fs::path& f) {
                 std::ofstream(f / "target") << "old";
                 // The link has to stay a link and the new content has to arrive in the file it
                 // points to. The next kind is the same with a target that does not exist yet and
                 // has to be created through the link.
                 fs::create_symlink("target", f / "out");
                 return true;
             },
             0, "", "out=link>target\ntarget=" + written + "\n"},
            {"symlink to nothing",
             [](const fs::path& f) {
                 fs::create_symlink("target", f / "out");
                 return true;
             },
             0, "", "out=link>target\ntarget=" + written + "\n"},
            {"FIFO", [](const fs::path& f) { return ::mkfifo((f / "out").c_str(), 0600) == 0; }, 0, "", "out=fifo\n"},
            {"character device like /dev/null",
             [](const fs::path& f) { return ::mknod((f / "out").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }, 0, "",
             "out=chr:1,3\n"},
            {"character device like /dev/full",
             [](const fs::path& f) { return ::mknod((f / "out").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0; }, 1,
             ": cannot write: no space left on device\n", "out=chr:1,7\n"},
            {"folder", [](const fs::path& f) { return fs::create_directory(f / "out"); }, 2,
             ": cannot write: is a folder\n", "out=dir\n"},
            {"block device",
             [](const fs::path& f) { return ::mknod((f / "out").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0; }, 2,
             ": cannot write: is a block device", "out=blk:7,0\n"},
            {"socket",
             [](const fs::path& f) {
                 const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                 sockaddr_un a{};
                 a.sun_family = AF_UNIX;
                 const std::string p = (f / "out").string();
                 // The address has room for a short path only, and the closing null byte has to
                 // fit as well, hence the comparison with >=. A path that is too long would
                 // otherwise be copied past the end of the field.
                 if (fd < 0 || p.size() >= sizeof a.sun_path)
                     return false;
                 std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
                 // Binding creates the socket's name in the folder. The name stays after the
                 // descriptor is closed, and that leftover entry is what the command meets.
                 const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
                 ::close(fd);
                 return bound;
             },
             2, ": cannot write: is a socket", "out=socket\n"},
        };
        for (size_t k = 0; k < kinds.size(); ++k) {
            const Kind& kind = kinds[k];
            SCOPED_TRACE(kind.what);
            const fs::path folder = dir / (w.name + "-" + std::to_string(k));
            fs::create_directory(folder);
            if (!kind.make(folder)) {
                EXPECT_FALSE(root) << "could not make the " << kind.what << " as root";
                continue;
            }
            const std::string before = Listing(folder);
            // A reader for a FIFO, ended by a writer of its own if qtr
            // never opens it.
            std::string fromFifo;
            // Opening a FIFO blocks until the other side is open too, so the reader needs its own
            // thread and has to be started before the program runs.
            std::thread reader;
            std::atomic<bool> readerDone{false};
            const bool fifo = kind.what == "FIFO";
            if (fifo)
                reader = std::thread([&] {
                    fromFifo = Read(folder / "out");
                    readerDone = true;
                });
            std::vector<std::string> args = w.args;
            args.push_back((folder / "out").string());
            const Result r = Run(args);
            if (fifo) {
                // Until the reader has opened the FIFO, an open for writing
                // that does not wait finds no reader: tried again.
                while (!readerDone) {
                    // Opening for writing without waiting fails as long as no reader has the FIFO
                    // open. Once it succeeds, closing it again gives the reader its end of file.
                    // This matters for record, which stops before it writes and would leave the
                    // reader waiting for good.
                    const int unblock = ::open((folder / "out").c_str(), O_WRONLY | O_NONBLOCK);
                    if (unblock >= 0)
                        ::close(unblock);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                // The text from the FIFO is read by the checks below only after this join, so it
                // needs no lock.
                reader.join();
            }
            const bool refused = kind.rc == 2;
            // Targets with status 2 are refused by each command, also by record. For the others
            // record gets as far as the missing host: with the device like /dev/full, convert
            // gives 1 because its write fails, and record gives 4 because it never writes.
            const int rc = w.writes || refused ? kind.rc : 4;
            EXPECT_EQ(r.rc, rc) << r.err;
            // On success paste reports on standard output what it added; the other commands have
            // to be silent there, and so has paste when it fails.
            EXPECT_EQ(r.out, w.name == "paste" && rc == 0 ? "1 item added\n" : "") << r.out;
            if (!kind.says.empty() && (w.writes || refused)) {
                EXPECT_NE(r.err.find("qtr: " + (folder / "out").string() + kind.says), std::string::npos) << r.err;
            }
            if (rc == 0) {
                // The recover command reports its success on standard error, so an empty standard
                // error cannot be asked of it.
                EXPECT_EQ(r.err, w.name == "recover"
                                     ? "qtr recover: 1 item saved in " + (folder / "out").string() + "\n"
                                     : std::string())
                    << r.err;
            }
            const std::string after = Listing(folder);
            if (!w.writes || rc != 0) {
                // Nothing changed, nothing left behind.
                EXPECT_EQ(after, before);
            } else if (w.name == "print") {
                EXPECT_EQ(after.find(".tmp-"), std::string::npos) << after;
                // The listing of a PDF cannot be foretold, so the file itself is read, through the
                // link's target where there is one. For a FIFO or a device the listing holds no
                // content and is compared as it is.
                const fs::path file = kind.after.find("target=") != std::string::npos ? folder / "target"
                                                                                      : folder / "out";
                if (kind.after.find("=file:") != std::string::npos || kind.after.find("target=") != std::string::npos) {
                    EXPECT_TRUE(same(Read(file))) << kind.what;
                } else {
                    EXPECT_EQ(after, kind.after);
                }
            } else {
                EXPECT_EQ(after, kind.after);
            }
            // The bytes that came through the FIFO have to be complete. The listing can only show
            // that the FIFO is still there.
            if (fifo && w.writes) {
                EXPECT_TRUE(same(fromFifo)) << fromFifo.size();
            }
        }
    }

    // A full disk (a small file system of a private mount namespace, so
    // that the machine's mounts stay as they are): exit 1, the cause named,
    // no OUT and no temporary file; an OUT that was there is unchanged.
    if (!root || std::system("unshare -m true 2>/dev/null") != 0) {
        std::printf("full disk rows skipped: no private mount namespace here\n");
        return;
    }
    for (const Writer& w : writers) {
        if (!w.writes)
            continue;
        // Both cases are needed: a new output must not appear at all, and an old one must keep its
        // content even though there is no room for the new one.
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(w.name + (existing ? ", existing OUT" : ", new OUT"));
            const fs::path small = dir / ("full-" + w.name + (existing ? "-old" : "-new"));
            fs::create_directory(small);
            // qtr's words are quoted for the inner shell, the script for the outer.
            const std::string cmd = "unshare -m sh -c " +
                                    Quote("mount -t tmpfs -o size=64k tmpfs " + Quote(small.string()) + " && cd " +
                                          Quote(small.string()) + (existing ? " && echo old > out" : "") +
                                          " && { dd if=/dev/zero of=fill bs=1k >/dev/null 2>&1; true; } && " + [&] {
                                              // The program and its arguments are quoted one by
                                              // one, because the temporary folder may have
                                              // characters in its name that the shell would act
                                              // on. The output is the relative name out, inside
                                              // the small file system.
                                              std::string inner = Quote(QTR_PATH);
                                              for (const auto& a : w.args)
                                                  inner += " " + Quote(a);
                                              // The status is printed first, then the names in the
                                              // folder, then the content of the output if there is
                                              // one. The mount disappears together with its
                                              // namespace, so everything has to be read from
                                              // inside this script.
                                              return inner + " out; echo rc=$?; ls -A; cat out 2>/dev/null";
                                          }());
            const std::string outFile = (dir / "full.out").string();
            const std::string errFile = (dir / "full.err").string();
            // The outer shell opens both result files, outside the full file system, so the
            // script's own output still finds room. Only a failure to start the shell is caught
            // here; the status of the program is part of the text that the script prints.
            ASSERT_NE(std::system((cmd + " >" + Quote(outFile) + " 2>" + Quote(errFile)).c_str()), -1);
            const std::string got = Read(outFile);
            const std::string err = Read(errFile);
            // The file fill takes up the space. With an earlier output the script gives rc=1, the
            // names fill and out, and the old content; without one the listing stops after fill,
            // so a temporary file left behind would show as an additional name.
            EXPECT_EQ(got, existing ? "rc=1\nfill\nout\nold\n" : "rc=1\nfill\n") << err;
            EXPECT_NE(err.find("qtr: out: cannot write: no space left on device\n"), std::string::npos) << err;
        }
    }
}

// Every command that prints to standard output checks its writes and the
// final flush.
void Qtr::ExpectWritesToStandardOutputChecked(const std::string& ex, bool canPrint)
{
    const std::vector<std::vector<std::string>> printing = {
        {"rows", ex},
        {"detail", ex, "0"},
        {"log", ex},
        {"readers", ex},
        {"info", ex},
        {"xml", ex},
        {"decode", ex},
        {"export", ex, "--format", "jsonl", "-o", "-"},
        {"convert", ex, "-o", "-"},
        {"--help"},
        {"--version"},
        {"rows", "--help"},
    };
    for (const auto& args : printing) {
        std::string cmd = Quote(QTR_PATH);
        for (const auto& a : args)
            cmd += " " + Quote(a);
        const std::string errFile = (dir / "full.err").string();
        // Each write to /dev/full fails for lack of space. Short outputs such as the version may
        // stay in a buffer until the program ends, so they fail only at the last flush, and a
        // program that did not check it would exit with 0.
        const int status = std::system((cmd + " >/dev/full 2>" + Quote(errFile)).c_str());
        // A run ended by a signal counts as -1, so a crash cannot pass for the expected status 1.
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << args[0];
        EXPECT_EQ(Read(errFile), "qtr: standard output: cannot write: no space left on device\n") << args[0];
    }
    // '-' and /dev/stdout into a pipe: the bytes in place (a pipe has no
    // name to write a temporary file beside).
    const std::string whole = Read(ex);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"convert", ex, "-o", "-"}, {"convert", ex, "-o", "/dev/stdout"}, {"print", ex, "--pdf", "-"}}) {
        if (args[0] == "print" && !canPrint)
            continue;
        std::string cmd = Quote(QTR_PATH);
        for (const auto& a : args)
            cmd += " " + Quote(a);
        const std::string got = (dir / "piped").string();
        // The shell gives the status of the last command in a pipeline, here cat. Whether the
        // program did its work is seen from the bytes compared below.
        const int status = std::system((cmd + " | cat >" + Quote(got)).c_str());
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << args.back();
        if (args[0] == "print") {
            EXPECT_TRUE(Read(got).starts_with("%PDF-") && Read(got).ends_with("%%EOF\n")) << Read(got).size();
        } else {
            // The example is already in the version that convert writes, so the conversion has to
            // give back the same bytes.
            EXPECT_EQ(Read(got), whole) << args.back();
        }
    }
}

// A file with timing: the Duration column on request, the info line, and
// the conversion that keeps it (160) or drops it (--version 150).
// Every command reads its words by the same rules: "--" ends the options
// (what follows is an operand, even --help), a long option takes its value
// after '=' too, a flag takes none, a lone '-' is no operand of a file
// command.
TEST_F(Qtr, OneReadingOfTheWordsForEveryCommand)
{
    const std::string f = File("ex.qtr", kExample);
    struct Case {
        std::vector<std::string> args;
        int rc;
        const char* err;  // the first line of stderr ("" for none)
    };
    // Each row tries one rule for reading arguments. For example, --duration=1 is unknown because
    // that flag takes no value, and after -- the word --info counts as a second file, so rows
    // complains about two files and not about an option.
    const Case cases[] = {
        {{"rows", "--", f}, 0, ""},
        {{"rows", f, "--filter=ins == SELECT"}, 0, ""},
        {{"rows", "--duration=1", f}, 2, "qtr rows: unknown option '--duration=1'"},
        {{"rows", f, "--", "--info"}, 2, "qtr rows: one FILE only"},
        {{"info", "--", "--help"}, 2, "qtr: --help: cannot open: not found"},
        {{"readers", "--", "--live"}, 2, "qtr: --live: cannot open: not found"},
        {{"log", "-"}, 2, "qtr log: unknown option '-'"},
        {{"detail", "--", f, "0"}, 0, ""},
        {{"decode", "--", f, "0"}, 0, ""},
        {{"sessions", "--", f}, 0, ""},
        {{"convert", f, "--version=150", "-o", "-"}, 0, ""},
        {{"convert", f, "-o"}, 2, "qtr convert: -o needs a file name"},
        {{"export", f, "--format=csv", "-o", "-", "0"}, 0, ""},
        {{"export", f, "-o", "-", "--format"}, 2, "qtr export: --format needs pcapng, jsonl, csv or text"},
        {{"export", f, "--format", "csv", "-o"}, 2, "qtr export: -o needs a file name"},
        {{"export", f, "--format", "csv", "-o", "-", "--filter"}, 2, "qtr export: --filter needs an expression"},
        {{"export", f, "--format", "csv", "-o", "-", "--bogus"}, 2, "qtr export: unknown option '--bogus'"},
        {{"export", f, "--format", "csv", "-o", "-", "x1"}, 2, "qtr export: 'x1' is no row number"},
        {{"export", f, "--format", "csv", "--format", "csv", "-o", "-"}, 2, "qtr export: one --format only"},
        {{"paste", f, "-o"}, 2, "qtr paste: -o needs a file name"},
        {{"paste", f, "--into"}, 2, "qtr paste: --into needs a trace file"},
        {{"paste", f, "-o", "-", "--bogus"}, 2, "qtr paste: unknown option '--bogus'"},
        {{"paste", f, "extra", "-o", "-"}, 2, "qtr paste: unexpected argument 'extra'"},
        {{"record", "--reader=x"},
         2,
         "qtr record: --reader takes a position in the reader list (see qtr readers --live)"},
        {{"send", "--reader", "0", "--", "--dir"}, 2, "qtr send: unknown or incomplete request '--dir'"},
        {{"admin", "--", "-x"}, 2, "qtr admin: unknown request '-x' (list, ping, add, remove, insert or extract)"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        const Result r = Run(c.args);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        // Only the first line is compared, since a usage text may follow it.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
    }
    // A short relative OUT is a long full path: it gets as far as the host.
    const Result shortName = Run({"record", "--dir", (dir / "no-host").string(), "--reader", "0", "-o", "a.q"});
    EXPECT_EQ(shortName.rc, 4) << shortName.err;
    EXPECT_EQ(shortName.err.find("longer than 4"), std::string::npos) << shortName.err;
    // This full path has only four characters and is refused. The relative name a.q above is
    // shorter still, but it is measured with its folder in front and passes.
    EXPECT_EQ(Run({"record", "--reader", "0", "-o", "/a.q"}).rc, 2);
    // A short folder is a folder.
    EXPECT_EQ(Run({"record", "--dir", (dir / "no-host").string(), "--reader", "0", "-o", "/tmp"}).err,
              "qtr: /tmp: cannot write: is a folder\n");
    // Help comes before the command's own reading, but not after "--".
    EXPECT_EQ(Run({"rows", "--filter", "x", "--help"}).rc, 0);
    // After -- the word -h is an operand, so rows sees two files and reports a usage error where
    // the call above printed the help.
    EXPECT_EQ(Run({"rows", f, "--", "-h"}).rc, 2);
}

TEST_F(Qtr, TimingInRowsInfoAndConvert)
{
    B b;
    b.raw(kExample);
    // The version is stored with its low byte first, and both 150 and 160 fit into one byte, so
    // changing the first character is enough.
    b.s[0] = static_cast<char>(160);
    // The timing is appended behind the complete content of a version 150 file, which is why
    // dropping it below has to give back the example exactly. The 8123456 is the duration in ticks
    // of 100 ns and is shown as 812.345 ms.
    b.u32(1).u32(0).u32(0x2E8D8B00).u32(0x01DD6FE0).u32(8123456).u32(0);
    const std::string f = File("timed.qtr", b.s);

    Result r = Run({"rows", f, "--duration"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, kHeader.substr(0, kHeader.size() - 1) + "\tDuration\n" +
                         kExampleRow.substr(0, kExampleRow.size() - 1) + "\t812.345 ms\n");
    r = Run({"rows", f});
    EXPECT_EQ(r.out, kHeader + kExampleRow);
    // A file without timing still gets the column when it is asked for, with an empty field, so
    // the shape of the table depends on the option and not on the file.
    r = Run({"rows", "--duration", File("plain.qtr", kExample)});
    EXPECT_EQ(r.out, kHeader.substr(0, kHeader.size() - 1) + "\tDuration\n" +
                         kExampleRow.substr(0, kExampleRow.size() - 1) + "\t\n");

    r = Run({"info", f});
    EXPECT_EQ(r.out, "version: 160\nreaders: 1\nitems: 1\nmessages: 1\ninput bytes: 0\noutput bytes: 4\n"
                     "total bytes: 4\ntiming: yes (1 of 1 items)\n");

    const std::string keep = (dir / "keep.qtr").string(), drop = (dir / "drop.qtr").string();
    r = Run({"convert", f, "-o", keep});
    ASSERT_EQ(r.rc, 0) << r.err;
    // Without --version the conversion keeps the timing and the version 160, down to the last
    // byte.
    EXPECT_EQ(Read(keep), b.s);
    r = Run({"convert", f, "-o", drop, "--version", "150"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(Read(drop), kExample);
    // The option accepts 150 only. Even 160 is refused, although the input has that version:
    // timing is kept by leaving the option out.
    for (const char* v : {"160", "100", "x"}) {
        r = Run({"convert", f, "-o", drop, "--version", v});
        EXPECT_EQ(r.rc, 2) << v;
        EXPECT_NE(r.err.find("usage"), std::string::npos);
    }
    // A longer word that merely begins like a known option is an error and is not taken for
    // --duration.
    r = Run({"rows", f, "--durations"});
    EXPECT_EQ(r.rc, 2);
    r = Run({"decode", f});
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.out.find("\nTiming: 812.345 ms\n  Duration: 812.345 ms\n  Completed: "), std::string::npos) << r.out;
}

// An interrupt, termination request or hang-up during a write leaves no
// temporary file: either the run ended first (OUT whole) or OUT is not there.
void Qtr::ExpectNoTemporaryFileAfterASignal()
{
    B big;
    big.u32(150).u32(0);
    // Each item takes 28 bytes before its time, so the file exceeds 5 MB and writing it lasts long
    // enough for a signal to arrive in the middle.
    const uint32_t items = 200000;
    big.u32(items);
    for (uint32_t i = 0; i < items; ++i)
        big.u32(i).u32(0x00310038).u32(0).u32(0).u32(0).u32(4).bytes({6, 0, 0, 0}).time();
    big.u32(0);
    const std::string in = File("big.qtr", big.s);
    // The three signals run one after the other, each with a folder of its own, so that a file
    // left by one cannot be taken for the result of another.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const fs::path folder = dir / ("signal-" + std::to_string(signal));
        fs::create_directory(folder);
        const std::string out = (folder / "out.qtr").string();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child becomes the program directly, without a shell between them, so that the signal
        // reaches the program and the wait status is its own. If it cannot be started, the child
        // leaves at once with 127 and does not run the rest of the tests a second time.
        if (pid == 0) {
            ::execl(QTR_PATH, "qtr", "convert", in.c_str(), "-o", out.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Once the temporary file is there, the signal comes during the write.
        for (int i = 0; i < 2000 && Listing(folder).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::kill(pid, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const std::string after = Listing(folder);
        EXPECT_EQ(after.find(".tmp-"), std::string::npos) << after;
        // Both endings are accepted, since the program may finish before the signal arrives. Then
        // the output has to be whole: the input is already version 150, so the converted file has
        // the same size.
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_EQ(Read(out).size(), big.s.size());
        } else {
            // The process has to end by the signal itself and not by an ordinary exit, so that the
            // calling shell can see that it was interrupted. Its folder then has to be empty.
            EXPECT_EQ(WTERMSIG(status), signal);
            EXPECT_EQ(after, "");
        }
    }
}
