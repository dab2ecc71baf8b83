// The decode tree's "Timing" section and the timing texts (run with TZ=UTC).
#include "decode/Decode.h"
#include "store/TraceItem.h"
#include "text/Timing.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Timing values count 100 ns ticks, and a completion counts them from the start of 1601, so 10000
// ticks are a millisecond and 10000000 a second.
constexpr uint64_t k20261218at13 = 134420724000000000ull;  // 2026-12-18 13:00:00 UTC

TEST(TimingText, DurationsAndCompletions)
{
    // Durations are cut to whole microseconds, not rounded: 9 ticks are 0.9 microseconds and show
    // 0.000 ms, while 8123456 ticks are 812345.6 microseconds and show 812.345 ms.
    EXPECT_EQ(DurationText(0), "0.000 ms");
    EXPECT_EQ(DurationText(9), "0.000 ms");
    EXPECT_EQ(DurationText(10), "0.001 ms");
    EXPECT_EQ(DurationText(8123456), "812.345 ms");
    EXPECT_EQ(DurationText(UINT64_MAX), "1844674407370955.161 ms");
    EXPECT_EQ(CompletionText(k20261218at13 + 1234567), "2026-12-18 13:00:00.123456");
    EXPECT_EQ(CompletionText(0), "1601-01-01 00:00:00.000000");
    CTraceItem none;
    EXPECT_EQ(DurationText(none), "");
    EXPECT_EQ(CompletionText(none), "");
    CTraceItem a, b;
    a.SetTiming(k20261218at13, 1);
    b.SetTiming(k20261218at13 + 123450, 1);
    // 123450 ticks are 12.345 ms. Completions are unsigned, so the reversed pair checks that an
    // earlier time gives a minus sign and not a huge wrapped number.
    EXPECT_EQ(SincePreviousText(b, &a), "+12.345 ms");
    EXPECT_EQ(SincePreviousText(a, &b), "-12.345 ms");
    EXPECT_EQ(SincePreviousText(a, nullptr), "");
    EXPECT_EQ(SincePreviousText(a, &none), "");
}

TEST(DecodeTiming, SectionAfterTheOthers)
{
    std::vector<std::unique_ptr<CTraceItem>> own;
    std::vector<CTraceItem*> items;
    for (int i = 0; i < 3; ++i) {
        own.push_back(std::make_unique<CTraceItem>());
        own.back()->ItemId = static_cast<uint32_t>(i);
        own.back()->CmdId = 0x00310038;  // get state
        items.push_back(own.back().get());
    }
    items[0]->SetTiming(k20261218at13, 8123456);
    items[1]->SetTiming(k20261218at13 + 10000000, 20);
    // The list is built from raw pointers, so own has to outlive it.
    CDecodeVectorList list(items);

    const CDecodeNode first = DecodeItem(list, 0);
    ASSERT_FALSE(first.Children.empty());
    const CDecodeNode& t = first.Children.back();
    EXPECT_EQ(t.Label, "Timing");
    EXPECT_EQ(t.Value, "812.345 ms");
    ASSERT_EQ(t.Children.size(), 2u);  // nothing before the first item
    EXPECT_EQ(t.Children[0].Label, "Duration");
    EXPECT_EQ(t.Children[1].Value, "2026-12-18 13:00:00.000000");

    const std::string second = DecodeTreeText(DecodeItem(list, 1));
    // The 10000000 ticks between the two completions give +1000.000 ms, and the duration of 20
    // ticks gives 0.002 ms.
    EXPECT_NE(second.find("Timing: 0.002 ms\n  Duration: 0.002 ms\n  Completed: 2026-12-18 13:00:01.000000\n"
                          "  Since previous item: +1000.000 ms\n"),
              std::string::npos)
        << second;
    // An item without timing, and one whose previous item has none.
    EXPECT_EQ(DecodeTreeText(DecodeItem(list, 2)).find("Timing"), std::string::npos);
    // The flag alone decides: the stored numbers of item 0 stay, yet item 1 loses its comparison
    // line and keeps its own section.
    items[0]->HasTiming = false;
    EXPECT_EQ(DecodeTreeText(DecodeItem(list, 1)).find("Since previous"), std::string::npos);
    EXPECT_NE(DecodeTreeText(DecodeItem(*items[1])).find("Timing: "), std::string::npos);
}

}  // namespace
