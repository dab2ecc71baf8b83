// Command APDUs: the class byte and the commands whose data carry secrets.
// (The APDU reader, instruction names and status words are in app/text.)
#include "decode/Decode.h"
#include "decode/DecodeUtil.h"

#include "store/TraceItem.h"

using dec::Dec;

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
    if (cla == 0xA0)
        return "GSM SIM (TS 51.011)";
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

// ---- secrets in command data ---------------------------------------------------------

bool CommandCarriesSecret(uint8_t cla, uint8_t ins)
{
    if (cla == 0xFF)  // PC/SC part 3: VERIFY of a storage card, LOAD KEYS
        return ins == 0x20 || ins == 0x82;
    if (cla & 0x80) {
        // GlobalPlatform PUT KEY, EMV PIN CHANGE/UNBLOCK; proprietary classes
        // also carry the interindustry PIN commands.
        if (ins == 0x24)
            return true;
    }
    if (ins == 0xD8)  // PUT KEY, under any class
        return true;
    switch (ins) {
    case 0x20:
    case 0x21:  // VERIFY
    case 0x24:
    case 0x25:  // CHANGE REFERENCE DATA
    case 0x26:
    case 0x27:  // DISABLE VERIFICATION REQUIREMENT
    case 0x28:
    case 0x29:  // ENABLE VERIFICATION REQUIREMENT
    case 0x2C:
    case 0x2D:  // RESET RETRY COUNTER
        return true;
    default: return false;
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
