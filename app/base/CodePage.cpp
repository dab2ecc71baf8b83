/*
 * Converts text between UTF-8, Windows-1252 and UTF-16LE by way of single code points. NextUtf8
 * and ByteToChar read one, CharToByte and AppendUtf8 write one, and the public functions loop over
 * the input with these. Utf8ToAnsi and ParseReference form a pair: what the first writes as a
 * reference, the second must accept, and nothing else, or texts would change on a round trip.
 */
#include "base/CodePage.h"

#include <cstdio>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Windows-1252 bytes 0x80-0x9F; 0 marks the five undefined values, which map
// to the C1 control character of the same number.
constexpr char16_t kHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

char32_t ByteToChar(uint8_t b)
{
    // Outside 0x80-0x9F the byte and the code point are the same number.
    if (b < 0x80 || b >= 0xA0)
        return b;
    const char16_t c = kHigh[b - 0x80];
    return c ? c : b;
}

// The byte of cp in Windows-1252, or -1. NUL is treated as not mappable so
// that it survives the message text's cut at the first zero byte.
int CharToByte(char32_t cp)
{
    if (cp == 0)
        return -1;
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF))
        return static_cast<int>(cp);
    for (int i = 0; i < 32; ++i) {
        const char16_t c = kHigh[i];
        // An undefined slot matches its own number, so U+0081 gives byte 0x81. U+0080 finds no
        // match, because byte 0x80 is the euro sign, and is written as a reference.
        if (c ? c == cp : cp == static_cast<char32_t>(0x80 + i))
            return 0x80 + i;
    }
    return -1;
}

void AppendUtf8(std::string& out, char32_t cp)
{
    // Surrogates and values past the Unicode range have no valid UTF-8 form, so the output stays
    // well formed whatever comes in.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = kReplacement;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one code point at s[i], advancing i; malformed input gives U+FFFD
// and advances by one byte.
char32_t NextUtf8(std::string_view s, size_t& i)
{
    const auto b0 = static_cast<uint8_t>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len;
    char32_t cp;
    // The smallest value that needs this length; anything below it is an overlong form.
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    // A sequence cut off by the end of the text: E2 82 alone gives two U+FFFD, one per byte.
    if (i + len > s.size()) {
        ++i;
        return kReplacement;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        // Each following byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC, the euro sign.
        cp = (cp << 6) | (b & 0x3F);
    }
    // The bytes C0 80 decode to 0, below the minimum of 0x80, so each of them becomes U+FFFD
    // instead of a hidden NUL.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += len;
    return cp;
}

bool IsHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// At text[i] == '&': parses "&#xH...;" (1-6 hex digits) whose value the
// writer would have produced; sets cp and the length of the reference.
bool ParseReference(std::string_view text, size_t i, char32_t& cp, size_t& len)
{
    if (text.substr(i, 3) != "&#x")
        return false;
    size_t j = i + 3;
    char32_t v = 0;
    size_t digits = 0;
    // Six digits at most keep v within 0xFFFFFF, so it cannot overflow; a seventh digit fails the
    // test for the semicolon.
    while (j < text.size() && IsHex(text[j]) && digits < 6) {
        const char c = text[j];
        v = v * 16 + static_cast<char32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        ++j;
        ++digits;
    }
    if (digits == 0 || j >= text.size() || text[j] != ';')
        return false;
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return false;
    // Utf8ToAnsi writes a mappable character as its byte, so "&#x41;" was not its work and stays
    // text. The ampersand is the exception, as it is escaped before "#x".
    if (v != '&' && CharToByte(v) >= 0)
        return false;
    cp = v;
    len = j + 1 - i;
    return true;
}

}  // namespace

std::string Utf8ToAnsi(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        if (utf8[i] == '&' && utf8.substr(i, 3) == "&#x") {
            out += "&#x26;";
            // Only the ampersand is consumed; "#x" follows as ordinary characters in the next
            // rounds.
            ++i;
            continue;
        }
        // The bytes C3 A9 give U+00E9 and so the byte E9, while U+4E2D has no byte and becomes
        // "&#x4E2D;".
        const char32_t cp = NextUtf8(utf8, i);
        const int b = CharToByte(cp);
        if (b >= 0) {
            out += static_cast<char>(b);
        } else {
            char ref[16];
            std::snprintf(ref, sizeof ref, "&#x%X;", static_cast<unsigned>(cp));
            out += ref;
        }
    }
    return out;
}

std::string AnsiToUtf8(std::string_view ansi)
{
    std::string out;
    out.reserve(ansi.size());
    for (size_t i = 0; i < ansi.size();) {
        char32_t cp;
        size_t len;
        if (ansi[i] == '&' && ParseReference(ansi, i, cp, len)) {
            AppendUtf8(out, cp);
            // Skips the whole reference, so a decoded ampersand is not read again as the start of
            // another one.
            i += len;
            continue;
        }
        AppendUtf8(out, ByteToChar(static_cast<uint8_t>(ansi[i])));
        ++i;
    }
    return out;
}

std::string Utf16LeToUtf8(const uint8_t* data, size_t units)
{
    std::string out;
    if (!data)
        return out;
    out.reserve(units);
    for (size_t i = 0; i < units; ++i) {
        const char32_t u = data[2 * i] | (data[2 * i + 1] << 8);
        // The check on i + 1 keeps the look at the second unit inside the data when a high
        // surrogate comes last.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const char32_t lo = data[2 * i + 2] | (data[2 * i + 3] << 8);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra step of i
                // passes over the low half.
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        AppendUtf8(out, u);  // a lone surrogate becomes U+FFFD
    }
    return out;
}

std::string Utf8ToUtf16Le(std::string_view utf8)
{
    std::string out;
    // Enough for any input, since no byte yields more than one two-byte unit.
    out.reserve(utf8.size() * 2);
    auto put = [&out](char32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>((u >> 8) & 0xFF);
    };
    for (size_t i = 0; i < utf8.size();) {
        const char32_t cp = NextUtf8(utf8, i);
        if (cp >= 0x10000) {
            // The reverse of the pairing above: U+1F600 less 0x10000 is 0xF600, which splits into
            // 0x3D and 0x200, giving D83D DE00.
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

size_t Utf8Length(std::string_view utf8)
{
    size_t n = 0;
    for (size_t i = 0; i < utf8.size();) {
        // Called for its advance of i alone; a malformed byte counts as one character, just as the
        // conversions turn it into one U+FFFD.
        NextUtf8(utf8, i);
        ++n;
    }
    return n;
}
