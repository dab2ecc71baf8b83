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
    {"SIM STATUS", "A0 F2 00 00 16", "9F 16", {"Command: case 2S, STATUS",
      "Response: 9F16: normal ending: 22 bytes of response data (GET RESPONSE)"}},
    {"SIM RUN GSM ALGORITHM", "A0 88 00 00 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF", "9F 0C",
     {"Command: case 3S, RUN GSM ALGORITHM"}},
    {"SIM CHANGE CHV, wrong CHV", "A0 24 00 01 10 31 32 33 34 FF FF FF FF 35 36 37 38 FF FF FF FF", "98 04",
     {"Command: case 3S, CHANGE CHV",
      "Response: 9804: access condition not fulfilled / unsuccessful CHV or UNBLOCK CHV verification, at least "
      "one attempt left / authentication failed"}},
    {"SIM SELECT of a missing file", "A0 A4 00 00 02 6F 99", "94 04",
     {"Command: case 3S, SELECT", "Response: 9404: file ID not found / pattern not found"}},
    {"SIM proactive command pending", "A0 10 00 00 03 FF FF FF", "91 1A",
     {"Command: case 3S, TERMINAL PROFILE",
      "Response: 911A: normal ending, with a proactive command from the SIM pending: 26 bytes"}},
    {"UICC STATUS is no GET STATUS", "80 F2 00 0C 00", "90 00", {"Command: case 2S, STATUS"}},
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
    t.Add(Transmit(1, "A0 C0 00 00 16",
                   "00 00 00 00 7F 20 02 00 00 00 00 00 09 13 00 08 06 04 00 83 8A 83 8A 90 00"));
    const std::string first = t.Text(0), second = t.Text(1);
    EXPECT_TRUE(HasLine(first, "Continued by: GET RESPONSE in item 1")) << first;
    EXPECT_TRUE(HasLine(first, "Joined response: 9000: normal ending of the command")) << first;
    EXPECT_TRUE(HasLine(second, "Continues: GET RESPONSE for the answer of item 0")) << second;
}

}  // namespace
