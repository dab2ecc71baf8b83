#include "export/ExportInternal.h"

#include "decode/Decode.h"

#include <ctime>

namespace exportfmt {

void AppendHexWord(std::string& out, uint32_t v, int digits)
{
    char buf[8];
    for (int i = digits - 1; i >= 0; --i) {
        buf[i] = kHexDigits[v & 0xF];
        v >>= 4;
    }
    out.append(buf, static_cast<size_t>(digits));
}

void AppendDecimal(std::string& out, uint64_t v)
{
    char buf[20];
    int n = 0;
    do {
        buf[sizeof buf - 1 - n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    out.append(buf + sizeof buf - n, static_cast<size_t>(n));
}

void AppendHexMasked(std::string& out, const uint8_t* data, uint32_t size, uint32_t base,
                     const CSecretSpan* span, char sep)
{
    const size_t per = sep ? 3 : 2;
    const size_t at = out.size();
    out.resize(at + per * size);
    char* d = out.data() + at;
    for (uint32_t i = 0; i < size; ++i) {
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
    const uint32_t key = (static_cast<uint32_t>(t.wMonth) * 32u + t.wDay) * 32u + t.wHour;
    if (key != m_key || t.wYear != m_year) {
        std::tm tm{};
        tm.tm_year = static_cast<int>(t.wYear) - 1900;
        tm.tm_mon = static_cast<int>(t.wMonth) - 1;
        tm.tm_mday = t.wDay;
        tm.tm_hour = t.wHour;
        tm.tm_isdst = -1;
        const std::time_t s = std::mktime(&tm);
        m_hourStart = s == static_cast<std::time_t>(-1) ? 0 : static_cast<int64_t>(s);
        m_key = key;
        m_year = t.wYear;
    }
    const int64_t secs = m_hourStart + static_cast<int64_t>(t.wMinute) * 60 + t.wSecond;
    const int64_t us = secs * 1000000 + static_cast<int64_t>(t.wMilliseconds) * 1000;
    return us < 0 ? 0 : static_cast<uint64_t>(us);
}

}  // namespace exportfmt
