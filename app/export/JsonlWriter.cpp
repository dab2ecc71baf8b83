// JSON Lines: one object per item, keys always in the same order (see the
// README for their meaning).
#include "export/ExportInternal.h"

#include "decode/Decode.h"
#include "base/SystemCalls.h"

#include <ctime>

namespace exportfmt {
namespace {

constexpr uint64_t kEpochDiff100ns = 116444736000000000ull;

// A JSON string of UTF-8 text: quotes, backslashes and control characters
// escaped, byte sequences that are not UTF-8 replaced by U+FFFD.
void AppendJsonString(std::string& out, std::string_view s)
{
    out += '"';
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const uint8_t c = p[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += "\\u00"; AppendHexByte(out, c);
            }
            ++i;
            continue;
        }
        const size_t len = Utf8SequenceAt(p + i, n - i);
        if (len != 0) {
            out.append(s.data() + i, len);
            i += len;
        } else {
            out += "\\ufffd";
            ++i;
        }
    }
    out += '"';
}

void AppendPadded(std::string& out, unsigned v, int width)
{
    char buf[12];
    int n = 0;
    do {
        buf[sizeof buf - 1 - n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    for (int k = n; k < width; ++k)
        out += '0';
    out.append(buf + sizeof buf - n, static_cast<size_t>(n));
}

// "YYYY-MM-DDThh:mm:ss.mmm", the insertion time as the trace holds it;
// null for a time that is no date and time of day (a month 13, a day 31 of
// June, an hour 24 ...), so the field is always ISO 8601 or null.
void AppendLocalTime(std::string& out, const LocalTime& t)
{
    if (!IsValidLocalTime(t)) {
        out += "null";
        return;
    }
    out += '"';
    AppendPadded(out, t.wYear, 4);
    out += '-';
    AppendPadded(out, t.wMonth, 2);
    out += '-';
    AppendPadded(out, t.wDay, 2);
    out += 'T';
    AppendPadded(out, t.wHour, 2);
    out += ':';
    AppendPadded(out, t.wMinute, 2);
    out += ':';
    AppendPadded(out, t.wSecond, 2);
    out += '.';
    AppendPadded(out, t.wMilliseconds, 3);
    out += '"';
}

// "YYYY-MM-DDThh:mm:ss.uuuuuuZ" of a time in 100 ns units since 1601 (UTC).
void AppendUtcTime(std::string& out, uint64_t t100ns)
{
    // Times before 1970 or after 9999 have no such form: null.
    constexpr uint64_t kLastSecond = 253402300799ull;  // 9999-12-31T23:59:59Z
    const uint64_t us = t100ns > kEpochDiff100ns ? (t100ns - kEpochDiff100ns) / 10 : 0;
    std::tm tm{};
    if (t100ns < kEpochDiff100ns || us / 1000000 > kLastSecond ||
        !ToUtcTime(static_cast<std::time_t>(us / 1000000), tm)) {
        out += "null";
        return;
    }
    out += '"';
    AppendPadded(out, static_cast<unsigned>(tm.tm_year + 1900), 4);
    out += '-';
    AppendPadded(out, static_cast<unsigned>(tm.tm_mon + 1), 2);
    out += '-';
    AppendPadded(out, static_cast<unsigned>(tm.tm_mday), 2);
    out += 'T';
    AppendPadded(out, static_cast<unsigned>(tm.tm_hour), 2);
    out += ':';
    AppendPadded(out, static_cast<unsigned>(tm.tm_min), 2);
    out += ':';
    AppendPadded(out, static_cast<unsigned>(tm.tm_sec), 2);
    out += '.';
    AppendPadded(out, static_cast<unsigned>(us % 1000000), 6);
    out += "Z\"";
}

void AppendHexString(std::string& out, const uint8_t* data, uint32_t size, uint32_t base, const CSecretSpan* span)
{
    out += '"';
    AppendHexMasked(out, data, size, base, span);
    out += '"';
}

void AppendHexField(std::string& out, uint32_t v, int digits)
{
    out += '"';
    AppendHexWord(out, v, digits);
    out += '"';
}

void AppendTextOrNull(std::string& out, std::string_view s)
{
    if (s.empty())
        out += "null";
    else
        AppendJsonString(out, s);
}

class CJsonlWriter : public CWriter {
public:
    CJsonlWriter(const CExportJob& job, CSink& sink) : m_job(job), m_sink(sink), m_index(job) {}

    void Item(const CTraceItem& item, size_t) override
    {
        std::string& o = m_sink.Buf;
        o += "{\"item\":";
        AppendDecimal(o, item.ItemId);
        o += ",\"time\":";
        AppendLocalTime(o, item.TimeInsert);
        o += ",\"reader_id\":";
        int64_t rid = static_cast<int32_t>(item.ReaderId);
        if (rid < 0) {
            o += '-';
            rid = -rid;
        }
        AppendDecimal(o, static_cast<uint64_t>(rid));
        AppendReader(o, item);
        AppendRequestAndStatus(o, item);

        CSecretSpan span;
        const CSecretSpan* hide = m_job.HideSecrets && FindSecretSpan(item, span) ? &span : nullptr;
        o += ",\"data_in\":";
        AppendHexString(o, item.DataIn.get(), InLen(item), 0, hide);
        o += ",\"data_out\":";
        AppendHexString(o, item.DataOut.get(), OutLen(item), 0, nullptr);

        ApduInfo a;
        const bool apdu = AppendApdu(o, item, a, hide);
        AppendStatusWord(o, item, a, apdu);
        AppendTiming(o, item);
        o += "}\n";
        ++Written;
    }

private:
    // "reader": the name of the reader the item names (the text of the last
    // one is kept).
    void AppendReader(std::string& o, const CTraceItem& item)
    {
        o += ",\"reader\":";
        if (!m_haveReader || item.ReaderId != m_readerId) {
            m_haveReader = true;
            m_readerId = item.ReaderId;
            m_readerText.clear();
            const ReaderInfo* r = m_index.Find(item.ReaderId);
            if (r)
                AppendJsonString(m_readerText, ReaderName(r));
            else
                m_readerText = "null";
        }
        o += m_readerText;
    }

    // "request", "request_name", "status", "status_name".
    void AppendRequestAndStatus(std::string& o, const CTraceItem& item)
    {
        o += ",\"request\":";
        AppendHexField(o, item.CmdId, 8);
        o += ",\"request_name\":";
        if (!m_haveRequest || item.CmdId != m_requestCode) {
            m_requestCode = item.CmdId;
            m_haveRequest = true;
            m_requestText.clear();
            const char* name = RequestName(item.CmdId);
            AppendTextOrNull(m_requestText, name ? name : "");
        }
        o += m_requestText;
        o += ",\"status\":";
        AppendHexField(o, item.Status, 8);
        o += ",\"status_name\":";
        if (!m_haveStatus || item.Status != m_statusCode) {
            m_statusCode = item.Status;
            m_haveStatus = true;
            m_statusText.clear();
            AppendTextOrNull(m_statusText, StatusName(item.Status));
        }
        o += m_statusText;
    }

    // "apdu": the command APDU of a transmit request, or null; whether there
    // was one (a is then filled).
    bool AppendApdu(std::string& o, const CTraceItem& item, ApduInfo& a, const CSecretSpan* hide)
    {
        o += ",\"apdu\":";
        const bool apdu = ParseTransmitApdu(item, a);
        if (apdu) {
            o += "{\"case\":";
            std::string c = ApduCaseName(a.Case);
            if (c.rfind("case ", 0) == 0)
                c.erase(0, 5);
            if (a.Case == ApduCase::Malformed && a.Malformed)
                c += std::string(": ") + a.Malformed;
            AppendJsonString(o, c);
            o += ",\"cla\":";
            AppendHexField(o, a.Cla, 2);
            o += ",\"ins\":";
            AppendHexField(o, a.Ins, 2);
            o += ",\"ins_name\":";
            const char* ins = InstructionName(a.Cla, a.Ins, a.P1);
            AppendTextOrNull(o, ins ? ins : "");
            o += ",\"p1\":";
            AppendHexField(o, a.P1, 2);
            o += ",\"p2\":";
            AppendHexField(o, a.P2, 2);
            o += ",\"lc\":";
            if (a.HasLc)
                AppendDecimal(o, a.Lc);
            else
                o += "null";
            o += ",\"data\":";
            if (a.HasLc)
                AppendHexString(o, item.DataIn.get() + a.DataOffset, a.DataLength, a.DataOffset, hide);
            else
                o += "null";
            o += ",\"le\":";
            // A malformed APDU has no Le the standard would read; its Le is
            // then the byte that the CSV's "Li" shows (the list's rule).
            ApduInfo listed;
            const ApduInfo* le = &a;
            if (a.Case == ApduCase::Malformed &&
                ReadApdu(item.DataIn.get() + a.Offset, a.Length, ApduReading::List, listed, a.Offset))
                le = &listed;
            if (le->HasLe)
                AppendDecimal(o, le->Le);
            else
                o += "null";
            o += '}';
        } else {
            o += "null";
        }
        return apdu;
    }

    // "sw" and "sw_meaning" of the answer, or nulls.
    void AppendStatusWord(std::string& o, const CTraceItem& item, const ApduInfo& a, bool apdu)
    {
        ResponseInfo resp;
        if (ParseTransmitResponse(item, resp) && resp.HasSw) {
            o += ",\"sw\":\"";
            AppendHexByte(o, resp.Sw1);
            AppendHexByte(o, resp.Sw2);
            o += "\",\"sw_meaning\":";
            const uint32_t key = static_cast<uint32_t>(resp.Sw1) << 24 | static_cast<uint32_t>(resp.Sw2) << 16 |
                                 static_cast<uint32_t>(a.Cla) << 8 | a.Ins;
            if (!m_haveSw || key != m_swKey || apdu != m_swApdu) {
                m_haveSw = true;
                m_swKey = key;
                m_swApdu = apdu;
                m_swText.clear();
                AppendTextOrNull(m_swText, SwMeaning(resp.Sw1, resp.Sw2, a.Cla, apdu ? a.Ins : -1));
            }
            o += m_swText;
        } else {
            o += ",\"sw\":null,\"sw_meaning\":null";
        }
    }

    // "completion" and "duration_us" when the item carries timing.
    static void AppendTiming(std::string& o, const CTraceItem& item)
    {
        if (const auto timing = ItemTiming(item)) {
            o += ",\"completion\":";
            AppendUtcTime(o, timing->Completion);
            o += ",\"duration_us\":";
            AppendDecimal(o, timing->Duration / 10);
        }
    }

    const CExportJob& m_job;
    CSink& m_sink;
    CReaderIndex m_index;
    // The JSON texts of the last reader, request and status written.
    bool m_haveReader = false, m_haveRequest = false, m_haveStatus = false;
    uint32_t m_readerId = 0, m_requestCode = 0, m_statusCode = 0;
    std::string m_readerText, m_requestText, m_statusText;
    // The last status word's meaning, by SW1 SW2 CLA INS.
    bool m_haveSw = false, m_swApdu = false;
    uint32_t m_swKey = 0;
    std::string m_swText;
};

}  // namespace

std::unique_ptr<CWriter> MakeJsonlWriter(const CExportJob& job, CSink& sink)
{
    return std::make_unique<CJsonlWriter>(job, sink);
}

}  // namespace exportfmt
