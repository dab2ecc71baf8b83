// UTF-8 <-> UTF-16 conversion at the boundaries where the driver speaks
// UTF-16LE (instance identifiers, the version text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Malformed UTF-8 becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const char16_t* text, size_t units);
inline std::string Utf16ToUtf8(const std::u16string& text)
{
    return Utf16ToUtf8(text.data(), text.size());
}
