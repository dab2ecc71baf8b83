// Answer-to-reset, ISO/IEC 7816-3 (2006) clause 8 (character structure),
// tables 7 and 8 (Fi, fmax, Di), and ISO/IEC 7816-4 (2013) 8.1.1 (the
// historical bytes).
#include "decode/DecodeUtil.h"

namespace dec {

namespace {

// Fi and fmax (MHz, in tenths) by the high nibble of TA1; 0 = reserved.
constexpr uint16_t kFi[16] = {372, 372, 558, 744, 1116, 1488, 1860, 0, 0, 512, 768, 1024, 1536, 2048, 0, 0};
constexpr uint16_t kFmax10[16] = {40, 50, 60, 80, 120, 160, 200, 0, 0, 50, 75, 100, 150, 200, 0, 0};
// Di by the low nibble of TA1; 0 = reserved.
constexpr uint8_t kDi[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};

std::string Mhz(uint16_t tenths)
{
    std::string s = Dec(tenths / 10u);
    if (tenths % 10)
        s += "." + Dec(tenths % 10u);
    return s + " MHz";
}

// Interface character meanings by index, the protocol of the TD before it
// (ISO/IEC 7816-3 8.3, 11.4 for T=0, 11.4 / 11.4.3 for T=1, 8.3 for T=15).
std::string InterfaceMeaning(char kind, int i, int protocol, uint8_t v)
{
    if (i == 1) {
        switch (kind) {
        case 'A': {
            const uint16_t fi = kFi[v >> 4];
            const uint8_t di = kDi[v & 0xF];
            std::string s = "Fi=" + (fi ? Dec(fi) : std::string("RFU")) + ", Di=" + (di ? Dec(di) : std::string("RFU"));
            if (fi)
                s += ", fmax " + Mhz(kFmax10[v >> 4]);
            if (fi && di)
                s += ", " + Dec(fi / di) + (fi % di ? "." + Dec((fi * 10u / di) % 10u) : std::string()) +
                     " cycles per ETU";
            return s;
        }
        case 'B': return "VPP programming (deprecated), PI1=" + Dec(v & 0x1Fu) + ", II=" + Dec((v >> 5) & 3u);
        case 'C': return v == 0xFF ? "extra guard time N=255 (minimum guard time)" : "extra guard time N=" + Dec(v);
        default: break;
        }
    }
    if (i == 2) {
        switch (kind) {
        case 'A':
            return std::string("specific mode, T=") + Dec(v & 0x0Fu) +
                   (v & 0x80 ? ", mode cannot change" : ", mode can change") +
                   (v & 0x10 ? ", implicit parameters" : ", parameters from TA1");
        case 'B': return "VPP programming (deprecated), PI2=" + Dec(v);
        case 'C':
            if (protocol == 0)
                return "T=0 waiting time integer WI=" + Dec(v);
            break;
        default: break;
        }
    }
    if (i >= 3 && protocol == 1) {
        switch (kind) {
        case 'A': return "T=1 IFSC=" + Dec(v);
        case 'B': return "T=1 BWI=" + Dec(v >> 4u) + ", CWI=" + Dec(v & 0x0Fu);
        case 'C': return std::string("T=1 error detection: ") + (v & 1 ? "CRC" : "LRC");
        default: break;
        }
    }
    if (i >= 3 && protocol == 15) {
        switch (kind) {
        case 'A': {
            static const char* const kStop[] = {"clock stop not supported", "clock stop in state L",
                                                "clock stop in state H", "clock stop, no preference"};
            std::string s = kStop[v >> 6];
            s += ", classes";
            if (v & 1) s += " A (5 V)";
            if (v & 2) s += " B (3 V)";
            if (v & 4) s += " C (1.8 V)";
            return s;
        }
        case 'B': return "SPU use " + Hex2(v);
        default: break;
        }
    }
    return "protocol parameter " + Hex2(v);
}

const char* CompactTagName(uint8_t t)
{
    switch (t) {
    case 0x1: return "Country code";
    case 0x2: return "Issuer identification number";
    case 0x3: return "Card service data";
    case 0x4: return "Initial access data";
    case 0x5: return "Card issuer's data";
    case 0x6: return "Pre-issuing data";
    case 0x7: return "Card capabilities";
    case 0x8: return "Status indicator";
    case 0xF: return "Application identifier";
    default: return "Proprietary";
    }
}

void AppendHistorical(CDecodeNode& node, const uint8_t* h, uint32_t k, DecodeBuffer buffer, uint32_t at)
{
    std::string text;
    std::string v = HexBytes(h, k);
    if (PrintableText(h, k, text))
        v += " \"" + text + "\"";
    CDecodeNode& hist = node.Add("Historical bytes", v, buffer, at, k, DecodeRole::Value);
    if (k == 0)
        return;
    const uint8_t cat = h[0];
    if (cat == 0x00 || cat == 0x80) {
        hist.Add("Category indicator",
                 cat == 0 ? "00: COMPACT-TLV objects, then a status indicator of 3 bytes"
                          : "80: COMPACT-TLV objects (status indicator among them)",
                 buffer, at, 1);
        uint32_t end = k;
        if (cat == 0x00)
            end = k >= 4 ? k - 3 : 1;
        uint32_t i = 1;
        while (i < end) {
            const uint8_t tl = h[i];
            const uint32_t len = tl & 0x0F;
            if (len > end - i - 1) {
                hist.Add("malformed COMPACT-TLV at offset " + Dec(i), "length longer than the data", buffer, at + i,
                         end - i);
                break;
            }
            hist.Add(std::string(CompactTagName(tl >> 4)) + " (" + Hex2(tl) + ")", HexBytes(h + i + 1, len), buffer,
                     at + i, len + 1);
            i += 1 + len;
        }
        if (cat == 0x00 && k >= 4)
            hist.Add("Status indicator", HexBytes(h + k - 3, 3), buffer, at + k - 3, 3);
    } else if (cat == 0x10) {
        hist.Add("Category indicator", "10: DIR data reference follows", buffer, at, 1);
    } else {
        hist.Add("Category indicator", Hex2(cat) + ": proprietary format", buffer, at, 1);
    }
}

}  // namespace

void AppendAtr(CDecodeNode& node, const uint8_t* atr, uint32_t n, DecodeBuffer buffer, uint32_t base)
{
    if (atr == nullptr || n == 0) {
        node.Add("ATR", "none (no bytes)");
        return;
    }
    const uint8_t ts = atr[0];
    node.Add("TS", Hex2(ts) + (ts == 0x3B   ? ": direct convention"
                               : ts == 0x3F ? ": inverse convention"
                                            : ": not a valid initial character"),
             buffer, base, 1, DecodeRole::Value);
    if (n < 2) {
        node.Add("malformed", "T0 missing");
        return;
    }
    const uint8_t t0 = atr[1];
    const uint32_t k = t0 & 0x0F;
    node.Add("T0", Hex2(t0) + ": " + Dec(k) + " historical bytes", buffer, base + 1, 1, DecodeRole::Value);
    uint32_t i = 2;
    uint8_t y = t0 >> 4;
    int index = 1;
    int protocol = 0;       // protocol of the TD in front of the current group
    bool needTck = false;
    std::string offered;
    uint32_t protocolsSeen = 0;
    bool t15Seen = false;
    // Each group: TAi TBi TCi TDi as announced by Y; at most 8 groups here
    // (33 ATR bytes cannot hold more).
    while (y != 0 && index <= 8) {
        static const char kKinds[] = {'A', 'B', 'C'};
        for (int b = 0; b < 3; ++b) {
            if (!(y & (1 << b)))
                continue;
            if (i >= n) {
                node.Add("malformed", std::string("T") + kKinds[b] + Dec(static_cast<uint32_t>(index)) +
                                          " announced but missing");
                return;
            }
            int proto = protocol;
            if (t15Seen && index >= 3 && protocol == 15)
                proto = 15;
            node.Add(std::string("T") + kKinds[b] + Dec(static_cast<uint32_t>(index)),
                     Hex2(atr[i]) + ": " + InterfaceMeaning(kKinds[b], index, proto, atr[i]), buffer, base + i, 1,
                     DecodeRole::Value);
            ++i;
        }
        if (!(y & 8))
            break;
        if (i >= n) {
            node.Add("malformed", "TD" + Dec(static_cast<uint32_t>(index)) + " announced but missing");
            return;
        }
        const uint8_t td = atr[i];
        protocol = td & 0x0F;
        if (protocol != 0)
            needTck = true;
        if (protocol == 15)
            t15Seen = true;
        else if (!(protocolsSeen & (1u << protocol))) {
            protocolsSeen |= 1u << protocol;
            if (!offered.empty())
                offered += ", ";
            offered += "T=" + Dec(static_cast<uint32_t>(protocol));
        }
        node.Add("TD" + Dec(static_cast<uint32_t>(index)),
                 Hex2(td) + ": protocol T=" + Dec(static_cast<uint32_t>(protocol)) + ", next group " +
                     ((td >> 4) ? "announced" : "none"),
                 buffer, base + i, 1, DecodeRole::Value);
        ++i;
        y = td >> 4;
        ++index;
    }
    node.Add("Protocols offered", offered.empty() ? "T=0 (implicit)" : offered);
    if (n - i < k) {
        AppendHistorical(node, atr + i, n - i, buffer, base + i);
        node.Add("malformed", "historical bytes break off (" + Dec(k) + " announced, " + Dec(n - i) + " present)");
        return;
    }
    AppendHistorical(node, atr + i, k, buffer, base + i);
    i += k;
    if (needTck) {
        if (i >= n) {
            node.Add("TCK", "missing (required when a protocol other than T=0 is offered)");
            return;
        }
        uint8_t x = 0;
        for (uint32_t j = 1; j <= i; ++j)
            x ^= atr[j];
        node.Add("TCK", Hex2(atr[i]) + (x == 0 ? ": correct" : ": wrong (check gives " + Hex2(x ^ atr[i]) + ")"), buffer,
                 base + i, 1, DecodeRole::Value);
        ++i;
    } else {
        node.Add("TCK", "absent (only T=0 offered)");
    }
    if (i < n)
        node.Add("malformed", Dec(n - i) + (n - i == 1 ? " trailing byte" : " trailing bytes") + " after the ATR",
                 buffer, base + i, n - i);
}

}  // namespace dec
