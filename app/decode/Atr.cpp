// Answer-to-reset, ISO/IEC 7816-3 (2006) clause 8 (character structure),
// tables 7 and 8 (Fi, fmax, Di), and ISO/IEC 7816-4 (2013) 8.1.1 (the
// historical bytes).
#include "decode/DecodeUtil.h"

#include <algorithm>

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
            if (v & 1)
                s += " A (5 V)";
            if (v & 2)
                s += " B (3 V)";
            if (v & 4)
                s += " C (1.8 V)";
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

// The storage cards of a contactless reader: PC/SC part 3 (3.1.3.2.3.2)
// builds their ATR as 3B 8F 80 01 with the historical bytes 80 4F 0C, the
// RID A0 00 00 03 06, a byte SS for the card's standard, two bytes NN NN
// for its name and four bytes 00; the codes are those of the PC/SC part 3
// supplemental document.
const char* StorageStandardName(uint8_t ss)
{
    switch (ss) {
    case 0x00: return "no information given";
    case 0x01: return "ISO/IEC 14443 A, part 1";
    case 0x02: return "ISO/IEC 14443 A, part 2";
    case 0x03: return "ISO/IEC 14443 A, part 3";
    case 0x05: return "ISO/IEC 14443 B, part 1";
    case 0x06: return "ISO/IEC 14443 B, part 2";
    case 0x07: return "ISO/IEC 14443 B, part 3";
    case 0x09: return "ISO/IEC 15693, part 1";
    case 0x0A: return "ISO/IEC 15693, part 2";
    case 0x0B: return "ISO/IEC 15693, part 3";
    case 0x0C: return "ISO/IEC 15693, part 4";
    case 0x0D: return "contact card (ISO/IEC 7816-10), I2C";
    case 0x0E: return "contact card (ISO/IEC 7816-10), extended I2C";
    case 0x0F: return "contact card (ISO/IEC 7816-10), 2WBP";
    case 0x10: return "contact card (ISO/IEC 7816-10), 3WBP";
    default: return nullptr;
    }
}

// The supplemental document's names of NN NN (its table of card names):
// 0001 and 0002 are "Standard 1K" and "Standard 4K" there, the cards sold
// as MIFARE Classic.
const char* StorageCardName(uint32_t nn)
{
    static constexpr struct {
        uint16_t Code;
        const char* Name;
    } kNames[] = {
        {0x0001, "MIFARE Standard 1K"},
        {0x0002, "MIFARE Standard 4K"},
        {0x0003, "MIFARE Ultralight"},
        {0x0004, "SLE55R_XXXX"},
        {0x0006, "SR176"},
        {0x0007, "SRI X4K"},
        {0x0008, "AT88RF020"},
        {0x0009, "AT88SC0204CRF"},
        {0x000A, "AT88SC0808CRF"},
        {0x000B, "AT88SC1616CRF"},
        {0x000C, "AT88SC3216CRF"},
        {0x000D, "AT88SC6416CRF"},
        {0x000E, "SRF55V10P"},
        {0x000F, "SRF55V02P"},
        {0x0010, "SRF55V10S"},
        {0x0011, "SRF55V02S"},
        {0x0012, "TAG_IT"},
        {0x0013, "LRI512"},
        {0x0014, "ICODESLI"},
        {0x0015, "TEMPSENS"},
        {0x0016, "I.CODE1"},
        {0x0017, "PicoPass 2K"},
        {0x0018, "PicoPass 2KS"},
        {0x0019, "PicoPass 16K"},
        {0x001A, "PicoPass 16Ks"},
        {0x0026, "MIFARE Mini"},
        {0x002F, "Jewel"},
        {0x0030, "Topaz NFC Tag"},
        {0x003A, "MIFARE Ultralight C"},
    };
    for (const auto& r : kNames)
        if (r.Code == nn)
            return r.Name;
    return nullptr;
}

bool AppendStorageCard(CDecodeNode& hist, const uint8_t* h, uint32_t k, DecodeBuffer buffer, uint32_t at)
{
    static constexpr uint8_t kHead[] = {0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06};
    if (k < 15 || !std::equal(kHead, kHead + sizeof kHead, h))
        return false;
    hist.Add("Category indicator", "80: a status indicator may follow in a COMPACT-TLV object", buffer, at, 1);
    CDecodeNode& app = hist.Add("Application identifier (4F)", "12 bytes: PC/SC storage card", buffer, at + 1, 14);
    app.Add("RID", "A0 00 00 03 06 (PC/SC Workgroup)", buffer, at + 3, 5);
    const char* ss = StorageStandardName(h[8]);
    app.Add("Card standard", Hex2(h[8]) + ": " + (ss ? ss : "reserved"), buffer, at + 8, 1);
    const uint32_t nn = static_cast<uint32_t>(h[9]) << 8 | h[10];
    const char* name = StorageCardName(nn);
    app.Add("Card name", Hex(nn, 4) + ": " + (name ? name : "not in the PC/SC table"), buffer, at + 9, 2);
    app.Add("RFU", HexBytes(h + 11, 4), buffer, at + 11, 4);
    if (k > 15)
        hist.Add("Rest", HexBytes(h + 15, k - 15), buffer, at + 15, k - 15);
    return true;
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
    if (AppendStorageCard(hist, h, k, buffer, at))
        return;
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
    node.Add("TS",
             Hex2(ts) + (ts == 0x3B   ? ": direct convention"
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
    int protocol = 0;  // protocol of the TD in front of the current group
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
                node.Add("malformed",
                         std::string("T") + kKinds[b] + Dec(static_cast<uint32_t>(index)) + " announced but missing");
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
        node.Add("TCK", Hex2(atr[i]) + (x == 0 ? ": correct" : ": wrong (check gives " + Hex2(x ^ atr[i]) + ")"),
                 buffer, base + i, 1, DecodeRole::Value);
        ++i;
    } else {
        node.Add("TCK", "absent (only T=0 offered)");
    }
    if (i < n)
        node.Add("malformed", Dec(n - i) + (n - i == 1 ? " trailing byte" : " trailing bytes") + " after the ATR",
                 buffer, base + i, n - i);
}

}  // namespace dec
