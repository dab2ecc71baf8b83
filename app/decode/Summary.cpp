/*
 * Condenses a trace item into one line: what was asked, then an arrow and the outcome. A transmit
 * whose APDU can be parsed shows the command's name, its main parameter and the status word in
 * words; other requests show their name, the first telling value of the decoded tree and the
 * driver status. PIN commands are reduced to their key reference before any data is looked at, and
 * other requests borrow the full decoder for their value.
 */
#include "decode/Summary.h"

#include <cstdio>

#include "decode/Decode.h"
#include "store/TraceItem.h"

namespace {

// Shows at most maxBytes bytes and marks a cut with dots: 20 bytes give 32 digits and "...". The
// reserve covers both.
std::string Hex(const uint8_t* p, uint32_t n, size_t maxBytes = 16)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    const uint32_t k = n < maxBytes ? n : static_cast<uint32_t>(maxBytes);
    s.reserve(k * 2 + 3);
    for (uint32_t i = 0; i < k; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
    }
    if (n > k)
        s += "...";
    return s;
}

std::string Byte(unsigned b)
{
    // Two digits and the terminator fit because the value is masked to one byte.
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", b & 0xFFu);
    return buf;
}

bool IsPinCommand(int ins)
{
    // VERIFY, CHANGE REFERENCE DATA, DISABLE/ENABLE VERIFICATION
    // REQUIREMENT, RESET RETRY COUNTER: their reference is P2.
    return ins == 0x20 || ins == 0x21 || ins == 0x24 || ins == 0x26 || ins == 0x28 || ins == 0x2C;
}

// The command's main parameter, or "".
std::string Parameter(const ApduInfo& a, const uint8_t* in)
{
    const bool interindustry = ClaIsInterindustry(a.Cla);
    const uint8_t* data = in + a.DataOffset;
    // Tested before the class and before any case that prints data, so a PIN command of any class
    // shows P2 alone.
    if (IsPinCommand(a.Ins))
        return "key " + Byte(a.P2);  // the PIN itself is never shown
    if (a.Cla == 0xFF)
        return a.DataLength > 0 && !CommandCarriesSecret(a.Cla, a.Ins) ? Hex(data, a.DataLength) : std::string();
    switch (a.Ins) {
    case 0xA4:  // SELECT: the name or file id
        // A DF name has at most 16 bytes, so a complete one fits into the default limit of Hex.
        if (a.DataLength > 0)
            return Hex(data, a.DataLength);
        return (a.P1 == 0 && a.P2 == 0) ? "MF" : std::string();
    case 0xB0:
    case 0xD6:
    case 0xB1:
    case 0xD7:
        if (a.Ins == 0xB0 || a.Ins == 0xD6) {
            // P1 81 with P2 05 is "SFI 1 offset 5"; without bit 8, 02 00 is "offset 512".
            if (a.P1 & 0x80)
                return "SFI " + std::to_string(a.P1 & 0x1F) + " offset " + std::to_string(a.P2);
            return "offset " + std::to_string((a.P1 & 0x7F) << 8 | a.P2);
        }
        return std::string();
    case 0xB2:
    case 0xDC: {
        std::string s = "record " + std::to_string(a.P1);
        // Value 4 in the low bits means that P1 is a record number. P2 14 adds " of SFI 2"; P2 04
        // refers to the current file and adds nothing.
        if ((a.P2 & 7) == 4 && (a.P2 >> 3) != 0)
            s += " of SFI " + std::to_string(a.P2 >> 3);
        return s;
    }
    case 0xC0:  // GET RESPONSE
    case 0x84:  // GET CHALLENGE
        return a.HasLe ? "Le " + std::to_string(a.Ne) : std::string();
    case 0xCA:
    case 0xCB:
    case 0xDA:
    case 0xDB: return "tag " + Byte(a.P1) + Byte(a.P2);
    case 0x70: return a.P1 == 0x80 ? "close " + std::to_string(a.P2) : std::string("open");
    default: break;
    }
    (void)interindustry;
    return std::string();
}

std::string Plural(unsigned n, const char* one, const char* many)
{
    return std::to_string(n) + (n == 1 ? one : many);
}

}  // namespace

// The special cases come before the general table because they put the number in SW2 into words.
// In 61 and 6C a zero stands for 256, as one byte cannot hold it: 6C 00 reads "wrong Le, use 256".
std::string StatusWordSummary(unsigned sw1, unsigned sw2, unsigned cla, int ins)
{
    std::string s = Byte(sw1) + " " + Byte(sw2) + ": ";
    sw1 &= 0xFF;
    sw2 &= 0xFF;
    if (sw1 == 0x90 && sw2 == 0x00)
        return s + "OK";
    if (sw1 == 0x61)
        return s + (sw2 == 0 ? std::string("256 or more bytes available")
                             : Plural(sw2, " byte available", " bytes available"));
    if (sw1 == 0x6C)
        return s + "wrong Le, use " + std::to_string(sw2 == 0 ? 256 : sw2);
    // 63 CX counts tries just for PIN commands, so 63 C2 after a VERIFY is "wrong, 2 tries left";
    // elsewhere SwMeaning explains it.
    if (sw1 == 0x63 && (sw2 & 0xF0) == 0xC0 && IsPinCommand(ins))
        return s + "wrong, " + Plural(sw2 & 0x0F, " try left", " tries left");
    return s + SwMeaning(static_cast<uint8_t>(sw1), static_cast<uint8_t>(sw2), static_cast<uint8_t>(cla), ins);
}

std::string ItemSummary(const CTraceItem& item)
{
    const bool ok = item.Status == 0;
    ApduInfo a;
    if (item.CmdId == kIoctlSmartcardTransmit && ParseTransmitApdu(item, a)) {
        const char* name = InsName(a.Cla, a.Ins);
        std::string s = name != nullptr ? std::string(name) : "INS " + Byte(a.Ins);
        // The parameter is left out here, since Parameter relies on the data offset and length of
        // a well-formed APDU.
        if (a.Case == ApduCase::Malformed) {
            s += " (malformed)";
        } else if (const std::string p = Parameter(a, item.DataIn.get()); !p.empty()) {
            s += ' ';
            s += p;
        }
        // A failed driver status takes precedence, and the answer is then not parsed.
        ResponseInfo r;
        if (!ok)
            s += " -> " + NtStatusName(item.Status);
        else if (ParseTransmitResponse(item, r) && r.HasSw)
            s += " -> " + StatusWordSummary(r.Sw1, r.Sw2, a.Cla, a.Ins);
        else
            s += " -> no status word";
        return s;
    }
    // Other requests: by name, the decoder's first section after the
    // request and status, and the status.
    const char* req = RequestCodeName(item.CmdId);
    std::string s;
    if (req != nullptr) {
        // The common prefix is cut and underscores become spaces, so IOCTL_SMARTCARD_GET_ATTRIBUTE
        // reads "GET ATTRIBUTE".
        std::string_view n(req);
        constexpr std::string_view kPrefix = "IOCTL_SMARTCARD_";
        if (n.substr(0, kPrefix.size()) == kPrefix)
            n.remove_prefix(kPrefix.size());
        s.assign(n);
        for (char& c : s)
            if (c == '_')
                c = ' ';
    } else {
        char buf[24];
        std::snprintf(buf, sizeof buf, "request 0x%08X", item.CmdId);
        s = buf;
    }
    // A transmit gets here when its APDU could not be parsed; it is shown by name and status
    // alone.
    if (item.CmdId != kIoctlSmartcardTransmit) {
        thread_local CDecodeNode root;
        DecodeItemInto(root, item);
        // The tree is reused from call to call, so InUse bounds the search as well as the size of
        // Children.
        for (uint32_t i = 0; i < root.InUse && i < root.Children.size(); ++i) {
            const CDecodeNode& c = root.Children[i];
            if (c.Label == "Request" || c.Label == "Status" || c.Value.empty())
                continue;
            std::string v = c.Value;
            // Long values are cut to 57 characters plus three dots, 60 in all.
            if (v.size() > 60)
                v = v.substr(0, 57) + "...";
            s += ' ';
            s += v;
            break;
        }
    }
    s += " -> " + NtStatusName(item.Status);
    return s;
}
