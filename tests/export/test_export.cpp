// The exports of a trace: pcapng read back by tshark, JSON Lines parsed back
// and compared with the items, CSV and text, hidden secrets in every format,
// the output file's all-or-nothing writing, and odd items.
#include "ExportFixture.h"

#include "engine/RowList.h"
#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"
#include "export/Export.h"
#include "export/OutputFile.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace export_test;

namespace {

// Reads the whole file as bytes, with no newline translation. A file that can't be opened gives an
// empty string rather than an error, so a caller that compares the result sees a mismatch and not
// a crash.
std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes two upper-case digits per byte, with sep between bytes and none at either end: the bytes
// 61 1C with " " give "61 1C", and without a separator "611C". An empty input gives an empty
// string.
std::string HexText(const Bytes& b, const char* sep = "")
{
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i)
            s += sep;
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

std::string Lower(std::string s)
{
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char holding a byte above 7F can have. SecretForms passes hex digits only, but the
    // helper takes any string.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// An empty needle is found in every string. The table of expected Info texts relies on this for
// rows where the text is left open.
bool Contains(const std::string& hay, const std::string& needle)
{
    return hay.find(needle) != std::string::npos;
}

// Every form in which a secret could show: raw bytes, hex with and without
// spaces, in either case.
std::vector<std::string> SecretForms(const Bytes& secret)
{
    const std::string raw(secret.begin(), secret.end());
    // The raw form is what a binary capture would hold, the packed hex what JSON Lines writes, and
    // the spaced hex what the CSV cells and text blocks show. The lower-case forms differ from the
    // upper-case ones only if the secret has a digit from A to F.
    return {raw, HexText(secret), HexText(secret, " "), Lower(HexText(secret)), Lower(HexText(secret, " "))};
}

// The outcome of one shell command. rc stays -1 unless the command exited by itself, so a process
// ended by a signal can't pass a check for 0.
struct RunResult {
    int rc = -1;
    std::string out, err;
};

// Gives each test a temporary folder of its own and a document opened from the fixture's trace
// file, with rows as its view. Tests build a job with Job, write it with Run or Exported, and
// compare the text read back. Shell runs tshark on the written files.
class ExportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This has to be a writable array and not a pointer to a literal, since mkdtemp puts the
        // chosen letters over the six X characters.
        char tmpl[] = "/tmp/export-test-XXXXXX";
        dir = mkdtemp(tmpl);
        const fs::path trace = dir / "fixture.qtr";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file. A named stream still open here could leave Open reading a short trace.
        std::ofstream(trace, std::ios::binary) << FixtureFile();
        // The view is attached before the trace is opened, and the row count is checked right
        // after. If either assertion fails, the test body is not run, so tests can index rows from
        // 0 to 12 without checking.
        doc.AddView(&rows);
        ASSERT_TRUE(FileCommands::Open(doc, trace.string()).Ok());
        ASSERT_EQ(rows.GetRowCount(), kItems.size());
    }
    void TearDown() override
    {
        // rows is declared after doc and is therefore destroyed first. Detaching it here, while
        // both are alive, keeps the document from holding a view that no longer exists.
        doc.RemoveView(&rows);
        fs::remove_all(dir);
    }

    // Puts all rows of the list in the job and treats selected as indexes into them. An empty list
    // means every row, so an empty selection can't be asked for through this helper. The job
    // refers to the rows of this fixture and should not outlive it.
    CExportJob Job(EExportFormat format, bool hide, std::vector<size_t> selected = {}) const
    {
        CExportJob job;
        job.Format = format;
        job.HideSecrets = hide;
        for (size_t i = 0; i < rows.GetRowCount(); ++i)
            job.Rows.push_back(rows.GetRow(i));
        // Must come before the move on the next line: afterwards the vector's content is
        // unspecified, and a real selection could be taken for "all rows".
        job.AllRows = selected.empty();
        job.Selected = std::move(selected);
        FillExportReaders(doc, job);
        return job;
    }
    std::string Run(const CExportJob& job, const std::string& name = "out")
    {
        const fs::path p = dir / name;
        const CExportResult r = ExportToFile(job, p.string());
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
        // After a failure the test goes on with whatever the file holds.
        EXPECT_TRUE(r.Ok()) << r.Message;
        return ReadFile(p);
    }
    // The file name depends only on the format, so a second export in the same format replaces the
    // first on disk. The returned string is a copy, which is why a test can hold the shown and
    // hidden output side by side.
    std::string Exported(EExportFormat format, bool hide, std::vector<size_t> selected = {})
    {
        return Run(Job(format, hide, std::move(selected)), std::string("out.") + ExportFormatExtension(format));
    }
    // Runs cmd through the shell with both streams sent to files in the test's folder, then reads
    // them back. The two files are overwritten by each call, but every result keeps its own copy.
    // The redirections are added at the end, so cmd should be a single command without
    // redirections of its own.
    RunResult Shell(const std::string& cmd)
    {
        const std::string full = cmd + " >" + (dir / "sh.out").string() + " 2>" + (dir / "sh.err").string();
        const int status = std::system(full.c_str());
        RunResult r;
        // system returns a wait status and not the exit code; an exit code of 2, for instance, has
        // to be taken out with WEXITSTATUS. The shell itself reports a command it can't find as
        // 127.
        r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadFile(dir / "sh.out");
        r.err = ReadFile(dir / "sh.err");
        return r;
    }
    // Asks by running the program, so it is true only if tshark is on the path and starts. Tests
    // that need it skip themselves otherwise, while the other formats are still tested.
    static bool HaveTshark() { return std::system("tshark --version >/dev/null 2>&1") == 0; }

    fs::path dir;
    CVarnoltDoc doc;
    CRowList rows;
};

// ---- pcapng, judged by tshark ----------------------------------------------

TEST_F(ExportTest, TsharkReadsEveryPacketAndNamesCommandsAndStatusWords)
{
    if (!HaveTshark())
        GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
    const fs::path p = dir / "t.pcapng";
    const CExportResult r = ExportToFile(Job(EExportFormat::Pcapng, false), p.string());
    ASSERT_TRUE(r.Ok()) << r.Message;
    // The card exchanges; power, protocol, attribute and the unanswered transmit are left out.
    const std::vector<size_t> exchanges = {kItemSelect, kItemGetResponse, kItemVerifyFail,
                                           kItemVerify, kItemReadBinary,  kItemReadError,
                                           kItemChange, kItemPutKey,      kItemCase1};
    // Nine of the thirteen items are card exchanges with an answer, so Items is 9 and Skipped 13 -
    // 9 = 4. Each item of the job is counted on one side or the other.
    EXPECT_EQ(r.Items, exchanges.size());
    EXPECT_EQ(r.Skipped, kItems.size() - exchanges.size());

    // One line per packet with tabs between columns. The checks below put a tab on both sides of a
    // value to match a whole column, as for the reader and the protocol, and a tab only in front
    // where the start of the comment is enough.
    const RunResult fields = Shell("tshark -r " + p.string() +
                                   " -T fields -E separator=/t -e frame.number -e frame.interface_name"
                                   " -e frame.comment -e frame.time_delta -e _ws.col.Protocol -e _ws.col.Info");
    ASSERT_EQ(fields.rc, 0) << fields.err;
    // tshark reports a broken capture structure on its error stream, but a packet it can't decode
    // as "Malformed" in the normal output, so both streams are searched.
    EXPECT_FALSE(Contains(fields.err, "damaged")) << fields.err;
    EXPECT_FALSE(Contains(fields.out, "Malformed")) << fields.out;
    std::vector<std::string> lines;
    std::istringstream in(fields.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Fatal, because the loop below uses the line number as an index into both exchanges and want.
    // Extra lines would read past the end of these arrays.
    ASSERT_EQ(lines.size(), exchanges.size()) << fields.out;

    struct Expect {
        const char* Reader;
        const char* Info;  // part of the Info column
    };
    // In the order of exchanges, one entry per packet. The sixth names the meaning of status 6982
    // instead of the command. The last three leave the Info text open and check only reader,
    // comment and protocol.
    const Expect want[] = {
        {"Test Reader A", "SELECT"},       {"Test Reader A", "GET RESPONSE"},
        {"Test Reader A", "VERIFY"},       {"Test Reader A", "VERIFY"},
        {"Test Reader A", "READ BINARY"},  {"Test Reader A", "Security status not satisfied"},
        {"Test Reader \"B\", second", ""}, {"Test Reader \"B\", second", ""},
        {"Test Reader \"B\", second", ""},
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_TRUE(Contains(lines[i], "\t" + std::string(want[i].Reader) + "\t"));
        // The number in the comment is that of the item in the trace, not of the packet: the
        // seventh packet has to say item 9, because item 8, the attribute request, is left out.
        EXPECT_TRUE(Contains(lines[i], "\titem " + std::to_string(exchanges[i]) + ": IOCTL_SMARTCARD_TRANSMIT"));
        EXPECT_TRUE(Contains(lines[i], "\tGSM SIM\t"));
        EXPECT_TRUE(Contains(lines[i], want[i].Info));
    }
    // The items lie 50 ms apart in the trace; the packets keep that.
    EXPECT_TRUE(Contains(lines[1], "\t0.050000000\t")) << lines[1];

    const RunResult verbose = Shell("tshark -r " + p.string() + " -V");
    ASSERT_EQ(verbose.rc, 0) << verbose.err;
    // These texts come from tshark's own decoding of the command and answer bytes, so they show
    // that header, data and status word lie where a reader of the format expects them. 611c is the
    // SELECT's answer, 63c2 the failed VERIFY's.
    for (const char* text :
         {"Instruction: SELECT (0xa4)", "Instruction: GET RESPONSE (0xc0)", "Instruction: VERIFY",
          "Instruction: READ BINARY (0xb0)", "Status Word: 9000 Normal ending of the command", "Status Word: 63c2",
          "Status Word: 6982", "Status Word: 611c", "Application ID: a0000000031010"})
        EXPECT_TRUE(Contains(verbose.out, text)) << text;
}

// Exports the same rows twice, shown and hidden, and compares what tshark reads from both. Hiding
// may replace bytes but must not move or drop any.
TEST_F(ExportTest, PcapngHidesSecretsAsStarBytesWithLengthsKept)
{
    if (!HaveTshark())
        GTEST_SKIP() << "tshark is not installed";
    const fs::path shown = dir / "s.pcapng", hidden = dir / "h.pcapng";
    ASSERT_TRUE(ExportToFile(Job(EExportFormat::Pcapng, false), shown.string()).Ok());
    ASSERT_TRUE(ExportToFile(Job(EExportFormat::Pcapng, true), hidden.string()).Ok());
    // The fields chosen here must not change with hiding: the frame length, the instruction byte
    // and the status word. A field that prints the command's data would make the two outputs
    // differ.
    const std::string fields = " -T fields -E separator=/t -e frame.len -e gsm_sim.apdu.ins -e gsm_sim.apdu.sw";
    const RunResult a = Shell("tshark -r " + shown.string() + fields);
    const RunResult b = Shell("tshark -r " + hidden.string() + fields);
    ASSERT_EQ(a.rc, 0) << a.err;
    ASSERT_EQ(b.rc, 0) << b.err;
    // The same packets, lengths, instructions and status words.
    EXPECT_EQ(a.out, b.out);
    // The newline after "hidden" in the expected text pins the end of the comment, so nothing may
    // follow the note for item 5.
    const RunResult c = Shell("tshark -r " + hidden.string() + " -T fields -e frame.comment");
    EXPECT_TRUE(Contains(c.out, "item 5: IOCTL_SMARTCARD_TRANSMIT; data field hidden\n")) << c.out;
    // The VERIFY's header and Lc, then eight 2A bytes.
    const std::string bytes = ReadFile(hidden);
    EXPECT_TRUE(Contains(bytes, std::string("\x00\x20\x00\x81\x08") + std::string(8, '\x2A') + "\x90"));
}

// Covers the two commands without a data field. Item 7, 00B0008205, asks for 5 bytes but is
// answered by 6982 alone, so the length byte is written as 00 for the 0 bytes returned, and the
// comment keeps the original Le. Item 11, 00708001, ends after P2 and has no length byte at all.
TEST_F(ExportTest, PcapngWritesCase1AndCase2InTheT0Form)
{
    if (!HaveTshark())
        GTEST_SKIP() << "tshark is not installed";
    const fs::path p = dir / "t0.pcapng";
    ASSERT_TRUE(ExportToFile(Job(EExportFormat::Pcapng, false, {kItemReadError, kItemCase1}), p.string()).Ok());
    const RunResult r = Shell("tshark -r " + p.string() +
                              " -T fields -E separator=/t -e frame.comment -e gsm_sim.apdu.p3 -e _ws.col.Info");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_FALSE(Contains(r.out, "Malformed")) << r.out;
    EXPECT_TRUE(
        Contains(r.out, "item 7: IOCTL_SMARTCARD_TRANSMIT; Le 05 written as 00, the length of the answer's data\t"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "MANAGE CHANNEL")) << r.out;
}

// ---- JSON Lines, parsed back -----------------------------------------------

TEST_F(ExportTest, JsonLinesParseBackToTheItems)
{
    const std::string text = Exported(EExportFormat::Jsonl, false);
    // Each line must be a complete JSON object by itself. Qt's objects give their keys back
    // sorted, so this test can check names and values but not the order in the file;
    // JsonKeysComeInOneOrder does that on the raw text.
    std::vector<QJsonObject> objs;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        QJsonParseError err{};
        const QJsonDocument d = QJsonDocument::fromJson(QByteArray::fromStdString(line), &err);
        ASSERT_EQ(err.error, QJsonParseError::NoError) << line;
        ASSERT_TRUE(d.isObject());
        objs.push_back(d.object());
    }
    ASSERT_EQ(objs.size(), kItems.size());
    const QStringList keys = {"item",        "time",    "reader_id", "reader", "request", "request_name", "status",
                              "status_name", "data_in", "data_out",  "apdu",   "sw",      "sw_meaning"};
    for (size_t i = 0; i < objs.size(); ++i) {
        SCOPED_TRACE(i);
        const QJsonObject& o = objs[i];
        const FixtureItem& it = kItems[i];
        // Equal counts together with the loop below mean exactly these 13 keys. The fixture's
        // trace has no timing, so a completion or duration_us key would fail here.
        EXPECT_EQ(o.keys().size(), keys.size());
        for (const QString& k : keys)
            EXPECT_TRUE(o.contains(k)) << k.toStdString();
        EXPECT_EQ(o["item"].toInteger(), static_cast<qint64>(i));
        char time[32];
        // FixtureFile raises its counter before it computes the milliseconds, hence i + 1: item 0
        // is at .050 and item 12 at .650. The other parts of the time are the same for all items.
        std::snprintf(time, sizeof time, "2010-09-04T07:38:42.%03d", static_cast<int>(50 * (i + 1)));
        EXPECT_EQ(o["time"].toString().toStdString(), time);
        EXPECT_EQ(o["reader_id"].toInteger(), it.ReaderId);
        EXPECT_EQ(o["reader"].toString().toStdString(),
                  it.ReaderId == 1 ? "Test Reader A" : "Test Reader \"B\", second");
        char code[16];
        std::snprintf(code, sizeof code, "%08X", it.CmdId);
        EXPECT_EQ(o["request"].toString().toStdString(), code);
        EXPECT_FALSE(o["request_name"].toString().isEmpty());
        std::snprintf(code, sizeof code, "%08X", it.Status);
        EXPECT_EQ(o["status"].toString().toStdString(), code);
        EXPECT_EQ(o["data_in"].toString().toStdString(), HexText(it.In));
        EXPECT_EQ(o["data_out"].toString().toStdString(), HexText(it.Out));
        // A transmit has its apdu object even if no answer came, as item 12 shows; other requests
        // have null there.
        const bool apdu = it.CmdId == kTransmit;
        EXPECT_EQ(o["apdu"].isObject(), apdu);
        // An answer needs the 8-byte transmit header and 2 status bytes, so 10 is the smallest
        // size with a status word. The SELECT's answer has exactly 10 and gives 611C; the
        // timed-out transmit has 0 and gives null.
        const bool sw = apdu && it.Out.size() >= 10;
        EXPECT_EQ(o["sw"].isString(), sw);
        if (sw)
            EXPECT_EQ(o["sw"].toString().toStdString(), HexText(Bytes(it.Out.end() - 2, it.Out.end())));
        else
            EXPECT_TRUE(o["sw"].isNull());
    }

    // The APDU fields, against the bytes written in the fixture.
    struct ApduWant {
        size_t Item;
        const char* Case;
        const char* Cla;
        const char* Ins;
        const char* P1;
        const char* P2;
        int Lc;  // -1: null
        const char* Data;
        int Le;  // -1: null
    };
    // Le is expected as the byte stands in the command: 00 gives 0 and not 256, and 1C gives 28.
    // PUT KEY's Lc 0C is 12, an 8-byte key plus 4 more bytes.
    const ApduWant want[] = {
        {kItemSelect, "4S", "00", "A4", "04", "00", 7, "A0000000031010", 0},
        {kItemGetResponse, "2S", "00", "C0", "00", "00", -1, nullptr, 0x1C},
        {kItemVerify, "3S", "00", "20", "00", "81", 8, "3139373330354DFF", -1},
        {kItemReadError, "2S", "00", "B0", "00", "82", -1, nullptr, 5},
        {kItemPutKey, "4S", "80", "D8", "00", "01", 12, "4B1D0C7E93A2F1585A17C3E9", 0},
        {kItemCase1, "1", "00", "70", "80", "01", -1, nullptr, -1},
    };
    for (const ApduWant& w : want) {
        SCOPED_TRACE(w.Item);
        const QJsonObject a = objs[w.Item]["apdu"].toObject();
        // All nine keys are present in every case; what a command lacks is null and not left out.
        // Case 1 has null for lc, data and le.
        EXPECT_EQ(a.keys().size(), 9);
        EXPECT_EQ(a["case"].toString().toStdString(), w.Case);
        EXPECT_EQ(a["cla"].toString().toStdString(), w.Cla);
        EXPECT_EQ(a["ins"].toString().toStdString(), w.Ins);
        EXPECT_EQ(a["p1"].toString().toStdString(), w.P1);
        EXPECT_EQ(a["p2"].toString().toStdString(), w.P2);
        // Data is nullptr in the rows where Lc is -1, so it may be read only in the other branch:
        // comparing a string with a null pointer is undefined.
        if (w.Lc < 0) {
            EXPECT_TRUE(a["lc"].isNull());
            EXPECT_TRUE(a["data"].isNull());
        } else {
            EXPECT_EQ(a["lc"].toInt(), w.Lc);
            EXPECT_EQ(a["data"].toString().toStdString(), w.Data);
        }
        if (w.Le < 0)
            EXPECT_TRUE(a["le"].isNull());
        else
            EXPECT_EQ(a["le"].toInt(), w.Le);
    }
    EXPECT_EQ(objs[kItemSelect]["apdu"].toObject()["ins_name"].toString().toStdString(), "SELECT");
    EXPECT_EQ(objs[kItemVerify]["apdu"].toObject()["ins_name"].toString().toStdString(), "VERIFY");
}

TEST_F(ExportTest, JsonKeysComeInOneOrder)
{
    const std::string text = Exported(EExportFormat::Jsonl, false, {kItemSelect});
    const char* order[] = {"\"item\":",
                           "\"time\":",
                           "\"reader_id\":",
                           "\"reader\":",
                           "\"request\":",
                           "\"request_name\":",
                           "\"status\":",
                           "\"status_name\":",
                           "\"data_in\":",
                           "\"data_out\":",
                           "\"apdu\":{\"case\":",
                           "\"cla\":",
                           "\"ins\":",
                           "\"ins_name\":",
                           "\"p1\":",
                           "\"p2\":",
                           "\"lc\":",
                           "\"data\":",
                           "\"le\":",
                           "\"sw\":",
                           "\"sw_meaning\":"};
    size_t at = 0;
    // Each search starts at the place of the last hit, so a key that stands before its predecessor
    // is not found. The closing quote in the patterns keeps "data" from matching data_in or
    // data_out, and apdu is joined with case so that case must be the object's first key.
    for (const char* key : order) {
        const size_t found = text.find(key, at);
        ASSERT_NE(found, std::string::npos) << key << " in " << text;
        at = found;
    }
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_EQ(text.back(), '\n');
}

// ---- CSV and text ----------------------------------------------------------

TEST_F(ExportTest, CsvHasTheListColumnsWithRfc4180Quoting)
{
    const std::string text = Exported(EExportFormat::Csv, false);
    // rfind with position 0 can match only at the start, which makes it a prefix test; the same
    // form is used in other tests here.
    EXPECT_EQ(text.rfind("Item,Time,Reader,Command,Command code,Data In,Data Out,Status,Status info,CardID,Cla,"
                         "Ins,Card command,P1,P2,Lc,Data,Li,Cmd. ret,Data ret\r\n",
                         0),
              0u);
    size_t lines = 0;
    for (size_t i = 0; (i = text.find("\r\n", i)) != std::string::npos; i += 2)
        ++lines;
    EXPECT_EQ(lines, kItems.size() + 1);
    // Counting bare newlines as well and getting the same number, 14 for the heading and 13 items,
    // shows that no line ends without a carriage return and no cell brings in a newline of its
    // own.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(lines));
    // A reader name with a quote and a comma is quoted, the quote doubled.
    EXPECT_TRUE(
        Contains(text, "\r\n00000009,07:38:42.500,\"Test Reader \"\"B\"\", second (Id:2)\",Smartcard transmit.,"))
        << text;
    // The SELECT from Cla to the last column: Lc 07 is shown as 0007, the Le byte 00 as 0000 under
    // Li, and Data ret is empty because the answer is only the status word.
    EXPECT_TRUE(Contains(text, ",00,A4,SELECT,04,00,0007, A0 00 00 00 03 10 10 ,0000,611C,\r\n")) << text;
}

TEST_F(ExportTest, TextHasOneBlockPerRowNumberedByRow)
{
    // The number after # is the row's place in the whole list and not in the selection, so the
    // second block is #7 and not #1. Every block ends with an empty line, the last one too.
    const std::string text = Exported(EExportFormat::Text, false, {kItemSelect, kItemReadError});
    EXPECT_EQ(text.rfind("#2 item 2\n", 0), 0u) << text;
    EXPECT_TRUE(Contains(text, "\n\n#7 item 7\n")) << text;
    EXPECT_TRUE(Contains(text, "SELECT")) << text;
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
    EXPECT_FALSE(Contains(text, "#3 item 3"));
}

// ---- secrets ---------------------------------------------------------------

TEST_F(ExportTest, NoFormatHoldsASecretWhenHidingIsOn)
{
    for (EExportFormat f : {EExportFormat::Pcapng, EExportFormat::Jsonl, EExportFormat::Csv, EExportFormat::Text}) {
        SCOPED_TRACE(ExportFormatName(f));
        const std::string shown = Exported(f, false);
        const std::string hidden = Exported(f, true);
        // The secrets are there without hiding (so the search below can find
        // them)...
        bool any = false;
        // One hit is enough here, in any form, since each format writes only some of them. It
        // proves that the search can find a secret in this format; without it, the checks on the
        // hidden output could pass for the wrong reason.
        for (const Bytes& s : kSecrets)
            for (const std::string& form : SecretForms(s))
                any = any || Contains(shown, form);
        EXPECT_TRUE(any);
        // ...and in no form with hiding on.
        for (const Bytes& s : kSecrets)
            for (const std::string& form : SecretForms(s))
                EXPECT_FALSE(Contains(hidden, form)) << HexText(s);
        // What is not secret stays: the SELECT's AID and the answers.
        EXPECT_EQ(Contains(hidden, "A0 00 00 00 03 10 10") || Contains(hidden, "A0000000031010") ||
                      Contains(hidden, std::string("\xA0\x00\x00\x00\x03\x10\x10", 7)),
                  true);
    }
}

TEST_F(ExportTest, HiddenDataKeepsItsLengthAndTheHeader)
{
    // Items 5, 9 and 10, in ascending order as a selection has to be. They come out as objs 0, 1
    // and 2.
    const std::string json = Exported(EExportFormat::Jsonl, true, {kItemVerify, kItemChange, kItemPutKey});
    std::istringstream in(json);
    std::vector<QJsonObject> objs;
    for (std::string line; std::getline(in, line);)
        objs.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    ASSERT_EQ(objs.size(), 3u);
    // VERIFY: header and Lc kept, the eight data bytes as stars.
    EXPECT_EQ(objs[0]["data_in"].toString().toStdString(), "0200000008000000002000810"
                                                           "8" +
                                                               std::string(16, '*'));
    EXPECT_EQ(objs[0]["apdu"].toObject()["lc"].toInt(), 8);
    EXPECT_EQ(objs[0]["apdu"].toObject()["data"].toString().toStdString(), std::string(16, '*'));
    // The answer is not hidden: the 8-byte header and 9000 are written as they came.
    EXPECT_EQ(objs[0]["data_out"].toString().toStdString(), "02000000080000009000");
    // CHANGE REFERENCE DATA: all twelve data bytes.
    EXPECT_EQ(objs[1]["apdu"].toObject()["data"].toString().toStdString(), std::string(24, '*'));
    // PUT KEY: the data hidden, Le kept.
    EXPECT_EQ(objs[2]["data_in"].toString().toStdString(), "020000000800000080D800010C" + std::string(24, '*') + "00");
    EXPECT_EQ(objs[2]["apdu"].toObject()["le"].toInt(), 0);

    const std::string csv = Exported(EExportFormat::Csv, true, {kItemVerify});
    // In the spaced form each hidden byte is one pair of stars, so eight pairs agree with the 0008
    // before them. Li is empty because this command has no Le.
    EXPECT_TRUE(Contains(csv, ",00,20,VERIFY,00,81,0008, ** ** ** ** ** ** ** ** ,,9000,\r\n")) << csv;
    const std::string text = Exported(EExportFormat::Text, true, {kItemVerify});
    EXPECT_TRUE(Contains(text, "** ** ** ** ** ** ** **")) << text;
}

// ---- timing ------------------------------------------------------------------

TEST_F(ExportTest, TimingGoesIntoEveryFormat)
{
    // 2026-12-18 13:20:22.123456 UTC in 100 ns units since 1601, 812.345 ms.
    const uint64_t complete = (1797600022ull * 1000000 + 123456) * 10 + 116444736000000000ull;
    // The duration is in 100 ns units too: 8123450 units are 812345 us, or 812.345 ms. The times
    // are set on the rows themselves, so this must come before the exports below.
    rows.GetRow(kItemSelect)->SetTiming(complete, 8123450);
    // 10 * 2500 units are 2500 us, which moves the completion from .123456 to .125956. A duration
    // of 20 units is 2 us.
    rows.GetRow(kItemGetResponse)->SetTiming(complete + 10 * 2500, 20);

    const std::string json = Exported(EExportFormat::Jsonl, false, {0, kItemSelect, kItemGetResponse});
    std::istringstream in(json);
    std::vector<QJsonObject> objs;
    for (std::string line; std::getline(in, line);)
        objs.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    ASSERT_EQ(objs.size(), 3u);
    // Without timing the two keys are left out and not written as null, unlike the fields of the
    // APDU.
    EXPECT_FALSE(objs[0].contains("duration_us"));
    EXPECT_FALSE(objs[0].contains("completion"));
    EXPECT_EQ(objs[1]["completion"].toString().toStdString(), "2026-12-18T13:20:22.123456Z");
    EXPECT_EQ(objs[1]["duration_us"].toInteger(), 812345);
    EXPECT_EQ(objs[2]["duration_us"].toInteger(), 2);
    // Fixes the place of the new keys, right after sw_meaning. The 28 bytes are the 1C of the
    // status word 611C.
    EXPECT_TRUE(Contains(json, "\"sw_meaning\":\"normal processing: 28 bytes still available\",\"completion\":"))
        << json;

    // One timed row among those exported is enough to add the column; the power request then has
    // an empty cell at its end. Items 2 and 3 keep their timing for the export of row 0 alone,
    // which must not have the column.
    const std::string csv = Exported(EExportFormat::Csv, false, {0, kItemSelect});
    EXPECT_TRUE(Contains(csv, ",Data ret,Duration\r\n")) << csv;
    EXPECT_TRUE(Contains(csv, ",611C,,812.345 ms\r\n")) << csv;
    EXPECT_TRUE(Contains(csv, "Success.,,,,,,,,,,,,\r\n")) << csv;  // power: no duration
    // Without timing in the rows exported, no Duration column.
    EXPECT_FALSE(Contains(Exported(EExportFormat::Csv, false, {0}), "Duration"));

    // The skip stands last so that the JSON Lines and CSV checks above run on a machine without
    // tshark.
    if (!HaveTshark())
        GTEST_SKIP() << "tshark is not installed";
    const fs::path p = dir / "timed.pcapng";
    ASSERT_TRUE(ExportToFile(Job(EExportFormat::Pcapng, false, {kItemSelect, kItemGetResponse}), p.string()).Ok());
    const RunResult r = Shell("tshark -r " + p.string() +
                              " -T fields -E separator=/t -e frame.time_epoch -e frame.comment");
    ASSERT_EQ(r.rc, 0) << r.err;
    // The packet's time is the completion time when the item has one, printed by tshark with nine
    // decimals. Items without timing use the time stored in the trace instead, as the 50 ms check
    // on the untimed file shows.
    EXPECT_TRUE(Contains(r.out, "1797600022.123456000\titem 2: IOCTL_SMARTCARD_TRANSMIT; duration 812345 us\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "1797600022.125956000\titem 3:")) << r.out;
}

// ---- selection, output file, bad input -------------------------------------

TEST_F(ExportTest, OnlyTheSelectedRowsAreExported)
{
    const std::string json = Exported(EExportFormat::Jsonl, false, {kItemSelect, kItemVerify});
    EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 2);
    EXPECT_EQ(json.rfind("{\"item\":2,", 0), 0u);
    EXPECT_TRUE(Contains(json, "\n{\"item\":5,"));

    // The size of kItems is 13, one past the last valid index 12. An index out of range and
    // indexes that don't ascend, like 3 then 2, are both refused before any file is made.
    CExportJob bad = Job(EExportFormat::Jsonl, false, {kItems.size()});
    EXPECT_EQ(ExportToFile(bad, (dir / "bad").string()).Code, kExportBadJob);
    bad.Selected = {3, 2};
    EXPECT_EQ(ExportToFile(bad, (dir / "bad").string()).Code, kExportBadJob);
    EXPECT_FALSE(fs::exists(dir / "bad"));
}

TEST_F(ExportTest, OutputAppearsOnlyWhenComplete)
{
    const fs::path out = dir / "keep.jsonl";
    std::ofstream(out) << "before";
    // Cancelled: the old file stays, no temporary file is left.
    int calls = 0;
    // The first call raises calls to 1, and 1 < 1 is false, so the export is cancelled the first
    // time it reports progress.
    const CExportResult c = ExportToFile(Job(EExportFormat::Jsonl, false), out.string(),
                                         [&](uint64_t, uint64_t) { return ++calls < 1; });
    EXPECT_EQ(c.Code, kExportCancelled);
    EXPECT_EQ(ReadFile(out), "before");
    // A folder that does not exist, a folder as OUT.
    const CExportResult m = ExportToFile(Job(EExportFormat::Csv, false), (dir / "no" / "x.csv").string());
    EXPECT_EQ(m.Code, kExportCannotWrite);
    EXPECT_TRUE(Contains(m.Message, "x.csv")) << m.Message;
    EXPECT_EQ(ExportToFile(Job(EExportFormat::Csv, false), dir.string()).Code, kExportCannotWrite);
    // A full device: the write fails and nothing replaces OUT.
    if (fs::exists("/dev/full")) {
        // Every write to /dev/full fails for lack of space, but stdio may hold the data back until
        // a flush. The error has to be known when ExportToStream returns, since the result of
        // fclose is not looked at here.
        FILE* full = std::fopen("/dev/full", "wb");
        ASSERT_NE(full, nullptr);
        EXPECT_EQ(ExportToStream(Job(EExportFormat::Jsonl, false), full).Code, kExportCannotWrite);
        std::fclose(full);
    }
    size_t entries = 0;
    // Adds 1 for each name that begins with .keep, the form in which a leftover of keep.jsonl is
    // looked for. The folder still holds the trace and keep.jsonl itself, which don't count.
    for (const auto& e : fs::directory_iterator(dir))
        entries += e.path().filename().string().rfind(".keep", 0) == 0;
    EXPECT_EQ(entries, 0u);
    // Progress ends at the total.
    uint64_t last = 0, total = 0;
    ASSERT_TRUE(ExportToFile(Job(EExportFormat::Jsonl, false), out.string(), [&](uint64_t d, uint64_t t) {
                    last = d;
                    total = t;
                    return true;
                }).Ok());
    // The last report must have reached the total and not stopped one item short, so a progress
    // bar driven by it ends full.
    EXPECT_EQ(last, kItems.size());
    EXPECT_EQ(total, kItems.size());
    EXPECT_NE(ReadFile(out), "before");
}

TEST(ExportOdd, AnyItemBytesExportWithoutFault)
{
    // Random lengths and bytes around the APDU forms, in every format.
    std::mt19937 rng(1234);
    // Owns the items; the jobs below hold plain pointers to them. The generator has a fixed seed,
    // so a failing run can be repeated with the same bytes.
    std::vector<std::unique_ptr<CTraceItem>> items;
    for (int i = 0; i < 3000; ++i) {
        auto it = std::make_unique<CTraceItem>();
        it->ItemId = static_cast<uint32_t>(i);
        // Two of three items are transmits, the rest have a random request code. Lengths are split
        // in the same way: mostly 0 to 23 bytes, where the APDU forms meet their limits, and
        // otherwise up to 69999, more than 16 bits can count.
        it->CmdId = i % 3 ? 0x00310014u : rng();
        it->ReaderId = rng() % 4;
        it->Status = rng() % 2 ? 0 : rng();
        const uint32_t inLen = rng() % 3 ? rng() % 24 : rng() % 70000;
        std::vector<uint8_t> in(inLen), out(rng() % 3 ? rng() % 24 : rng() % 70000);
        for (auto& b : in)
            b = static_cast<uint8_t>(rng());
        for (auto& b : out)
            b = static_cast<uint8_t>(rng());
        // Byte 9 is the instruction when the transmit header has 8 bytes and the class byte is at
        // 8. Random bytes would rarely hit a command with a secret, so half of the longer inputs
        // get a value from 20 to 2C to make the hiding work on them.
        if (in.size() > 9 && rng() % 2)
            in[9] = static_cast<uint8_t>(0x20 + rng() % 13);  // VERIFY ... RESET RETRY COUNTER
        it->SetDataIn(in.data(), static_cast<uint32_t>(in.size()));
        it->SetDataOut(out.data(), static_cast<uint32_t>(out.size()));
        // Months, days and hours are random 16-bit values and mostly form no real date, which the
        // exports have to take without failing.
        it->TimeInsert = {static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()), 0,
                          static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()),
                          static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng())};
        items.push_back(std::move(it));
    }
    for (EExportFormat f : {EExportFormat::Pcapng, EExportFormat::Jsonl, EExportFormat::Csv, EExportFormat::Text}) {
        for (bool hide : {false, true}) {
            CExportJob job;
            job.Format = f;
            job.HideSecrets = hide;
            for (const auto& it : items)
                job.Rows.push_back(it.get());
            ReaderInfo r;
            // Only reader 1 is described, while the items use the ids 0 to 3, so most rows refer
            // to a reader the job doesn't know.
            r.Id = 1;
            // Holds bytes that are no UTF-8 as well as a quote, a backslash and a newline, which
            // JSON and CSV must escape or quote. The length sizeof - 1 leaves out the closing zero
            // byte.
            static const char kOdd[] = "bad \xff\xfe utf-8 \"\\\n";
            r.Product = std::string(kOdd, sizeof kOdd - 1);
            job.Readers.push_back(r);
            FILE* null = std::fopen("/dev/null", "wb");
            ASSERT_NE(null, nullptr);
            // The output is thrown away; the test asks only that each of the eight exports, four
            // formats shown and hidden, ends with success.
            EXPECT_TRUE(ExportToStream(job, null).Ok());
            std::fclose(null);
        }
    }
}

TEST(ExportFormats, NamesAndExtensions)
{
    struct Row {
        const char* Name;
        EExportFormat Format;
        const char* Ext;
    };
    for (const Row& r : {Row{"pcapng", EExportFormat::Pcapng, "pcapng"}, Row{"jsonl", EExportFormat::Jsonl, "jsonl"},
                         Row{"csv", EExportFormat::Csv, "csv"}, Row{"text", EExportFormat::Text, "txt"}}) {
        // Starts as Csv so that a parser which returns true but doesn't set f is caught by the
        // other three rows. Text is the one format whose extension, txt, differs from its name.
        EExportFormat f = EExportFormat::Csv;
        EXPECT_TRUE(ParseExportFormat(r.Name, f));
        EXPECT_EQ(f, r.Format);
        EXPECT_STREQ(ExportFormatName(f), r.Name);
        EXPECT_STREQ(ExportFormatExtension(f), r.Ext);
    }
    EExportFormat f{};
    // The name must match in full: the beginning of jsonl is not enough, and an empty name selects
    // no default.
    EXPECT_FALSE(ParseExportFormat("json", f));
    EXPECT_FALSE(ParseExportFormat("", f));
}

}  // namespace

// ---- SIM traffic, judged by tshark ------------------------------------------

// A SIM session of TS 51.011 (with the answers its GET RESPONSE fetches and
// a toolkit FETCH), one exchange with a 12-byte
// header (4 bytes of protocol information): every packet whole, none
// "Malformed", the commands named.
TEST(ExportSim, TsharkReadsSimTrafficWithoutMalformedPackets)
{
    if (std::system("tshark --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
    struct Exchange {
        const char* Header;
        const char* Apdu;
        const char* Answer;
    };
    // The second number in Header is the header's own length, so the last entry, with 0C, has its
    // APDU at byte 12 and not at 8. The answers fit the lengths asked for: 9F 16 announces 22
    // bytes, and the GET RESPONSE with length 16 returns 22 bytes before 90 00.
    const Exchange exchanges[] = {
        {"01 00 00 00 08 00 00 00", "A0 A4 00 00 02 3F 00", "9F 16"},
        {"01 00 00 00 08 00 00 00", "A0 C0 00 00 16",
         "00 00 00 00 3F 00 01 00 00 00 00 00 09 13 00 02 06 00 83 8A 83 8A 90 00"},
        {"01 00 00 00 08 00 00 00", "A0 A4 00 00 02 7F 20", "9F 16"},
        {"01 00 00 00 08 00 00 00", "A0 F2 00 00 16",
         "00 00 00 00 7F 20 02 00 00 00 00 00 09 13 00 08 06 00 83 8A 83 8A 90 00"},
        {"01 00 00 00 08 00 00 00", "A0 20 00 01 08 31 32 33 34 FF FF FF FF", "90 00"},
        {"01 00 00 00 08 00 00 00", "A0 B0 00 00 0A", "98 94 00 21 43 65 87 09 21 F3 90 00"},
        {"01 00 00 00 08 00 00 00", "A0 12 00 00 0E", "D0 0C 81 03 01 21 80 82 02 81 02 8D 01 04 90 00"},
        {"01 00 00 00 0C 00 00 00 AA BB CC DD", "A0 A4 00 00 02 6F 07", "9F 0F"},
    };
    // (RUN GSM ALGORITHM is left out: tshark 4.0 reads its RAND, then a
    // second challenge that a SIM's command does not carry, and calls the
    // whole packet malformed.)
    std::vector<std::unique_ptr<CTraceItem>> items;
    CExportJob job;
    job.Format = EExportFormat::Pcapng;
    uint32_t id = 0;
    for (const Exchange& e : exchanges) {
        auto it = std::make_unique<CTraceItem>();
        it->ItemId = id++;
        it->CmdId = 0x00310014;
        const Bytes in = Hex(std::string(e.Header) + " " + e.Apdu);
        const Bytes out = Hex(std::string("01 00 00 00 08 00 00 00 ") + e.Answer);
        it->SetDataIn(in.data(), static_cast<uint32_t>(in.size()));
        it->SetDataOut(out.data(), static_cast<uint32_t>(out.size()));
        it->TimeInsert.wYear = 2024;
        it->TimeInsert.wMonth = 3;
        it->TimeInsert.wDay = 1;
        it->TimeInsert.wHour = 10;
        // id was already raised above, so the items get the seconds 1 to 8 and their times ascend.
        it->TimeInsert.wSecond = static_cast<uint16_t>(id);
        // Takes the plain pointer before the unique_ptr is moved. Moving the owner doesn't move
        // the item, so the pointer stays valid as long as items lives.
        job.Rows.push_back(it.get());
        items.push_back(std::move(it));
    }
    // The process id in the name keeps test programs that run at the same time out of each other's
    // folder.
    const fs::path dir = fs::temp_directory_path() / ("varnolt-sim-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path p = dir / "sim.pcapng";
    const CExportResult r = ExportToFile(job, p.string());
    ASSERT_TRUE(r.Ok()) << r.Message;
    EXPECT_EQ(r.Items, std::size(exchanges));
    const fs::path out = dir / "v.txt";
    // Both streams go into one file, so the searches below also see what tshark reports on its
    // error stream.
    ASSERT_EQ(std::system(("tshark -r " + p.string() + " -V >" + out.string() + " 2>&1").c_str()), 0);
    std::ifstream f(out);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
    EXPECT_EQ(text.find("damaged"), std::string::npos) << text;
    // The file 6f07 is selected only by the last exchange, the one with the 12-byte header. Its
    // name appears only if the four extra header bytes were not taken for part of the command.
    for (const char* want :
         {"Instruction: SELECT (0xa4)", "Instruction: GET RESPONSE (0xc0)", "Instruction: STATUS (0xf2)",
          "Instruction: READ BINARY (0xb0)", "File ID: EF.IMSI (0x6f07)"})
        EXPECT_NE(text.find(want), std::string::npos) << want;
    fs::remove_all(dir);
}

// ---- CSV and JSON Lines agree, and the CSV is safe to open -----------------

TEST(ExportCells, CsvIsUtf8AndGuardedAndAgreesWithJsonLines)
{
    std::vector<std::unique_ptr<CTraceItem>> items;
    CExportJob job;
    ReaderInfo formula;
    formula.Id = 1;
    // FF can't occur in UTF-8, and C3 starts a pair whose second byte is absent. Each of the two
    // becomes its own U+FFFD, which is why EF BF BD is expected twice.
    formula.Product = std::string("=HYPERLINK(\"x\")\xFF\xC3");  // a formula, then bytes that are no UTF-8
    ReaderInfo unnamed;
    unnamed.Id = 2;
    unnamed.Name = std::string("-Reader by its name");
    job.Readers = {formula, unnamed};
    // Adds one transmit answered by 9000, numbered by its place in items, and on day 30 of the
    // given month. The month alone decides whether the date is real.
    auto add = [&](uint32_t reader, const std::string& apdu, uint16_t month) {
        auto it = std::make_unique<CTraceItem>();
        it->ItemId = static_cast<uint32_t>(items.size());
        it->CmdId = 0x00310014;
        it->ReaderId = reader;
        const Bytes in = Hex("02 00 00 00 08 00 00 00 " + apdu);
        const Bytes out = Hex("02 00 00 00 08 00 00 00 90 00");
        it->SetDataIn(in.data(), static_cast<uint32_t>(in.size()));
        it->SetDataOut(out.data(), static_cast<uint32_t>(out.size()));
        it->TimeInsert.wYear = 2024;
        it->TimeInsert.wMonth = month;
        it->TimeInsert.wDay = 30;
        job.Rows.push_back(it.get());
        items.push_back(std::move(it));
    };
    // Lc 01 covers only AA, which leaves 01 02. Both formats must report the last byte, 2, as Le;
    // read as a two-byte length it would be 258.
    add(1, "00 D6 00 00 01 AA 01 02", 1);  // malformed: two bytes after the data
    add(2, "00 B0 00 00 10", 2);           // 30 February: no date
    add(2, "00 B0 00 00 10", 13);          // month 13
    const fs::path dir = fs::temp_directory_path() / ("varnolt-cells-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // Changes only the format of the shared job, so both outputs come from the same rows and
    // readers and can be compared cell by cell.
    auto run = [&](EExportFormat f, const char* name) {
        job.Format = f;
        const CExportResult r = ExportToFile(job, (dir / name).string());
        EXPECT_TRUE(r.Ok()) << r.Message;
        std::ifstream in(dir / name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string csv = run(EExportFormat::Csv, "t.csv");
    const std::string jsonl = run(EExportFormat::Jsonl, "t.jsonl");
    fs::remove_all(dir);

    // The cells: a ' before what would be a formula, U+FFFD for bytes that
    // are no UTF-8, the Name of a reader without a Product.
    EXPECT_NE(csv.find("\"'=HYPERLINK(\"\"x\"\")\xEF\xBF\xBD\xEF\xBF\xBD (Id:1)\""), std::string::npos) << csv;
    // The leading minus also gets the ' in the CSV. The JSON Lines check below expects the same
    // name without it, since the guard is meant for cells only.
    EXPECT_NE(csv.find(",'-Reader by its name (Id:2),"), std::string::npos) << csv;
    EXPECT_EQ(csv.find('\xFF'), std::string::npos);
    // The same Le where the APDU is malformed: the byte the CSV's Li shows.
    EXPECT_NE(csv.find(",0002,9000,"), std::string::npos) << csv;
    EXPECT_NE(jsonl.find("\"le\":2}"), std::string::npos) << jsonl;
    EXPECT_NE(jsonl.find("\"reader\":\"-Reader by its name\""), std::string::npos) << jsonl;
    // Times are ISO 8601 or null.
    EXPECT_NE(jsonl.find("\"time\":\"2024-01-30T00:00:00.000\""), std::string::npos) << jsonl;
    size_t nulls = 0;
    for (size_t at = 0; (at = jsonl.find("\"time\":null", at)) != std::string::npos; ++at)
        ++nulls;
    // Two of the three items have an impossible date, the 30th of February and a 13th month; the
    // January one keeps its time.
    EXPECT_EQ(nulls, 2u) << jsonl;
}
