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

bool FindSecretSpan(const CTraceItem& item, CSecretSpan& span)
{
    if (item.CmdId != kIoctlSmartcardTransmit)
        return false;
    uint32_t from = UINT32_MAX, to = 0;  // in the input data
    auto take = [&](uint32_t f, uint32_t t) {
        if (t > f) {
            from = f < from ? f : from;
            to = t > to ? t : to;
        }
    };
    // The APDU as the command list reads it (from offset 8).
    ApduInfo a;
    if (ParseListApdu(item, a) && CarriesSecret(a.Cla, a.Ins)) {
        const uint8_t* in = item.DataIn.get();
        const uint32_t size = a.Offset + a.Length;  // the input's length
        if (a.HasLc) {
            uint32_t end = a.DataOffset + a.DataLength;
            // Bytes after the data stay only when they are a well-formed Le.
            const uint32_t rest = size - end;
            const bool leShape =
                a.LcSize == 1 ? rest == 1 : (rest == 2 || (rest == 3 && in[end] == 0));
            if (rest != 0 && !leShape)
                end = size;
            take(a.DataOffset, end);
        } else if (a.Length > 5 && !(a.Length == 7 && in[a.Offset + 4] == 0)) {
            // No length could be read: everything after the first length byte.
            take(a.Offset + 5, size);
        }
    }
    // The APDU as the decoder reads it (after the header's own length).
    ApduInfo d;
    if (ParseTransmitApdu(item, d) && CarriesSecret(d.Cla, d.Ins)) {
        take(d.DataOffset, d.DataOffset + d.DataLength);
        if (d.Case == ApduCase::Malformed)
            take(d.Offset + 5 < d.Offset + d.Length ? d.Offset + 5 : d.Offset + d.Length, d.Offset + d.Length);
    }
    if (to <= from)
        return false;
    const uint32_t in = InLen(item);
    span.Offset = from;
    span.Size = (to < in ? to : in) - from;
    return span.Size > 0;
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

const CTraceItem& CMaskedItem::Make(const CTraceItem& item, const CSecretSpan& span)
{
    m_item.ItemId = item.ItemId;
    m_item.CmdId = item.CmdId;
    m_item.ReaderId = item.ReaderId;
    m_item.Status = item.Status;
    m_item.TimeInsert = item.TimeInsert;
    m_in.assign(item.DataIn.get(), item.DataIn.get() + InLen(item));
    for (uint32_t i = 0; i < span.Size && span.Offset + i < m_in.size(); ++i)
        m_in[span.Offset + i] = 0x2A;
    m_item.SetDataIn(m_in.data(), static_cast<uint32_t>(m_in.size()));
    m_item.SetDataOut(item.DataOut.get(), OutLen(item));
    return m_item;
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
