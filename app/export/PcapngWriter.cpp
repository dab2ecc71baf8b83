// pcapng for Wireshark.
//
// Every transmit request with an answer becomes one packet: an IPv4/UDP
// datagram to port 4729 holding a GSMTAP header (version 2, type 4 = SIM,
// sub type 0 = APDU) followed by the command APDU and the answer with its
// status word, which Wireshark dissects as ISO/IEC 7816-4 without any
// setting. The dissector reads APDUs in their T=0 form, where the length
// byte after P1 P2 tells how many data bytes follow in either direction, so
// a case 1 APDU (four bytes) gets the length byte 00, and the Le of a case 2
// APDU is written as the length of the answer's data when the two differ (an
// error answer without data, a shorter answer than Le asked for); the
// packet's comment then gives the Le of the trace.
// Other requests (power, attributes, protocol, presence) and transmits
// without an answer are left out: they are no APDU exchange, and a packet
// without one is shown as malformed; the section's comment counts them.
//
// One interface (link type 228, raw IPv4) per reader, named after it, in
// the order in which the readers first appear; time stamps in microseconds.
#include "export/ExportInternal.h"

#include "text/Apdu.h"

#include <cstring>
#include <unordered_map>

namespace exportfmt {
namespace {

constexpr uint32_t kLinkTypeIpv4 = 228;
constexpr uint16_t kGsmtapPort = 4729;
constexpr uint64_t kEpochDiff100ns = 116444736000000000ull;  // 1601 to 1970
constexpr size_t kHeaders = 20 + 8 + 16;                     // IPv4, UDP, GSMTAP
constexpr size_t kMaxPacket = 65535;

void Put16(char* p, uint16_t v)
{
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>(v >> 8);
}
void Put32(char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutBe16(char* p, uint16_t v)
{
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v & 0xFF);
}
size_t Pad4(size_t n)
{
    return (n + 3) & ~size_t(3);
}

// One option: code, length, value, padding.
void AppendOption(std::string& out, uint16_t code, std::string_view value)
{
    char h[4];
    Put16(h, code);
    Put16(h + 2, static_cast<uint16_t>(value.size()));
    out.append(h, 4);
    out.append(value);
    out.append(Pad4(value.size()) - value.size(), '\0');
}
void AppendU32(std::string& out, uint32_t v)
{
    char b[4];
    Put32(b, v);
    out.append(b, 4);
}
// Options hold at most 65535 bytes; texts are cut at a character start.
std::string_view OptionText(std::string_view s)
{
    size_t n = s.size() < 65000 ? s.size() : 65000;
    while (n < s.size() && n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80)
        --n;
    return s.substr(0, n);
}

// Closes a block begun at start: writes its total length at both ends.
void EndBlock(std::string& out, size_t start)
{
    const uint32_t total = static_cast<uint32_t>(out.size() - start + 4);
    Put32(out.data() + start + 4, total);
    AppendU32(out, total);
}

uint16_t IpChecksum(const uint8_t* h)
{
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += static_cast<uint32_t>(h[i]) << 8 | h[i + 1];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// What goes into a packet: a transmit whose input holds an APDU and whose
// output holds the header and a status word, read as the decoder reads them
// (after each header's own length).
bool IsExchange(const CTraceItem& item, ApduInfo* apdu = nullptr, ResponseInfo* resp = nullptr)
{
    ApduInfo a;
    ResponseInfo r;
    if (!ParseTransmitApdu(item, a) || !ParseTransmitResponse(item, r))
        return false;
    if (apdu)
        *apdu = a;
    if (resp)
        *resp = r;
    return true;
}

class CPcapngWriter : public CWriter {
public:
    CPcapngWriter(const CExportJob& job, CSink& sink) : m_job(job), m_sink(sink), m_readers(job) {}

    void Begin() override
    {
        // First pass: the readers in order of appearance and what is left out.
        std::vector<uint32_t> order;
        uint64_t left = 0, packets = 0;
        auto visit = [&](const CTraceItem& item) {
            if (!IsExchange(item)) {
                ++left;
                return;
            }
            ++packets;
            if (m_ifaces.try_emplace(item.ReaderId, static_cast<uint32_t>(order.size())).second)
                order.push_back(item.ReaderId);
        };
        CStoreItemView view;
        if (m_job.AllRows) {
            for (size_t row = 0, n = m_job.RowCount(); row < n; ++row)
                visit(*m_job.Row(row).Peek(view));
        } else {
            for (size_t row : m_job.Selected)
                visit(*m_job.Row(row).Peek(view));
        }

        std::string& out = m_sink.Buf;
        size_t start = out.size();
        AppendU32(out, 0x0A0D0D0A);
        AppendU32(out, 0);
        AppendU32(out, 0x1A2B3C4D);
        char ver[4];
        Put16(ver, 1);
        Put16(ver + 2, 0);
        out.append(ver, 4);
        AppendU32(out, 0xFFFFFFFF);  // section length not given
        AppendU32(out, 0xFFFFFFFF);
        std::string comment = "Card exchanges of a Varnolt trace: ";
        AppendDecimal(comment, packets);
        comment += packets == 1 ? " packet" : " packets";
        if (left) {
            comment += "; ";
            AppendDecimal(comment, left);
            comment += left == 1 ? " other request (power, attributes, protocol, presence, or a transmit "
                                   "without an answer) is not in this file"
                                 : " other requests (power, attributes, protocol, presence, or transmits "
                                   "without an answer) are not in this file";
        }
        if (m_job.HideSecrets)
            comment += "; PINs and keys hidden";
        AppendOption(out, 1, comment);
        AppendOption(out, 4, "Varnolt");
        AppendOption(out, 0, {});
        EndBlock(out, start);

        for (uint32_t id : order) {
            start = out.size();
            AppendU32(out, 1);
            AppendU32(out, 0);
            char lt[4];
            Put16(lt, static_cast<uint16_t>(kLinkTypeIpv4));
            Put16(lt + 2, 0);
            out.append(lt, 4);
            AppendU32(out, 0);  // snap length: no limit
            const ReaderInfo* reader = m_readers.Find(id);
            std::string name = ReaderName(reader);
            if (name.empty()) {
                name = "reader ";
                AppendDecimal(name, id);
            }
            AppendOption(out, 2, OptionText(name));
            std::string desc = name + " (Id:" + std::to_string(static_cast<int32_t>(id)) + ")";
            if (reader && reader->InstanceId && !reader->InstanceId->empty())
                desc += " " + *reader->InstanceId;
            AppendOption(out, 3, OptionText(desc));
            AppendOption(out, 9, std::string_view("\x06", 1));  // microseconds
            AppendOption(out, 0, {});
            EndBlock(out, start);
        }
        Skipped = left;
    }

    void Item(const CTraceItem& item, size_t) override
    {
        ApduInfo a;
        ResponseInfo r;
        if (!IsExchange(item, &a, &r))
            return;
        const uint8_t* apdu = item.DataIn.get() + a.Offset;
        const uint32_t apduLen = a.Length;
        const uint8_t* resp = item.DataOut.get() + r.DataOffset;
        const uint32_t respLen = OutLen(item) - r.DataOffset;
        const uint32_t p3 = apduLen == 4 ? 1 : 0;  // case 1: the T=0 length byte
        // Case 2 (short): the length byte as the T=0 length of the answer's data.
        int le = -1;
        if (apduLen == 5 && respLen - 2 <= 256 && apdu[4] != static_cast<uint8_t>(respLen - 2))
            le = apdu[4];
        const size_t full = kHeaders + apduLen + p3 + respLen;
        const size_t cap = full < kMaxPacket ? full : kMaxPacket;

        CSecretSpan span;
        const bool hide = m_job.HideSecrets && FindSecretSpan(item, span);
        const auto timing = ItemTiming(item);
        const uint64_t us = timing ? (timing->Completion > kEpochDiff100ns ? (timing->Completion - kEpochDiff100ns) / 10
                                                                           : 0)
                                   : m_clock.Micros(item.TimeInsert);

        uint32_t iface = 0;
        if (item.ReaderId == m_lastId && m_haveLast) {
            iface = m_lastIface;
        } else {
            iface = m_ifaces[item.ReaderId];
            m_lastId = item.ReaderId;
            m_lastIface = iface;
            m_haveLast = true;
        }

        std::string& out = m_sink.Buf;
        const size_t start = out.size();
        out.resize(start + 28 + Pad4(cap));
        char* b = out.data() + start;
        Put32(b, 6);
        Put32(b + 8, iface);
        Put32(b + 12, static_cast<uint32_t>(us >> 32));
        Put32(b + 16, static_cast<uint32_t>(us & 0xFFFFFFFF));
        Put32(b + 20, static_cast<uint32_t>(cap));
        Put32(b + 24, static_cast<uint32_t>(full));
        uint8_t* p = reinterpret_cast<uint8_t*>(b + 28);
        const size_t ipLen = cap;
        // IPv4: version 4, 5 words, don't fragment, TTL 64, UDP, 127.0.0.1 to 127.0.0.2.
        static constexpr uint8_t kIp[20] = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 2};
        std::memcpy(p, kIp, 20);
        PutBe16(reinterpret_cast<char*>(p + 2), static_cast<uint16_t>(ipLen));
        PutBe16(reinterpret_cast<char*>(p + 10), IpChecksum(p));
        uint8_t* u = p + 20;
        PutBe16(reinterpret_cast<char*>(u), kGsmtapPort);
        PutBe16(reinterpret_cast<char*>(u + 2), kGsmtapPort);
        PutBe16(reinterpret_cast<char*>(u + 4), static_cast<uint16_t>(ipLen - 20));
        u[6] = u[7] = 0;  // no UDP checksum
        uint8_t* g = u + 8;
        std::memset(g, 0, 16);
        g[0] = 2;  // GSMTAP version
        g[1] = 4;  // header length in 32-bit words
        g[2] = 4;  // type SIM; sub type (byte 12) 0 = APDU
        uint8_t* d = g + 16;
        size_t room = cap - kHeaders;
        auto put = [&](const uint8_t* src, size_t n) {
            const size_t k = n < room ? n : room;
            std::memcpy(d, src, k);
            d += k;
            room -= k;
        };
        uint8_t* apduAt = d;
        put(apdu, apduLen);
        if (hide) {
            // The packet's APDU starts after the header of the input.
            const uint32_t written = static_cast<uint32_t>(d - apduAt);
            const uint32_t from = span.Offset >= a.Offset ? span.Offset - a.Offset : 0;
            const uint32_t end = span.Offset + span.Size;
            const uint32_t to = end > a.Offset ? end - a.Offset : 0;
            for (uint32_t i = from; i < to && i < written; ++i)
                apduAt[i] = 0x2A;
        }
        if (p3) {
            static constexpr uint8_t kZero = 0;
            put(&kZero, 1);
        }
        if (le >= 0)
            apduAt[4] = static_cast<uint8_t>(respLen - 2);
        put(resp, respLen);
        std::memset(d, 0, Pad4(cap) - cap);

        // The comment: item number and request.
        m_comment.assign("item ");
        AppendDecimal(m_comment, item.ItemId);
        m_comment += ": ";
        const char* name = RequestName(item.CmdId);
        m_comment += name ? name : "transmit";
        if (timing) {
            m_comment += "; duration ";
            AppendDecimal(m_comment, timing->Duration / 10);
            m_comment += " us";
        }
        if (le >= 0) {
            m_comment += "; Le ";
            AppendHexByte(m_comment, static_cast<uint8_t>(le));
            m_comment += " written as ";
            AppendHexByte(m_comment, static_cast<uint8_t>(respLen - 2));
            m_comment += ", the length of the answer's data";
        }
        if (hide)
            m_comment += "; data field hidden";
        if (cap < full)
            m_comment += "; cut to 65535 bytes";
        AppendOption(out, 1, m_comment);
        AppendOption(out, 0, {});
        EndBlock(out, start);
        ++Written;
    }

private:
    const CExportJob& m_job;
    CSink& m_sink;
    CReaderIndex m_readers;
    std::unordered_map<uint32_t, uint32_t> m_ifaces;
    uint32_t m_lastId = 0;
    uint32_t m_lastIface = 0;
    bool m_haveLast = false;
    CLocalClock m_clock;
    std::string m_comment;
};

}  // namespace

std::unique_ptr<CWriter> MakePcapngWriter(const CExportJob& job, CSink& sink)
{
    return std::make_unique<CPcapngWriter>(job, sink);
}

}  // namespace exportfmt
