// The decoder on the exchanges of the SIM and UICC, the card application
// toolkit and contactless cards, written from the standards (TS 51.011,
// TS 102 221, TS 31.102, TS 102 223, PC/SC part 3): each table row is one
// exchange and the lines its decode text must hold.
#include "DecodeFixture.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace decode_test;

namespace {

bool HasLine(const std::string& text, const std::string& line)
{
    const auto lines = Lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct Trace {
    std::vector<std::unique_ptr<CTraceItem>> items;
    std::vector<CTraceItem*> rows;
    void Add(std::unique_ptr<CTraceItem> item)
    {
        rows.push_back(item.get());
        items.push_back(std::move(item));
    }
    std::string Text(size_t row) const
    {
        const CDecodeVectorList list(rows);
        return DecodeTreeText(DecodeItem(list, row));
    }
};

struct ExchangeCase {
    const char* Name;
    const char* Apdu;
    const char* Answer;
    std::vector<std::string> Expected;  // lines, without indentation
};

const ExchangeCase kExchanges[] = {
    // TS 51.011 9.2, 9.4: the SIM's own names and status words.
    {"SIM STATUS",
     "A0 F2 00 00 16",
     "9F 16",
     {"Command: case 2S, STATUS", "Response: 9F16: normal ending: 22 bytes of response data (GET RESPONSE)"}},
    {"SIM RUN GSM ALGORITHM",
     "A0 88 00 00 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF",
     "9F 0C",
     {"Command: case 3S, RUN GSM ALGORITHM"}},
    {"SIM CHANGE CHV, wrong CHV",
     "A0 24 00 01 10 31 32 33 34 FF FF FF FF 35 36 37 38 FF FF FF FF",
     "98 04",
     {"Command: case 3S, CHANGE CHV",
      "Response: 9804: access condition not fulfilled / unsuccessful CHV or UNBLOCK CHV verification, at least "
      "one attempt left / authentication failed"}},
    {"SIM SELECT of a missing file",
     "A0 A4 00 00 02 6F 99",
     "94 04",
     {"Command: case 3S, SELECT", "Response: 9404: file ID not found / pattern not found"}},
    {"SIM proactive command pending",
     "A0 10 00 00 03 FF FF FF",
     "91 1A",
     {"Command: case 3S, TERMINAL PROFILE",
      "Response: 911A: normal ending, with a proactive command from the SIM pending: 26 bytes"}},
    // PC/SC part 3 3.2.2: the reader's own commands for contactless cards.
    {"contactless GET DATA UID",
     "FF CA 00 00 00",
     "04 A2 2B 1A 5C 80 90 00",
     {"Command: case 2S, GET DATA", "P1: 00: card UID", "Data: 6 bytes: 04 A2 2B 1A 5C 80"}},
    {"contactless GET DATA ATS",
     "FF CA 01 00 00",
     "75 77 81 02 80 90 00",
     {"P1: 01: historical bytes of the ATS (or higher layer response)"}},
    {"contactless LOAD KEYS",
     "FF 82 00 00 06 FF FF FF FF FF FF",
     "90 00",
     {"Command: case 3S, LOAD KEYS", "Secret: the command data carry a PIN or key"}},
    {"contactless GENERAL AUTHENTICATE",
     "FF 86 00 00 05 01 00 04 60 00",
     "90 00",
     {"Command: case 3S, GENERAL AUTHENTICATE", "Block: 4", "Key type: 60: MIFARE key A"}},
    {"storage card READ BINARY",
     "FF B0 00 04 10",
     "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 90 00",
     {"Command: case 2S, READ BINARY", "Address: 4"}},
    {"storage card UPDATE BINARY", "FF D6 00 04 04 01 02 03 04", "90 00", {"Command: case 3S, UPDATE BINARY"}},
    {"direct transmit to the chip", "FF 00 00 00 02 D4 4A", "D5 4B 00 90 00", {"Command: case 3S, DIRECT TRANSMIT"}},
    {"UICC STATUS is no GET STATUS", "80 F2 00 0C 00", "90 00", {"Command: case 2S, STATUS"}},
    {"SIM SELECT names the file", "A0 A4 00 00 02 7F 20", "9F 16", {"File identifier: 7F 20 (DF GSM)"}},
    {"SIM RUN GSM ALGORITHM answer",
     "A0 88 00 00 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF",
     "",
     {"RAND: 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"}},
    // TS 31.102 7.1.2: AUTHENTICATE in the 3G context.
    {"USIM AUTHENTICATE",
     "00 88 00 81 22 10 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 "
     "10 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF B0",
     "DB 08 11 12 13 14 15 16 17 18 10 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF D0 "
     "10 E1 E2 E3 E4 E5 E6 E7 E8 E9 EA EB EC ED EE EF F0 90 00",
     {"RAND: 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10", "AUTN: A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF B0",
      "Tag: DB: successful 3G authentication", "RES: 11 12 13 14 15 16 17 18",
      "CK: C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF D0", "IK: E1 E2 E3 E4 E5 E6 E7 E8 E9 EA EB EC ED EE EF F0"}},
    {"USIM AUTHENTICATE, synchronisation failure",
     "00 88 00 81 22 10 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 "
     "10 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF B0",
     "DC 0E 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 90 00",
     {"Tag: DC: synchronisation failure", "AUTS: 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E"}},
    // TS 102 221 11.1.1: the FCP of the MF with its PIN status template.
    {"UICC SELECT MF",
     "00 A4 00 04 02 3F 00",
     "62 10 82 02 78 21 83 02 3F 00 C6 06 90 01 40 83 01 01 90 00",
     {"File identifier: 3F 00 (MF)", "C6 PIN status template DO: 6 bytes", "90 PS_DO (PIN status): 40",
      "83 Key reference: 01"}},
    // TS 102 223 6.6.1, 8.6, 8.7, 8.15: a DISPLAY TEXT fetched.
    {"FETCH DISPLAY TEXT",
     "80 12 00 00 10",
     "D0 0E 81 03 01 21 80 82 02 81 02 8D 03 04 48 69 90 00",
     {"Command: case 2S, FETCH", "D0 Proactive command: 14 bytes",
      "81 Command details (comprehension required): number 1, 21 (DISPLAY TEXT), qualifier 80",
      "Type of command: 21 (DISPLAY TEXT)", "82 Device identities (comprehension required): UICC to display",
      "8D Text string (comprehension required): coding 04 (8-bit): \"Hi\""}},
    {"SIM FETCH SET UP MENU",
     "A0 12 00 00 1A",
     "D0 18 81 03 01 25 00 82 02 81 82 85 04 4D 65 6E 75 8F 05 01 49 6E 66 6F 90 00",
     {"Type of command: 25 (SET UP MENU)", "85 Alpha identifier (comprehension required): \"Menu\"",
      "8F Item (comprehension required): identifier 1: \"Info\""}},
    {"TERMINAL RESPONSE",
     "80 14 00 00 0C 81 03 01 21 80 82 02 82 81 83 01 00",
     "90 00",
     {"Command: case 3S, TERMINAL RESPONSE", "82 Device identities (comprehension required): terminal to UICC",
      "83 Result (comprehension required): 00 (command performed successfully)"}},
    {"ENVELOPE menu selection",
     "80 C2 00 00 09 D3 07 82 02 01 81 90 01 02",
     "90 00",
     {"Command: case 3S, ENVELOPE", "D3 Menu selection: 7 bytes",
      "82 Device identities (comprehension required): keypad to UICC",
      "90 Item identifier (comprehension required): 2"}},
    {"ENVELOPE event download",
     "A0 C2 00 00 09 D6 07 99 01 05 82 02 82 81",
     "90 00",
     {"D6 Event download: 7 bytes", "99 Event list (comprehension required): idle screen available"}},
    {"FETCH answer cut short",
     "80 12 00 00 07",
     "D0 05 81 03 01 90 00",
     {"malformed TLV at offset 2: value longer than the data",
      "malformed TLV at offset 0: value longer than the data"}},
    // Data that opens as TLV and breaks says where and why.
    {"GET DATA answer of a cut two-byte tag",
     "00 CA 9F 7F 00",
     "5F 90 00",
     {"malformed TLV at offset 0: tag breaks off"}},
    {"record with its length cut", "00 B2 01 0C 00", "70 81 90 00", {"malformed TLV at offset 0: length breaks off"}},
    {"record of indefinite length",
     "00 B2 01 0C 00",
     "70 80 84 01 01 90 00",
     {"malformed TLV at offset 0: indefinite length not allowed"}},
    {"TERMINAL RESPONSE with an indefinite length",
     "80 14 00 00 04 81 80 01 21",
     "90 00",
     {"malformed TLV at offset 0: indefinite length"}},
    {"GlobalPlatform GET STATUS", "80 F2 80 00 02 4F 00 00", "90 00", {"Command: case 4S, GET STATUS"}},
};

void PrintTo(const ExchangeCase& c, std::ostream* os)
{
    *os << c.Name;
}

class SimExchanges : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(SimExchanges, DecodeAsTheStandardsSay)
{
    const ExchangeCase& c = GetParam();
    const auto item = Transmit(7, c.Apdu, c.Answer);
    const std::string text = DecodeTreeText(DecodeItem(*item));
    for (const std::string& line : c.Expected)
        EXPECT_TRUE(HasLine(text, line)) << c.Name << ": no line \"" << line << "\" in\n" << text;
}

INSTANTIATE_TEST_SUITE_P(Standards, SimExchanges, ::testing::ValuesIn(kExchanges));

// TS 51.011 9.4: 9FXX is answered by GET RESPONSE, joined as 61XX is.
TEST(SimPairing, GetResponseAfter9FIsJoined)
{
    Trace t;
    t.Add(Transmit(0, "A0 A4 00 00 02 7F 20", "9F 16"));
    t.Add(Transmit(1, "A0 C0 00 00 16", "00 00 00 00 7F 20 02 00 00 00 00 00 09 13 00 08 06 04 00 83 8A 83 8A 90 00"));
    const std::string first = t.Text(0), second = t.Text(1);
    EXPECT_TRUE(HasLine(first, "Continued by: GET RESPONSE in item 1")) << first;
    EXPECT_TRUE(HasLine(first, "Joined response: 9000: normal ending of the command")) << first;
    EXPECT_TRUE(HasLine(second, "Continues: GET RESPONSE for the answer of item 0")) << second;
}

// PC/SC part 3 3.1.3.2.3.2: the ATR a contactless reader makes for a
// storage card carries the PC/SC RID, the card's standard and its name.
TEST(Contactless, StorageCardAtr)
{
    const auto item = Item(0, kIoctlSmartcardPower, Bytes("01 00 00 00"),
                           Bytes("3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A"));
    const std::string text = DecodeTreeText(DecodeItem(*item));
    for (const char* line :
         {"Application identifier (4F): 12 bytes: PC/SC storage card", "RID: A0 00 00 03 06 (PC/SC Workgroup)",
          "Card standard: 03: ISO/IEC 14443 A, part 3", "Card name: 0001: MIFARE Standard 1K", "RFU: 00 00 00 00"})
        EXPECT_TRUE(HasLine(text, line)) << line << " in\n" << text;
    EXPECT_EQ(text.find("malformed"), std::string::npos) << text;
    const auto ul = Item(0, kIoctlSmartcardPower, Bytes("01 00 00 00"),
                         Bytes("3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 03 00 00 00 00 68"));
    EXPECT_TRUE(HasLine(DecodeTreeText(DecodeItem(*ul)), "Card name: 0003: MIFARE Ultralight"));
}

// TS 51.011 10.1.1, TS 31.102 4.2.2: the files read after their SELECT, or
// by their short file identifier.
TEST(SimFiles, IccidAndImsiDigits)
{
    Trace t;
    t.Add(Transmit(0, "A0 A4 00 00 02 2F E2", "9F 0F"));
    t.Add(Transmit(1, "A0 B0 00 00 0A", "98 94 00 21 43 65 87 09 21 F3 90 00"));
    t.Add(Transmit(2, "00 A4 00 04 02 6F 07", "90 00"));
    t.Add(Transmit(3, "00 B0 00 00 09", "08 29 26 01 99 99 99 99 99 90 00"));
    t.Add(Transmit(4, "00 B0 87 00 09", "08 29 26 01 99 99 99 99 99 90 00"));
    t.Add(Transmit(5, "00 B0 00 00 09", "08 29 26 01 99 99 99 99 99 90 00", 2));  // another reader
    EXPECT_TRUE(HasLine(t.Text(1), "ICCID: 8949001234567890123")) << t.Text(1);
    EXPECT_TRUE(HasLine(t.Text(1), "File: 2FE2 EF ICCID")) << t.Text(1);
    EXPECT_TRUE(HasLine(t.Text(3), "IMSI: 262109999999999")) << t.Text(3);
    EXPECT_TRUE(HasLine(t.Text(4), "IMSI: 262109999999999")) << t.Text(4);
    EXPECT_EQ(t.Text(5).find("IMSI"), std::string::npos) << t.Text(5);
}

// TS 102 221 13.1: EF DIR lists the UICC's applications, one template 61
// per record with the AID and a label; unused records are all FF.
TEST(SimFiles, DirRecordsNameTheirApplications)
{
    Trace t;
    t.Add(Transmit(0, "00 A4 00 04 02 2F 00", "90 00"));
    t.Add(Transmit(1, "00 B2 01 04 20",
                   "61 1E 4F 10 A0 00 00 00 87 10 02 FF 49 FF 05 89 00 00 01 00 50 04 55 53 49 4D 51 04 7F FF 7F F0 "
                   "FF FF 90 00"));
    t.Add(Transmit(2, "00 B2 02 04 20", "61 0C 4F 07 A0 00 00 09 99 99 01 50 01 01 FF FF 90 00"));
    t.Add(Transmit(3, "00 B2 03 04 08", "FF FF FF FF FF FF FF FF 90 00"));
    t.Add(Transmit(4, "00 B2 04 04 06", "61 08 4F 07 A0 00 90 00"));  // cut: the template is longer than the record
    const std::string usim = t.Text(1);
    for (const char* line :
         {"File: 2F00 EF DIR", "Application: USIM", "AID: A0 00 00 00 87 10 02 FF 49 FF 05 89 00 00 01 00",
          "Label: \"USIM\"", "61 Application template: 30 bytes", "51 Path: 7F FF 7F F0"})
        EXPECT_TRUE(HasLine(usim, line)) << line << " in\n" << usim;
    EXPECT_EQ(usim.find("malformed"), std::string::npos) << usim;
    EXPECT_TRUE(HasLine(t.Text(2), "Application: not a known application")) << t.Text(2);
    EXPECT_TRUE(HasLine(t.Text(2), "Label: 01")) << t.Text(2);
    EXPECT_TRUE(HasLine(t.Text(3), "Record: unused (all FF)")) << t.Text(3);
    EXPECT_NE(t.Text(4).find("malformed TLV at offset"), std::string::npos) << t.Text(4);
    EXPECT_EQ(t.Text(4).find("Application:"), std::string::npos) << t.Text(4);
}

TEST(SimPairing, GsmResponseParametersOfTheSelect)
{
    Trace t;
    t.Add(Transmit(0, "A0 A4 00 00 02 7F 20", "9F 16"));
    t.Add(Transmit(1, "A0 C0 00 00 16", "00 00 00 00 7F 20 02 00 00 00 00 00 09 13 00 08 06 00 83 8A 83 8A 90 00"));
    for (const std::string& text : {t.Text(0), t.Text(1)}) {
        for (const char* line : {"GSM response parameters: DF", "File identifier: 7F20 (DF GSM)", "Child EFs: 8",
                                 "CHV1 status: 83: 3 tries left, initialised"})
            EXPECT_TRUE(HasLine(text, line)) << line << " in\n" << text;
    }
    // RUN GSM ALGORITHM's answer comes by GET RESPONSE: SRES and Kc.
    Trace g;
    g.Add(Transmit(0, "A0 88 00 00 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF", "9F 0C"));
    g.Add(Transmit(1, "A0 C0 00 00 0C", "01 02 03 04 11 12 13 14 15 16 17 18 90 00"));
    EXPECT_TRUE(HasLine(g.Text(1), "SRES: 01 02 03 04")) << g.Text(1);
    EXPECT_TRUE(HasLine(g.Text(1), "Kc: 11 12 13 14 15 16 17 18")) << g.Text(1);
}

}  // namespace
