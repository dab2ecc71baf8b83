/*
 * Checks the wire format of the protocol header byte for byte. A record built by C code is
 * compared with literal bytes, parsed by C++ code, then cut or corrupted to see which error comes
 * back. The parser must judge lengths only by the size it is given.
 */
#include "protocol.h"

#include <gtest/gtest.h>

#include <vector>

// C linkage does not check parameter types, so this declaration must be kept equal to the C
// definition by hand.
extern "C" size_t protocol_c_build(uint8_t* buf, size_t cap);

TEST(Protocol, CodesFollowTheControlCodeRule)
{
    EXPECT_EQ(QW_CTL_CODE(0x22, 0x801), IOCTL_MONITOR_REGISTER_READER);
    EXPECT_EQ(QW_CTL_CODE(0x22, 0x802), IOCTL_MONITOR_START);
    EXPECT_EQ(QW_CTL_CODE(0x22, 0x803), IOCTL_MONITOR_STOP);
    EXPECT_EQ(QW_CTL_CODE(0x22, 0x804), IOCTL_MONITOR_VENDOR_NAME);
    EXPECT_EQ(QW_CTL_CODE(0x22, 0x805), IOCTL_MONITOR_IFD_TYPE);
    EXPECT_EQ(QW_CTL_CODE(0x22, 0x806), IOCTL_MONITOR_DEVICE_UNIT);
    EXPECT_EQ(QW_CTL_CODE(0x22, 0x8FF), IOCTL_MONITOR_VERSION);
    EXPECT_EQ(QW_CTL_CODE(0x31, 20), MARKER_END_OF_CAPTURE);
    EXPECT_EQ(QW_CTL_CODE(0x31, 21), MARKER_READER_CLOSED);
}

TEST(Protocol, BuildAndParseRoundTrip)
{
    uint8_t buf[64];
    const size_t n = protocol_c_build(buf, sizeof buf);
    // 4 code + 4 reader + 4 length + 3 input + 4 length + 2 output + 4 status = 25.
    ASSERT_EQ(n, 25u);
    const std::vector<uint8_t> expect = {0x14, 0x00, 0x31, 0x00, 7, 0, 0,    0,    3, 0, 0, 0, 1,
                                         2,    3,    2,    0,    0, 0, 0x90, 0x00, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), expect);

    qw_record_view v{};
    ASSERT_EQ(qw_parse_record(buf, n, &v), QW_PARSE_OK);
    EXPECT_EQ(v.code, 0x00310014u);
    EXPECT_EQ(v.reader_id, 7u);
    ASSERT_EQ(v.in_len, 3u);
    EXPECT_EQ(v.in[2], 3);
    ASSERT_EQ(v.out_len, 2u);
    EXPECT_EQ(v.out[0], 0x90);
    EXPECT_EQ(v.status, 0u);
    // One byte too few gives 0, and the null data pointers require that check before any copying.
    EXPECT_EQ(qw_build_record(buf, 24, 0, 0, nullptr, 3, nullptr, 2, 0), 0u);
}

TEST(Protocol, ParseRefusesEveryCutAndLyingLength)
{
    uint8_t buf[64];
    const size_t n = protocol_c_build(buf, sizeof buf);
    qw_record_view v{};
    for (size_t cut = 0; cut < n; ++cut)
        EXPECT_EQ(qw_parse_record(buf, cut, &v), QW_PARSE_SHORT) << "cut at " << cut;
    // Input length promising more than the record holds, including values
    // that would wrap an addition.
    for (uint32_t lie : {4u, 1000u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
        uint8_t copy[64];
        std::copy(buf, buf + n, copy);
        // Offset 8 holds the input length. With 4 instead of 3, the output length is read from
        // offset 16 as 0x90000000, which cannot fit.
        qw_put_u32(copy + 8, lie);
        EXPECT_EQ(qw_parse_record(copy, n, &v), QW_PARSE_SHORT) << lie;
    }
    uint8_t copy[64];
    std::copy(buf, buf + n, copy);
    // The output length follows the three input bytes: 12 + 3 = 15.
    qw_put_u32(copy + 15, 0xFFFFFFFFu);
    EXPECT_EQ(qw_parse_record(copy, n, &v), QW_PARSE_SHORT);
    EXPECT_EQ(qw_parse_record(buf, n + 1, &v), QW_PARSE_TRAILING);
}

TEST(Protocol, RegistrationBlock)
{
    const uint16_t id[] = {'A', 0x00E9};
    uint8_t buf[16];
    // Two 16-bit units, an added zero unit and a 32-bit 3 make 4 + 2 + 4 = 10 bytes.
    ASSERT_EQ(qw_build_registration(buf, sizeof buf, id, 2, 3), 10u);
    const std::vector<uint8_t> expect = {'A', 0, 0xE9, 0, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 10), expect);
    EXPECT_EQ(qw_build_registration(buf, 9, id, 2, 3), 0u);
}
