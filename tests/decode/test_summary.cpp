// The one-line summary of an item (the Info column, qtr rows --info): the
// usual exchanges, the answers whose meaning it words itself, and input
// that is short, malformed or not a transmit at all.
#include <gtest/gtest.h>

#include "DecodeFixture.h"
#include "decode/Summary.h"

namespace {

using decode_test::Bytes;
using decode_test::Item;

constexpr uint32_t kTransmit = 0x00310014;

std::vector<uint8_t> Io(const std::string& hex)
{
    return Bytes("02 00 00 00 08 00 00 00 " + hex);
}

struct Case {
    const char* name;
    uint32_t code;
    std::vector<uint8_t> in, out;
    uint32_t status;
    const char* summary;
};

TEST(Summary, OneLinePerItem)
{
    const Case cases[] = {
        {"select by name, more to fetch", kTransmit, Io("00 A4 04 00 07 A0 00 00 00 03 10 10"), Io("61 1C"), 0,
         "SELECT A0000000031010 -> 61 1C: 28 bytes available"},
        {"verify, wrong PIN (never the PIN)", kTransmit, Io("00 20 00 81 04 31 32 33 34"), Io("63 C2"), 0,
         "VERIFY key 81 -> 63 C2: wrong, 2 tries left"},
        {"one try left", kTransmit, Io("00 20 00 81 04 31 32 33 34"), Io("63 C1"), 0,
         "VERIFY key 81 -> 63 C1: wrong, 1 try left"},
        {"256 bytes or more", kTransmit, Io("00 B0 00 00 00"), Io("61 00"), 0,
         "READ BINARY offset 0 -> 61 00: 256 or more bytes available"},
        {"wrong Le", kTransmit, Io("00 B2 01 0C 00"), Io("6C 1A"), 0,
         "READ RECORD record 1 of SFI 1 -> 6C 1A: wrong Le, use 26"},
        {"ok", kTransmit, Io("00 C0 00 00 1C"), Io("6F 1A 90 00"), 0, "GET RESPONSE Le 28 -> 90 00: OK"},
        {"read binary by SFI", kTransmit, Io("00 B0 85 10 04"), Io("01 02 03 04 90 00"), 0,
         "READ BINARY SFI 5 offset 16 -> 90 00: OK"},
        {"request refused",
         kTransmit,
         Io("00 A4 00 0C 02 3F 00"),
         {},
         0xC00000BB,
         "SELECT 3F00 -> STATUS_NOT_SUPPORTED"},
        {"no status word", kTransmit, Io("00 A4 00 0C 02 3F 00"), Bytes("02 00 00 00 08 00 00 00"), 0,
         "SELECT 3F00 -> no status word"},
        {"unknown instruction", kTransmit, Io("00 F1 00 00"), Io("6D 00"), 0,
         "INS F1 -> 6D 00: instruction code not supported or invalid"},
        {"length fields that do not fit", kTransmit, Io("00 A4 04 00 09 A0 00"), Io("67 00"), 0,
         "SELECT (malformed) -> 67 00: wrong length, no further indication"},
        {"power", 0x00310004, Bytes("01 00 00 00"), Bytes("3B 00"), 0,
         "POWER SCARD_COLD_RESET (cold reset) -> STATUS_SUCCESS"},
        {"pending wait", 0x00310028, {}, {}, 0x103, "IS PRESENT wait for a card -> STATUS_PENDING"},
        {"unknown request, its input", 0x00229999, Bytes("01"), {}, 0, "request 0x00229999 01 -> STATUS_SUCCESS"},
    };
    for (const Case& c : cases) {
        const auto item = Item(1, c.code, c.in, c.out, c.status);
        EXPECT_EQ(ItemSummary(*item), c.summary) << c.name;
    }
}

TEST(Summary, AnyBytesGiveALine)
{
    // Every length of a transmit's input and output up to past the header,
    // every byte value at the APDU's start: a line, never an overread (the
    // sanitizers watch the copies, which are exactly as long as given).
    for (uint32_t inLen = 0; inLen <= 14; ++inLen)
        for (uint32_t outLen = 0; outLen <= 11; ++outLen)
            for (int b = 0; b < 256; b += 17) {
                std::vector<uint8_t> in(inLen, static_cast<uint8_t>(b)), out(outLen, static_cast<uint8_t>(255 - b));
                if (inLen >= 8)
                    in[4] = 8, in[5] = in[6] = in[7] = 0;
                const auto item = Item(1, kTransmit, in, out);
                EXPECT_FALSE(ItemSummary(*item).empty());
            }
}

}  // namespace
