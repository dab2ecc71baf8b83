// The status word tables, typed in from the public definitions named above
// each table.
#include "text/StatusWords.h"

#include "base/Decimal.h"

namespace {

// A row holds one exact status word. The tables are walked from the top and the first match wins,
// so a value needs just one row in a table.
struct SwRow {
    // SW1 is the high byte and SW2 the low one: 0x6A82 stands for SW1 6A, SW2 82.
    uint16_t Sw;
    // Points to a string literal, so a meaning handed out by FindSw stays valid for the whole run.
    const char* Meaning;
};

// ISO/IEC 7816-4 (2013) 5.6, tables 5 and 6, for the values with a fixed
// SW2; the counted ones are formatted in AppendSwMeaning.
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

// Additions of GlobalPlatform Card v2.3 (GPC_SPE_034) (11.1.3 and the
// command sections) and Java Card (applet selection).
constexpr SwRow kGpSw[] = {
    {0x6310, "more data available (GlobalPlatform)"},
    {0x6999, "applet selection failed (Java Card)"},
    {0x9484, "algorithm not supported (GlobalPlatform)"},
    {0x9485, "invalid key check value (GlobalPlatform)"},
};

// The GSM SIM, class A0: TS 51.011 section 9.4 (the values with a fixed
// SW2; the counted groups 91XX, 92 0X, 9EXX, 9FXX, 67XX are formatted in
// AppendSimMeaning).
constexpr SwRow kSimSw[] = {
    {0x9000, "normal ending of the command"},
    {0x9300, "SIM Application Toolkit busy: the command cannot be executed now, other commands are allowed"},
    {0x9240, "memory problem"},
    {0x9400, "no EF selected"},
    {0x9402, "out of range (invalid address)"},
    {0x9404, "file ID not found / pattern not found"},
    {0x9408, "file is inconsistent with the command"},
    {0x9802, "no CHV initialized"},
    {0x9804, "access condition not fulfilled / unsuccessful CHV or UNBLOCK CHV verification, at least one "
             "attempt left / authentication failed"},
    {0x9808, "in contradiction with CHV status"},
    {0x9810, "in contradiction with invalidation status"},
    {0x9840, "unsuccessful CHV or UNBLOCK CHV verification, no attempt left / CHV blocked / UNBLOCK CHV blocked"},
    {0x9850, "increase cannot be performed, maximum value reached"},
    {0x6B00, "incorrect parameter P1 or P2"},
    {0x6D00, "unknown instruction code given in the command"},
    {0x6E00, "wrong instruction class given in the command"},
    {0x6F00, "technical problem with no diagnostic given"},
};

// The UICC: TS 102 221 section 10.2.1 and TS 31.102 section 7.3 (the
// values beyond ISO/IEC 7816-4).
constexpr SwRow kUiccSw[] = {
    {0x62F1, "warning: more data available"},
    {0x62F2, "warning: more data available and proactive command pending"},
    {0x62F3, "warning: response data available"},
    {0x63F1, "warning: more data expected"},
    {0x63F2, "warning: more data expected and proactive command pending"},
    {0x9300, "SIM Application Toolkit busy: the command cannot be executed now, other commands are allowed"},
    {0x9862, "authentication error, incorrect MAC (application specific)"},
    {0x9863, "security session or association expired"},
    {0x9864, "authentication error, security context not supported"},
    {0x9865, "key freshness failure"},
    {0x9866, "authentication error, no memory space available"},
    {0x9867, "authentication error, no memory space available in EF MUK"},
};

// Takes the table by reference to an array so that its size is deduced and a new row needs no
// count to be updated.
template <size_t N>
const char* FindSw(const SwRow (&table)[N], uint16_t sw)
{
    for (const SwRow& r : table)
        if (r.Sw == sw)
            return r.Meaning;
    // nullptr means only that no exact row exists; the callers then go on to the groups that are
    // read from SW1 alone.
    return nullptr;
}

// Adds no blanks of its own: before must end and after must begin with the one it needs, and after
// may be "" when the number ends the text.
void Counted(std::string& out, const char* before, uint32_t n, const char* after)
{
    out += before;
    AppendDecimal(out, n);
    out += after;
}

// The telecom groups with a count in SW2 (TS 51.011 9.4, TS 102 221 10.2.1);
// false when sw1 is none of them.
bool AppendTelecomGroup(std::string& out, uint8_t sw1, uint8_t sw2, bool sim)
{
    // A case that returns true has appended its text; on false nothing was appended, so the caller
    // can still choose another wording.
    switch (sw1) {
    case 0x91:
        Counted(out,
                sim ? "normal ending, with a proactive command from the SIM pending: "
                    : "normal ending, with a proactive command from the UICC pending: ",
                sw2, " bytes");
        return true;
    case 0x92:
        // Only 920X carries a count, in the low four bits: 9203 gives "3 internal update retries".
        // A value such as 9250 returns false and is left to the caller's own fallback.
        if ((sw2 & 0xF0) == 0x00) {
            Counted(out, "normal ending after ", sw2 & 0x0Fu, " internal update retries");
            return true;
        }
        return false;
    case 0x9E: Counted(out, "SIM data download error: ", sw2, " bytes of response data"); return true;
    case 0x9F:
        // A length byte of 0 stands for 256, since SW2 cannot hold that number: 9F00 gives 256
        // bytes, 9F10 gives 16.
        Counted(out, "normal ending: ", sw2 == 0 ? 256u : sw2, " bytes of response data (GET RESPONSE)");
        return true;
    default: return false;
    }
}

// Goes from the exact value to the counted groups and then to SW1 alone, and stops at the first
// that answers. Each path appends exactly one text.
void AppendSimMeaning(std::string& out, uint8_t sw1, uint8_t sw2)
{
    const uint16_t sw = static_cast<uint16_t>(sw1 << 8 | sw2);
    // Must come before the switch below, whose texts are coarser: 9404 is "file ID not found /
    // pattern not found" here, but would be "file or address error" there.
    if (const char* m = FindSw(kSimSw, sw)) {
        out += m;
        return;
    }
    if (AppendTelecomGroup(out, sw1, sw2, true))
        return;
    // Reached with SW2 values that have neither a row nor a count, for example 9410 or 6B01.
    switch (sw1) {
    case 0x67:
        // 6700 names no length, so no number is shown; 670A gives "the right length is 10".
        if (sw2 == 0)
            out += "incorrect parameter P3";
        else
            Counted(out, "incorrect parameter P3, the right length is ", sw2, "");
        return;
    case 0x6B: out += "incorrect parameter P1 or P2"; return;
    case 0x6D: out += "unknown instruction code given in the command"; return;
    case 0x6E: out += "wrong instruction class given in the command"; return;
    case 0x6F: out += "technical problem with no diagnostic given"; return;
    // 920X was answered as a retry count and 9240 by its row, so this serves the remaining 92XX
    // values, such as 9250.
    case 0x92: out += "memory problem"; return;
    case 0x94: out += "file or address error"; return;
    case 0x98: out += "security management error"; return;
    default: break;
    }
    out += "Unknown status word";
}

}  // namespace

// Decides whether 91XX, 920X, 9EXX, 9FXX and the UICC table apply to a class.
// SwIsNormalProcessing, SwAsksGetResponse and AppendSwMeaning all ask here, so a change moves the
// three together.
bool ClaSpeaksTelecom(uint8_t cla)
{
    // A0 is matched as a whole byte: A1 to AF do not count, which is why 0xA0 is missing from the
    // high-nibble tests below.
    if (cla == 0xA0)
        return true;
    const uint8_t high = cla & 0xF0;
    // The first mask accepts 00 to 1F, the second 40 to 7F, and the nibble tests add 80 to 8F, C0
    // to CF and E0 to EF. So 20 to 3F, 90 to 9F, B0 to BF, D0 to DF and F0 to FF are refused.
    return (cla & 0xE0) == 0x00 || (cla & 0xC0) == 0x40 || high == 0x80 || high == 0xC0 || high == 0xE0;
}

// The first two tests hold for any class; the later values count only where the class gives them
// the SIM or UICC meaning.
bool SwIsNormalProcessing(uint8_t sw1, uint8_t sw2, uint8_t cla)
{
    if (sw1 == 0x90 && sw2 == 0x00)
        return true;
    if (sw1 == 0x61)
        return true;
    // Outside these classes 91XX, 92XX and 9FXX have no common meaning and must not be taken as
    // success.
    if (!ClaSpeaksTelecom(cla))
        return false;
    // 92XX needs the nibble test: 9202 is success after two retries, while 9240 reports a memory
    // problem. 9EXX stays out because it reports a data download error, although response data is
    // waiting.
    return sw1 == 0x91 || (sw1 == 0x92 && (sw2 & 0xF0) == 0x00) || sw1 == 0x9F;
}

bool SwAsksGetResponse(uint8_t sw1, uint8_t cla)
{
    // 61XX asks for it in any class, 9FXX only under the SIM and UICC classes. 9EXX is not
    // included, so it gives false.
    return sw1 == 0x61 || (sw1 == 0x9F && ClaSpeaksTelecom(cla));
}

// With no command known, class 00 and no instruction are assumed. Class 00 passes
// ClaSpeaksTelecom, so 9110 still reads as a pending proactive command of 16 bytes, while the
// wordings tied to an instruction are skipped.
std::string SwMeaning(uint8_t sw1, uint8_t sw2)
{
    return SwMeaning(sw1, sw2, 0x00, -1);
}

std::string SwMeaning(uint8_t sw1, uint8_t sw2, uint8_t cla, int ins)
{
    std::string s;
    AppendSwMeaning(s, sw1, sw2, cla, ins);
    return s;
}

// Works from the most specific meaning to the least: the command's own wording, the exact rows,
// the groups by SW1, then a general text. Each step returns once it has appended, so out gains
// exactly one meaning and keeps what it already held.
void AppendSwMeaning(std::string& out, uint8_t sw1, uint8_t sw2, uint8_t cla, int ins)
{
    // The SIM is split off first because it gives the same values other meanings: 6700 is
    // "incorrect parameter P3" there and "wrong length, no further indication" below.
    if (cla == 0xA0) {
        AppendSimMeaning(out, sw1, sw2);
        return;
    }
    const uint16_t sw = static_cast<uint16_t>(sw1 << 8 | sw2);
    // Meanings that depend on the command (GlobalPlatform, EMV).
    if (ins >= 0 && (cla & 0x80) && cla != 0xFF) {
        // These values also have rows in kIsoSw, so the tests must precede that lookup or the
        // general wording would win.
        if (sw == 0x6283 && ins == 0xA4) {
            out += "warning: card life cycle state is CARD_LOCKED (GlobalPlatform)";
            return;
        }
        if (sw == 0x6A88 && (ins == 0xCA || ins == 0xCB)) {
            out += "referenced data not found (GlobalPlatform)";
            return;
        }
    }
    // Classes with the top bit set have already returned for this pair, apart from FF, so this
    // wording mainly serves the interindustry SELECT. An unknown ins of -1 never matches.
    if (ins == 0xA4 && sw == 0x6283) {
        out += "warning, memory unchanged: selected file deactivated (EMV: application blocked)";
        return;
    }
    // Has no class test: it applies to instruction 20 in any class but A0, which returned at the
    // top.
    if (ins == 0x20 && sw == 0x6983) {
        out += "command not allowed: authentication method blocked (PIN blocked)";
        return;
    }
    // The ISO, GlobalPlatform and UICC tables have no value in common, so their order among
    // themselves is free. All must precede the switch, which would answer 6A82 with just "wrong
    // parameters P1-P2".
    if (const char* m = FindSw(kIsoSw, sw)) {
        out += m;
        return;
    }
    if (const char* m = FindSw(kGpSw, sw)) {
        out += m;
        return;
    }
    // In other classes the UICC rows are skipped: 9862 under class 90 ends as an
    // application-specific status, not as an incorrect MAC.
    const bool telecom = ClaSpeaksTelecom(cla);
    if (telecom) {
        if (const char* m = FindSw(kUiccSw, sw)) {
            out += m;
            return;
        }
    }
    // Handles values without a fixed row. Each case returns, so only an SW1 that is not listed
    // reaches the code after the switch.
    switch (sw1) {
    case 0x61:
        // 6100 does not give an exact count, so it is worded as "256 or more" and not as 0.
        if (sw2 == 0)
            out += "normal processing: 256 or more bytes still available";
        else
            Counted(out, "normal processing: ", sw2, " bytes still available");
        return;
    case 0x62:
        // SW2 from 02 to 80 is itself the length of the query: 6210 gives "16 bytes of query".
        // Values outside the range, such as 62F1 in a class that is not telecom, get the plain
        // warning.
        if (sw2 >= 0x02 && sw2 <= 0x80)
            Counted(out, "warning, memory unchanged: triggering by the card (", sw2, " bytes of query)");
        else
            out += "warning, memory unchanged";
        return;
    case 0x63:
        // The low four bits of 63CX are the tries left: 63C3 gives 3, 63C0 gives 0, and 63C1 takes
        // the singular "try". Other values, such as 6342, fall to the plain warning.
        if ((sw2 & 0xF0) == 0xC0)
            Counted(out, "verification failed, ", sw2 & 0x0Fu, (sw2 & 0x0F) == 1 ? " try left" : " tries left");
        else
            out += "warning, memory changed";
        return;
    case 0x64:
        if (sw2 >= 0x02 && sw2 <= 0x80)
            Counted(out, "execution error, memory unchanged: triggering by the card (", sw2, " bytes of query)");
        else
            out += "execution error, memory unchanged";
        return;
    case 0x65: out += "execution error, memory changed"; return;
    case 0x66: out += "security-related issue"; return;
    case 0x67: out += "wrong length"; return;
    case 0x68: out += "function in CLA not supported"; return;
    case 0x69: out += "command not allowed"; return;
    case 0x6A: out += "wrong parameters P1-P2"; return;
    // As with 9FXX, 0 stands for 256: 6C00 gives an exact length of 256, 6C1A gives 26.
    case 0x6C: Counted(out, "wrong Le, exact length ", sw2 == 0 ? 256u : sw2, ""); return;
    default: break;
    }
    // Passes false for sim, so 91XX names the UICC as the sender. A 92XX value without a retry
    // count gets false back and goes on to the text below.
    if (telecom && AppendTelecomGroup(out, sw1, sw2, false))
        return;
    // Takes the rest of 9XXX, for example 9240 under class 00. 9000 never comes this far because
    // kIsoSw has a row for it.
    if ((sw1 & 0xF0) == 0x90)
        out += "application-specific status (not defined by ISO/IEC 7816-4)";
    else
        out += "Unknown status word";
}
