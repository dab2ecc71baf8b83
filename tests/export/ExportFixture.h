// A small trace for the export tests: two readers; power, protocol and
// attribute requests; SELECT answered 61XX and its GET RESPONSE; a VERIFY
// that fails (63C2) and one that passes; READ BINARY with data and with an
// error status; CHANGE REFERENCE DATA and PUT KEY; a case 1 command; a
// transmit that failed without an answer. Built as a trace file (version
// 150) so that qtr and the window read the same items.
#pragma once

#include "../core/FileBuilder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace export_test {

using Bytes = std::vector<uint8_t>;

struct FixtureItem {
    uint32_t CmdId;
    uint32_t ReaderId;
    uint32_t Status;
    Bytes In;
    Bytes Out;
};

inline Bytes Hex(const std::string& s)
{
    Bytes b;
    int hi = -1;
    for (char c : s) {
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                       : -1;
        if (v < 0)
            continue;
        if (hi < 0)
            hi = v;
        else
            b.push_back(static_cast<uint8_t>(hi << 4 | v)), hi = -1;
    }
    return b;
}
// The transmit header of protocol T=1 and length 8, then the bytes.
inline Bytes Tx(const std::string& s)
{
    Bytes b = Hex("02000000 08000000");
    const Bytes a = Hex(s);
    b.insert(b.end(), a.begin(), a.end());
    return b;
}

constexpr uint32_t kPower = 0x00310004, kGetAttr = 0x00310008, kTransmit = 0x00310014, kSetProtocol = 0x00310030;

// The secrets of the fixture: two PINs, a new PIN and a key. No other byte
// string of the fixture contains them.
inline const std::vector<Bytes> kSecrets = {Hex("3139373330"), Hex("864209A7"), Hex("5A17C3E9"),
                                            Hex("4B1D0C7E93A2F158")};

inline const std::vector<FixtureItem> kItems = {
    {kPower, 1, 0, Hex("01000000"), Hex("3B8F8001804F0CA000000306030001000000006A")},
    {kSetProtocol, 1, 0, Hex("02000000"), Hex("02000000")},
    {kTransmit, 1, 0, Tx("00A4040007A000000003101000"), Tx("611C")},
    {kTransmit, 1, 0, Tx("00C000001C"), Tx("6F1A8407A0000000031010A50F500A4D617374657243617264870101 9000")},
    // VERIFY with a wrong PIN (padded with FF), then the right one.
    {kTransmit, 1, 0, Tx("0020008108 3139373330 FFFFFF"), Tx("63C2")},
    {kTransmit, 1, 0, Tx("0020008108 3139373330354D FF"), Tx("9000")},
    {kTransmit, 1, 0, Tx("00B0000010"), Tx("000102030405060708090A0B0C0D0E0F 9000")},
    {kTransmit, 1, 0, Tx("00B0008205"), Tx("6982")},
    {kGetAttr, 1, 0, Hex("03030900"), Hex("3B8F8001804F0CA000000306030001000000006A")},
    // CHANGE REFERENCE DATA: old PIN then new PIN, on the second reader.
    {kTransmit, 2, 0, Tx("002400810C 3139373330354D FF 864209A7"), Tx("9000")},
    // PUT KEY of the GlobalPlatform card standard, with Le.
    {kTransmit, 2, 0, Tx("80D800010C 4B1D0C7E93A2F158 5A17C3E9 00"), Tx("9000")},
    // MANAGE CHANNEL close (case 1).
    {kTransmit, 2, 0, Tx("00708001"), Tx("9000")},
    // A transmit that timed out: no answer.
    {kTransmit, 2, 0xC00000B5, Tx("00B0000004"), {}},
};

// Index of each kind in kItems, for the tests.
enum {
    kItemSelect = 2,
    kItemGetResponse = 3,
    kItemVerifyFail = 4,
    kItemVerify = 5,
    kItemReadBinary = 6,
    kItemReadError = 7,
    kItemChange = 9,
    kItemPutKey = 10,
    kItemCase1 = 11,
    kItemTimeout = 12
};

inline std::string FixtureFile()
{
    tracefile_test::B b;
    b.u32(150).u32(2);
    b.wide("R1").wide("Test Reader A").wide("Maker").wide("USB\\VID_0001").wide("svc").u32(1).u32(0);
    b.wide("R2").wide("Test Reader \"B\", second").wide("Maker").wide("").wide("").u32(2).u32(0);
    b.u32(static_cast<uint32_t>(kItems.size()));
    uint32_t n = 0;
    for (const FixtureItem& it : kItems) {
        b.u32(n++).u32(it.CmdId).u32(it.ReaderId).u32(it.Status);
        b.u32(static_cast<uint32_t>(it.In.size()));
        for (uint8_t c : it.In)
            b.s += static_cast<char>(c);
        b.u32(static_cast<uint32_t>(it.Out.size()));
        for (uint8_t c : it.Out)
            b.s += static_cast<char>(c);
        // day 4, hour 7, ms 50 * n, minute 38, month 9, second 42, year 2010
        const int ms = static_cast<int>(50 * n);
        b.bytes({4, 0, 7, 0}).bytes({ms & 0xFF, ms >> 8});
        b.bytes({0x26, 0, 9, 0, 0x2A, 0, 0xDA, 0x07});
    }
    b.u32(0);
    return b.s;
}

}  // namespace export_test
