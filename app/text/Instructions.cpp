// The one instruction table (see Instructions.h). The names are typed in
// from the public definitions named above each family's rows.
#include "text/Instructions.h"

#include <vector>

namespace {

// Each row holds the family, the INS byte, the decoder's name, the command list's text and, for
// UICC STATUS alone, a highest P1. Where a family has two general rows for one byte, the first is
// used, so order matters there. The list texts of the other families repeat the interindustry text
// of the same byte, even where the command differs: proprietary 0xE6 is INSTALL but carries
// "TERMINATE DF".
constexpr InsDef kIns[] = {
    // Interindustry (CLA 0X, 1X, 4X-7X): ISO/IEC 7816-4 (2013) table 4,
    // with the odd codes of the BER-TLV forms.
    {CmdFamily::Interindustry, 0x04, "DEACTIVATE FILE", "DEACTIVATE FILE"},
    {CmdFamily::Interindustry, 0x06, "DEACTIVATE RECORD", nullptr},
    {CmdFamily::Interindustry, 0x08, "ACTIVATE RECORD", nullptr},
    {CmdFamily::Interindustry, 0x0C, "ERASE RECORD", "ERASE RECORD"},
    {CmdFamily::Interindustry, 0x0E, "ERASE BINARY", "ERASE BINARY"},
    {CmdFamily::Interindustry, 0x0F, "ERASE BINARY", "ERASE BINARY"},
    {CmdFamily::Interindustry, 0x10, "PERFORM SCQL OPERATION", "PERFORM SCQL OPERATION"},
    {CmdFamily::Interindustry, 0x12, "PERFORM TRANSACTION OPERATION", "PERFORM TRANSACTION OPERATION"},
    {CmdFamily::Interindustry, 0x14, "PERFORM USER OPERATION", "PERFORM USER OPERATION"},
    {CmdFamily::Interindustry, 0x20, "VERIFY", "VERIFY"},
    {CmdFamily::Interindustry, 0x21, "VERIFY", "VERIFY"},
    {CmdFamily::Interindustry, 0x22, "MANAGE SECURITY ENVIRONMENT", "MANAGE SECURITY ENVIRONMENT"},
    {CmdFamily::Interindustry, 0x23, "MANAGE SECURITY ENVIRONMENT", nullptr},
    {CmdFamily::Interindustry, 0x24, "CHANGE REFERENCE DATA", "CHANGE REFERENCE DATA"},
    {CmdFamily::Interindustry, 0x25, "CHANGE REFERENCE DATA", nullptr},
    {CmdFamily::Interindustry, 0x26, "DISABLE VERIFICATION REQUIREMENT", "DISABLE VERIFICATION REQUIREMENT"},
    {CmdFamily::Interindustry, 0x27, "DISABLE VERIFICATION REQUIREMENT", nullptr},
    {CmdFamily::Interindustry, 0x28, "ENABLE VERIFICATION REQUIREMENT", "ENABLE VERIFICATION REQUIREMENT"},
    {CmdFamily::Interindustry, 0x29, "ENABLE VERIFICATION REQUIREMENT", nullptr},
    {CmdFamily::Interindustry, 0x2A, "PERFORM SECURITY OPERATION", "PERFORM SECURITY OPERATION"},
    {CmdFamily::Interindustry, 0x2B, "PERFORM SECURITY OPERATION", nullptr},
    {CmdFamily::Interindustry, 0x2C, "RESET RETRY COUNTER", "RESET RETRY COUNTER"},
    {CmdFamily::Interindustry, 0x2D, "RESET RETRY COUNTER", nullptr},
    {CmdFamily::Interindustry, 0x2E, "PERFORM BIOMETRIC OPERATION", nullptr},
    {CmdFamily::Interindustry, 0x2F, "PERFORM BIOMETRIC OPERATION", nullptr},
    {CmdFamily::Interindustry, 0x44, "ACTIVATE FILE", "ACTIVATE FILE"},
    {CmdFamily::Interindustry, 0x46, "GENERATE ASYMMETRIC KEY PAIR", "GENERATE ASYMMETRIC KEY PAIR"},
    {CmdFamily::Interindustry, 0x47, "GENERATE ASYMMETRIC KEY PAIR", nullptr},
    {CmdFamily::Interindustry, 0x70, "MANAGE CHANNEL", "MANAGE CHANNEL"},
    {CmdFamily::Interindustry, 0x82, "EXTERNAL (/ MUTUAL) AUTHENTICATE", "EXTERNAL (/ MUTUAL) AUTHENTICATE"},
    {CmdFamily::Interindustry, 0x84, "GET CHALLENGE", "GET CHALLENGE"},
    {CmdFamily::Interindustry, 0x86, "GENERAL AUTHENTICATE", "GENERAL AUTHENTICATE"},
    {CmdFamily::Interindustry, 0x87, "GENERAL AUTHENTICATE", "GENERAL AUTHENTICATE"},
    {CmdFamily::Interindustry, 0x88, "INTERNAL AUTHENTICATE", "INTERNAL AUTHENTICATE"},
    {CmdFamily::Interindustry, 0xA0, "SEARCH BINARY", "SEARCH BINARY"},
    {CmdFamily::Interindustry, 0xA1, "SEARCH BINARY", "SEARCH BINARY"},
    {CmdFamily::Interindustry, 0xA2, "SEARCH RECORD", "SEARCH RECORD"},
    {CmdFamily::Interindustry, 0xA4, "SELECT", "SELECT"},
    {CmdFamily::Interindustry, 0xB0, "READ BINARY", "READ BINARY"},
    {CmdFamily::Interindustry, 0xB1, "READ BINARY", "READ BINARY"},
    {CmdFamily::Interindustry, 0xB2, "READ RECORD", "READ RECORD"},
    {CmdFamily::Interindustry, 0xB3, "READ RECORD", "READ RECORD"},
    {CmdFamily::Interindustry, 0xC0, "GET RESPONSE", "GET RESPONSE"},
    {CmdFamily::Interindustry, 0xC2, "ENVELOPE", "ENVELOPE"},
    {CmdFamily::Interindustry, 0xC3, "ENVELOPE", "ENVELOPE"},
    {CmdFamily::Interindustry, 0xCA, "GET DATA", "GET DATA"},
    {CmdFamily::Interindustry, 0xCB, "GET DATA", "GET DATA"},
    {CmdFamily::Interindustry, 0xCC, "GET NEXT DATA", nullptr},
    {CmdFamily::Interindustry, 0xCD, "GET NEXT DATA", nullptr},
    {CmdFamily::Interindustry, 0xD0, "WRITE BINARY", "WRITE BINARY"},
    {CmdFamily::Interindustry, 0xD1, "WRITE BINARY", "WRITE BINARY"},
    {CmdFamily::Interindustry, 0xD2, "WRITE RECORD", "WRITE RECORD"},
    {CmdFamily::Interindustry, 0xD6, "UPDATE BINARY", "UPDATE BINARY"},
    {CmdFamily::Interindustry, 0xD7, "UPDATE BINARY", "UPDATE BINARY"},
    {CmdFamily::Interindustry, 0xDA, "PUT DATA", "PUT DATA"},
    {CmdFamily::Interindustry, 0xDB, "PUT DATA", "PUT DATA"},
    {CmdFamily::Interindustry, 0xDC, "UPDATE RECORD", "UPDATE RECORD"},
    {CmdFamily::Interindustry, 0xDD, "UPDATE RECORD", "UPDATE RECORD"},
    {CmdFamily::Interindustry, 0xE0, "CREATE FILE", "CREATE FILE"},
    {CmdFamily::Interindustry, 0xE2, "APPEND RECORD", "APPEND RECORD"},
    {CmdFamily::Interindustry, 0xE4, "DELETE FILE", "DELETE FILE"},
    {CmdFamily::Interindustry, 0xE6, "TERMINATE DF", "TERMINATE DF"},
    {CmdFamily::Interindustry, 0xE8, "TERMINATE EF", "TERMINATE EF"},
    {CmdFamily::Interindustry, 0xFE, "TERMINATE CARD USAGE", "TERMINATE CARD USAGE"},
    // Proprietary classes 8X-FX: GlobalPlatform Card v2.3 (GPC_SPE_034)
    // (chapter 11) and EMV 4.3 Book 3 (section 6.5).
    {CmdFamily::Proprietary, 0x16, "CARD BLOCK", nullptr},                                        // EMV
    {CmdFamily::Proprietary, 0x18, "APPLICATION UNBLOCK", nullptr},                               // EMV
    {CmdFamily::Proprietary, 0x1E, "APPLICATION BLOCK", nullptr},                                 // EMV
    {CmdFamily::Proprietary, 0x24, "PIN CHANGE/UNBLOCK", "CHANGE REFERENCE DATA"},                // EMV
    {CmdFamily::Proprietary, 0x50, "INITIALIZE UPDATE", nullptr},                                 // GlobalPlatform
    {CmdFamily::Proprietary, 0x78, "END R-MAC SESSION", nullptr},                                 // GlobalPlatform
    {CmdFamily::Proprietary, 0x7A, "BEGIN R-MAC SESSION", nullptr},                               // GlobalPlatform
    {CmdFamily::Proprietary, 0x82, "EXTERNAL AUTHENTICATE", "EXTERNAL (/ MUTUAL) AUTHENTICATE"},  // GlobalPlatform
    {CmdFamily::Proprietary, 0xA8, "GET PROCESSING OPTIONS", nullptr},                            // EMV
    {CmdFamily::Proprietary, 0xAE, "GENERATE AC", nullptr},                                       // EMV
    {CmdFamily::Proprietary, 0xCA, "GET DATA", "GET DATA"},                                       // GlobalPlatform, EMV
    {CmdFamily::Proprietary, 0xCB, "GET DATA", "GET DATA"},                                       // GlobalPlatform
    {CmdFamily::Proprietary, 0xD8, "PUT KEY", nullptr},                                           // GlobalPlatform
    {CmdFamily::Proprietary, 0xE2, "STORE DATA", "APPEND RECORD"},                                // GlobalPlatform
    {CmdFamily::Proprietary, 0xE4, "DELETE", "DELETE FILE"},                                      // GlobalPlatform
    {CmdFamily::Proprietary, 0xE6, "INSTALL", "TERMINATE DF"},                                    // GlobalPlatform
    {CmdFamily::Proprietary, 0xE8, "LOAD", "TERMINATE EF"},                                       // GlobalPlatform
    {CmdFamily::Proprietary, 0xF0, "SET STATUS", nullptr},                                        // GlobalPlatform
    {CmdFamily::Proprietary, 0xF2, "GET STATUS", nullptr},                                        // GlobalPlatform
    // Class FF, answered by the reader itself: PC/SC part 3 (version 2.02)
    // section 3.2.2; 00 is the direct transmit of many contactless readers.
    {CmdFamily::Reader, 0x00, "DIRECT TRANSMIT", nullptr},  // reader escape to the contactless chip (ACS and others)
    {CmdFamily::Reader, 0x20, "VERIFY", "VERIFY"},          // storage card PIN
    {CmdFamily::Reader, 0x82, "LOAD KEYS", "EXTERNAL (/ MUTUAL) AUTHENTICATE"},
    {CmdFamily::Reader, 0x86, "GENERAL AUTHENTICATE", "GENERAL AUTHENTICATE"},
    {CmdFamily::Reader, 0x88, "AUTHENTICATE (obsolete)", "INTERNAL AUTHENTICATE"},
    {CmdFamily::Reader, 0xB0, "READ BINARY", "READ BINARY"},
    {CmdFamily::Reader, 0xC2, "MANAGE SESSION / TRANSPARENT EXCHANGE", "ENVELOPE"},
    {CmdFamily::Reader, 0xCA, "GET DATA", "GET DATA"},  // UID or historical bytes (ATS)
    {CmdFamily::Reader, 0xD6, "UPDATE BINARY", "UPDATE BINARY"},
    // Class A0, the SIM: TS 51.011 section 9.2 (and the toolkit commands of
    // TS 51.014 / TS 102 223).
    {CmdFamily::Sim, 0x04, "INVALIDATE", "DEACTIVATE FILE"},
    {CmdFamily::Sim, 0x10, "TERMINAL PROFILE", "PERFORM SCQL OPERATION"},
    {CmdFamily::Sim, 0x12, "FETCH", "PERFORM TRANSACTION OPERATION"},
    {CmdFamily::Sim, 0x14, "TERMINAL RESPONSE", "PERFORM USER OPERATION"},
    {CmdFamily::Sim, 0x20, "VERIFY CHV", "VERIFY"},
    {CmdFamily::Sim, 0x24, "CHANGE CHV", "CHANGE REFERENCE DATA"},
    {CmdFamily::Sim, 0x26, "DISABLE CHV", "DISABLE VERIFICATION REQUIREMENT"},
    {CmdFamily::Sim, 0x28, "ENABLE CHV", "ENABLE VERIFICATION REQUIREMENT"},
    {CmdFamily::Sim, 0x2C, "UNBLOCK CHV", "RESET RETRY COUNTER"},
    {CmdFamily::Sim, 0x32, "INCREASE", nullptr},
    {CmdFamily::Sim, 0x44, "REHABILITATE", "ACTIVATE FILE"},
    {CmdFamily::Sim, 0x88, "RUN GSM ALGORITHM", "INTERNAL AUTHENTICATE"},
    {CmdFamily::Sim, 0xA2, "SEEK", "SEARCH RECORD"},
    {CmdFamily::Sim, 0xA4, "SELECT", "SELECT"},
    {CmdFamily::Sim, 0xB0, "READ BINARY", "READ BINARY"},
    {CmdFamily::Sim, 0xB2, "READ RECORD", "READ RECORD"},
    {CmdFamily::Sim, 0xC0, "GET RESPONSE", "GET RESPONSE"},
    {CmdFamily::Sim, 0xC2, "ENVELOPE", "ENVELOPE"},
    {CmdFamily::Sim, 0xD6, "UPDATE BINARY", "UPDATE BINARY"},
    {CmdFamily::Sim, 0xDC, "UPDATE RECORD", "UPDATE RECORD"},
    {CmdFamily::Sim, 0xF2, "STATUS", nullptr},
    {CmdFamily::Sim, 0xFA, "SLEEP", nullptr},
    // The UICC's own commands in the classes 8X, CX, EX: TS 102 221 section
    // 10.1.2 and TS 102 223. STATUS shares F2 with GlobalPlatform's GET
    // STATUS; its P1 is 00 to 02, GET STATUS's 10 and above.
    {CmdFamily::Uicc, 0x10, "TERMINAL PROFILE", "PERFORM SCQL OPERATION"},
    {CmdFamily::Uicc, 0x12, "FETCH", "PERFORM TRANSACTION OPERATION"},
    {CmdFamily::Uicc, 0x14, "TERMINAL RESPONSE", "PERFORM USER OPERATION"},
    {CmdFamily::Uicc, 0x32, "INCREASE", nullptr},
    {CmdFamily::Uicc, 0x73, "MANAGE SECURE CHANNEL", nullptr},
    {CmdFamily::Uicc, 0x75, "TRANSACT DATA", nullptr},
    {CmdFamily::Uicc, 0x76, "SUSPEND UICC", nullptr},
    {CmdFamily::Uicc, 0xAA, "TERMINAL CAPABILITY", nullptr},
    {CmdFamily::Uicc, 0xC2, "ENVELOPE", "ENVELOPE"},
    {CmdFamily::Uicc, 0xF2, "STATUS", nullptr, 0x02},
};

// Tests one row against family, INS byte and P1. A negative p1 means that P1 is not known; such a
// call can match only a row that holds for any P1.
bool Matches(const InsDef& r, CmdFamily family, uint8_t ins, int p1)
{
    if (r.Family != family || r.Ins != ins)
        return false;
    // 0xFF marks a row without a P1 limit, so it matches before p1 is looked at, even when p1 is
    // negative.
    if (r.P1Max == 0xFF)
        return true;
    // The limit is inclusive: with P1Max 0x02, the values 0, 1 and 2 match and 3 does not. The
    // test for p1 >= 0 keeps an unknown P1 of -1 from passing as a small one.
    return p1 >= 0 && p1 <= r.P1Max;
}

// Size of the first dimension of FamilyIndex::any, which is indexed by the numeric value of
// CmdFamily. Each enumerator must therefore stay below 5; a new family needs this number raised,
// or the index is written out of bounds.
constexpr size_t kFamilies = 5;

// The first row of each family and byte, built once: rows that hold for any
// P1 in `any`, the few that depend on P1 in `byP1` (scanned).
struct FamilyIndex {
    // Starts as all null, which both marks a slot as free while the index is built and tells Find
    // afterwards that the family has no general row for that byte. The pointers lead into kIns,
    // which lives as long as the program.
    const InsDef* any[kFamilies][256] = {};
    std::vector<const InsDef*> byP1;
    FamilyIndex()
    {
        // Walks the table once, in order. A row with a P1 limit goes into byP1 only and leaves its
        // slot in `any` empty, so a P1 outside the limit does not find it by accident. A general
        // row takes its slot only if that is still free, which makes the first one win.
        for (const InsDef& r : kIns) {
            if (r.P1Max != 0xFF)
                byP1.push_back(&r);
            else if (any[static_cast<size_t>(r.Family)][r.Ins] == nullptr)
                any[static_cast<size_t>(r.Family)][r.Ins] = &r;
        }
    }
};

// Builds the index on the first call and hands out the same object afterwards. The language
// guarantees that a function-local static is initialised once even when several threads arrive
// together, and the index is constant from then on, so reading it needs no lock.
const FamilyIndex& Index()
{
    static const FamilyIndex index;
    return index;
}

// Looks in one family only; falling back from one family to another is the work of FindIns. Rows
// with a P1 limit are tried first, then the general row. For UICC 0xF2, P1 = 0x01 gives the STATUS
// row, while 0x40 gives nullptr because that byte has no general UICC row.
const InsDef* Find(CmdFamily family, uint8_t ins, int p1)
{
    const FamilyIndex& x = Index();
    // A row that depends on P1 comes before the general one of its byte
    // (written first in the table for its family).
    if (p1 >= 0)
        for (const InsDef* r : x.byP1)
            if (Matches(*r, family, ins, p1))
                return r;
    // Reached when P1 is unknown or no limited row fits. The INS byte cannot exceed 255, so the
    // second index is always in range.
    return x.any[static_cast<size_t>(family)][ins];
}

// The list's text of each INS byte, from the interindustry rows (the list
// reads no class): built once.
struct ListIndex {
    // A byte stays nullptr when no interindustry row gives it a list text, such as 0x2E, which has
    // a name but no text.
    const char* Text[256] = {};
    ListIndex()
    {
        // Only interindustry rows count, and the first text for a byte is kept. The texts in the
        // rows of other families play no part in this lookup.
        for (const InsDef& r : kIns)
            if (r.Family == CmdFamily::Interindustry && r.ListText != nullptr && Text[r.Ins] == nullptr)
                Text[r.Ins] = r.ListText;
    }
};

}  // namespace

// The whole table in its written order, as a view of static data. One INS byte can appear once for
// each of several families, so a reader of the rows must look at Family as well.
std::span<const InsDef> InsDefs()
{
    return kIns;
}

// Short text for a family, never nullptr. The switch has no default case, so a compiler can warn
// when an enumerator is added without a text.
const char* CmdFamilyName(CmdFamily family)
{
    switch (family) {
    case CmdFamily::Interindustry: return "interindustry";
    case CmdFamily::Proprietary: return "proprietary";
    case CmdFamily::Reader: return "reader";
    case CmdFamily::Sim: return "SIM";
    case CmdFamily::Uicc: return "UICC";
    }
    // Reached only for a value that is none of the enumerators, for instance one cast from a
    // number.
    return "proprietary";
}

// Sorts a class byte into one of four families. It never returns Uicc: those classes come out as
// Proprietary, and FindIns asks ClaIsUiccProprietary to tell them apart.
CmdFamily ClassFamily(uint8_t cla)
{
    // 0xFF and 0xA0 are single values picked out of the range that would otherwise end up as
    // Proprietary, so they have to be tested before the last return.
    if (cla == 0xFF)
        return CmdFamily::Reader;
    if (cla == 0xA0)
        return CmdFamily::Sim;
    // ISO/IEC 7816-4 (2013) 5.4.1: 000X XXXX and 01XX XXXX are interindustry.
    if ((cla & 0xE0) == 0x00 || (cla & 0xC0) == 0x40)
        return CmdFamily::Interindustry;
    // What remains is 0x20 to 0x3F and 0x80 to 0xFE without 0xA0. For example, 0x20 fails both
    // masks above: & 0xE0 leaves 0x20, and & 0xC0 leaves 0.
    return CmdFamily::Proprietary;
}

// Looks at the high half of the class byte only, so 0x80 and 0x84 give the same answer. 0x90 is
// proprietary as well but is not one of these classes, so FindIns skips the UICC rows for it.
bool ClaIsUiccProprietary(uint8_t cla)
{
    const uint8_t high = cla & 0xF0;
    return high == 0x80 || high == 0xC0 || high == 0xE0;
}

// Picks the families to search from the class byte and returns the first row found, or nullptr.
// Reader, SIM and interindustry classes use their own rows alone: class 0xFF with INS 0xA4 finds
// nothing, although SELECT exists elsewhere. Other classes go from the most specific rows to the
// most general: UICC where the class allows it, then proprietary, then interindustry.
const InsDef* FindIns(uint8_t cla, uint8_t ins, int p1)
{
    switch (ClassFamily(cla)) {
    case CmdFamily::Reader: return Find(CmdFamily::Reader, ins, p1);
    case CmdFamily::Sim: return Find(CmdFamily::Sim, ins, p1);
    case CmdFamily::Interindustry: return Find(CmdFamily::Interindustry, ins, p1);
    default: break;
    }
    // UICC rows go before the proprietary ones because both define 0xF2. Class 0x80 with P1 = 0x00
    // gives STATUS; with P1 = 0x40 the limited row does not fit and the search goes on to GET
    // STATUS. Class 0x90 gives GET STATUS for either P1.
    if (ClaIsUiccProprietary(cla))
        if (const InsDef* r = Find(CmdFamily::Uicc, ins, p1))
            return r;
    // Has to come before the interindustry fallback, since the same byte can mean something else
    // there: 0xE2 is STORE DATA here but APPEND RECORD in the interindustry rows. A byte without a
    // proprietary row, such as 0xA4, falls through to SELECT.
    if (const InsDef* r = Find(CmdFamily::Proprietary, ins, p1))
        return r;
    // Proprietary classes also carry the interindustry commands.
    return Find(CmdFamily::Interindustry, ins, p1);
}

// For callers that do not know P1. The -1 rules out rows with a P1 limit, so class 0x80 with INS
// 0xF2 is named GET STATUS, never STATUS. Use the form with P1 when the whole header is at hand.
const char* InsName(uint8_t cla, uint8_t ins)
{
    return InsName(cla, ins, -1);
}

// Returns nullptr when FindIns has no row for the combination, so check the result before printing
// it.
const char* InsName(uint8_t cla, uint8_t ins, int p1)
{
    const InsDef* r = FindIns(cla, ins, p1);
    return r ? r->Name : nullptr;
}

// Gives the list's text for an INS byte without regard to the class, so it can differ from
// InsName: 0xE2 is "APPEND RECORD" here, while InsName calls it STORE DATA for class 0x80. The
// result is nullptr when the byte has no list text.
const char* GetCardCommandName(uint32_t ins)
{
    // Built on the first call and then shared, with the same once-only initialisation as the index
    // used by Find.
    static const ListIndex index;
    // The parameter is wider than a byte, so the range check is needed: 0x100 would read past the
    // 256 entries. Such a value gives nullptr and is not cut down to its low byte.
    return ins < 256 ? index.Text[ins] : nullptr;
}
