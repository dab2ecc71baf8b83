/*
 * Turns bytes, text and times into the forms the export writers append. The append functions add
 * only at the end of the caller's string, so a row can be built in place from several calls. The
 * reader index borrows pointers from the job, and the clock keeps its last converted hour between
 * calls.
 */
#include "export/ExportInternal.h"

#include "decode/Decode.h"

#include <ctime>

namespace exportfmt {

void AppendHexWord(std::string& out, uint32_t v, int digits)
{
    // Holds eight digits, so digits must be 0 to 8. It fills from the right and drops higher bits:
    // 0x1234 with digits 2 gives "34".
    char buf[8];
    for (int i = digits - 1; i >= 0; --i) {
        buf[i] = kHexDigits[v & 0xF];
        v >>= 4;
    }
    out.append(buf, static_cast<size_t>(digits));
}

void AppendHexMasked(std::string& out, const uint8_t* data, uint32_t size, uint32_t base, const CSecretSpan* span,
                     char sep)
{
    const size_t per = sep ? 3 : 2;
    const size_t at = out.size();
    out.resize(at + per * size);
    char* d = out.data() + at;
    for (uint32_t i = 0; i < size; ++i) {
        // The span counts from the start of the whole input, so a caller passing only part of it
        // gives that part's offset as base.
        if (span && span->Contains(base + i)) {
            d[0] = '*';
            d[1] = '*';
        } else {
            d[0] = kHexDigits[data[i] >> 4];
            d[1] = kHexDigits[data[i] & 0xF];
        }
        if (sep)
            d[2] = sep;
        d += per;
    }
}

size_t Utf8SequenceAt(const uint8_t* p, size_t n)
{
    if (n == 0)
        return 0;
    const uint8_t c = p[0];
    size_t len = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    }
    if (len == 0 || len > n)
        return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (p[k] & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0, an overlong form, and ED
    // A0 80 to the surrogate D800.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

void AppendUtf8(std::string& out, std::string_view s)
{
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const uint8_t c = p[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t len = Utf8SequenceAt(p + i, n - i);
        if (len != 0) {
            out.append(s.data() + i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD
            // Only one byte is skipped, so a good character after a cut sequence survives: E2 82
            // 41 gives two replacements, then "A".
            ++i;
        }
    }
}

bool IsValidLocalTime(const LocalTime& t)
{
    static const uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.wYear < 1 || t.wYear > 9999 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1)
        return false;
    const bool leap = (t.wYear % 4 == 0 && t.wYear % 100 != 0) || t.wYear % 400 == 0;
    const unsigned days = kDays[t.wMonth - 1] + (t.wMonth == 2 && leap ? 1u : 0u);
    return t.wDay <= days && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 && t.wMilliseconds < 1000;
}

CReaderIndex::CReaderIndex(const CExportJob& job)
{
    for (const ReaderInfo& r : job.Readers)
        m_byId.try_emplace(static_cast<uint32_t>(r.Id), &r);
}

std::string ReaderName(const ReaderInfo* r)
{
    if (!r)
        return {};
    if (r->Product && !r->Product->empty())
        return *r->Product;
    if (r->Name)
        return *r->Name;
    return {};
}

uint64_t CLocalClock::Micros(const LocalTime& t)
{
    // For a valid time, day and hour are below 32 and cannot run into each other. No 16-bit fields
    // reach the initial 0xFFFFFFFF, so the first call converts.
    const uint32_t key = (static_cast<uint32_t>(t.wMonth) * 32u + t.wDay) * 32u + t.wHour;
    if (key != m_key || t.wYear != m_year) {
        std::tm tm{};
        tm.tm_year = static_cast<int>(t.wYear) - 1900;
        tm.tm_mon = static_cast<int>(t.wMonth) - 1;
        tm.tm_mday = t.wDay;
        tm.tm_hour = t.wHour;
        // Negative lets mktime decide whether daylight saving time applies at that date.
        tm.tm_isdst = -1;
        const std::time_t s = std::mktime(&tm);
        m_hourStart = s == static_cast<std::time_t>(-1) ? 0 : static_cast<int64_t>(s);
        m_key = key;
        m_year = t.wYear;
    }
    const int64_t secs = m_hourStart + static_cast<int64_t>(t.wMinute) * 60 + t.wSecond;
    const int64_t us = secs * 1000000 + static_cast<int64_t>(t.wMilliseconds) * 1000;
    // A time before 1970 would wrap to a huge unsigned value, so it becomes 0.
    return us < 0 ? 0 : static_cast<uint64_t>(us);
}

}  // namespace exportfmt
