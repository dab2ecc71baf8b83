// The virtual card, APDU by APDU, under both protocols.
#include "vcard.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

// Pairs up hex digits and skips whitespace wherever it stands, so "00 A4" and "00A4" give the same
// two bytes. A lone last digit adds no byte.
std::vector<uint8_t> Hex(const std::string& s)
{
    std::vector<uint8_t> out;
    // The first digit of a pair waits here; -1 means none is waiting, since 0 is a valid digit.
    int hi = -1;
    for (char ch : s) {
        if (std::isspace(static_cast<unsigned char>(ch)))
            continue;
        // Letters count from 10 in either case: 'b' becomes 'B' - 'A' + 10 = 11.
        int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::toupper(ch) - 'A' + 10;
        if (hi < 0)
            hi = v;
        else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

std::string ToHex(const uint8_t* p, size_t n)
{
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        // The space goes before each byte but the first, so n bytes give 3n - 1 characters. The
        // size checks in the tests rely on this.
        if (i)
            s += ' ';
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

class Card {
public:
    // SerialNumberFile reads this number back from the card.
    Card() { vcard_init(&c_, 12345678); }
    // The answer as hex.
    std::string Send(int protocol, const std::string& apdu)
    {
        auto cmd = Hex(apdu);
        uint8_t resp[VCARD_MAX_RESPONSE];
        size_t n = vcard_process(&c_, protocol, cmd.data(), cmd.size(), resp);
        // Even an error answer has its two status bytes.
        EXPECT_GE(n, 2u);
        EXPECT_LE(n, VCARD_MAX_RESPONSE);
        return ToHex(resp, n);
    }
    std::string Sw(int protocol, const std::string& apdu)
    {
        std::string r = Send(protocol, apdu);
        // The last two bytes take five characters, as in "90 00".
        return r.substr(r.size() - 5);
    }
    // Public so that a test can reset the card between two commands.
    vcard c_;
};

// The PIN is ASCII "123456" padded with FF to eight bytes; the wrong one is "999999" padded the
// same way.
const std::string kVerifyOk = "00 20 00 81 08 31 32 33 34 35 36 FF FF";
const std::string kVerifyBad = "00 20 00 81 08 39 39 39 39 39 39 FF FF";

}  // namespace

TEST(VirtualCard, AtrIsWellFormed)
{
    vcard c;
    vcard_init(&c, 1);
    uint8_t atr[VCARD_MAX_ATR];
    size_t n = vcard_atr(&c, atr, sizeof atr);
    ASSERT_GT(n, 2u);
    EXPECT_EQ(atr[0], 0x3B);
    EXPECT_EQ(atr[1] & 0x0F, 15);  // historical bytes
    // XOR over everything from the second byte to the check byte must be zero. The first byte, 3B,
    // is not covered, so the loop starts at 1.
    uint8_t x = 0;
    for (size_t i = 1; i < n; i++)
        x ^= atr[i];
    EXPECT_EQ(x, 0) << "TCK";
    // Five bytes cannot hold this ATR: the result is length 0, not a truncated ATR.
    EXPECT_EQ(vcard_atr(&c, atr, 5), 0u);
}

TEST(VirtualCard, CommandsUnderT1)
{
    Card card;
    const int T1 = VCARD_PROTOCOL_T1;
    // The steps share one card and run in order, so each depends on the state left before it:
    // selected file, waiting data, PIN. Moving or removing a step can change later answers.
    struct Step {
        const char* apdu;
        const char* answer;  // full answer, or only the SW when 5 chars long
    } steps[] = {
        // EF.DIR by file id and by SFI
        {"00 A4 00 0C 02 2F 00", "90 00"},
        {"00 B0 00 00 04", "61 19 4F 07 90 00"},
        {"00 B0 9E 02 02", "4F 07 90 00"},
        // FCP of the application, selected by partial AID
        {"00 A4 04 04 05 A0 00 00 09 99 00", "62 13 82 01 38 83 02 41 00 84 07 A0 00 00 09 99 01 01 8A 01 05 90 00"},
        // Le shorter than the FCP leaves the rest for GET RESPONSE
        {"00 A4 04 04 07 A0 00 00 09 99 01 01 10", "62 13 82 01 38 83 02 41 00 84 07 A0 00 00 09 99 61 05"},
        {"00 C0 00 00 06", "01 01 8A 01 05 90 00"},
        {"00 C0 00 00 06", "69 85"},
        // Case 3 SELECT under T=1: no data without Le
        {"00 A4 02 00 02 41 02", "90 00"},
        // Reading past the end of the certificate: what is there and 62 82
        {"00 B0 02 56 04", "62 82"},
        {"00 B0 02 58 01", "6B 00"},
        // Protected files
        {"00 B0 83 00 04", "69 82"},
        {"00 D6 81 00 02 AA BB", "69 82"},
        {kVerifyBad.c_str(), "63 C2"},
        {"00 20 00 81", "63 C2"},
        {kVerifyOk.c_str(), "90 00"},
        {"00 20 00 81", "90 00"},
        {"00 B0 83 00 02", "A0 A1 90 00"},
        {"00 D6 81 00 02 AA BB", "90 00"},
        {"00 B0 81 00 03", "AA BB 09 90 00"},
        {"00 D6 81 3F 02 AA BB", "6A 84"},
        {"00 D6 82 00 01 00", "69 82"},  // certificate is never writable
        // Errors
        {"00 A4 00 00 02 12 34", "6A 82"},
        {"00 A4 07 00 02 12 34", "6A 86"},
        {"00 A4 00 01 02 3F 00", "6A 86"},
        {"00 A4 00 00 03 3F 00 00 00 00", "67 00"},
        {"00 84 00 00", "67 00"},
        {"00 84 00 01 08", "6A 86"},
        {"00 20 00 01", "6A 88"},
        {"00 CA 9F 7F 00", "6D 00"},
        {"80 A4 00 00 02 3F 00", "6E 00"},
        {"01 A4 00 00 02 3F 00", "68 81"},
        {"0C A4 00 00 02 3F 00", "68 82"},
        {"10 A4 00 00 02 3F 00", "68 84"},
        {"00 A4", "67 00"},
        {"00 A4 00 00 00 00 02 3F 00", "67 00"},  // extended length
        {"00 A4 00 00 02 3F", "67 00"},
        // Paths
        {"00 A4 08 0C 04 41 00 41 03", "90 00"},
        {"00 A4 08 0C 06 3F 00 41 00 41 01", "90 00"},
        {"00 A4 09 0C 02 41 02", "90 00"},
        {"00 A4 08 0C 04 41 01 41 02", "6A 82"},  // through an EF
        {"00 A4 03 0C", "90 00"},
        {"00 A4 03 0C", "6A 82"},  // the MF has no parent
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.apdu);
        std::string want = s.answer;
        // A five-character answer is compared with the status word alone, so data in front of it
        // goes unchecked in those rows.
        if (want.size() == 5)
            EXPECT_EQ(card.Sw(T1, s.apdu), want);
        else
            EXPECT_EQ(card.Send(T1, s.apdu), want);
    }
}

TEST(VirtualCard, T0AnnouncesDataAndCorrectsLe)
{
    Card card;
    const int T0 = VCARD_PROTOCOL_T0;
    EXPECT_EQ(card.Send(T0, "00 A4 04 00 07 A0 00 00 09 99 01 01"), "61 15");
    // 0x20 asks for more than the 0x15 = 21 bytes waiting. The card names the right length and
    // keeps the data, which the next command fetches.
    EXPECT_EQ(card.Send(T0, "00 C0 00 00 20"), "6C 15");
    // 16 of the 21 bytes come out, and 61 05 announces the other five.
    EXPECT_EQ(card.Send(T0, "00 C0 00 00 10"), "6F 13 82 01 38 83 02 41 00 84 07 A0 00 00 09 99 61 05");
    EXPECT_EQ(card.Send(T0, "00 C0 00 00 06"), "6C 05");
    EXPECT_EQ(card.Send(T0, "00 C0 00 00 05"), "01 01 8A 01 05 90 00");
    // A case 4 command as an application would send it: Le is ignored.
    EXPECT_EQ(card.Sw(T0, "00 A4 02 00 02 41 02 00"), "61 13");
    // Any other command drops the waiting answer.
    EXPECT_EQ(card.Send(T0, "00 B0 02 50 10"), "6C 08");
    // The read at offset 0x250 found only 8 bytes before the end at 0x258 and returned none, yet
    // it still discarded the waiting SELECT answer.
    EXPECT_EQ(card.Send(T0, "00 C0 00 00 12"), "69 85");
    std::string r = card.Send(T0, "00 B0 00 00 00");  // P3 = 0: 256 bytes
    // 256 data bytes and two status bytes make 258, printed as 773 characters.
    EXPECT_EQ(r.size(), 258u * 3 - 1);
    // The DER header gives 0x254 content bytes; with its own four that is 0x258, the file end seen
    // in the T=1 steps.
    EXPECT_EQ(r.substr(0, 11), "30 82 02 54");
}

TEST(VirtualCard, PinBlocksAfterThreeWrongTriesAndResetKeepsCounter)
{
    Card card;
    const int T1 = VCARD_PROTOCOL_T1;
    // VERIFY without data only asks for the state: 63 Cx with x tries left, or 90 00 once
    // verified.
    EXPECT_EQ(card.Send(T1, "00 20 00 81"), "63 C3");
    EXPECT_EQ(card.Send(T1, kVerifyBad), "63 C2");
    EXPECT_EQ(card.Send(T1, kVerifyOk), "90 00");
    EXPECT_EQ(card.Send(T1, "00 20 00 81"), "90 00");
    vcard_reset(&card.c_);  // a reset forgets the verification, not the tries
    // Three tries again: the correct PIN had restored the counter after the earlier miss.
    EXPECT_EQ(card.Send(T1, "00 20 00 81"), "63 C3");
    EXPECT_EQ(card.Send(T1, kVerifyBad), "63 C2");
    vcard_reset(&card.c_);
    // The miss before this reset still counts, so this one leaves one try, not two.
    EXPECT_EQ(card.Send(T1, kVerifyBad), "63 C1");
    EXPECT_EQ(card.Send(T1, kVerifyBad), "63 C0");
    EXPECT_EQ(card.Send(T1, kVerifyBad), "69 83");
    // Once blocked, the correct PIN is refused as well.
    EXPECT_EQ(card.Send(T1, kVerifyOk), "69 83");
    EXPECT_EQ(card.Send(T1, "00 20 00 81"), "69 83");
    // A wrong length is reported even on a blocked PIN, so the length check comes first.
    EXPECT_EQ(card.Send(T1, "00 20 00 81 04 31 32 33 34"), "67 00");
}

TEST(VirtualCard, ChallengesDifferAndHaveTheAskedLength)
{
    Card card;
    std::string a = card.Send(VCARD_PROTOCOL_T1, "00 84 00 00 08");
    std::string b = card.Send(VCARD_PROTOCOL_T1, "00 84 00 00 08");
    EXPECT_EQ(a.size(), 10u * 3 - 1);
    EXPECT_NE(a, b);
    EXPECT_EQ(card.Send(VCARD_PROTOCOL_T0, "00 84 00 00 00").size(), 258u * 3 - 1);
}

TEST(VirtualCard, SerialNumberFile)
{
    Card card;
    EXPECT_EQ(card.Sw(VCARD_PROTOCOL_T1, "00 A4 00 0C 02 00 02"), "90 00");
    // Tag 5A, length 0A, then ten bytes holding the number with two decimal digits per byte and
    // zeros in front: 12345678 ends as 12 34 56 78.
    EXPECT_EQ(card.Send(VCARD_PROTOCOL_T1, "00 B0 00 00 0C"), "5A 0A 00 00 00 00 00 00 12 34 56 78 90 00");
}
