// Formatting and reading helpers shared by the decoder's sources (internal).
#pragma once

#include "base/Decimal.h"
#include "decode/Decode.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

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

// The pieces joined, in one allocation.
inline std::string Cat(std::initializer_list<std::string_view> parts)
{
    size_t n = 0;
    for (std::string_view p : parts)
        n += p.size();
    std::string s;
    s.reserve(n);
    for (std::string_view p : parts)
        s.append(p);
    return s;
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

inline std::string Dec(uint64_t v)
{
    std::string s;
    AppendDecimal(s, v);
    return s;
}

// A short text put together on the stack, for a node's value: no string is
// built for the pieces. Past its capacity the rest is cut off (the values it
// is used for are far shorter).
class TextBuf {
public:
    // (user-provided: TextBuf() would otherwise zero the whole buffer first)
    TextBuf() {}

    TextBuf& operator<<(std::string_view v)
    {
        const size_t n = v.size() < kCap - m_n ? v.size() : kCap - m_n;
        std::memcpy(m_b + m_n, v.data(), n);
        m_n += n;
        return *this;
    }
    TextBuf& operator<<(char c)
    {
        if (m_n < kCap)
            m_b[m_n++] = c;
        return *this;
    }
    TextBuf& Dec(uint64_t v)
    {
        char buf[20];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        return *this << std::string_view(buf, static_cast<size_t>(r.ptr - buf));
    }
    TextBuf& Hex(uint32_t v, int digits)
    {
        for (int i = digits - 1; i >= 0; --i)
            *this << kHexDigits[(v >> (4 * i)) & 0xF];
        return *this;
    }
    TextBuf& Bytes(uint64_t n)  // "N bytes" / "1 byte"
    {
        return Dec(n) << (n == 1 ? std::string_view(" byte") : std::string_view(" bytes"));
    }
    std::string_view View() const { return {m_b, m_n}; }
    operator std::string_view() const { return View(); }

private:
    static constexpr size_t kCap = 240;
    char m_b[kCap];
    size_t m_n = 0;
};

// "3F 00 A4" (one space between bytes); at most `limit` bytes, then " ..."
inline void AppendHexBytes(std::string& s, const uint8_t* p, size_t n, size_t limit = 64)
{
    const size_t shown = n < limit ? n : limit;
    if (shown == 0)
        return;
    const size_t at = s.size();
    s.resize(at + shown * 3 - 1);
    char* d = s.data() + at;
    for (size_t i = 0; i < shown; ++i) {
        if (i)
            *d++ = ' ';
        *d++ = kHexDigits[p[i] >> 4];
        *d++ = kHexDigits[p[i] & 0xF];
    }
    if (shown < n)
        s += " ...";
}

inline std::string HexBytes(const uint8_t* p, size_t n, size_t limit = 64)
{
    std::string s;
    AppendHexBytes(s, p, n, limit);
    return s;
}

// "N bytes" / "1 byte"
inline void AppendByteCount(std::string& s, uint64_t n)
{
    AppendDecimal(s, n);
    s += n == 1 ? " byte" : " bytes";
}

inline std::string ByteCount(uint64_t n)
{
    std::string s;
    AppendByteCount(s, n);
    return s;
}

inline void AppendHex2(std::string& s, uint8_t v)
{
    s.push_back(kHexDigits[v >> 4]);
    s.push_back(kHexDigits[v & 0xF]);
}

inline uint32_t GetU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The bytes as text when they are printable ASCII (a trailing NUL allowed),
// else empty.
bool PrintableText(const uint8_t* p, size_t n, std::string& out);

// SwMeaning appended to out (text/StatusWords.h).
inline void AppendSwMeaning(std::string& out, uint8_t sw1, uint8_t sw2, uint8_t cla, int ins)
{
    ::AppendSwMeaning(out, sw1, sw2, cla, ins);
}

// Data objects decoded of one data field at most.
inline constexpr uint32_t kMaxTlvObjects = 4096;

// TLV decoding (Tlv.cpp): appends the BER-TLV tree of the bytes to parent
// when they parse (or look meant as TLV and break off); false when the
// bytes are no BER-TLV (parent untouched). Offsets are into `buffer`.
bool AppendTlvTree(CDecodeNode& parent, const uint8_t* data, uint32_t length, DecodeBuffer buffer, uint32_t baseOffset,
                   int depth);
// The name of a BER-TLV tag (with the parent template's tag for the
// context-specific ones; 0 when none), or nullptr.
const char* TlvTagName(uint32_t tag, uint32_t parent);

// ATR (Atr.cpp): appends the parsed ATR below node.
void AppendAtr(CDecodeNode& node, const uint8_t* atr, uint32_t length, DecodeBuffer buffer, uint32_t baseOffset);

}  // namespace dec
