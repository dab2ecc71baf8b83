// Card sessions and statistics of small traces written from the card
// standards' flows: the tree and the figures checked exactly.
#include "AnalysisFixture.h"

#include "filter/Filter.h"
#include "store/ReaderInfo.h"

#include <gtest/gtest.h>

using namespace analysis_test;

namespace {

// The durations are spans from the first start to the last completion, gaps included: the twelve
// requests take 137 ms and the eleven gaps of 0.1 ms add 1.1, giving 138.100. PPSE likewise is 2 +
// 1 + 0.1 = 3.100 ms. The GET RESPONSE stays with the SELECT it completes.
TEST(Sessions, EmvContactFlow)
{
    Trace t;
    EmvFlow(t);
    EXPECT_EQ(t.Text(),
              "trace: 12 rows, 1 reader, 1 card session\n"
              "reader 1: items 1-12 (rows 0-11), 12 rows, 138.100 ms\n"
              "  card session (cold reset), ATR 3B 68 00 00 00 73 C8 40 12 00 90 00, T=0, ended by power down: "
              "items 1-12 (rows 0-11), 12 rows, 138.100 ms\n"
              "    application PPSE (325041592E5359532E4444463031), channel 0: items 3-4 (rows 2-3), 2 rows, 3.100 ms\n"
              "    application Visa Credit/Debit (A0000000031010), channel 0: items 5-11 (rows 4-10), 7 rows, "
              "131.600 ms\n"
              "      PIN verification, reference 80 (plaintext PIN): passed: item 9 (row 8), 30.000 ms\n"
              "      failed: GENERATE AC -> 6985 command not allowed: conditions of use not satisfied: item 11 "
              "(row 10), 20.000 ms\n");
}

TEST(Statistics, EmvContactFlow)
{
    Trace t;
    EmvFlow(t);
    const CTraceStats s = t.Analyse().Stats;
    EXPECT_EQ(s.Rows, 12u);
    EXPECT_EQ(s.Transmits, 9u);
    EXPECT_TRUE(s.HasTiming);
    EXPECT_EQ(s.Sessions, 1u);
    EXPECT_EQ(s.Applications, 2u);
    EXPECT_EQ(s.SecureChannels, 0u);
    EXPECT_EQ(s.Readers, (std::map<uint32_t, uint64_t>{{1, 12}}));
    EXPECT_EQ(s.Requests, (std::map<uint32_t, uint64_t>{{kPower, 2}, {kIoctlSmartcardTransmit, 9}, {kSetProtocol, 1}}));
    // These are the statuses of the requests, not the card's status words: the refused GENERATE AC
    // was still transmitted successfully, so all twelve are 0.
    EXPECT_EQ(s.Statuses, (std::map<uint32_t, uint64_t>{{0, 12}}));
    // The counts add up to 13 for 12 rows because outcomes overlap: the passed VERIFY is among the
    // Ok rows and is counted again as VerifyPassed.
    EXPECT_EQ(s.Outcomes[int(Outcome::Ok)], 11u);
    EXPECT_EQ(s.Outcomes[int(Outcome::Failed)], 1u);
    EXPECT_EQ(s.Outcomes[int(Outcome::VerifyPassed)], 1u);

    // Instructions: by count, then family and INS; durations in 100 ns.
    struct Row {
        CmdFamily family;
        uint8_t ins;
        uint64_t count, min, median, p95, max;
    };
    // With two samples the median is the lower one and P95 the upper: the SELECTs took 2 and 3 ms,
    // so the row reads 20000, 20000, 30000, 30000. GENERATE AC came as 60 then 20 ms, which shows
    // that the samples are sorted first.
    const Row want[] = {
        {CmdFamily::Interindustry, 0xA4, 2, 20000, 20000, 30000, 30000},
        {CmdFamily::Interindustry, 0xB2, 2, 40000, 40000, 50000, 50000},
        {CmdFamily::Proprietary, 0xAE, 2, 200000, 200000, 600000, 600000},
        {CmdFamily::Interindustry, 0x20, 1, 300000, 300000, 300000, 300000},
        {CmdFamily::Interindustry, 0xC0, 1, 10000, 10000, 10000, 10000},
        {CmdFamily::Proprietary, 0xA8, 1, 90000, 90000, 90000, 90000},
    };
    // Asserted, not just expected, because the loop below indexes s.Ins by the size of want.
    ASSERT_EQ(s.Ins.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.Ins[i].Family, want[i].family);
        EXPECT_EQ(s.Ins[i].Ins, want[i].ins);
        EXPECT_EQ(s.Ins[i].Count, want[i].count);
        EXPECT_EQ(s.Ins[i].Duration.Count, want[i].count);
        EXPECT_EQ(s.Ins[i].Duration.Min, want[i].min);
        EXPECT_EQ(s.Ins[i].Duration.Median, want[i].median);
        EXPECT_EQ(s.Ins[i].Duration.P95, want[i].p95);
        EXPECT_EQ(s.Ins[i].Duration.Max, want[i].max);
    }
    EXPECT_EQ(InsLabel(s.Ins[5]), "GET PROCESSING OPTIONS");
    // Ordered by count, then by status word, so 612F stands before 6985. The counts add up to the
    // nine transmits.
    EXPECT_EQ(s.Sw, (std::vector<std::pair<uint16_t, uint64_t>>{{0x9000, 7}, {0x612F, 1}, {0x6985, 1}}));

    // Durations of the nine transmits: 1 2 3 4 5 9 20 30 60 ms.
    EXPECT_EQ(s.Durations.Count, 9u);
    // In units of 100 ns, so 10000 is 1 ms. The median is the fifth of the nine sorted values, 5
    // ms; P95 falls on the last, 60 ms.
    EXPECT_EQ(s.Durations.Min, 10000u);
    EXPECT_EQ(s.Durations.Median, 50000u);
    EXPECT_EQ(s.Durations.P95, 600000u);
    EXPECT_EQ(s.Durations.Max, 600000u);
    // A bin includes its upper bound: exactly 1, 2 and 5 ms land in bins 6, 7 and 8, and bin 8
    // also takes 3 and 4 ms. Bins not set here must stay zero.
    uint64_t histogram[kDurationBins] = {};
    histogram[6] = 1;  // <= 1 ms
    histogram[7] = 1;  // <= 2 ms
    histogram[8] = 3;  // <= 5 ms
    histogram[9] = 1;
    histogram[10] = 1;
    histogram[11] = 1;
    histogram[12] = 1;  // <= 100 ms
    for (int b = 0; b < kDurationBins; ++b)
        EXPECT_EQ(s.DurationHistogram[b], histogram[b]) << DurationBinText(b);

    // All twelve requests within one second.
    ASSERT_EQ(s.Rate.size(), 1u);
    EXPECT_EQ(s.Rate[0].PerSecond, (std::vector<std::pair<int64_t, uint32_t>>{{0, 12}}));
    EXPECT_EQ(s.Rate[0].Peak, 12u);

    const std::string csv = StatsCsv(s, {});
    // The last four columns are minimum, median, P95 and maximum in milliseconds. The text ends
    // its lines with CR LF, and a meaning that contains a comma is put in quotes, as in the next
    // check.
    EXPECT_NE(csv.find("ins,proprietary AE,GENERATE AC,2,20.000,20.000,60.000,60.000\r\n"), std::string::npos);
    EXPECT_NE(csv.find("sw,9000,\"normal processing, no further qualification\",7,,,,\r\n"), std::string::npos);
    EXPECT_NE(csv.find("durations,transmit,,9,1.000,5.000,60.000,60.000\r\n"), std::string::npos);
}

// The wait for a card is row 0 and belongs to the reader only; the session begins with the first
// request after it. No ATR or protocol request is in the trace, so T=1 can come only from the
// transmit headers. The AID shown is the nine bytes of the SELECT, not the longer one in the
// card's answer.
TEST(Sessions, PivWrongPinThenRight)
{
    Trace t;
    t.reader = 2;
    PivFlow(t);
    EXPECT_EQ(t.Text(),
              "trace: 7 rows, 1 reader, 1 card session\n"
              "reader 2: items 1-7 (rows 0-6), 7 rows, 7.600 ms\n"
              "  card session (card inserted), T=1, still open at the end: items 2-7 (rows 1-6), 6 rows, 6.500 ms\n"
              "    application PIV (A00000030800001000), channel 0: items 2-7 (rows 1-6), 6 rows, 6.500 ms\n"
              "      PIN verification, reference 80 (PIV Card Application PIN): failed, 2 tries left: item 4 (row 3), "
              "1.000 ms\n"
              "      PIN verification, reference 80 (PIV Card Application PIN): passed: item 5 (row 4), 1.000 ms\n"
              "      PIN verification, reference 80 (PIV Card Application PIN): state asked, verified: item 6 (row 5), "
              "1.000 ms\n");
    const CTraceStats s = t.Analyse().Stats;
    EXPECT_EQ(s.Outcomes[int(Outcome::VerifyFailed)], 1u);
    EXPECT_EQ(s.Outcomes[int(Outcome::VerifyPassed)], 1u);
    EXPECT_EQ(s.Outcomes[int(Outcome::VerifyQuery)], 1u);
    EXPECT_EQ(s.Outcomes[int(Outcome::VerifyBlocked)], 0u);
}

// The last digit of 63CX is the number of tries left, so 63C0 means blocked, while 6300 is a
// failure without a count. A VERIFY without data only asks for the state. Class A0 uses the older
// SIM status words 9804 and 9840.
TEST(Sessions, PinResultsByStatusWord)
{
    struct Case {
        const char* apdu;
        const char* answer;
        const char* result;
    };
    const Case cases[] = {
        {"00 20 00 81 04 31 32 33 34", "63 C1", "failed, 1 try left"},
        {"00 20 00 81 04 31 32 33 34", "63 C0", "blocked"},
        {"00 20 00 81 04 31 32 33 34", "69 83", "blocked"},
        {"00 20 00 81 04 31 32 33 34", "63 00", "failed"},
        {"00 20 00 81", "63 C3", "state asked, 3 tries left"},
        {"00 20 00 81 04 31 32 33 34", "6A 88", "answer 6A88 "},
        {"A0 20 00 01 08 31 32 33 34 FF FF FF FF", "98 04", "failed"},
        {"A0 20 00 01 08 31 32 33 34 FF FF FF FF", "98 40", "blocked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.apdu) + " -> " + c.answer);
        Trace t;
        t.Tx(c.apdu, c.answer);
        const CTraceAnalysis a = t.Analyse();
        const CSessionNode* v = nullptr;
        // Each trace holds a single transmit, so there is at most one node to find. The pointer
        // refers into a, which outlives its use.
        for (const CSessionNode& n : a.Sessions.Nodes)
            if (n.Kind == SessionNodeKind::Verification)
                v = &n;
        ASSERT_NE(v, nullptr);
        const std::string line = SessionNodeText(*v);
        // Matches the start of the result only: "failed" would also accept "failed, 1 try left",
        // so the longer results are spelled out in their own cases.
        EXPECT_NE(line.find(std::string(": ") + c.result), std::string::npos) << line;
    }
}

// A command refused by the card still counts as secured, hence 2 for SCP02 with the failed DELETE.
// Level 33 adds response MAC and encryption to the 03 of the first channel. The meaning of 6300
// depends on the command, so it is looked up with class 84 and instruction 82.
TEST(Sessions, SecureChannelWithCommandsAfter)
{
    Trace t;
    GpFlow(t);
    const CTraceAnalysis a = t.Analyse();
    EXPECT_EQ(SessionsText(a, {}),
              "trace: 10 rows, 1 reader, 1 card session\n"
              "reader 1: items 1-10 (rows 0-9), 10 rows, 10.900 ms\n"
              "  card session (cold reset), ATR 3B 02 14 50, T=1, ended by power down: items 1-10 (rows 0-9), "
              "10 rows, 10.900 ms\n"
              "    application GlobalPlatform issuer security domain (A000000151000000), channel 0: items 2-9 "
              "(rows 1-8), 8 rows, 8.700 ms\n"
              "      secure channel SCP02, key version 20, security level 03 (C-MAC, C-DECRYPTION), 2 commands "
              "secured: items 3-6 (rows 2-5), 4 rows, 4.300 ms\n"
              "        failed: DELETE -> 6A88 wrong parameters: referenced data or reference data not found: item 6 "
              "(row 5), 1.000 ms\n"
              "      secure channel SCP03, key version 30, security level 33 (C-MAC, C-DECRYPTION, R-MAC, "
              "R-ENCRYPTION), not authenticated: 6300 " +
                  SwMeaning(0x63, 0x00, 0x84, 0x82) + ": items 7-8 (rows 6-7), 2 rows, 2.100 ms\n");
    EXPECT_EQ(a.Stats.SecureChannels, 2u);
    // The GET DATA after the failed authentication is the application's.
    const CSessionTree& tree = a.Sessions;
    // RowNode has one entry per row. Row 8 is the GET DATA in class 80 and row 4 the first command
    // in class 84 after the authentication.
    ASSERT_EQ(tree.RowNode.size(), 10u);
    EXPECT_EQ(tree.Nodes[tree.RowNode[8]].Kind, SessionNodeKind::Application);
    EXPECT_EQ(tree.Nodes[tree.RowNode[4]].Kind, SessionNodeKind::SecureChannel);
}

// Rows 3 and 5 carry the same command in class 84, but the SELECT of OpenPGP between them has
// ended the secure channel. The class byte alone must therefore not put row 5 back into it.
TEST(Sessions, SecureChannelEndsWithTheNextSelect)
{
    Trace t;
    t.Tx("00 A4 04 00 08 A0 00 00 01 51 00 00 00", "90 00");
    t.Tx("80 50 20 00 08 11 22 33 44 55 66 77 88",
         "00 00 11 22 33 44 55 66 77 88 20 02 00 2A 01 02 03 04 05 06 A1 A2 A3 A4 A5 A6 A7 A8 90 00");
    t.Tx("84 82 01 00 10 B1 B2 B3 B4 B5 B6 B7 B8 C1 C2 C3 C4 C5 C6 C7 C8", "90 00");
    t.Tx("84 CA 00 66 08 C1 C2 C3 C4 C5 C6 C7 C8", "90 00");
    t.Tx("00 A4 04 00 06 D2 76 00 01 24 01", "90 00");
    t.Tx("84 CA 00 66 08 C1 C2 C3 C4 C5 C6 C7 C8", "69 82");
    const CTraceAnalysis a = t.Analyse();
    const CSessionTree& tree = a.Sessions;
    EXPECT_EQ(tree.Nodes[tree.RowNode[3]].Kind, SessionNodeKind::SecureChannel);
    EXPECT_EQ(tree.Nodes[tree.RowNode[5]].Kind, SessionNodeKind::Application);
    EXPECT_EQ(tree.Nodes[tree.RowNode[5]].Known.Family, AidFamily::OpenPgp);
    // Only row 3 counts: INITIALIZE UPDATE and EXTERNAL AUTHENTICATE set the channel up and are
    // not secured commands.
    uint64_t secured = 0;
    for (const CSessionNode& n : tree.Nodes)
        if (n.Kind == SessionNodeKind::SecureChannel)
            secured += n.Secured;
    EXPECT_EQ(secured, 1u);
}

// Both applications have 3 rows but span five items, so their time is 5 * 1 + 4 * 0.1 = 5.400 ms
// with the other channel's rows in between. Closing channel 1 is sent on that channel and still
// belongs to USIM; the READ BINARY after it finds no application and hangs directly under the
// session.
TEST(Sessions, TwoLogicalChannelsInterleaved)
{
    Trace t;
    ChannelFlow(t);
    const CTraceAnalysis a = t.Analyse();
    EXPECT_EQ(SessionsText(a, {}),
              "trace: 10 rows, 1 reader, 1 card session\n"
              "reader 1: items 1-10 (rows 0-9), 10 rows, 10.900 ms\n"
              "  card session (warm reset), ATR 3B 02 14 50, T=1, ended by power down: items 1-10 (rows 0-9), "
              "10 rows, 10.900 ms\n"
              "    application OpenPGP (D27600012401), channel 0: items 3-7 (rows 2-6), 3 rows, 5.400 ms\n"
              "      PIN verification, reference 81 (PW1 for signing): passed: item 5 (row 4), 1.000 ms\n"
              "    application USIM (A0000000871002), channel 1: items 4-8 (rows 3-7), 3 rows, 5.400 ms\n"
              "    failed: READ BINARY -> 6881 function in CLA not supported: logical channel not supported: item 9 "
              "(row 8), 1.000 ms\n");
    // Selecting a node selects exactly its rows.
    const CSessionTree& tree = a.Sessions;
    std::vector<size_t> openpgp, usim;
    for (uint32_t i = 0; i < tree.Nodes.size(); ++i) {
        if (tree.Nodes[i].Kind != SessionNodeKind::Application)
            continue;
        (tree.Nodes[i].Channel == 0 ? openpgp : usim) = tree.NodeRows(i);
    }
    // The rows of one application leave gaps where the other channel was used, so FirstRow to
    // LastRow is not the same as NodeRows.
    EXPECT_EQ(openpgp, (std::vector<size_t>{2, 4, 6}));
    EXPECT_EQ(usim, (std::vector<size_t>{3, 5, 7}));
    // Node 0 is the root, the whole trace.
    EXPECT_EQ(tree.NodeRows(0).size(), 10u);
}

// The completed wait for removal is the last row of the first session. The transmit that finds no
// card and the wait for a new one lie between the sessions, so they count for the reader only: 4 +
// 1 of its 7 rows are in sessions.
TEST(Sessions, RemovalInTheMiddle)
{
    Trace t;
    RemovalFlow(t);
    EXPECT_EQ(t.Text(),
              "trace: 7 rows, 1 reader, 2 card sessions\n"
              "reader 1: items 1-7 (rows 0-6), 7 rows, 7.600 ms\n"
              "  card session (cold reset), ATR 3B 02 14 50, T=1, ended by the card's removal: items 1-4 (rows 0-3), "
              "4 rows, 4.300 ms\n"
              "    application Mastercard Credit/Debit (A0000000041010), channel 0: items 2-3 (rows 1-2), 2 rows, "
              "2.100 ms\n"
              "  failed: IOCTL_SMARTCARD_TRANSMIT -> STATUS_NO_MEDIA: item 5 (row 4), 1.000 ms\n"
              "  card session (card inserted), T=1, still open at the end: item 7 (row 6), 1.000 ms\n"
              "    application Mastercard Credit/Debit (A0000000041010), channel 0: item 7 (row 6), 1.000 ms\n");
}

TEST(Sessions, ReadersApartAndFilteredRowsKeepTheirNumbers)
{
    Trace t;
    EmvFlow(t);
    t.reader = 2;
    PivFlow(t);
    CFilter filter;
    ASSERT_TRUE(filter.Parse("reader == 2"));
    CDecodeVectorList list(t.items);
    // The filter decides which rows are analysed, not how they are numbered.
    const CTraceAnalysis a = AnalyseList(list, &filter);
    const CSessionNode& root = a.Sessions.Nodes[0];
    ASSERT_EQ(root.Children.size(), 1u);
    const CSessionNode& reader = a.Sessions.Nodes[root.Children[0]];
    EXPECT_EQ(reader.ReaderId, 2u);
    // The EMV flow fills rows 0 to 11 with items 1 to 12, so reader 2 begins at row 12, item 13,
    // and its seven rows end at row 18.
    EXPECT_EQ(reader.FirstRow, 12u);
    EXPECT_EQ(reader.FirstItem, 13u);
    EXPECT_EQ(reader.LastRow, 18u);
    EXPECT_EQ(a.Stats.Rows, 7u);
    EXPECT_EQ(a.Stats.Readers, (std::map<uint32_t, uint64_t>{{2, 7}}));

    const CTraceAnalysis both = t.Analyse();
    EXPECT_EQ(both.Sessions.Nodes[0].Children.size(), 2u);
    EXPECT_EQ(both.Stats.Sessions, 2u);
    // The first line takes 43 characters with its line end and the start of the second 19,
    // together 62. Quotes inside a reader's name are printed as they are.
    EXPECT_EQ(SessionsText(both, [](uint32_t id) { return id == 1 ? std::string("Desk \"A\"") : std::string(); })
                  .substr(0, 62),
              "trace: 19 rows, 2 readers, 2 card sessions\nreader 1 \"Desk \"A\"\"");
}

TEST(Sessions, FedInPiecesAsTheWholeAtOnce)
{
    // A recording: the rows arrive while the window looks at the result.
    Trace t;
    EmvFlow(t);
    GpFlow(t);
    RemovalFlow(t);
    CDecodeVectorList list(t.items);
    CAnalysisBuilder builder;
    std::string seen;
    for (size_t row = 0; row < t.items.size(); ++row) {
        // One builder takes the rows in order, and Result is read in between; reading it must not
        // disturb the rows still to come.
        builder.Feed(list, row);
        if (row % 5 == 0)
            seen = SessionsText(builder.Result(), {});
    }
    const CTraceAnalysis whole = t.Analyse();
    EXPECT_EQ(SessionsText(builder.Result(), {}), SessionsText(whole, {}));
    EXPECT_EQ(StatsJson(builder.Result().Stats, {}), StatsJson(whole.Stats, {}));
    // The last look was after row 25 of 0 to 28, so it must differ from the whole. Without this
    // check a Result that never changed between calls would go unnoticed.
    EXPECT_NE(seen, SessionsText(whole, {}));
}

TEST(Sessions, WithoutTimingNoTimes)
{
    Trace t;
    // Set before the flow, because Add reads it for each item. The items still get their local
    // time; only the completion and duration are missing.
    t.timing = false;
    EmvFlow(t);
    const CTraceAnalysis a = t.Analyse();
    const std::string text = SessionsText(a, {});
    EXPECT_EQ(text.find(" ms"), std::string::npos) << text;
    EXPECT_FALSE(a.Stats.HasTiming);
    EXPECT_EQ(a.Stats.Durations.Count, 0u);
    for (const CInsStats& i : a.Stats.Ins)
        EXPECT_EQ(i.Duration.Count, 0u);
    // JSON keeps the key with null, while the text forms leave the times out.
    EXPECT_NE(SessionsJson(a, {}).find("\"duration_ms\": null"), std::string::npos);
    EXPECT_EQ(StatsText(a.Stats, {}).find("median"), std::string::npos);
}

TEST(Statistics, RequestsPerSecondPerReader)
{
    Trace t;
    // Without gaps the clock stands exactly at the last completion, so the three requests of 100
    // ms end at 0.3 s and 7000000 units of 100 ns, 0.7 s, lead to 1.0 s.
    t.gap = 0;
    // Reader 1: 3 requests in second 0, none in 1, 2 in second 2; reader 2:
    // one in second 1. Each request takes 100 ms.
    for (int i = 0; i < 3; ++i)
        t.Tx("00 B0 00 00 00", "90 00", 100000);
    t.clock += 7000000;  // to 1.0 s
    t.reader = 2;
    t.Tx("00 B0 00 00 00", "90 00", 100000);  // completes at 1.1 s
    t.reader = 1;
    t.clock += 9000000;  // to 2.0 s
    t.Tx("00 B0 00 00 00", "90 00", 100000);
    t.Tx("00 B0 00 00 00", "90 00", 100000);
    const CTraceStats s = t.Analyse().Stats;
    ASSERT_EQ(s.Rate.size(), 2u);
    EXPECT_EQ(s.Rate[0].ReaderId, 1u);
    // Pairs of second and count; a second without requests has no entry. Seconds are counted from
    // the start of the trace, not of the reader, so reader 2 has its only request in second 1.
    EXPECT_EQ(s.Rate[0].PerSecond, (std::vector<std::pair<int64_t, uint32_t>>{{0, 3}, {2, 2}}));
    EXPECT_EQ(s.Rate[0].Peak, 3u);
    EXPECT_EQ(s.Rate[1].PerSecond, (std::vector<std::pair<int64_t, uint32_t>>{{1, 1}}));
    // Seconds since 1601 of 2026-12-18 10:00:00.
    EXPECT_EQ(s.FirstSecond, 13442061600);
}

TEST(Sessions, BadInputGivesATreeAndNoOverread)
{
    // Transmits too short for an APDU or a header, a power request without
    // its word, a SELECT whose Lc promises more than it carries, an
    // INITIALIZE UPDATE answered with two bytes, a failed power-up.
    Trace t;
    t.Add(kIoctlSmartcardTransmit, Bytes("02 00"), {});
    t.Add(kPower, Bytes("01 00"), {});
    t.Power(1, "", 0xC0000001);
    // Lc is 10 hexadecimal, 16 bytes, but only two follow.
    t.Tx("00 A4 04 00 10 A0 00", "90 00");
    t.Tx("00 A4 00 00 01 3F", "90 00");
    t.Tx("80 50 00 00", "90 00");
    t.Tx("84 82 00 00", "");
    // Closes channel 19, the highest there is, though it was never opened; the next one names 255,
    // beyond any channel.
    t.Tx("00 70 80 13", "90 00");
    t.Tx("00 70 80 FF", "90 00");
    t.Tx("FF A4 04 00 02 01 02", "90 00");
    t.Add(0x00310FFC, Bytes("FF FF FF FF FF"), Bytes("00"));
    const CTraceAnalysis a = t.Analyse();
    // The shape of the tree is left open here. What must hold is that no row gets lost, however
    // malformed, and that the writers still produce output.
    EXPECT_EQ(a.Sessions.Nodes[0].RowCount, t.items.size());
    EXPECT_EQ(a.Sessions.RowNode.size(), t.items.size());
    EXPECT_EQ(a.Stats.Rows, t.items.size());
    EXPECT_FALSE(SessionsText(a, {}).empty());
    EXPECT_FALSE(SessionsJson(a, {}).empty());
    EXPECT_FALSE(StatsCsv(a.Stats, {}).empty());
}

// The flows together give readers, sessions, applications on two channels, secure channels and PIN
// checks. Interleaved channels are the hard case: a range of items alone would also keep the other
// channel's rows.
TEST(Sessions, FilterToANodeKeepsItsRows)
{
    // Every node's filter expression keeps exactly the rows the node holds.
    Trace t;
    EmvFlow(t);
    GpFlow(t);
    ChannelFlow(t);
    RemovalFlow(t);
    t.reader = 2;
    PivFlow(t);
    const CTraceAnalysis a = t.Analyse();
    const CSessionTree& tree = a.Sessions;
    // Starts after the root, whose expression is empty because it holds every row; that is checked
    // at the end.
    for (uint32_t i = 1; i < tree.Nodes.size(); ++i) {
        const std::string expression = NodeFilterExpression(tree.Nodes[i]);
        SCOPED_TRACE(SessionNodeText(tree.Nodes[i]) + " | " + expression);
        CFilter filter;
        FilterError error;
        ASSERT_TRUE(filter.Parse(expression, &error)) << error.Text();
        std::vector<size_t> kept;
        for (size_t row = 0; row < t.items.size(); ++row)
            if (filter.Matches(*t.items[row], nullptr))
                kept.push_back(row);
        EXPECT_EQ(kept, tree.NodeRows(i));
    }
    EXPECT_EQ(NodeFilterExpression(tree.Nodes[0]), "");
}

// Classes 00 to 0F and 80 to 8F carry the channel in the low two bits, so 0B is 3. Classes from 40
// carry it in the low four bits, counted from 4: 43 is 3 + 4 = 7 and 6F is 15 + 4 = 19. FF is no
// such class and counts as channel 0.
TEST(Filter, ItemAndChannelFields)
{
    struct Case {
        const char* apdu;
        const char* expression;
        bool keeps;
    };
    const Case cases[] = {
        {"00 B0 00 00 00", "channel == 0", true},
        {"03 B0 00 00 00", "channel == 3", true},
        {"0B B0 00 00 00", "channel == 3", true},  // with secure messaging
        {"84 CA 00 66 00", "channel == 0", true},  // GlobalPlatform with secure messaging
        {"81 CA 00 66 00", "channel == 1", true},
        {"43 B0 00 00 00", "channel == 7", true},  // further interindustry class
        {"6F B0 00 00 00", "channel > 18", true},  // channel 19
        {"FF CA 00 00 00", "channel == 0", true},
        {"01 B0 00 00 00", "channel != 1", false},
        {"01 B0", "channel == 1", false},  // no APDU
        {"00 B0 00 00 00", "item == 1", true},
        {"00 B0 00 00 00", "item > 0 and item < 2", true},
        {"00 B0 00 00 00", "item > 1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.apdu) + " | " + c.expression);
        Trace t;
        t.Tx(c.apdu, "90 00");
        CFilter filter;
        FilterError error;
        ASSERT_TRUE(filter.Parse(c.expression, &error)) << error.Text();
        // Item numbers start at 1 in a fresh trace, so "item == 1" keeps its only transmit. Two
        // bytes are too short for an APDU and have no channel to compare.
        EXPECT_EQ(filter.Matches(*t.items[0], nullptr), c.keeps);
    }
    // Not transmits: no channel; bad values are errors.
    Trace t;
    t.Power(1);
    CFilter filter;
    // A power request has no channel at all, which must not be mistaken for channel 0.
    ASSERT_TRUE(filter.Parse("channel == 0"));
    EXPECT_FALSE(filter.Matches(*t.items[0], nullptr));
    FilterError error;
    EXPECT_FALSE(filter.Parse("item == five", &error));
    EXPECT_NE(error.Message.find("'item' needs an item number"), std::string::npos) << error.Message;
    EXPECT_FALSE(filter.Parse("channel < x", &error));
}

// An AID may go on after the known prefix, and the longest match wins: A0000000031010 is the
// credit/debit application, while 999999 after the same first five bytes falls back to plain Visa.
// The known prefix must fit whole, so four bytes of the OpenPGP AID are not enough.
TEST(AidNames, LongestKnownPrefix)
{
    struct Case {
        const char* aid;
        const char* name;
        AidFamily family;
    };
    const Case cases[] = {
        {"A0 00 00 00 03 10 10", "Visa Credit/Debit", AidFamily::Payment},
        {"A0 00 00 00 03 10 10 01", "Visa Credit/Debit", AidFamily::Payment},
        {"A0 00 00 00 03 99 99", "Visa", AidFamily::Payment},
        {"A0 00 00 00 87 10 02 FF 49 FF 05 89", "USIM", AidFamily::Telecom},
        {"A0 00 00 03 08 00 00 10 00 01 00", "PIV", AidFamily::Piv},
        {"D2 76 00 01 24 01 03 04 00 05 00 00 12 34 00 00", "OpenPGP", AidFamily::OpenPgp},
        {"A0 00 00 01 51 00 00 00", "GlobalPlatform issuer security domain", AidFamily::SecurityDomain},
        {"A0 00 00 03 33 01 01 02", "UnionPay Credit", AidFamily::Payment},
        {"A0 00 00 00 65", "JCB", AidFamily::Payment},
        {"D2 76 00 01", nullptr, AidFamily::Unknown},
        {"F0 01 02 03 04 05", nullptr, AidFamily::Unknown},
        {"", nullptr, AidFamily::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aid);
        const std::vector<uint8_t> b = Bytes(c.aid);
        // For the empty case data() may be null, so the size of 0 has to be respected before any
        // byte is read.
        const AidName n = FindAidName(b.data(), b.size());
        if (c.name == nullptr)
            EXPECT_EQ(n.Name, nullptr);
        else
            EXPECT_STREQ(n.Name, c.name);
        EXPECT_EQ(n.Family, c.family);
    }
}

}  // namespace
