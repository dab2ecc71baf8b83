// The decoder against exchanges whose meaning is fixed by the standards
// (ISO/IEC 7816-3/-4, GlobalPlatform, EMV, PIV, PC/SC part 3), malformed
// inputs, and random and large inputs.
#include "DecodeFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

using namespace decode_test;

namespace {

// Compares whole lines, not substrings: "Lc: 2" does not match "Lc: 2 (extended)". The
// one-argument form of Lines drops the indentation, which the call with false in
// TextIsIndentedTwoBlanksPerLevel keeps, so this helper says nothing about how deep a line is
// nested.
bool HasLine(const std::string& text, const std::string& line)
{
    const auto lines = Lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Decodes the item without any neighbours, so the text carries no notes about GET RESPONSE,
// repeats or chaining. Tests of those go through Trace and its Text method.
std::string DecodeOne(const CTraceItem& item)
{
    return DecodeTreeText(DecodeItem(item));
}

// ---- one exchange each -------------------------------------------------------

struct ExchangeCase {
    const char* Name;
    // The command alone, as hex text. Transmit puts the 8-byte protocol header in front, so the
    // CLA byte ends up at offset 8 of the input buffer.
    const char* Apdu;
    // The card's answer as hex text, status word included: where there is output, the last two
    // bytes are taken as SW and what comes before them as data.
    const char* Answer;
    // A subset of the output: further lines in the decoded text do not fail the case, and the
    // order of the lines is not compared.
    std::vector<std::string> Expected;  // lines, without indentation
};

// Offsets in malformed-TLV lines count from the start of the answer data. In the row whose TLV
// claims too much, 15 bytes precede the SW. 6F announces 16 and has 13 left after its two header
// bytes; 84 takes 9 of these and the A5 header 2, so A5 announces 9 and has 2. Those are 50 04 at
// offset 13, a label of 4 bytes with none left. The sound objects before the break must still be
// shown.
const ExchangeCase kExchanges[] = {
    {"case 1: SELECT MF",
     "00 A4 00 00",
     "90 00",
     {"Command: case 1, SELECT", "P1: 00: select MF, DF or EF by file identifier",
      "P2: 00: first or only occurrence, return FCI", "Response: 9000: normal processing, no further qualification"}},
    {"case 2S: GET CHALLENGE",
     "00 84 00 00 08",
     "01 02 03 04 05 06 07 08 90 00",
     {"Command: case 2S, GET CHALLENGE", "Le: 8", "Data: 8 bytes: 01 02 03 04 05 06 07 08", "SW: 90 00"}},
    {"case 3S: SELECT EF by FID, no answer data",
     "00 A4 02 0C 02 2F 00",
     "90 00",
     {"Command: case 3S, SELECT", "P1: 02: select EF under the current DF",
      "P2: 0C: first or only occurrence, no response data", "Lc: 2", "File identifier: 2F 00 (EF DIR)"}},
    {"case 4S: SELECT by AID",
     "00 A4 04 00 07 A0 00 00 00 03 10 10 00",
     "6A 82",
     {"Command: case 4S, SELECT", "P1: 04: select by DF name", "Lc: 7", "DF name: A0 00 00 00 03 10 10",
      "Le: 256 (coded 00: maximum)", "Response: 6A82: wrong parameters: file or application not found"}},
    {"case 2E: READ BINARY of 256",
     "00 B0 00 00 00 01 00",
     "6B 00",
     {"Command: case 2E, READ BINARY", "Le: 256 (extended)", "Offset: 0", "Response: 6B00: wrong parameters P1-P2"}},
    {"case 3E: UPDATE BINARY at offset 258",
     "00 D6 01 02 00 00 03 01 02 03",
     "65 81",
     {"Command: case 3E, UPDATE BINARY", "Lc: 3 (extended)", "Offset: 258", "Data: 01 02 03",
      "Response: 6581: execution error, memory changed: memory failure"}},
    {"case 4E: PIV GET DATA of the PIV authentication certificate",
     "00 CB 3F FF 00 00 05 5C 03 5F C1 05 00 00",
     "6A 82",
     {"Command: case 4E, GET DATA", "File: 3FFF (current DF; tag list in the data)", "Lc: 5 (extended)",
      "5C Tag list: 5F C1 05 (5FC105 X.509 certificate for PIV authentication)",
      "Le: 65536 (extended, coded 0000: maximum)"}},
    {"short EF in READ BINARY",
     "00 B0 81 10 04",
     "62 82",
     {"P1: 81: short EF 1", "P2: 10: offset 16",
      "Response: 6282: warning, memory unchanged: end of file or record reached before reading Ne bytes"}},
    {"EMV READ RECORD",
     "00 B2 01 0C 00",
     "6A 83",
     {"Command: case 2S, READ RECORD", "P1: 01: record 1", "P2: 0C: short EF 1, record number in P1",
      "Response: 6A83: wrong parameters: record not found"}},
    {"VERIFY with a PIN: shown, marked secret",
     "00 20 00 81 08 31 32 33 34 FF FF FF FF",
     "63 C2",
     {"Command: case 3S, VERIFY", "P2: 81: specific reference data, number 1 (PIV: PIN unblocking key (PUK))",
      "Verification data (secret): 31 32 33 34 FF FF FF FF", "Response: 63C2: verification failed, 2 tries left"}},
    {"VERIFY without data: retry counter query",
     "00 20 00 80",
     "63 C3",
     {"Command: case 1, VERIFY", "Purpose: retry counter query", "Response: 63C3: verification failed, 3 tries left"}},
    {"VERIFY blocked",
     "00 20 00 01 04 31 32 33 34",
     "69 83",
     {"P2: 01: global reference data, number 1",
      "Response: 6983: command not allowed: authentication method blocked (PIN blocked)"}},
    {"MANAGE CHANNEL open",
     "00 70 00 00 01",
     "01 90 00",
     {"Command: case 2S, MANAGE CHANNEL", "P1: 00: open a logical channel", "P2: 00: channel assigned by the card"}},
    {"MANAGE CHANNEL close on channel 1",
     "01 70 80 01",
     "90 00",
     {"CLA: 01: interindustry, channel 1", "P1: 80: close a logical channel", "P2: 01: channel 1"}},
    {"further interindustry class: channel 5 with secure messaging",
     "61 B0 00 00 01",
     "69 88",
     {"CLA: 61: interindustry, channel 5, secure messaging, header not authenticated",
      "Response: 6988: command not allowed: incorrect secure messaging data objects"}},
    {"GET DATA of the EMV PIN try counter",
     "80 CA 9F 17 00",
     "9F 17 01 03 90 00",
     {"Command: case 2S, GET DATA", "Tag: 9F17 (PIN try counter)", "9F17 PIN try counter: 03",
      "CLA: 80: proprietary, channel 0"}},
    {"GlobalPlatform INITIALIZE UPDATE",
     "80 50 00 00 08 11 22 33 44 55 66 77 88 00",
     "6A 88",
     {"Command: case 4S, INITIALIZE UPDATE", "P1: 00: first available key version",
      "Host challenge: 11 22 33 44 55 66 77 88"}},
    {"GlobalPlatform EXTERNAL AUTHENTICATE",
     "84 82 01 00 10 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10",
     "90 00",
     {"Command: case 3S, EXTERNAL AUTHENTICATE", "CLA: 84: proprietary, channel 0, secure messaging", "P1: 01: C-MAC"}},
    {"GlobalPlatform GET STATUS",
     "80 F2 40 02 02 4F 00 00",
     "63 10",
     {"Command: case 4S, GET STATUS", "P1: 40: applications and security domains",
      "P2: 02: first or all occurrences, registry data in BER-TLV",
      "4F Application identifier (AID): empty",  // empty AID: all
      "Response: 6310: more data available (GlobalPlatform)"}},
    {"GlobalPlatform PUT KEY: key data marked secret",
     "80 D8 00 81 05 01 02 03 04 05",
     "94 84",
     {"Command: case 3S, PUT KEY", "Key data (secret): 01 02 03 04 05",
      "Response: 9484: algorithm not supported (GlobalPlatform)"}},
    {"GlobalPlatform INSTALL for install and make selectable",
     "80 E6 0C 00 01 00",
     "69 85",
     {"Command: case 3S, INSTALL", "P1: 0C: for install, for make selectable",
      "Response: 6985: command not allowed: conditions of use not satisfied"}},
    {"EMV GENERATE AC asking for an ARQC",
     "80 AE 80 00 02 01 02 00",
     "6D 00",
     {"Command: case 4S, GENERATE AC", "P1: 80: ARQC (go online)",
      "Response: 6D00: instruction code not supported or invalid"}},
    {"EMV GET PROCESSING OPTIONS",
     "80 A8 00 00 02 83 00 00",
     "6E 00",
     {"Command: case 4S, GET PROCESSING OPTIONS", "83 Command template: empty", "Response: 6E00: class not supported"}},
    {"PIV GENERAL AUTHENTICATE",
     "00 87 07 9A 04 7C 02 81 00 00",
     "6F 00",
     {"Command: case 4S, GENERAL AUTHENTICATE", "P1: 07: algorithm reference 07 (PIV: RSA 2048)",
      "P2: 9A: specific reference data, number 26 (PIV: PIV authentication key)",
      "7C Dynamic authentication template: 2 bytes", "81 Challenge: empty", "Response: 6F00: no precise diagnosis"}},
    {"PC/SC GET DATA UID",
     "FF CA 00 00 00",
     "04 A2 3B 12 90 00",
     {"Command: case 2S, GET DATA", "CLA: FF: reserved (PPS; PC/SC pseudo-APDU to the reader)", "P1: 00: card UID",
      "Data: 4 bytes: 04 A2 3B 12"}},
    {"PC/SC LOAD KEYS: the key",
     "FF 82 00 00 06 FF FF FF FF FF FF",
     "90 00",
     {"Command: case 3S, LOAD KEYS", "Key: FF FF FF FF FF FF"}},
    {"PC/SC GENERAL AUTHENTICATE with MIFARE key A",
     "FF 86 00 00 05 01 00 04 60 00",
     "90 00",
     {"Command: case 3S, GENERAL AUTHENTICATE", "Block: 4", "Key type: 60: MIFARE key A", "Key number: 0"}},
    {"SW group 64", "00 A4 04 00 01 AA", "64 00", {"Response: 6400: execution error, memory unchanged"}},
    {"SW group 66", "00 A4 04 00 01 AA", "66 00", {"Response: 6600: security-related issue"}},
    {"SW 6700", "00 A4 04 00 01 AA", "67 00", {"Response: 6700: wrong length, no further indication"}},
    {"SW group 68",
     "00 A4 04 00 01 AA",
     "68 82",
     {"Response: 6882: function in CLA not supported: secure messaging not supported"}},
    {"SW group 69",
     "00 A4 04 00 01 AA",
     "69 82",
     {"Response: 6982: command not allowed: security status not satisfied"}},
    {"SW 6300", "00 A4 04 00 01 AA", "63 00", {"Response: 6300: warning, memory changed: no information given"}},
    {"SW unknown", "00 A4 04 00 01 AA", "12 34", {"Response: 1234: Unknown status word"}},
    {"FCI with nested templates",
     "00 A4 04 00 07 A0 00 00 00 03 10 10 00",
     "6F 1A 84 07 A0 00 00 00 03 10 10 A5 0F 50 04 56 49 53 41 87 01 01 9F 38 03 9F 1A 02 90 00",
     {"6F File control information (FCI): 26 bytes", "84 DF name: A0 00 00 00 03 10 10",
      "A5 Proprietary information (BER-TLV): 15 bytes", "50 Application label: 56 49 53 41 \"VISA\"",
      "87 Application priority indicator: 01", "9F38 Processing options data object list (PDOL): 9F 1A 02"}},
    {"FCP of an EF",
     "00 A4 02 04 02 2F 00 00",
     "62 11 80 02 00 40 82 01 01 83 02 2F 00 88 01 08 8A 01 05 90 00",
     {"62 File control parameters (FCP): 17 bytes", "80 Number of data bytes in the file: 00 40",
      "82 File descriptor: 01", "83 File identifier: 2F 00", "88 Short EF identifier: 08", "8A Life cycle status: 05"}},
    {"TLV that claims more than it has",
     "00 A4 04 00 01 AA 00",
     "6F 10 84 07 A0 00 00 00 03 10 10 A5 09 50 04 90 00",
     {"6F File control information (FCI): 16 bytes announced, 13 present", "84 DF name: A0 00 00 00 03 10 10",
      "A5 Proprietary information (BER-TLV): 9 bytes announced, 2 present",
      "malformed TLV at offset 13: value longer than the data"}},
    {"not TLV: shown as bytes", "00 B0 00 00 04", "01 05 03 04 90 00", {"Data: 4 bytes: 01 05 03 04"}},
    {"malformed: Lc longer than the data",
     "00 A4 04 00 09 A0 00",
     "6A 87",
     {"Command: malformed: Lc longer than the data, SELECT", "Lc: 9", "DF name: A0 00"}},
    {"malformed: trailing bytes after Le",
     "00 A4 04 00 01 AA 00 00 00 00",
     "6A 86",
     {"Command: malformed: trailing bytes after Le, SELECT"}},
    {"malformed: extended Le after a short Lc",
     "00 A4 04 00 01 AA 00 00",
     "6A 86",
     {"Command: malformed: extended Le after a short Lc, SELECT"}},
    {"malformed: extended length cut short",
     "00 B0 00 00 00 01",
     "67 00",
     {"Command: malformed: extended length field cut short, READ BINARY"}},
    {"no APDU after the header",
     "00 A4",
     "",
     {"Command: none (2 bytes after the header, 4 needed)", "Response: none (no output)"}},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ExchangeCase. Without it the parameter of a failing case would be printed as a dump of the
// struct's bytes.
void PrintTo(const ExchangeCase& c, std::ostream* os)
{
    *os << c.Name;
}

// Holds no state; it exists to bind the TEST_P below to the table's row type.
class Exchanges : public ::testing::TestWithParam<ExchangeCase> {};

// Runs once per table row. A row passes when each of its expected lines occurs somewhere in the
// text decoded from that single exchange.
TEST_P(Exchanges, DecodeAsTheStandardsSay)
{
    const ExchangeCase& c = GetParam();
    const auto item = Transmit(7, c.Apdu, c.Answer);
    const std::string text = DecodeOne(*item);
    // EXPECT rather than ASSERT, so one run reports each missing line of the row, together with
    // the full text that was produced.
    for (const std::string& line : c.Expected)
        EXPECT_TRUE(HasLine(text, line)) << c.Name << ": no line \"" << line << "\" in\n" << text;
}

// TEST_P bodies do not run until they are instantiated. ValuesIn takes the whole array, so a new
// row needs no registration. The generated test names end in the row's index, so a row inserted in
// the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Standards, Exchanges, ::testing::ValuesIn(kExchanges));

// Checks the tree itself rather than its text: the order of the sections, and that the nodes point
// at the right bytes. Input is 8 header bytes plus an 8-byte APDU; output is 8 header bytes, 2
// data bytes and the SW, which puts the SW at offset 8 + 2 = 10.
TEST(DecodeTree, TransmitSectionsAndByteRanges)
{
    const auto item = Transmit(3, "00 A4 04 00 02 3F 00 00", "6F 00 90 00");
    const CDecodeNode root = DecodeItem(*item);
    EXPECT_EQ(root.Label, "Item");
    // The root shows the item's own index, the 3 given to Transmit.
    EXPECT_EQ(root.Value, "3");
    std::vector<std::string> labels;
    for (const CDecodeNode& c : root.Children)
        labels.push_back(c.Label);
    // The order matters as much as the names: the checks below reach the sections by position, 2
    // for the send header, 3 for the command and 5 for the response. A new section in between
    // means adjusting those numbers.
    EXPECT_EQ(labels,
              (std::vector<std::string>{"Request", "Status", "Send header", "Command", "Receive header", "Response"}));
    const CDecodeNode& hdr = root.Children[2];
    EXPECT_EQ(hdr.Buffer, DecodeBuffer::DataIn);
    EXPECT_EQ(hdr.Offset, 0u);
    EXPECT_EQ(hdr.Length, 8u);
    EXPECT_EQ(hdr.Role, DecodeRole::Header);
    const CDecodeNode& cmd = root.Children[3];
    // Offsets count from the start of the whole input buffer, not from the APDU, so the command
    // begins where the header ends.
    EXPECT_EQ(cmd.Offset, 8u);
    EXPECT_EQ(cmd.Length, 8u);
    const CDecodeNode& resp = root.Children[5];
    // Has to be fatal, because back() on an empty vector is undefined behaviour.
    ASSERT_FALSE(resp.Children.empty());
    // The status word is the last child of the response, after whatever the data decoded to.
    const CDecodeNode& sw = resp.Children.back();
    EXPECT_EQ(sw.Label, "SW");
    EXPECT_EQ(sw.Buffer, DecodeBuffer::DataOut);
    EXPECT_EQ(sw.Offset, 10u);
    EXPECT_EQ(sw.Length, 2u);
    EXPECT_EQ(sw.Role, DecodeRole::StatusWord);
}

// The root "Item" is not printed, so its children start at column zero and their children get two
// blanks.
TEST(DecodeTree, TextIsIndentedTwoBlanksPerLevel)
{
    const auto item = Transmit(0, "00 B0 00 00 02", "AB CD 90 00");
    // Passing false keeps the leading blanks, which are the subject of this test.
    const auto lines = Lines(DecodeOne(*item), false);
    // Stops the test before lines[0] and lines[1] are read from a shorter vector.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Request: IOCTL_SMARTCARD_TRANSMIT");
    EXPECT_EQ(lines[1], "  Code: 0x00310014");
    // Looked up by content, since the position of this line depends on how many lines the headers
    // and the command take.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  SW: 90 00"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Response: 9000: normal processing, no further qualification"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  Data: 2 bytes: AB CD"), lines.end());
}

// ---- pairing ---------------------------------------------------------------------

TEST(Pairing, GetResponseJoinsTheAnswer)
{
    // Two numberings meet in the pairing tests: Text takes the position in the trace, while the
    // decoded lines cite the item's own index. Position 0 here is item 10 and position 1 is item
    // 11. SW 61 0B announces 0x0B = 11 bytes, and GET RESPONSE delivers exactly these: 6F 09 and
    // its 9 bytes of value.
    Trace t;
    t.Add(Transmit(10, "00 A4 04 00 07 A0 00 00 00 03 10 10", "61 0B"));
    t.Add(Transmit(11, "00 C0 00 00 0B", "6F 09 84 07 A0 00 00 00 03 10 10 90 00"));
    const std::string first = t.Text(0), second = t.Text(1);
    EXPECT_TRUE(HasLine(first, "Response: 610B: normal processing: 11 bytes still available")) << first;
    EXPECT_TRUE(HasLine(first, "Continued by: GET RESPONSE in item 11")) << first;
    EXPECT_TRUE(HasLine(first, "Joined response: 9000: normal processing, no further qualification")) << first;
    // The first item's own answer held just a status word, so this line can come from nowhere but
    // the data fetched by the second item.
    EXPECT_TRUE(HasLine(first, "6F File control information (FCI): 9 bytes")) << first;
    EXPECT_TRUE(HasLine(second, "Continues: GET RESPONSE for the answer of item 10")) << second;
}

// An answer fetched in two steps. The 61 02 that ends the first piece is a status word and must
// not slip into the joined data, which is 4 + 2 = 6 bytes.
TEST(Pairing, GetResponseInPiecesJoinsAllOfThem)
{
    Trace t;
    t.Add(Transmit(0, "00 CA 01 00 00", "61 04"));
    t.Add(Transmit(1, "00 C0 00 00 04", "01 02 03 04 61 02"));
    t.Add(Transmit(2, "00 C0 00 00 02", "05 06 90 00"));
    const std::string first = t.Text(0);
    EXPECT_TRUE(HasLine(first, "Continued by: GET RESPONSE in item 1, 2")) << first;
    EXPECT_TRUE(HasLine(first, "Data: 6 bytes: 01 02 03 04 05 06")) << first;
    // The back reference names the item directly before, 1, not item 0 where the exchange started,
    // whereas the forward reference of item 0 lists both pieces.
    EXPECT_TRUE(HasLine(t.Text(2), "Continues: GET RESPONSE for the answer of item 1"));
}

// SW 6C 05 rejects the Le and gives the exact length. The same header sent again with Le 5 counts
// as the repeat, and its data is shown under the first item too, so the reader sees the result
// where the command was first issued.
TEST(Pairing, WrongLeAndItsRepeat)
{
    Trace t;
    t.Add(Transmit(4, "00 B0 00 00 00", "6C 05"));
    t.Add(Transmit(5, "00 B0 00 00 05", "01 02 03 04 05 90 00"));
    const std::string first = t.Text(0), second = t.Text(1);
    EXPECT_TRUE(HasLine(first, "Response: 6C05: wrong Le, exact length 5")) << first;
    EXPECT_TRUE(HasLine(first, "Repeated by: the same command with Le 5 in item 5")) << first;
    EXPECT_TRUE(HasLine(first, "Data: 5 bytes: 01 02 03 04 05")) << first;
    EXPECT_TRUE(HasLine(second, "Continues: repeats item 4 with the exact Le 5")) << second;
}

// Two near misses after a 6C 05. Item 1 is the right command but on reader 2; item 2 is on reader
// 1 but has P2 01 instead of 00, a different offset and so a different command. Neither may be
// taken for the repeat of item 0.
TEST(Pairing, OnlyTheSameReaderAndTheRightCommandPair)
{
    Trace t;
    t.Add(Transmit(0, "00 B0 00 00 00", "6C 05", 1));
    t.Add(Transmit(1, "00 B0 00 00 05", "01 02 03 04 05 90 00", 2));  // another reader
    t.Add(Transmit(2, "00 B0 00 01 05", "01 02 03 04 05 90 00", 1));  // other P2
    // Searches for the bare phrase instead of a full line, so a wrong pairing is caught whichever
    // item it names.
    EXPECT_EQ(t.Text(0).find("Repeated by"), std::string::npos) << t.Text(0);
    EXPECT_EQ(t.Text(2).find("Continues"), std::string::npos);
    // Alone, an item has no exchange.
    EXPECT_EQ(DecodeOne(*t.items[0]).find("Exchange"), std::string::npos);
}

// Bit 0x10 of CLA marks the first two commands as "more follow"; the third has CLA 00 and closes
// the chain. Their data fields of 4, 2 and 2 bytes give 8 joined bytes.
TEST(Pairing, ChainedCommandIsJoined)
{
    Trace t;
    t.Add(Transmit(20, "10 DB 3F FF 04 5C 03 5F C1", "90 00"));
    t.Add(Transmit(21, "10 DB 3F FF 02 05 53", "90 00"));
    t.Add(Transmit(22, "00 DB 3F FF 02 00 00", "90 00"));
    const std::string first = t.Text(0);
    EXPECT_TRUE(HasLine(first, "CLA: 10: interindustry, channel 0, command chaining (more follow)")) << first;
    EXPECT_TRUE(HasLine(first, "Chained command: items 20, 21, 22")) << first;
    EXPECT_TRUE(HasLine(first, "Joined data: 8 bytes: 5C 03 5F C1 05 53 00 00")) << first;
    // The object 5C 03 5F C1 05 is split across items 20 and 21: its last byte comes in the second
    // command. It decodes to the full tag 5FC105 just when the pieces are joined before the TLV is
    // read.
    EXPECT_TRUE(HasLine(first, "5C Tag list: 5F C1 05 (5FC105 X.509 certificate for PIV authentication)")) << first;
    EXPECT_TRUE(HasLine(t.Text(1), "Chained: part of the chained command that starts at item 20")) << t.Text(1);
    EXPECT_TRUE(HasLine(t.Text(2), "Chained: part of the chained command that starts at item 20")) << t.Text(2);
}

// ---- the other requests ----------------------------------------------------------------

// The exclusive-or of T0 up to TCK is zero (ISO/IEC 7816-3 8.2.5).
std::vector<uint8_t> WithTck(std::vector<uint8_t> atr)
{
    uint8_t x = 0;
    // Starts at 1 because the check does not cover TS. Appending the exclusive-or of the other
    // bytes makes the total from T0 to the end zero.
    for (size_t i = 1; i < atr.size(); ++i)
        x ^= atr[i];
    atr.push_back(x);
    return atr;
}

// The shortest common shape: no TD1 is announced, so T=0 is implied and a TCK must not be
// expected. The high half of T0, 1, announces TA1 alone, and the low half gives 3 historical
// bytes. The ETU is Fi / Di = 512 / 32 = 16 cycles.
TEST(OtherRequests, PowerWithAnAtrOfT0)
{
    // TS direct, T0: TA1 present, 3 historical bytes; TA1 96: Fi 512, Di 32.
    const auto item = Item(0, kIoctlSmartcardPower, Bytes("01 00 00 00"), Bytes("3B 13 96 11 22 33"));
    const std::string text = DecodeOne(*item);
    for (const char* line :
         {"Request: IOCTL_SMARTCARD_POWER", "Power: SCARD_COLD_RESET (cold reset)", "TS: 3B: direct convention",
          "T0: 13: 3 historical bytes", "TA1: 96: Fi=512, Di=32, fmax 5 MHz, 16 cycles per ETU",
          "Protocols offered: T=0 (implicit)", "Historical bytes: 11 22 33", "TCK: absent (only T=0 offered)"})
        EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
}

// Follows the chain of interface bytes through two TD bytes into the T=1 parameters. T0's high
// half D is binary 1101, which announces TA1, TC1 and TD1 but no TB1. TA1 18 gives 372 / 12 = 31
// cycles. T=1 is named by both TD1 and TD2 but listed once among the protocols.
TEST(OtherRequests, AtrOfT1WithChecksum)
{
    // T0 D5: TA1 TC1 TD1, 5 historical bytes; TD1 81: T=1, TD2 follows;
    // TD2 31: TA3 TB3, T=1; TA3 IFSC 254; TB3 BWI 4, CWI 5.
    std::vector<uint8_t> atr = WithTck(Bytes("3B D5 18 FF 81 31 FE 45 80 73 C8 21 10"));
    const auto item = Item(1, kIoctlSmartcardPower, Bytes("02 00 00 00"), atr);
    const std::string text = DecodeOne(*item);
    for (const char* line :
         {"Power: SCARD_WARM_RESET (warm reset)", "TA1: 18: Fi=372, Di=12, fmax 5 MHz, 31 cycles per ETU",
          "TC1: FF: extra guard time N=255 (minimum guard time)", "TD1: 81: protocol T=1, next group announced",
          "TD2: 31: protocol T=1, next group announced", "TA3: FE: T=1 IFSC=254", "TB3: 45: T=1 BWI=4, CWI=5",
          "Protocols offered: T=1"})
        EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
    // Spells the check byte as two hex digits, high half first, so the expected line follows the
    // bytes above if they change. For this ATR the exclusive-or is 33, hence "TCK: 33: correct".
    EXPECT_TRUE(HasLine(text, "TCK: " + std::string(1, "0123456789ABCDEF"[atr.back() >> 4]) +
                                  std::string(1, "0123456789ABCDEF"[atr.back() & 15]) + ": correct"))
        << text;
    // One bit off in the check byte.
    atr.back() ^= 1;
    const auto bad = Item(2, kIoctlSmartcardPower, Bytes("02 00 00 00"), atr);
    // Flipping the lowest bit turns 33 into 32. The search leaves out both values and asks just
    // for the verdict that the check failed.
    EXPECT_NE(DecodeOne(*bad).find(": wrong (check gives"), std::string::npos) << DecodeOne(*bad);
}

// The announced structure decides what counts as missing. 3B 10 promises a TA1 that never comes.
// In 3B 85 80, T0 promises TD1, and TD1 = 80 in turn promises TD2. 3B 00 99 promises nothing and
// offers T=0 alone, so the 99 cannot be a TCK and is reported as trailing. The last two rows cover
// the TS byte: 3F is valid, 42 is not.
TEST(OtherRequests, BrokenAtrs)
{
    struct {
        const char* Atr;
        const char* Line;
    } cases[] = {
        {"3B", "malformed: T0 missing"},
        {"3B 10", "malformed: TA1 announced but missing"},
        {"3B 85 80", "malformed: TD2 announced but missing"},
        {"3B 05 01 02", "malformed: historical bytes break off (5 announced, 2 present)"},
        {"3B 00 99", "malformed: 1 trailing byte after the ATR"},
        {"3F 00", "TS: 3F: inverse convention"},
        {"42 00", "TS: 42: not a valid initial character"},
    };
    for (const auto& c : cases) {
        // Each ATR is the output of a cold reset; the input is the same throughout.
        const auto item = Item(0, kIoctlSmartcardPower, Bytes("01 00 00 00"), Bytes(c.Atr));
        const std::string text = DecodeOne(*item);
        EXPECT_TRUE(HasLine(text, c.Line)) << c.Atr << "\n" << text;
    }
}

// Attribute codes and numeric values are little-endian: 00 01 01 00 is 0x00010100, and A0 0F 00 00
// is 0x0FA0 = 4000 kHz. The version 03 00 02 01 reads as 0x01020003: major 1, minor 2, build 3 in
// the low 16 bits. Names ending in _W hold UTF-16, so 52 00 31 00 is "R1", and the terminating
// zero is not shown.
TEST(OtherRequests, AttributesByNameAndValue)
{
    struct {
        const char* In;
        const char* Out;
        // Expected lines for the row. The ATR_STRING row also checks that an ATR delivered as an
        // attribute is decoded like one from a reset.
        std::vector<std::string> Lines;
    } cases[] = {
        {"00 01 01 00", "41 43 4D 45 00", {"Attribute: SCARD_ATTR_VENDOR_NAME", "Value: \"ACME\""}},
        {"02 01 01 00",
         "03 00 02 01",
         {"Attribute: SCARD_ATTR_VENDOR_IFD_VERSION", "Value: 1.2.3 (major.minor.build)"}},
        {"20 01 03 00", "03 00 00 00", {"Attribute: SCARD_ATTR_PROTOCOL_TYPES", "Value: T=0 | T=1"}},
        {"21 01 03 00", "A0 0F 00 00", {"Attribute: SCARD_ATTR_DEFAULT_CLK", "Value: 4000 kHz"}},
        {"10 01 02 00", "00 00 20 00", {"Attribute: SCARD_ATTR_CHANNEL_ID", "Value: USB channel 0"}},
        {"00 03 09 00", "01 00 00 00", {"Attribute: SCARD_ATTR_ICC_PRESENCE", "Value: card present, not swallowed"}},
        {"05 00 FF 7F", "52 00 31 00 00 00", {"Attribute: SCARD_ATTR_DEVICE_FRIENDLY_NAME_W", "Value: \"R1\""}},
        {"03 03 09 00",
         "3B 02 14 50",
         {"Attribute: SCARD_ATTR_ATR_STRING", "ATR: 3B 02 14 50", "Historical bytes: 14 50"}},
        {"01 00 00 00", "", {"Attribute: unknown attribute 0x00000001", "Value: none (no output)"}},
        {"01 02", "", {"Attribute: missing (2 bytes of input, 4 needed)"}},
    };
    for (const auto& c : cases) {
        const auto item = Item(0, kIoctlSmartcardGetAttribute, Bytes(c.In), Bytes(c.Out));
        const std::string text = DecodeOne(*item);
        for (const std::string& line : c.Lines)
            EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
    }
    // A set request carries both parts in its input: the first four bytes are the code 0x7FFF0007
    // and the value follows.
    const auto set = Item(0, kIoctlSmartcardSetAttribute, Bytes("07 00 FF 7F 01 00 00 00"), {});
    // The single P in SUPRESS is how the Windows headers spell the name; correcting it here would
    // break the match.
    EXPECT_TRUE(HasLine(DecodeOne(*set), "Attribute: SCARD_ATTR_SUPRESS_T1_IFS_REQUEST")) << DecodeOne(*set);
}

// Small requests outside TRANSMIT. Protocols are a bit mask, bit 0 for T=0 and bit 1 for T=1, so
// 03 asks for both and the answer 02 says that T=1 was chosen.
TEST(OtherRequests, ProtocolPresenceEjectState)
{
    const auto proto = Item(0, kIoctlSmartcardSetProtocol, Bytes("03 00 00 00"), Bytes("02 00 00 00"));
    EXPECT_TRUE(HasLine(DecodeOne(*proto), "Protocols asked: T=0 | T=1")) << DecodeOne(*proto);
    EXPECT_TRUE(HasLine(DecodeOne(*proto), "Protocol selected: T=1"));
    // The last argument is the NTSTATUS. The action line has to report the cancelled wait, not
    // just name the request.
    const auto present = Item(0, 0x00310028, {}, {}, 0xC0000120);
    EXPECT_TRUE(HasLine(DecodeOne(*present), "Action: wait for a card: cancelled")) << DecodeOne(*present);
    EXPECT_TRUE(HasLine(DecodeOne(*present), "Status: STATUS_CANCELLED"));
    const auto eject = Item(0, 0x00310018, {}, {});
    EXPECT_TRUE(HasLine(DecodeOne(*eject), "Request: IOCTL_SMARTCARD_EJECT"));
    EXPECT_TRUE(HasLine(DecodeOne(*eject), "Action: eject the card"));
    const auto state = Item(0, 0x00310038, {}, Bytes("06 00 00 00"));
    EXPECT_TRUE(HasLine(DecodeOne(*state), "State: SCARD_SPECIFIC"));
    // Neither the code nor the status has a name, so both fall back to numbers. 0xC0AB0001 splits
    // into the severity in the top two bits (3, error), the facility 0x0AB in bits 16 to 27 and
    // the code 0x0001.
    const auto unknown = Item(0, 0x00220004, Bytes("01"), {}, 0xC0AB0001);
    EXPECT_TRUE(HasLine(DecodeOne(*unknown), "Request: unknown request 0x00220004")) << DecodeOne(*unknown);
    EXPECT_TRUE(HasLine(DecodeOne(*unknown), "Status: 0xC0AB0001 (error, facility 0x0AB, code 0x0001)"));
}

// ---- lookups ------------------------------------------------------------------------

TEST(Lookups, RequestCodesAndStatuses)
{
    EXPECT_STREQ(RequestCodeName(0x00310014), "IOCTL_SMARTCARD_TRANSMIT");
    EXPECT_STREQ(RequestCodeName(0x00310040), "IOCTL_SMARTCARD_GET_PERF_CNTR");
    EXPECT_STREQ(RequestCodeName(0x00313520), "IOCTL_SMARTCARD_GET_FEATURE_REQUEST");
    // An unknown code gives a null pointer, so a caller has to supply its own text; the decoder
    // prints "unknown request" with the number.
    EXPECT_EQ(RequestCodeName(0x00310050), nullptr);
    const std::pair<uint32_t, const char*> statuses[] = {
        {0x00000000, "STATUS_SUCCESS"},
        {0x00000103, "STATUS_PENDING"},
        {0xC0000120, "STATUS_CANCELLED"},
        {0x00000102, "STATUS_TIMEOUT"},
        {0xC00000B5, "STATUS_IO_TIMEOUT"},
        {0xC0000178, "STATUS_NO_MEDIA"},
        {0xC000009D, "STATUS_DEVICE_NOT_CONNECTED"},
        {0xC0000184, "STATUS_INVALID_DEVICE_STATE"},
        {0xC00000BB, "STATUS_NOT_SUPPORTED"},
        {0xC0000010, "STATUS_INVALID_DEVICE_REQUEST"},
        {0xC000000D, "STATUS_INVALID_PARAMETER"},
        {0xC0000023, "STATUS_BUFFER_TOO_SMALL"},
        {0x80000005, "STATUS_BUFFER_OVERFLOW"},
        {0xC0000186, "STATUS_DEVICE_PROTOCOL_ERROR"},
        {0xC0000014, "STATUS_UNRECOGNIZED_MEDIA"},
        {0xC0000056, "STATUS_DELETE_PENDING"},
        {0xC000009A, "STATUS_INSUFFICIENT_RESOURCES"},
        {0xC0000185, "STATUS_IO_DEVICE_ERROR"},
        {0x80000011, "STATUS_DEVICE_BUSY"},
        {0xC000000E, "STATUS_NO_SUCH_DEVICE"},
        {0xC0000022, "STATUS_ACCESS_DENIED"},
    };
    for (const auto& [code, name] : statuses)
        EXPECT_EQ(NtStatusName(code), name);
    // Statuses without a name are taken apart by their bits. The leading 4 is binary 0100,
    // severity 1, informational. The E in the next line is binary 1110: severity 3 for error, plus
    // the customer bit.
    EXPECT_EQ(NtStatusName(0x40001234), "0x40001234 (informational, facility 0x000, code 0x1234)");
    EXPECT_EQ(NtStatusName(0xE0010002), "0xE0010002 (error, customer, facility 0x001, code 0x0002)");
    // Unlike RequestCodeName, an unknown status yields a string here and not null; EXPECT_STREQ
    // would fail on a null pointer.
    EXPECT_STREQ(NtStatusMeaning(0x12345678), "");
}

// The same INS can mean different commands: E2 is STORE DATA in class 80 but APPEND RECORD in
// class 00. The secure messaging bit in 84 does not change the lookup.
TEST(Lookups, InstructionNamesByClass)
{
    EXPECT_STREQ(InsName(0x00, 0xA4), "SELECT");
    EXPECT_STREQ(InsName(0x80, 0xE6), "INSTALL");
    EXPECT_STREQ(InsName(0x84, 0xE8), "LOAD");
    EXPECT_STREQ(InsName(0x80, 0xE4), "DELETE");
    EXPECT_STREQ(InsName(0x80, 0xF0), "SET STATUS");
    EXPECT_STREQ(InsName(0x80, 0xE2), "STORE DATA");
    EXPECT_STREQ(InsName(0x00, 0xE2), "APPEND RECORD");
    EXPECT_STREQ(InsName(0x80, 0xA4), "SELECT");  // proprietary class, interindustry instruction
    // Class FF has its own set of names and does not fall back to the interindustry ones as class
    // 80 does: B0 is known in it, while A4 gives null.
    EXPECT_STREQ(InsName(0xFF, 0xB0), "READ BINARY");
    EXPECT_EQ(InsName(0xFF, 0xA4), nullptr);
    EXPECT_EQ(InsName(0x00, 0x00), nullptr);
}

// Guards the marking of PINs and keys. The first list must be recognised whatever the secure
// messaging bits say (0C and 84 count like 00 and 80); the second checks that ordinary commands
// are not marked along with them.
TEST(Lookups, SecretCarryingCommands)
{
    // The pairs hold int because a uint8_t would be streamed into the failure message as a
    // character. The casts restore the type for the call.
    for (auto [cla, ins] : std::vector<std::pair<int, int>>{{0x00, 0x20},
                                                            {0x00, 0x21},
                                                            {0x00, 0x24},
                                                            {0x00, 0x2C},
                                                            {0x00, 0x26},
                                                            {0x00, 0x28},
                                                            {0x80, 0xD8},
                                                            {0x84, 0xD8},
                                                            {0x84, 0x24},
                                                            {0xFF, 0x82},
                                                            {0x0C, 0x20},
                                                            {0x00, 0xD8} /* PUT KEY in any class */,
                                                            {0xA0, 0x20},
                                                            {0xA0, 0x24},
                                                            {0xA0, 0x2C}})
        EXPECT_TRUE(CommandCarriesSecret(static_cast<uint8_t>(cla), static_cast<uint8_t>(ins))) << cla << " " << ins;
    for (auto [cla, ins] : std::vector<std::pair<int, int>>{{0x00, 0xA4}, {0x00, 0xB0}, {0xFF, 0xCA}, {0xA0, 0x88}})
        EXPECT_FALSE(CommandCarriesSecret(static_cast<uint8_t>(cla), static_cast<uint8_t>(ins))) << cla << " " << ins;
    ApduInfo a;
    // ItemCarriesSecret looks at a whole item, so the offset it returns counts from the start of
    // the input buffer: 8 header bytes, 4 command header bytes and 1 byte of Lc make 13. The
    // length covers just the 4 PIN bytes, which is the range a caller would have to hide.
    const auto verify = Transmit(0, "00 20 00 80 04 31 32 33 34", "90 00");
    EXPECT_TRUE(ItemCarriesSecret(*verify, &a));
    EXPECT_EQ(a.DataOffset, 13u);
    EXPECT_EQ(a.DataLength, 4u);
    EXPECT_FALSE(ItemCarriesSecret(*Transmit(0, "00 20 00 80", "63 C3")));  // no data
    // The request code decides first: bytes resembling a VERIFY inside a power request are not an
    // APDU.
    EXPECT_FALSE(ItemCarriesSecret(*Item(0, kIoctlSmartcardPower, Bytes("00 00 00 00 00 20 00 80 04 31"), {})));
}

// Covers each length coding and its malformed neighbours. A zero byte right after the header, with
// more bytes behind it, switches to extended lengths. 00 00 01 is then Lc 1 with data at offset 7,
// and 00 00 00 with nothing after it is an Le of 65536. One byte more behind that Le makes the
// command malformed.
TEST(Lookups, ApduParseOffsetsAndCases)
{
    struct {
        const char* Apdu;
        ApduCase Case;
        // Lc is what the command claims and DataLength what is really there: Lc 5 followed by two
        // bytes gives 5 and 2. Offsets count from the first APDU byte here. Ne is the decoded
        // length, so a short Le of 00 is 256, and it is 0 when there is no usable Le.
        uint32_t Lc, DataOffset, DataLength, Ne;
    } cases[] = {
        {"00 A4 04 00", ApduCase::Case1, 0, 0, 0, 0},
        {"00 B0 00 00 00", ApduCase::Case2S, 0, 0, 0, 256},
        {"00 A4 04 00 02 3F 00", ApduCase::Case3S, 2, 5, 2, 0},
        {"00 A4 04 00 02 3F 00 10", ApduCase::Case4S, 2, 5, 2, 16},
        {"00 B0 00 00 00 00 00", ApduCase::Case2E, 0, 0, 0, 65536},
        {"00 D6 00 00 00 00 01 AA", ApduCase::Case3E, 1, 7, 1, 0},
        {"00 D6 00 00 00 00 01 AA 01 00", ApduCase::Case4E, 1, 7, 1, 256},
        {"00 D6 00 00 00 00 00", ApduCase::Case2E, 0, 0, 0, 65536},
        {"00 D6 00 00 00 00 00 AA", ApduCase::Malformed, 0, 7, 0, 0},
        {"00 D6 00 00 00 00 03 AA 01", ApduCase::Malformed, 3, 7, 2, 0},
        {"00 D6 00 00 00 00 01 AA 01", ApduCase::Malformed, 1, 7, 1, 0},
        {"00 D6 00 00 05 01 02", ApduCase::Malformed, 5, 5, 2, 0},
        {"00 D6", ApduCase::None, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto b = Bytes(c.Apdu);
        // A fresh ApduInfo per row, so a field that the parser leaves unset cannot pass on the
        // value of the row before.
        ApduInfo a;
        ParseApdu(b.data(), static_cast<uint32_t>(b.size()), a);
        EXPECT_EQ(a.Case, c.Case) << c.Apdu;
        EXPECT_EQ(a.Lc, c.Lc) << c.Apdu;
        EXPECT_EQ(a.DataOffset, c.DataOffset) << c.Apdu;
        EXPECT_EQ(a.DataLength, c.DataLength) << c.Apdu;
        EXPECT_EQ(a.Ne, c.Ne) << c.Apdu;
        // For a malformed command the parser must also give the reason, which the decoder prints
        // after "malformed:".
        if (c.Case == ApduCase::Malformed) {
            EXPECT_NE(a.Malformed, nullptr);
        }
    }
    // The header length word places the APDU; an unusable one leaves it at 8.
    const auto item = Item(0, kIoctlSmartcardTransmit, Bytes("01 00 00 00 0C 00 00 00 AA BB CC DD 00 A4 04 00"), {});
    ApduInfo a;
    // Header length 0x0C = 12 means four extra bytes, AA BB CC DD, sit between the usual header
    // and the APDU.
    ASSERT_TRUE(ParseTransmitApdu(*item, a));
    EXPECT_EQ(a.Offset, 12u);
    EXPECT_EQ(a.Ins, 0xA4);
    // The header length claims 255 bytes, but the input has 12. Falling back to offset 8 still
    // finds the SELECT there, and the decoded text says that this was done.
    const auto odd = Item(0, kIoctlSmartcardTransmit, Bytes("01 00 00 00 FF 00 00 00 00 A4 04 00"), {});
    ASSERT_TRUE(ParseTransmitApdu(*odd, a));
    EXPECT_EQ(a.Offset, 8u);
    EXPECT_TRUE(HasLine(DecodeOne(*odd), "Header length: 255 (not usable: the data is taken from offset 8)"))
        << DecodeOne(*odd);
}

// ---- any bytes ---------------------------------------------------------------------------

size_t Depth(const CDecodeNode& n)
{
    // Counts edges, not nodes: a leaf has depth 0, and a root with plain children has depth 1.
    size_t d = 0;
    for (const CDecodeNode& c : n.Children)
        d = std::max(d, Depth(c) + 1);
    return d;
}

// Every node's bytes lie inside the buffer it names.
void CheckRanges(const CDecodeNode& n, const CTraceItem& item)
{
    // Nodes that name neither buffer are not checked. The sum is formed in 64 bits so that a huge
    // offset plus a length cannot wrap round to a small number and pass.
    if (n.Buffer == DecodeBuffer::DataIn) {
        ASSERT_LE(uint64_t{n.Offset} + n.Length, item.DataInLen) << n.Label << ": " << n.Value;
    }
    if (n.Buffer == DecodeBuffer::DataOut) {
        ASSERT_LE(uint64_t{n.Offset} + n.Length, item.DataOutLen) << n.Label << ": " << n.Value;
    }
    // A failed ASSERT leaves just the current call, so the check goes on with the siblings and one
    // run can report several bad nodes. ASSERT also requires this function to return void.
    for (const CDecodeNode& c : n.Children)
        CheckRanges(c, item);
}

// Feeds 20000 items of random bytes through the decoder. There are no expected texts; what must
// hold is that ranges stay inside the buffers, depth stays bounded and the text can be built.
TEST(AnyBytes, RandomItemsDecodeWithinBounds)
{
    // A fixed seed, so a failing item comes up again when the same build is run once more.
    std::mt19937 rng(20261218);
    // TRANSMIT is listed three times to make it three draws in ten, since most of the decoding
    // lies behind it. The last code is one the decoder does not know.
    const uint32_t codes[] = {0x00310004, 0x00310008, 0x0031000C, 0x00310014, 0x00310014,
                              0x00310014, 0x00310030, 0x00310038, 0x00310028, 0x12345678};
    Trace t;
    for (int i = 0; i < 20000; ++i) {
        const uint32_t code = codes[rng() % std::size(codes)];
        // Lengths run from 0 to maxLen inclusive, so empty buffers and ones shorter than the
        // 8-byte header occur as well.
        auto make = [&](size_t maxLen) {
            std::vector<uint8_t> v(rng() % (maxLen + 1));
            for (auto& b : v)
                b = static_cast<uint8_t>(rng());
            // Often a well-formed header, so that the APDU and TLV paths run.
            if (v.size() >= 8 && rng() % 2) {
                // Writes a protocol of 2 and a header length of 8, both little-endian. Purely
                // random bytes would seldom give a usable header length.
                v[0] = 2, v[1] = v[2] = v[3] = 0, v[4] = 8, v[5] = v[6] = v[7] = 0;
                if (v.size() > 9 && rng() % 2)
                    v[9] = static_cast<uint8_t>(0x60 | (rng() & 0x1F));  // constructed tags in data
            }
            return v;
        };
        t.Add(Item(static_cast<uint32_t>(i), code, make(40), make(60), rng(), rng() % 2));
    }
    // Made after the trace is filled. Decoding through the list lets an item look at its
    // neighbours, so pairing and joining run on random data too.
    CDecodeVectorList list(t.items);
    for (size_t i = 0; i < t.items.size(); ++i) {
        const CDecodeNode root = DecodeItem(list, i);
        // Checked against item i alone: a node built from bytes joined from other items must not
        // claim a range that this item's buffers do not have.
        CheckRanges(root, *t.items[i]);
        EXPECT_LE(Depth(root), static_cast<size_t>(kMaxDecodeDepth) + 1);
        (void)DecodeTreeText(root);
    }
}

// Guards DecodeItemInto, which refills an existing tree. Labels, values, ranges or children left
// over from the previous item would show up as a difference from a tree that started empty.
TEST(AnyBytes, ReusedTreeEqualsANewOne)
{
    // Items of every shape one after the other: the tree rebuilt in place
    // is the tree made anew, node for node.
    std::mt19937 rng(99);
    Trace t;
    // Drawn at random together with the answers, these often form real sequences: 61 1C before a
    // GET RESPONSE for 0x1C bytes, or class 10 followed by class 00 with the same INS, P1 and P2.
    // The trees therefore keep changing in size and shape.
    const char* apdus[] = {"00 A4 04 00 07 A0 00 00 00 03 10 10 00",
                           "00 C0 00 00 1C",
                           "00 B0 00 00 00",
                           "10 DB 3F FF 02 01 02",
                           "00 DB 3F FF 01 03",
                           "00 20 00 80"};
    const char* answers[] = {"61 1C", "6F 05 84 03 01 02 03 90 00", "6C 10", "90 00", "63 C1", ""};
    for (int i = 0; i < 3000; ++i) {
        // About one item in five is a power or attribute request with up to 39 random output
        // bytes. As an attribute code the input names the ATR string, so both kinds lead to the
        // ATR decoder.
        if (rng() % 5 == 0) {
            std::vector<uint8_t> out(rng() % 40);
            for (auto& b : out)
                b = static_cast<uint8_t>(rng());
            t.Add(Item(static_cast<uint32_t>(i), rng() % 2 ? kIoctlSmartcardPower : kIoctlSmartcardGetAttribute,
                       Bytes("03 03 09 00"), out));
        } else {
            t.Add(Transmit(static_cast<uint32_t>(i), apdus[rng() % std::size(apdus)],
                           answers[rng() % std::size(answers)]));
        }
    }
    // A std::function because the lambda calls itself, which it can do through the captured
    // variable but not through one declared auto.
    std::function<void(const CDecodeNode&, const CDecodeNode&)> same = [&](const CDecodeNode& a, const CDecodeNode& b) {
        ASSERT_EQ(a.Label, b.Label);
        ASSERT_EQ(a.Value, b.Value);
        ASSERT_EQ(a.Buffer, b.Buffer);
        ASSERT_EQ(a.Role, b.Role);
        ASSERT_EQ(a.Offset, b.Offset);
        ASSERT_EQ(a.Length, b.Length);
        // Must hold before the loop below indexes both child lists with the same i.
        ASSERT_EQ(a.Children.size(), b.Children.size()) << a.Label;
        for (size_t i = 0; i < a.Children.size(); ++i)
            same(a.Children[i], b.Children[i]);
    };
    CDecodeVectorList list(t.items);
    // Declared outside the loop on purpose: carrying the old content from item to item is what is
    // being tested.
    CDecodeNode reused;
    for (size_t i = 0; i < t.items.size(); ++i) {
        DecodeItemInto(reused, list, i);
        same(reused, DecodeItem(list, i));
        // An ASSERT inside the lambda returns from the lambda and not from the test. This check
        // ends the test at the first differing item and names its row.
        if (HasFailure())
            FAIL() << "row " << i;
    }
    // Goes from decoding with a list to decoding alone, into a tree last used for another item.
    // Notes on neighbours must not survive the change.
    DecodeItemInto(reused, *t.items[0]);
    same(reused, DecodeItem(*t.items[0]));
}

// Six request codes with empty, one-byte and 1 MiB buffers in either direction, 54 combinations.
// One byte is too short for a header, a code or a status word, so the paths for cut-off input run
// in each request type.
TEST(AnyBytes, EmptyOneByteAndHugeInputs)
{
    std::vector<uint8_t> big(1u << 20);
    std::mt19937 rng(7);
    for (auto& b : big)
        b = static_cast<uint8_t>(rng());
    for (uint32_t code : {0x00310004u, 0x00310008u, 0x0031000Cu, 0x00310014u, 0x00310030u, 0x00310038u}) {
        for (const auto& in : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x01}, big}) {
            for (const auto& out : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x90}, big}) {
                const auto item = Item(0, code, in, out);
                const CDecodeNode root = DecodeItem(*item);
                CheckRanges(root, *item);
                // Even with no input and no output there must be some text, as the request itself
                // can still be named.
                EXPECT_FALSE(DecodeTreeText(root).empty());
            }
        }
    }
}

// Nesting depth comes from the data, so without a bound a card's answer could drive the recursion
// as deep as it likes.
TEST(AnyBytes, DeepNestingStopsAtTheBound)
{
    // 2000 nested constructed objects 62 whose lengths all fit: a valid but
    // absurd TLV; and the same cut off at the innermost object.
    std::vector<uint8_t> tlv;
    const int levels = 2000;
    std::vector<uint8_t> inner = {0x80, 0x01, 0xAA};
    for (int i = 0; i < levels; ++i) {
        // Each round adds 5 bytes: tag 62, then 83 for three length bytes, then the length, high
        // byte first. The object grows from 3 bytes to 3 + 5 * 2000 = 10003; the outermost length
        // is 9998 = 0x270E, stored as 00 27 0E.
        std::vector<uint8_t> outer = {0x62, 0x83, static_cast<uint8_t>(inner.size() >> 16),
                                      static_cast<uint8_t>(inner.size() >> 8), static_cast<uint8_t>(inner.size())};
        outer.insert(outer.end(), inner.begin(), inner.end());
        // The wrapped object becomes the content of the next round without another copy.
        inner.swap(outer);
    }
    // The 8-byte header comes first and the SW 90 00 last, so the nested object is exactly the
    // answer data in between.
    std::vector<uint8_t> out = Bytes("02 00 00 00 08 00 00 00");
    out.insert(out.end(), inner.begin(), inner.end());
    out.push_back(0x90);
    out.push_back(0x00);
    const auto item = Item(0, kIoctlSmartcardTransmit, Bytes("02 00 00 00 08 00 00 00 00 CA 00 62 00"), out);
    const CDecodeNode root = DecodeItem(*item);
    EXPECT_LE(Depth(root), static_cast<size_t>(kMaxDecodeDepth) + 1);
    CheckRanges(root, *item);
    // The cut must be visible in the text, so that a reader does not take the tree for complete.
    EXPECT_NE(DecodeTreeText(root).find("nesting too deep"), std::string::npos);
}

// Counts the node itself as well, so a leaf gives 1.
size_t Count(const CDecodeNode& n)
{
    size_t c = 1;
    for (const CDecodeNode& ch : n.Children)
        c += Count(ch);
    return c;
}

// Many flat objects get past the depth bound, so their number needs a limit of its own. The loop
// adds 2^19 = 524288 objects of two bytes each.
TEST(AnyBytes, AnswerOfManyObjectsIsCut)
{
    // 1 MiB of empty one-byte-tag objects: valid BER-TLV, half a million of them.
    std::vector<uint8_t> out = Bytes("02 00 00 00 08 00 00 00");
    for (int i = 0; i < (1 << 19); ++i) {
        out.push_back(0x01);
        out.push_back(0x00);
    }
    out.push_back(0x90);
    out.push_back(0x00);
    const auto item = Item(0, kIoctlSmartcardTransmit, Bytes("02 00 00 00 08 00 00 00 00 CA 01 00 00"), out);
    const CDecodeNode root = DecodeItem(*item);
    CheckRanges(root, *item);
    // The limit is 4096 objects; 5000 leaves room for the request, status and header nodes around
    // them.
    EXPECT_LT(Count(root), 5000u);
    EXPECT_TRUE(HasLine(DecodeTreeText(root), "not decoded: more than 4096 objects"));
}

// Two sequences that never end by themselves: 500 commands that all announce a further part, then
// 500 GET RESPONSE answers that each carry one byte and 61 01, promising one more. Following
// either must stop at some bound and still give a useful text.
TEST(AnyBytes, LongChainsAndAnswerLoopsAreBounded)
{
    Trace t;
    for (int i = 0; i < 500; ++i)
        t.Add(Transmit(static_cast<uint32_t>(i), "10 DB 3F FF 01 00", "90 00"));
    for (int i = 0; i < 500; ++i)
        t.Add(Transmit(static_cast<uint32_t>(500 + i), "00 C0 00 00 01", "00 61 01"));
    const std::string first = t.Text(0);
    // No command with the chaining bit clear ever comes, so the chain is reported as incomplete.
    // Just the start of the item list is compared, which leaves the number of items shown open.
    EXPECT_NE(first.find("Chained command: incomplete, items 0, 1, 2"), std::string::npos) << first.substr(0, 2000);
    const std::string loop = t.Text(500);
    EXPECT_NE(loop.find("Continued by: GET RESPONSE"), std::string::npos);
    // Keeps the text of one item from growing with the length of the loop behind it, here up to
    // 499 further items.
    EXPECT_LT(loop.size(), 20000u);
}

}  // namespace
