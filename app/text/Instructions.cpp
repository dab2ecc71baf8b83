// The one instruction table (see Instructions.h). The names are typed in
// from the public definitions named above each family's rows.
#include "text/Instructions.h"

#include <vector>

namespace {

constexpr InsDef kIns[] = {
    // Interindustry (CLA 0X, 1X, 4X-7X): ISO/IEC 7816-4 (2013) table 4,
    // with the odd codes of the BER-TLV forms.
    {InsFamily::Interindustry, 0x04, "DEACTIVATE FILE", "DEACTIVATE FILE"},
    {InsFamily::Interindustry, 0x06, "DEACTIVATE RECORD", nullptr},
    {InsFamily::Interindustry, 0x08, "ACTIVATE RECORD", nullptr},
    {InsFamily::Interindustry, 0x0C, "ERASE RECORD", "ERASE RECORD"},
    {InsFamily::Interindustry, 0x0E, "ERASE BINARY", "ERASE BINARY"},
    {InsFamily::Interindustry, 0x0F, "ERASE BINARY", "ERASE BINARY"},
    {InsFamily::Interindustry, 0x10, "PERFORM SCQL OPERATION", "PERFORM SCQL OPERATION"},
    {InsFamily::Interindustry, 0x12, "PERFORM TRANSACTION OPERATION", "PERFORM TRANSACTION OPERATION"},
    {InsFamily::Interindustry, 0x14, "PERFORM USER OPERATION", "PERFORM USER OPERATION"},
    {InsFamily::Interindustry, 0x20, "VERIFY", "VERIFY"},
    {InsFamily::Interindustry, 0x21, "VERIFY", "VERIFY"},
    {InsFamily::Interindustry, 0x22, "MANAGE SECURITY ENVIRONMENT", "MANAGE SECURITY ENVIRONMENT"},
    {InsFamily::Interindustry, 0x23, "MANAGE SECURITY ENVIRONMENT", nullptr},
    {InsFamily::Interindustry, 0x24, "CHANGE REFERENCE DATA", "CHANGE REFERENCE DATA"},
    {InsFamily::Interindustry, 0x25, "CHANGE REFERENCE DATA", nullptr},
    {InsFamily::Interindustry, 0x26, "DISABLE VERIFICATION REQUIREMENT", "DISABLE VERIFICATION REQUIREMENT"},
    {InsFamily::Interindustry, 0x27, "DISABLE VERIFICATION REQUIREMENT", nullptr},
    {InsFamily::Interindustry, 0x28, "ENABLE VERIFICATION REQUIREMENT", "ENABLE VERIFICATION REQUIREMENT"},
    {InsFamily::Interindustry, 0x29, "ENABLE VERIFICATION REQUIREMENT", nullptr},
    {InsFamily::Interindustry, 0x2A, "PERFORM SECURITY OPERATION", "PERFORM SECURITY OPERATION"},
    {InsFamily::Interindustry, 0x2B, "PERFORM SECURITY OPERATION", nullptr},
    {InsFamily::Interindustry, 0x2C, "RESET RETRY COUNTER", "RESET RETRY COUNTER"},
    {InsFamily::Interindustry, 0x2D, "RESET RETRY COUNTER", nullptr},
    {InsFamily::Interindustry, 0x2E, "PERFORM BIOMETRIC OPERATION", nullptr},
    {InsFamily::Interindustry, 0x2F, "PERFORM BIOMETRIC OPERATION", nullptr},
    {InsFamily::Interindustry, 0x44, "ACTIVATE FILE", "ACTIVATE FILE"},
    {InsFamily::Interindustry, 0x46, "GENERATE ASYMMETRIC KEY PAIR", "GENERATE ASYMMETRIC KEY PAIR"},
    {InsFamily::Interindustry, 0x47, "GENERATE ASYMMETRIC KEY PAIR", nullptr},
    {InsFamily::Interindustry, 0x70, "MANAGE CHANNEL", "MANAGE CHANNEL"},
    {InsFamily::Interindustry, 0x82, "EXTERNAL (/ MUTUAL) AUTHENTICATE", "EXTERNAL (/ MUTUAL) AUTHENTICATE"},
    {InsFamily::Interindustry, 0x84, "GET CHALLENGE", "GET CHALLENGE"},
    {InsFamily::Interindustry, 0x86, "GENERAL AUTHENTICATE", "GENERAL AUTHENTICATE"},
    {InsFamily::Interindustry, 0x87, "GENERAL AUTHENTICATE", "GENERAL AUTHENTICATE"},
    {InsFamily::Interindustry, 0x88, "INTERNAL AUTHENTICATE", "INTERNAL AUTHENTICATE"},
    {InsFamily::Interindustry, 0xA0, "SEARCH BINARY", "SEARCH BINARY"},
    {InsFamily::Interindustry, 0xA1, "SEARCH BINARY", "SEARCH BINARY"},
    {InsFamily::Interindustry, 0xA2, "SEARCH RECORD", "SEARCH RECORD"},
    {InsFamily::Interindustry, 0xA4, "SELECT", "SELECT"},
    {InsFamily::Interindustry, 0xB0, "READ BINARY", "READ BINARY"},
    {InsFamily::Interindustry, 0xB1, "READ BINARY", "READ BINARY"},
    {InsFamily::Interindustry, 0xB2, "READ RECORD", "READ RECORD"},
    {InsFamily::Interindustry, 0xB3, "READ RECORD", "READ RECORD"},
    {InsFamily::Interindustry, 0xC0, "GET RESPONSE", "GET RESPONSE"},
    {InsFamily::Interindustry, 0xC2, "ENVELOPE", "ENVELOPE"},
    {InsFamily::Interindustry, 0xC3, "ENVELOPE", "ENVELOPE"},
    {InsFamily::Interindustry, 0xCA, "GET DATA", "GET DATA"},
    {InsFamily::Interindustry, 0xCB, "GET DATA", "GET DATA"},
    {InsFamily::Interindustry, 0xCC, "GET NEXT DATA", nullptr},
    {InsFamily::Interindustry, 0xCD, "GET NEXT DATA", nullptr},
    {InsFamily::Interindustry, 0xD0, "WRITE BINARY", "WRITE BINARY"},
    {InsFamily::Interindustry, 0xD1, "WRITE BINARY", "WRITE BINARY"},
    {InsFamily::Interindustry, 0xD2, "WRITE RECORD", "WRITE RECORD"},
    {InsFamily::Interindustry, 0xD6, "UPDATE BINARY", "UPDATE BINARY"},
    {InsFamily::Interindustry, 0xD7, "UPDATE BINARY", "UPDATE BINARY"},
    {InsFamily::Interindustry, 0xDA, "PUT DATA", "PUT DATA"},
    {InsFamily::Interindustry, 0xDB, "PUT DATA", "PUT DATA"},
    {InsFamily::Interindustry, 0xDC, "UPDATE RECORD", "UPDATE RECORD"},
    {InsFamily::Interindustry, 0xDD, "UPDATE RECORD", "UPDATE RECORD"},
    {InsFamily::Interindustry, 0xE0, "CREATE FILE", "CREATE FILE"},
    {InsFamily::Interindustry, 0xE2, "APPEND RECORD", "APPEND RECORD"},
    {InsFamily::Interindustry, 0xE4, "DELETE FILE", "DELETE FILE"},
    {InsFamily::Interindustry, 0xE6, "TERMINATE DF", "TERMINATE DF"},
    {InsFamily::Interindustry, 0xE8, "TERMINATE EF", "TERMINATE EF"},
    {InsFamily::Interindustry, 0xFE, "TERMINATE CARD USAGE", "TERMINATE CARD USAGE"},
    // Proprietary classes 8X-FX: GlobalPlatform card specification 2.3
    // (chapter 11) and EMV 4.3 Book 3 (section 6.5).
    {InsFamily::Proprietary, 0x16, "CARD BLOCK", nullptr},  // EMV
    {InsFamily::Proprietary, 0x18, "APPLICATION UNBLOCK", nullptr},  // EMV
    {InsFamily::Proprietary, 0x1E, "APPLICATION BLOCK", nullptr},  // EMV
    {InsFamily::Proprietary, 0x24, "PIN CHANGE/UNBLOCK", "CHANGE REFERENCE DATA"},  // EMV
    {InsFamily::Proprietary, 0x50, "INITIALIZE UPDATE", nullptr},  // GlobalPlatform
    {InsFamily::Proprietary, 0x78, "END R-MAC SESSION", nullptr},  // GlobalPlatform
    {InsFamily::Proprietary, 0x7A, "BEGIN R-MAC SESSION", nullptr},  // GlobalPlatform
    {InsFamily::Proprietary, 0x82, "EXTERNAL AUTHENTICATE", "EXTERNAL (/ MUTUAL) AUTHENTICATE"},  // GlobalPlatform
    {InsFamily::Proprietary, 0xA8, "GET PROCESSING OPTIONS", nullptr},  // EMV
    {InsFamily::Proprietary, 0xAE, "GENERATE AC", nullptr},  // EMV
    {InsFamily::Proprietary, 0xCA, "GET DATA", "GET DATA"},  // GlobalPlatform, EMV
    {InsFamily::Proprietary, 0xCB, "GET DATA", "GET DATA"},  // GlobalPlatform
    {InsFamily::Proprietary, 0xD8, "PUT KEY", nullptr},  // GlobalPlatform
    {InsFamily::Proprietary, 0xE2, "STORE DATA", "APPEND RECORD"},  // GlobalPlatform
    {InsFamily::Proprietary, 0xE4, "DELETE", "DELETE FILE"},  // GlobalPlatform
    {InsFamily::Proprietary, 0xE6, "INSTALL", "TERMINATE DF"},  // GlobalPlatform
    {InsFamily::Proprietary, 0xE8, "LOAD", "TERMINATE EF"},  // GlobalPlatform
    {InsFamily::Proprietary, 0xF0, "SET STATUS", nullptr},  // GlobalPlatform
    {InsFamily::Proprietary, 0xF2, "GET STATUS", nullptr},  // GlobalPlatform
    // Class FF, answered by the reader itself: PC/SC part 3 (version 2.02)
    // section 3.2.2; 00 is the direct transmit of many contactless readers.
    {InsFamily::Reader, 0x00, "DIRECT TRANSMIT", nullptr},  // reader escape to the contactless chip (ACS and others)
    {InsFamily::Reader, 0x20, "VERIFY", "VERIFY"},  // storage card PIN
    {InsFamily::Reader, 0x82, "LOAD KEYS", "EXTERNAL (/ MUTUAL) AUTHENTICATE"},
    {InsFamily::Reader, 0x86, "GENERAL AUTHENTICATE", "GENERAL AUTHENTICATE"},
    {InsFamily::Reader, 0x88, "AUTHENTICATE (obsolete)", "INTERNAL AUTHENTICATE"},
    {InsFamily::Reader, 0xB0, "READ BINARY", "READ BINARY"},
    {InsFamily::Reader, 0xC2, "MANAGE SESSION / TRANSPARENT EXCHANGE", "ENVELOPE"},
    {InsFamily::Reader, 0xCA, "GET DATA", "GET DATA"},  // UID or historical bytes (ATS)
    {InsFamily::Reader, 0xD6, "UPDATE BINARY", "UPDATE BINARY"},
    // Class A0, the SIM: TS 51.011 section 9.2 (and the toolkit commands of
    // TS 51.014 / TS 102 223).
    {InsFamily::Sim, 0x04, "INVALIDATE", "DEACTIVATE FILE"},
    {InsFamily::Sim, 0x10, "TERMINAL PROFILE", "PERFORM SCQL OPERATION"},
    {InsFamily::Sim, 0x12, "FETCH", "PERFORM TRANSACTION OPERATION"},
    {InsFamily::Sim, 0x14, "TERMINAL RESPONSE", "PERFORM USER OPERATION"},
    {InsFamily::Sim, 0x20, "VERIFY CHV", "VERIFY"},
    {InsFamily::Sim, 0x24, "CHANGE CHV", "CHANGE REFERENCE DATA"},
    {InsFamily::Sim, 0x26, "DISABLE CHV", "DISABLE VERIFICATION REQUIREMENT"},
    {InsFamily::Sim, 0x28, "ENABLE CHV", "ENABLE VERIFICATION REQUIREMENT"},
    {InsFamily::Sim, 0x2C, "UNBLOCK CHV", "RESET RETRY COUNTER"},
    {InsFamily::Sim, 0x32, "INCREASE", nullptr},
    {InsFamily::Sim, 0x44, "REHABILITATE", "ACTIVATE FILE"},
    {InsFamily::Sim, 0x88, "RUN GSM ALGORITHM", "INTERNAL AUTHENTICATE"},
    {InsFamily::Sim, 0xA2, "SEEK", "SEARCH RECORD"},
    {InsFamily::Sim, 0xA4, "SELECT", "SELECT"},
    {InsFamily::Sim, 0xB0, "READ BINARY", "READ BINARY"},
    {InsFamily::Sim, 0xB2, "READ RECORD", "READ RECORD"},
    {InsFamily::Sim, 0xC0, "GET RESPONSE", "GET RESPONSE"},
    {InsFamily::Sim, 0xC2, "ENVELOPE", "ENVELOPE"},
    {InsFamily::Sim, 0xD6, "UPDATE BINARY", "UPDATE BINARY"},
    {InsFamily::Sim, 0xDC, "UPDATE RECORD", "UPDATE RECORD"},
    {InsFamily::Sim, 0xF2, "STATUS", nullptr},
    {InsFamily::Sim, 0xFA, "SLEEP", nullptr},
    // The UICC's own commands in the classes 8X, CX, EX: TS 102 221 section
    // 10.1.2 and TS 102 223. STATUS shares F2 with GlobalPlatform's GET
    // STATUS; its P1 is 00 to 02, GET STATUS's 10 and above.
    {InsFamily::Uicc, 0x10, "TERMINAL PROFILE", "PERFORM SCQL OPERATION"},
    {InsFamily::Uicc, 0x12, "FETCH", "PERFORM TRANSACTION OPERATION"},
    {InsFamily::Uicc, 0x14, "TERMINAL RESPONSE", "PERFORM USER OPERATION"},
    {InsFamily::Uicc, 0x32, "INCREASE", nullptr},
    {InsFamily::Uicc, 0x73, "MANAGE SECURE CHANNEL", nullptr},
    {InsFamily::Uicc, 0x75, "TRANSACT DATA", nullptr},
    {InsFamily::Uicc, 0x76, "SUSPEND UICC", nullptr},
    {InsFamily::Uicc, 0xAA, "TERMINAL CAPABILITY", nullptr},
    {InsFamily::Uicc, 0xC2, "ENVELOPE", "ENVELOPE"},
    {InsFamily::Uicc, 0xF2, "STATUS", nullptr, 0x02},
};

bool Matches(const InsDef& r, InsFamily family, uint8_t ins, int p1)
{
    if (r.Family != family || r.Ins != ins)
        return false;
    if (r.P1Max == 0xFF)
        return true;
    return p1 >= 0 && p1 <= r.P1Max;
}

constexpr size_t kFamilies = 5;

// The first row of each family and byte, built once: rows that hold for any
// P1 in `any`, the few that depend on P1 in `byP1` (scanned).
struct FamilyIndex {
    const InsDef* any[kFamilies][256] = {};
    std::vector<const InsDef*> byP1;
    FamilyIndex()
    {
        for (const InsDef& r : kIns) {
            if (r.P1Max != 0xFF)
                byP1.push_back(&r);
            else if (any[static_cast<size_t>(r.Family)][r.Ins] == nullptr)
                any[static_cast<size_t>(r.Family)][r.Ins] = &r;
        }
    }
};

const FamilyIndex& Index()
{
    static const FamilyIndex index;
    return index;
}

const InsDef* Find(InsFamily family, uint8_t ins, int p1)
{
    const FamilyIndex& x = Index();
    // A row that depends on P1 comes before the general one of its byte
    // (written first in the table for its family).
    if (p1 >= 0)
        for (const InsDef* r : x.byP1)
            if (Matches(*r, family, ins, p1))
                return r;
    return x.any[static_cast<size_t>(family)][ins];
}

// The list's text of each INS byte, from the interindustry rows (the list
// reads no class): built once.
struct ListIndex {
    const char* Text[256] = {};
    ListIndex()
    {
        for (const InsDef& r : kIns)
            if (r.Family == InsFamily::Interindustry && r.ListText != nullptr && Text[r.Ins] == nullptr)
                Text[r.Ins] = r.ListText;
    }
};

}  // namespace

std::span<const InsDef> InsDefs()
{
    return kIns;
}

const char* InsFamilyName(InsFamily family)
{
    switch (family) {
    case InsFamily::Interindustry: return "interindustry";
    case InsFamily::Proprietary: return "proprietary";
    case InsFamily::Reader: return "reader";
    case InsFamily::Sim: return "SIM";
    case InsFamily::Uicc: return "UICC";
    }
    return "proprietary";
}

InsFamily ClassFamily(uint8_t cla)
{
    if (cla == 0xFF)
        return InsFamily::Reader;
    if (cla == 0xA0)
        return InsFamily::Sim;
    // ISO/IEC 7816-4 (2013) 5.4.1: 000X XXXX and 01XX XXXX are interindustry.
    if ((cla & 0xE0) == 0x00 || (cla & 0xC0) == 0x40)
        return InsFamily::Interindustry;
    return InsFamily::Proprietary;
}

bool ClaIsUiccProprietary(uint8_t cla)
{
    const uint8_t high = cla & 0xF0;
    return high == 0x80 || high == 0xC0 || high == 0xE0;
}

const InsDef* FindIns(uint8_t cla, uint8_t ins, int p1)
{
    switch (ClassFamily(cla)) {
    case InsFamily::Reader: return Find(InsFamily::Reader, ins, p1);
    case InsFamily::Sim: return Find(InsFamily::Sim, ins, p1);
    case InsFamily::Interindustry: return Find(InsFamily::Interindustry, ins, p1);
    default: break;
    }
    if (ClaIsUiccProprietary(cla))
        if (const InsDef* r = Find(InsFamily::Uicc, ins, p1))
            return r;
    if (const InsDef* r = Find(InsFamily::Proprietary, ins, p1))
        return r;
    // Proprietary classes also carry the interindustry commands.
    return Find(InsFamily::Interindustry, ins, p1);
}

const char* InsName(uint8_t cla, uint8_t ins)
{
    return InsName(cla, ins, -1);
}

const char* InsName(uint8_t cla, uint8_t ins, int p1)
{
    const InsDef* r = FindIns(cla, ins, p1);
    return r ? r->Name : nullptr;
}

const char* GetCardCommandName(uint32_t ins)
{
    static const ListIndex index;
    return ins < 256 ? index.Text[ins] : nullptr;
}
