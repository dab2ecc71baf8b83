// One table per fact: the list's texts and the decoder's names of the same
// codes come from the same rows, and the two readings of an APDU differ only
// where they are meant to.
#include "text/Apdu.h"
#include "text/Codes.h"
#include "text/Instructions.h"
#include "text/StatusWords.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(OneVocabulary, InstructionRowsCarryTheListTextOfTheirByte)
{
    // The list's text of a byte is the same in every family's row of it.
    std::map<uint8_t, std::string> listText;
    for (const InsDef& r : InsDefs())
        if (r.Family == CmdFamily::Interindustry && r.ListText)
            listText.emplace(r.Ins, r.ListText);
    EXPECT_EQ(listText.size(), 51u);
    for (const InsDef& r : InsDefs()) {
        const auto it = listText.find(r.Ins);
        if (it == listText.end())
            EXPECT_EQ(r.ListText, nullptr) << CmdFamilyName(r.Family) << " " << int(r.Ins);
        else
            EXPECT_STREQ(r.ListText, it->second.c_str()) << CmdFamilyName(r.Family) << " " << int(r.Ins);
    }
    // No row of a family is given twice.
    std::set<std::tuple<int, int, int>> seen;
    for (const InsDef& r : InsDefs())
        EXPECT_TRUE(seen.emplace(int(r.Family), r.Ins, r.P1Max).second) << int(r.Ins);
}

TEST(OneVocabulary, NamesByClassFamily)
{
    struct Case {
        uint8_t cla, ins;
        int p1;
        const char* name;  // the decoder's; nullptr: unknown
    } cases[] = {
        {0x00, 0xE6, -1, "TERMINATE DF"},
        {0x80, 0xE6, -1, "INSTALL"},
        {0x84, 0xE6, -1, "INSTALL"},
        {0x80, 0xF2, 0x40, "GET STATUS"},
        {0x80, 0xF2, 0x00, "STATUS"},
        {0x80, 0xF2, -1, "GET STATUS"},
        {0xA0, 0xF2, 0x00, "STATUS"},
        {0xA0, 0x88, 0x00, "RUN GSM ALGORITHM"},
        {0xA0, 0x24, 0x00, "CHANGE CHV"},
        {0xA0, 0x20, 0x00, "VERIFY CHV"},
        {0xA0, 0xA2, 0x00, "SEEK"},
        {0xA0, 0xFA, 0x00, "SLEEP"},
        {0xA0, 0x12, 0x00, "FETCH"},
        {0xA0, 0xCA, 0x00, nullptr},
        {0x80, 0x12, 0x00, "FETCH"},
        {0x80, 0x14, 0x00, "TERMINAL RESPONSE"},
        {0x80, 0x10, 0x00, "TERMINAL PROFILE"},
        {0x80, 0xC2, 0x00, "ENVELOPE"},
        {0x90, 0x12, 0x00, "PERFORM TRANSACTION OPERATION"},  // 9X is no UICC class
        {0x80, 0xA4, 0x04, "SELECT"},                         // interindustry names in proprietary classes
        {0xFF, 0xCA, 0x00, "GET DATA"},
        {0xFF, 0x82, 0x00, "LOAD KEYS"},
        {0xFF, 0x00, 0x00, "DIRECT TRANSMIT"},
        {0xFF, 0xE6, 0x00, nullptr},
        {0x0C, 0xB0, 0x00, "READ BINARY"},
    };
    for (const Case& c : cases) {
        const char* got = InsName(c.cla, c.ins, c.p1);
        if (c.name == nullptr)
            EXPECT_EQ(got, nullptr) << std::hex << int(c.cla) << " " << int(c.ins);
        else
            EXPECT_STREQ(got, c.name) << std::hex << int(c.cla) << " " << int(c.ins);
    }
    // The list reads the byte alone: 80 E6 is "TERMINATE DF" there, and the
    // row that names it INSTALL says so too.
    EXPECT_STREQ(GetCardCommandName(0xE6), "TERMINATE DF");
    EXPECT_STREQ(FindIns(0x80, 0xE6)->ListText, "TERMINATE DF");
    EXPECT_EQ(GetCardCommandName(0xF2), nullptr);
    EXPECT_EQ(GetCardCommandName(0x1E6), nullptr);
}

TEST(OneVocabulary, RequestAndStatusRowsHoldBothTexts)
{
    size_t listed = 0;
    for (const RequestDef& r : RequestDefs())
        listed += r.ListText != nullptr;
    EXPECT_EQ(listed, 13u);
    EXPECT_STREQ(RequestCodeName(QW_IOCTL_SMARTCARD_TRANSMIT), "IOCTL_SMARTCARD_TRANSMIT");
    EXPECT_STREQ(GetCommandDesc(QW_IOCTL_SMARTCARD_TRANSMIT), "Smartcard transmit.");
    EXPECT_STREQ(RequestCodeName(QW_IOCTL_SMARTCARD_GET_FEATURE_REQUEST), "IOCTL_SMARTCARD_GET_FEATURE_REQUEST");
    EXPECT_EQ(GetCommandDesc(QW_IOCTL_SMARTCARD_GET_FEATURE_REQUEST), nullptr);
    size_t statuses = 0;
    for (const NtStatusDef& d : NtStatusDefs())
        statuses += d.ListText != nullptr;
    EXPECT_EQ(statuses, 3u);
    EXPECT_STREQ(FindNtStatus(0xC00000BB)->ListText, "Command not supported.");
    EXPECT_STREQ(FindNtStatus(0xC00000BB)->Name, "STATUS_NOT_SUPPORTED");
    size_t words = 0;
    for (const AttributeDef& a : AttributeDefs())
        words += a.ListText != nullptr;
    EXPECT_EQ(words, 49u);  // the list's 50 rows, 0x00030120 once
    EXPECT_EQ(AttributeName(2), nullptr);
    EXPECT_STREQ(GetCommandCodeDesc(2), "BYTES_TRANSMITTED");
}

TEST(OneVocabulary, TheTwoReadingsOfAnApdu)
{
    struct Case {
        std::vector<uint8_t> apdu;
        // decoder: case, Lc (-1 none), Le (-1 none); list: Lc, data bytes, Le
        ApduCase decoderCase;
        int decLc, decLe;
        int listLc, listData, listLe;
    } cases[] = {
        {{0x00, 0xA4, 0x04, 0x00}, ApduCase::Case1, -1, -1, -1, 0, -1},
        {{0x00, 0xB0, 0x00, 0x00, 0x10}, ApduCase::Case2S, -1, 0x10, -1, 0, 0x10},
        {{0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x00}, ApduCase::Case2E, -1, 0x100, -1, 0, 0x100},
        {{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}, ApduCase::Case3S, 2, -1, 2, 2, -1},
        {{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00}, ApduCase::Case4S, 2, 0, 2, 2, 0},
        // Lc longer than the data: both keep the announced Lc and the bytes present.
        {{0x00, 0xD6, 0x00, 0x00, 0x10, 0xAA}, ApduCase::Malformed, 0x10, -1, 0x10, 1, -1},
        // Two bytes after a short Lc's data: the list takes the last as Le.
        {{0x00, 0xD6, 0x00, 0x00, 0x01, 0xAA, 0x01, 0x02}, ApduCase::Malformed, 1, -1, 1, 1, 0x02},
        // Extended lengths: the same Lc and data. The list's Le of a case 4E is
        // its last byte (the "Li" column's rule); the decoder reads both.
        {{0x00, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA}, ApduCase::Case3E, 1, -1, 1, 1, -1},
        {{0x00, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA, 0x00, 0x00}, ApduCase::Case4E, 1, 0, 1, 1, 0},
        {{0x00, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA, 0x01, 0x00}, ApduCase::Case4E, 1, 0x100, 1, 1, 0x00},
        // The extended length cut short: neither reads a length.
        {{0x00, 0xD6, 0x00, 0x00, 0x00, 0x01}, ApduCase::Malformed, -1, -1, -1, 0, -1},
    };
    for (const Case& c : cases) {
        ApduInfo d, l;
        ASSERT_TRUE(ReadApdu(c.apdu.data(), static_cast<uint32_t>(c.apdu.size()), ApduReading::Decoder, d));
        ASSERT_TRUE(ReadApdu(c.apdu.data(), static_cast<uint32_t>(c.apdu.size()), ApduReading::List, l));
        EXPECT_EQ(d.Case, c.decoderCase) << c.apdu.size();
        EXPECT_EQ(d.HasLc ? int(d.Lc) : -1, c.decLc) << c.apdu.size();
        EXPECT_EQ(d.HasLe ? int(d.Le) : -1, c.decLe) << c.apdu.size();
        EXPECT_EQ(l.Case, ApduCase::Listed);
        EXPECT_EQ(l.HasLc ? int(l.Lc) : -1, c.listLc) << c.apdu.size();
        EXPECT_EQ(int(l.DataLength), c.listData) << c.apdu.size();
        EXPECT_EQ(l.HasLe ? int(l.Le) : -1, c.listLe) << c.apdu.size();
    }
    ApduInfo none;
    const uint8_t three[] = {0x00, 0xA4, 0x04};
    EXPECT_FALSE(ReadApdu(three, 3, ApduReading::List, none));
    EXPECT_FALSE(ReadApdu(nullptr, 0, ApduReading::Decoder, none));
}

TEST(OneVocabulary, StatusWordsOfTheSimAndTheUicc)
{
    struct Case {
        uint8_t cla, sw1, sw2;
        const char* meaning;
    } cases[] = {
        {0xA0, 0x9F, 0x16, "normal ending: 22 bytes of response data (GET RESPONSE)"},
        {0xA0, 0x91, 0x0B, "normal ending, with a proactive command from the SIM pending: 11 bytes"},
        {0xA0, 0x92, 0x02, "normal ending after 2 internal update retries"},
        {0xA0, 0x92, 0x40, "memory problem"},
        {0xA0, 0x93, 0x00,
         "SIM Application Toolkit busy: the command cannot be executed now, other commands are allowed"},
        {0xA0, 0x94, 0x04, "file ID not found / pattern not found"},
        {0xA0, 0x98, 0x40,
         "unsuccessful CHV or UNBLOCK CHV verification, no attempt left / CHV blocked / UNBLOCK CHV "
         "blocked"},
        {0xA0, 0x9E, 0x10, "SIM data download error: 16 bytes of response data"},
        {0xA0, 0x67, 0x0F, "incorrect parameter P3, the right length is 15"},
        {0xA0, 0x6E, 0x00, "wrong instruction class given in the command"},
        {0x80, 0x91, 0x20, "normal ending, with a proactive command from the UICC pending: 32 bytes"},
        {0x00, 0x98, 0x62, "authentication error, incorrect MAC (application specific)"},
        {0x00, 0x62, 0xF3, "warning: response data available"},
        {0x00, 0x63, 0xC2, "verification failed, 2 tries left"},
        {0x80, 0x94, 0x84, "algorithm not supported (GlobalPlatform)"},
        {0x90, 0x91, 0x00, "application-specific status (not defined by ISO/IEC 7816-4)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SwMeaning(c.sw1, c.sw2, c.cla, -1), c.meaning) << std::hex << int(c.sw1) << int(c.sw2);
    EXPECT_TRUE(SwAsksGetResponse(0x9F, 0xA0));
    EXPECT_TRUE(SwAsksGetResponse(0x61, 0xFF));
    EXPECT_FALSE(SwAsksGetResponse(0x9F, 0xFF));
}

}  // namespace
