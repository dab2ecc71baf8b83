// Command and response APDUs: the length cases, the class byte, instruction
// names and status word meanings.
#include "decode/Decode.h"
#include "decode/DecodeUtil.h"

#include "store/TraceItem.h"

namespace {

using dec::Dec;
using dec::Hex;

struct InsRow {
    uint8_t Ins;
    const char* Name;
};

// Interindustry instructions, ISO/IEC 7816-4 (2013) table 4, with the odd
// codes of the BER-TLV forms.
constexpr InsRow kInterindustryIns[] = {
    {0x04, "DEACTIVATE FILE"},
    {0x06, "DEACTIVATE RECORD"},
    {0x08, "ACTIVATE RECORD"},
    {0x0C, "ERASE RECORD"},
    {0x0E, "ERASE BINARY"},
    {0x0F, "ERASE BINARY"},
    {0x10, "PERFORM SCQL OPERATION"},
    {0x12, "PERFORM TRANSACTION OPERATION"},
    {0x14, "PERFORM USER OPERATION"},
    {0x20, "VERIFY"},
    {0x21, "VERIFY"},
    {0x22, "MANAGE SECURITY ENVIRONMENT"},
    {0x23, "MANAGE SECURITY ENVIRONMENT"},
    {0x24, "CHANGE REFERENCE DATA"},
    {0x25, "CHANGE REFERENCE DATA"},
    {0x26, "DISABLE VERIFICATION REQUIREMENT"},
    {0x27, "DISABLE VERIFICATION REQUIREMENT"},
    {0x28, "ENABLE VERIFICATION REQUIREMENT"},
    {0x29, "ENABLE VERIFICATION REQUIREMENT"},
    {0x2A, "PERFORM SECURITY OPERATION"},
    {0x2B, "PERFORM SECURITY OPERATION"},
    {0x2C, "RESET RETRY COUNTER"},
    {0x2D, "RESET RETRY COUNTER"},
    {0x2E, "PERFORM BIOMETRIC OPERATION"},
    {0x2F, "PERFORM BIOMETRIC OPERATION"},
    {0x44, "ACTIVATE FILE"},
    {0x46, "GENERATE ASYMMETRIC KEY PAIR"},
    {0x47, "GENERATE ASYMMETRIC KEY PAIR"},
    {0x70, "MANAGE CHANNEL"},
    {0x82, "EXTERNAL (/ MUTUAL) AUTHENTICATE"},
    {0x84, "GET CHALLENGE"},
    {0x86, "GENERAL AUTHENTICATE"},
    {0x87, "GENERAL AUTHENTICATE"},
    {0x88, "INTERNAL AUTHENTICATE"},
    {0xA0, "SEARCH BINARY"},
    {0xA1, "SEARCH BINARY"},
    {0xA2, "SEARCH RECORD"},
    {0xA4, "SELECT"},
    {0xB0, "READ BINARY"},
    {0xB1, "READ BINARY"},
    {0xB2, "READ RECORD"},
    {0xB3, "READ RECORD"},
    {0xC0, "GET RESPONSE"},
    {0xC2, "ENVELOPE"},
    {0xC3, "ENVELOPE"},
    {0xCA, "GET DATA"},
    {0xCB, "GET DATA"},
    {0xCC, "GET NEXT DATA"},
    {0xCD, "GET NEXT DATA"},
    {0xD0, "WRITE BINARY"},
    {0xD1, "WRITE BINARY"},
    {0xD2, "WRITE RECORD"},
    {0xD6, "UPDATE BINARY"},
    {0xD7, "UPDATE BINARY"},
    {0xDA, "PUT DATA"},
    {0xDB, "PUT DATA"},
    {0xDC, "UPDATE RECORD"},
    {0xDD, "UPDATE RECORD"},
    {0xE0, "CREATE FILE"},
    {0xE2, "APPEND RECORD"},
    {0xE4, "DELETE FILE"},
    {0xE6, "TERMINATE DF"},
    {0xE8, "TERMINATE EF"},
    {0xFE, "TERMINATE CARD USAGE"},
};

// Proprietary class 8x-Fx: GlobalPlatform card standard 2.3 (chapter
// 11) and EMV 4.3 Book 3 (section 6.5) commands.
constexpr InsRow kProprietaryIns[] = {
    {0x16, "CARD BLOCK"},                      // EMV
    {0x18, "APPLICATION UNBLOCK"},             // EMV
    {0x1E, "APPLICATION BLOCK"},               // EMV
    {0x24, "PIN CHANGE/UNBLOCK"},              // EMV
    {0x50, "INITIALIZE UPDATE"},               // GP
    {0x78, "END R-MAC SESSION"},               // GP
    {0x7A, "BEGIN R-MAC SESSION"},             // GP
    {0x82, "EXTERNAL AUTHENTICATE"},           // GP
    {0xA8, "GET PROCESSING OPTIONS"},          // EMV
    {0xAE, "GENERATE AC"},                     // EMV
    {0xCA, "GET DATA"},                        // GP, EMV
    {0xCB, "GET DATA"},                        // GP
    {0xD8, "PUT KEY"},                         // GP
    {0xE2, "STORE DATA"},                      // GP
    {0xE4, "DELETE"},                          // GP
    {0xE6, "INSTALL"},                         // GP
    {0xE8, "LOAD"},                            // GP
    {0xF0, "SET STATUS"},                      // GP
    {0xF2, "GET STATUS"},                      // GP
};

// Pseudo-APDUs of class FF that the reader answers itself, PC/SC part 3
// (version 2.02) section 3.2.2.
constexpr InsRow kPcscIns[] = {
    {0x20, "VERIFY"},
    {0x82, "LOAD KEYS"},
    {0x86, "GENERAL AUTHENTICATE"},
    {0x88, "AUTHENTICATE (obsolete)"},
    {0xB0, "READ BINARY"},
    {0xC2, "MANAGE SESSION / TRANSPARENT EXCHANGE"},
    {0xCA, "GET DATA"},
    {0xD6, "UPDATE BINARY"},
};

template <size_t N>
const char* FindIns(const InsRow (&table)[N], uint8_t ins)
{
    for (const InsRow& r : table)
        if (r.Ins == ins)
            return r.Name;
    return nullptr;
}

}  // namespace

// ---- cases -----------------------------------------------------------------

const char* ApduCaseName(ApduCase c)
{
    switch (c) {
    case ApduCase::None: return "none";
    case ApduCase::Case1: return "case 1";
    case ApduCase::Case2S: return "case 2S";
    case ApduCase::Case3S: return "case 3S";
    case ApduCase::Case4S: return "case 4S";
    case ApduCase::Case2E: return "case 2E";
    case ApduCase::Case3E: return "case 3E";
    case ApduCase::Case4E: return "case 4E";
    case ApduCase::Malformed: return "malformed";
    }
    return "none";
}

// The length cases of ISO/IEC 7816-3 (2006) 12.1.3 / ISO/IEC 7816-4 (2013)
// 5.1: after the 4 header bytes, nothing (case 1), Le (2S), Lc and data
// (3S), Lc, data and Le (4S); extended forms start with a 00 byte and carry
// two-byte fields (2E, 3E, 4E).
bool ParseApdu(const uint8_t* b, uint32_t n, ApduInfo& out, uint32_t base)
{
    out = ApduInfo{};
    if (b == nullptr || n < 4)
        return false;
    out.Cla = b[0];
    out.Ins = b[1];
    out.P1 = b[2];
    out.P2 = b[3];
    out.Offset = base;
    out.Length = n;
    auto bad = [&](const char* why) {
        out.Case = ApduCase::Malformed;
        out.Malformed = why;
        return true;
    };
    auto setLe = [&](uint32_t at, uint32_t size) {
        out.HasLe = true;
        out.LeOffset = base + at;
        out.LeSize = size;
        out.Le = size == 1 ? b[at] : (static_cast<uint32_t>(b[at + size - 2]) << 8 | b[at + size - 1]);
        out.Ne = out.Le != 0 ? out.Le : (size == 1 ? 256u : 65536u);
    };
    auto setData = [&](uint32_t at, uint32_t lc) {
        out.HasLc = true;
        out.Lc = lc;
        out.DataOffset = base + at;
        const uint32_t avail = n - at;
        out.DataLength = lc < avail ? lc : avail;
    };
    if (n == 4) {
        out.Case = ApduCase::Case1;
        return true;
    }
    if (n == 5) {
        setLe(4, 1);
        out.Case = ApduCase::Case2S;
        return true;
    }
    if (b[4] != 0) {
        const uint32_t lc = b[4];
        out.LcOffset = base + 4;
        out.LcSize = 1;
        setData(5, lc);
        const uint64_t end = 5ull + lc;
        if (n < end)
            return bad("Lc longer than the data");
        const uint32_t rest = n - static_cast<uint32_t>(end);
        if (rest == 0) {
            out.Case = ApduCase::Case3S;
            return true;
        }
        if (rest == 1) {
            setLe(static_cast<uint32_t>(end), 1);
            out.Case = ApduCase::Case4S;
            return true;
        }
        if (rest == 2 || (rest == 3 && b[end] == 0))
            return bad("extended Le after a short Lc");
        return bad("trailing bytes after Le");
    }
    // b4 == 0 with more bytes: the extended form.
    if (n == 6)
        return bad("extended length field cut short");
    if (n == 7) {
        setLe(5, 2);
        out.Case = ApduCase::Case2E;
        return true;
    }
    const uint32_t lc = static_cast<uint32_t>(b[5]) << 8 | b[6];
    out.LcOffset = base + 4;
    out.LcSize = 3;
    setData(7, lc);
    if (lc == 0)
        return bad("extended Lc of 0");
    const uint64_t end = 7ull + lc;
    if (n < end)
        return bad("Lc longer than the data");
    const uint32_t rest = n - static_cast<uint32_t>(end);
    if (rest == 0) {
        out.Case = ApduCase::Case3E;
        return true;
    }
    if (rest == 2) {
        setLe(static_cast<uint32_t>(end), 2);
        out.Case = ApduCase::Case4E;
        return true;
    }
    if (rest == 1)
        return bad("short Le after an extended Lc");
    return bad("trailing bytes after Le");
}

IoHeaderInfo ParseIoHeader(const uint8_t* data, uint32_t length)
{
    IoHeaderInfo h;
    if (data == nullptr || length < 8)
        return h;
    h.Present = true;
    h.Protocol = dec::GetU32(data);
    h.HeaderLength = dec::GetU32(data + 4);
    h.BodyOffset = h.HeaderLength >= 8 && h.HeaderLength <= length ? h.HeaderLength : 8;
    return h;
}

bool ParseTransmitApdu(const CTraceItem& item, ApduInfo& out)
{
    out = ApduInfo{};
    if (item.CmdId != kIoctlSmartcardTransmit || !item.DataIn)
        return false;
    const IoHeaderInfo h = ParseIoHeader(item.DataIn.get(), item.DataInLen);
    if (!h.Present)
        return false;
    return ParseApdu(item.DataIn.get() + h.BodyOffset, item.DataInLen - h.BodyOffset, out, h.BodyOffset);
}

bool ParseTransmitResponse(const CTraceItem& item, ResponseInfo& out)
{
    out = ResponseInfo{};
    if (item.CmdId != kIoctlSmartcardTransmit || !item.DataOut)
        return false;
    const IoHeaderInfo h = ParseIoHeader(item.DataOut.get(), item.DataOutLen);
    if (!h.Present || item.DataOutLen - h.BodyOffset < 2)
        return false;
    const uint8_t* p = item.DataOut.get();
    out.HasSw = true;
    out.SwOffset = item.DataOutLen - 2;
    out.Sw1 = p[out.SwOffset];
    out.Sw2 = p[out.SwOffset + 1];
    out.DataOffset = h.BodyOffset;
    out.DataLength = out.SwOffset - h.BodyOffset;
    return true;
}

// ---- class byte (ISO/IEC 7816-4 (2013) 5.4.1) ----------------------------------

bool ClaIsInterindustry(uint8_t cla)
{
    return (cla & 0xE0) == 0x00 || (cla & 0xC0) == 0x40;
}

bool ClaChaining(uint8_t cla)
{
    return ClaIsInterindustry(cla) && (cla & 0x10) != 0;
}

int ClaChannel(uint8_t cla)
{
    if ((cla & 0xE0) == 0x00)
        return cla & 0x03;
    if ((cla & 0xC0) == 0x40)
        return 4 + (cla & 0x0F);
    return -1;
}

std::string ClaText(uint8_t cla)
{
    std::string s;
    if (cla == 0x00)
        return "interindustry, channel 0";
    if (cla == 0xFF)
        return "reserved (PPS; PC/SC pseudo-APDU to the reader)";
    if ((cla & 0xE0) == 0x00) {
        s = "interindustry, channel " + Dec(static_cast<uint32_t>(cla & 3));
        switch ((cla >> 2) & 3) {
        case 1: s += ", proprietary secure messaging"; break;
        case 2: s += ", secure messaging, header not authenticated"; break;
        case 3: s += ", secure messaging, header authenticated"; break;
        default: break;
        }
    } else if ((cla & 0xC0) == 0x40) {
        s = "interindustry, channel " + Dec(4u + (cla & 0x0F));
        if (cla & 0x20)
            s += ", secure messaging, header not authenticated";
    } else if ((cla & 0x80) == 0) {
        return "reserved for future use";
    } else {
        // GlobalPlatform and EMV keep the interindustry meaning of the low
        // bits in class 8x: b3 secure messaging, b2-b1 channel.
        s = "proprietary";
        if ((cla & 0xF0) == 0x80 || (cla & 0xF0) == 0x90) {
            s += ", channel " + Dec(static_cast<uint32_t>(cla & 3));
            if (cla & 0x04)
                s += ", secure messaging";
        }
        return s;
    }
    if (cla & 0x10)
        s += ", command chaining (more follow)";
    return s;
}

const char* InsName(uint8_t cla, uint8_t ins)
{
    if (cla == 0xFF)
        return FindIns(kPcscIns, ins);
    if (cla & 0x80) {
        if (const char* n = FindIns(kProprietaryIns, ins))
            return n;
    }
    return FindIns(kInterindustryIns, ins);
}

// ---- status words -----------------------------------------------------------------

namespace {

struct SwRow {
    uint16_t Sw;
    const char* Meaning;
};

// ISO/IEC 7816-4 (2013) 5.6, tables 5 and 6, for the values with a fixed
// SW2; the counted ones are formatted in SwMeaning.
constexpr SwRow kIsoSw[] = {
    {0x9000, "normal processing, no further qualification"},
    {0x6200, "warning, memory unchanged: no information given"},
    {0x6281, "warning, memory unchanged: part of returned data may be corrupted"},
    {0x6282, "warning, memory unchanged: end of file or record reached before reading Ne bytes"},
    {0x6283, "warning, memory unchanged: selected file deactivated"},
    {0x6284, "warning, memory unchanged: file control information not formatted as specified"},
    {0x6285, "warning, memory unchanged: selected file in termination state"},
    {0x6286, "warning, memory unchanged: no input data available from a sensor on the card"},
    {0x6287, "warning, memory unchanged: at least one referenced record deactivated"},
    {0x6300, "warning, memory changed: no information given"},
    {0x6381, "warning, memory changed: file filled up by the last write"},
    {0x6400, "execution error, memory unchanged"},
    {0x6401, "execution error, memory unchanged: immediate response required by the card"},
    {0x6500, "execution error, memory changed: no information given"},
    {0x6581, "execution error, memory changed: memory failure"},
    {0x6600, "security-related issue"},
    {0x6700, "wrong length, no further indication"},
    {0x6800, "function in CLA not supported: no information given"},
    {0x6881, "function in CLA not supported: logical channel not supported"},
    {0x6882, "function in CLA not supported: secure messaging not supported"},
    {0x6883, "function in CLA not supported: last command of the chain expected"},
    {0x6884, "function in CLA not supported: command chaining not supported"},
    {0x6900, "command not allowed: no information given"},
    {0x6981, "command not allowed: command incompatible with file structure"},
    {0x6982, "command not allowed: security status not satisfied"},
    {0x6983, "command not allowed: authentication method blocked"},
    {0x6984, "command not allowed: reference data not usable"},
    {0x6985, "command not allowed: conditions of use not satisfied"},
    {0x6986, "command not allowed: no current EF"},
    {0x6987, "command not allowed: expected secure messaging data objects missing"},
    {0x6988, "command not allowed: incorrect secure messaging data objects"},
    {0x6A00, "wrong parameters P1-P2: no information given"},
    {0x6A80, "wrong parameters: incorrect parameters in the command data field"},
    {0x6A81, "wrong parameters: function not supported"},
    {0x6A82, "wrong parameters: file or application not found"},
    {0x6A83, "wrong parameters: record not found"},
    {0x6A84, "wrong parameters: not enough memory space in the file"},
    {0x6A85, "wrong parameters: Nc inconsistent with TLV structure"},
    {0x6A86, "wrong parameters: incorrect parameters P1-P2"},
    {0x6A87, "wrong parameters: Nc inconsistent with parameters P1-P2"},
    {0x6A88, "wrong parameters: referenced data or reference data not found"},
    {0x6A89, "wrong parameters: file already exists"},
    {0x6A8A, "wrong parameters: DF name already exists"},
    {0x6B00, "wrong parameters P1-P2"},
    {0x6D00, "instruction code not supported or invalid"},
    {0x6E00, "class not supported"},
    {0x6F00, "no precise diagnosis"},
};

// Additions of GlobalPlatform card standard 2.3 (11.1.3 and the
// command sections) and Java Card (applet selection).
constexpr SwRow kGpSw[] = {
    {0x6310, "more data available (GlobalPlatform)"},
    {0x6999, "applet selection failed (Java Card)"},
    {0x9484, "algorithm not supported (GlobalPlatform)"},
    {0x9485, "invalid key check value (GlobalPlatform)"},
};

template <size_t N>
const char* FindSw(const SwRow (&table)[N], uint16_t sw)
{
    for (const SwRow& r : table)
        if (r.Sw == sw)
            return r.Meaning;
    return nullptr;
}

}  // namespace

std::string SwMeaning(uint8_t sw1, uint8_t sw2)
{
    return SwMeaning(sw1, sw2, 0x00, -1);
}

std::string SwMeaning(uint8_t sw1, uint8_t sw2, uint8_t cla, int ins)
{
    std::string s;
    dec::AppendSwMeaning(s, sw1, sw2, cla, ins);
    return s;
}

void dec::AppendSwMeaning(std::string& out, uint8_t sw1, uint8_t sw2, uint8_t cla, int ins)
{
    const uint16_t sw = static_cast<uint16_t>(sw1 << 8 | sw2);
    auto counted = [&out](const char* before, uint32_t n, const char* after) {
        out += before;
        dec::AppendDec(out, n);
        out += after;
    };
    // Meanings that depend on the command (GlobalPlatform, EMV).
    if (ins >= 0 && (cla & 0x80) && cla != 0xFF) {
        if (sw == 0x6283 && ins == 0xA4) {
            out += "warning: card life cycle state is CARD_LOCKED (GlobalPlatform)";
            return;
        }
        if (sw == 0x6A88 && (ins == 0xCA || ins == 0xCB)) {
            out += "referenced data not found (GlobalPlatform)";
            return;
        }
    }
    if (ins == 0xA4 && sw == 0x6283) {
        out += "warning, memory unchanged: selected file deactivated (EMV: application blocked)";
        return;
    }
    if (ins == 0x20 && sw == 0x6983) {
        out += "command not allowed: authentication method blocked (PIN blocked)";
        return;
    }
    if (const char* m = FindSw(kIsoSw, sw)) {
        out += m;
        return;
    }
    if (const char* m = FindSw(kGpSw, sw)) {
        out += m;
        return;
    }
    switch (sw1) {
    case 0x61:
        if (sw2 == 0)
            out += "normal processing: 256 or more bytes still available";
        else
            counted("normal processing: ", sw2, " bytes still available");
        return;
    case 0x62:
        if (sw2 >= 0x02 && sw2 <= 0x80)
            counted("warning, memory unchanged: triggering by the card (", sw2, " bytes of query)");
        else
            out += "warning, memory unchanged";
        return;
    case 0x63:
        if ((sw2 & 0xF0) == 0xC0)
            counted("verification failed, ", sw2 & 0x0Fu, (sw2 & 0x0F) == 1 ? " try left" : " tries left");
        else
            out += "warning, memory changed";
        return;
    case 0x64:
        if (sw2 >= 0x02 && sw2 <= 0x80)
            counted("execution error, memory unchanged: triggering by the card (", sw2, " bytes of query)");
        else
            out += "execution error, memory unchanged";
        return;
    case 0x65: out += "execution error, memory changed"; return;
    case 0x66: out += "security-related issue"; return;
    case 0x67: out += "wrong length"; return;
    case 0x68: out += "function in CLA not supported"; return;
    case 0x69: out += "command not allowed"; return;
    case 0x6A: out += "wrong parameters P1-P2"; return;
    case 0x6C: counted("wrong Le, exact length ", sw2 == 0 ? 256u : sw2, ""); return;
    default: break;
    }
    if ((sw1 & 0xF0) == 0x90)
        out += "application-specific status (not defined by ISO/IEC 7816-4)";
    else
        out += "Unknown status word";
}

// ---- secrets in command data ---------------------------------------------------------

bool CommandCarriesSecret(uint8_t cla, uint8_t ins)
{
    if (cla == 0xFF)  // PC/SC part 3: VERIFY of a storage card, LOAD KEYS
        return ins == 0x20 || ins == 0x82;
    if (cla & 0x80) {
        // GlobalPlatform PUT KEY, EMV PIN CHANGE/UNBLOCK; proprietary classes
        // also carry the interindustry PIN commands.
        if (ins == 0xD8 || ins == 0x24)
            return true;
    }
    switch (ins) {
    case 0x20: case 0x21:  // VERIFY
    case 0x24: case 0x25:  // CHANGE REFERENCE DATA
    case 0x26: case 0x27:  // DISABLE VERIFICATION REQUIREMENT
    case 0x28: case 0x29:  // ENABLE VERIFICATION REQUIREMENT
    case 0x2C: case 0x2D:  // RESET RETRY COUNTER
        return true;
    default:
        return false;
    }
}

bool ItemCarriesSecret(const CTraceItem& item, ApduInfo* info)
{
    ApduInfo a;
    if (!ParseTransmitApdu(item, a)) {
        if (info)
            *info = a;
        return false;
    }
    if (info)
        *info = a;
    return a.DataLength > 0 && CommandCarriesSecret(a.Cla, a.Ins);
}
