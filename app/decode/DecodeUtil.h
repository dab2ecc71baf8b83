// Formatting and reading helpers shared by the decoder's sources (internal).
#pragma once

#include "decode/Decode.h"

#include <cstdint>
#include <string>

namespace dec {

inline constexpr char kHexDigits[] = "0123456789ABCDEF";

inline void AppendHex(std::string& out, uint32_t v, int digits)
{
    char buf[8];
    for (int i = digits - 1; i >= 0; --i) {
        buf[i] = kHexDigits[v & 0xF];
        v >>= 4;
    }
    out.append(buf, static_cast<size_t>(digits));
}

inline std::string Hex(uint32_t v, int digits)
{
    std::string s;
    AppendHex(s, v, digits);
    return s;
}

inline std::string Hex2(uint8_t v)
{
    return Hex(v, 2);
}

inline void AppendDec(std::string& out, uint64_t v)
{
    char buf[20];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0)
        out.push_back(buf[--n]);
}

inline std::string Dec(uint64_t v)
{
    std::string s;
    AppendDec(s, v);
    return s;
}

// "3F 00 A4" (one space between bytes); at most `limit` bytes, then " ..."
inline std::string HexBytes(const uint8_t* p, size_t n, size_t limit = 64)
{
    std::string s;
    const size_t shown = n < limit ? n : limit;
    s.reserve(shown * 3 + 4);
    for (size_t i = 0; i < shown; ++i) {
        if (i)
            s.push_back(' ');
        s.push_back(kHexDigits[p[i] >> 4]);
        s.push_back(kHexDigits[p[i] & 0xF]);
    }
    if (shown < n)
        s += " ...";
    return s;
}

// "N bytes" / "1 byte"
inline std::string ByteCount(uint64_t n)
{
    std::string s = Dec(n);
    s += n == 1 ? " byte" : " bytes";
    return s;
}

inline uint32_t GetU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The bytes as text when they are printable ASCII (a trailing NUL allowed),
// else empty.
bool PrintableText(const uint8_t* p, size_t n, std::string& out);

// TLV decoding (Tlv.cpp): appends the BER-TLV tree of the bytes to parent
// when they parse (or look meant as TLV and break off); false when the
// bytes are no BER-TLV (parent untouched). Offsets are into `buffer`.
bool AppendTlvTree(CDecodeNode& parent, const uint8_t* data, uint32_t length, DecodeBuffer buffer,
                   uint32_t baseOffset, int depth);
// The name of a BER-TLV tag (with the parent template's tag for the
// context-specific ones; 0 when none), or nullptr.
const char* TlvTagName(uint32_t tag, uint32_t parent);

// ATR (Atr.cpp): appends the parsed ATR below node.
void AppendAtr(CDecodeNode& node, const uint8_t* atr, uint32_t length, DecodeBuffer buffer, uint32_t baseOffset);

}  // namespace dec
