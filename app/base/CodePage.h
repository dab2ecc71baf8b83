// Text conversions at the program's boundaries. Texts inside the program are
// UTF-8; trace files carry reader texts in UTF-16LE and message lines in the
// 8-bit "ANSI code page", which on every platform is Windows-1252 here, so
// files move between Windows and Linux machines unchanged.
//
// Nothing is lost and nothing can fail:
// - The five byte values Windows-1252 leaves undefined (81, 8D, 8F, 90, 9D)
//   read as the control characters U+0081 ... U+009D, as Windows reads them,
//   and are written back as the same bytes.
// - A character Windows-1252 cannot hold is written as the reference
//   "&#xHHHH;" (hexadecimal code point), and such a reference is read back as
//   the character. A literal "&#x" in a text is written as "&#x26;#x" so that
//   it, too, reads back as it was. References to characters that the code
//   page holds are left as they stand (they were not written by us).
// - Malformed UTF-8 or UTF-16 (a stray byte, a lone surrogate) becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// UTF-8 -> Windows-1252 bytes (with references for what does not map).
std::string Utf8ToAnsi(std::string_view utf8);
// Windows-1252 bytes -> UTF-8 (references of unmappable characters decoded).
std::string AnsiToUtf8(std::string_view ansi);

// UTF-16LE bytes (units = byte count / 2) -> UTF-8.
std::string Utf16LeToUtf8(const uint8_t* data, size_t units);
// UTF-8 -> UTF-16LE bytes (two per code unit).
std::string Utf8ToUtf16Le(std::string_view utf8);

// Number of characters (code points) of a UTF-8 text.
size_t Utf8Length(std::string_view utf8);
