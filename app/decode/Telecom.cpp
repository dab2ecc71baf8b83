// The SIM and the UICC: their commands' parameters and data, the GSM
// response parameters of SELECT and STATUS, the well-known files by name
// and the contents of some, AUTHENTICATE, and the card application
// toolkit's BER-TLVs and COMPREHENSION-TLVs.
//
// Typed in from TS 51.011 (the GSM SIM), TS 102 221 (the UICC), TS 31.102
// (the USIM) and TS 102 223 (the card application toolkit).
#include "decode/AidNames.h"
#include "decode/DecodeTelecom.h"
#include "decode/DecodeUtil.h"

#include <algorithm>

namespace dec {

namespace {

constexpr DecodeBuffer kNone = DecodeBuffer::None;

// A code and the text shown for it. The code is 32 bits wide so that one row type serves both the
// one-byte toolkit values and the two-byte file identifiers; 6F07, for instance, is looked up as
// one number.
struct NameRow {
    uint32_t Code;
    const char* Name;
};

// Scans the table from the top, taking its size from the array type, so rows need no sorting; if a
// code is given twice, the first row wins. A code without a row gives nullptr, and callers must
// handle that: AddName adds nothing then, while other callers fall back to the hex value.
template <size_t N>
const char* FindName(const NameRow (&table)[N], uint32_t code)
{
    for (const NameRow& r : table)
        if (r.Code == code)
            return r.Name;
    return nullptr;
}

// Well-known file identifiers: TS 51.011 10.7, TS 102 221 13, TS 31.102 4.2
// (the ADF's EFs under 7FFF) and TS 51.011 10.5 (DF TELECOM).
constexpr NameRow kFiles[] = {
    {0x3F00, "MF"},
    {0x7F10, "DF TELECOM"},
    {0x7F20, "DF GSM"},
    {0x7F21, "DF DCS1800"},
    {0x7FFF, "ADF (the current application, USIM)"},
    {0x5F3A, "DF PHONEBOOK"},
    {0x2FE2, "EF ICCID"},
    {0x2F00, "EF DIR"},
    {0x2F05, "EF PL (preferred languages)"},
    {0x2F06, "EF ARR (access rule reference)"},
    {0x6F05, "EF LP / EF LI (language)"},
    {0x6F07, "EF IMSI"},
    {0x6F08, "EF Keys"},
    {0x6F09, "EF KeysPS"},
    {0x6F20, "EF Kc"},
    {0x6F30, "EF PLMNsel"},
    {0x6F31, "EF HPPLMN (HPLMN search period)"},
    {0x6F38, "EF SST / EF UST (service table)"},
    {0x6F3A, "EF ADN"},
    {0x6F3B, "EF FDN"},
    {0x6F3C, "EF SMS"},
    {0x6F40, "EF MSISDN"},
    {0x6F42, "EF SMSP"},
    {0x6F43, "EF SMSS"},
    {0x6F46, "EF SPN (service provider name)"},
    {0x6F49, "EF SDN"},
    {0x6F73, "EF PSLOCI"},
    {0x6F78, "EF ACC (access control class)"},
    {0x6F7B, "EF FPLMN (forbidden PLMNs)"},
    {0x6F7E, "EF LOCI"},
    {0x6FAD, "EF AD (administrative data)"},
    {0x6FAE, "EF Phase"},
    {0x6FB7, "EF ECC (emergency call codes)"},
    {0x6F06, "EF ARR (access rule reference)"},
    {0x6F56, "EF EST (enabled services table)"},
    {0x6F5B, "EF START-HFN"},
    {0x6F5C, "EF THRESHOLD"},
    {0x6FC4, "EF NETPAR"},
};

// Type of command of a proactive command's command details, TS 102 223 9.4.
constexpr NameRow kCatCommands[] = {
    {0x01, "REFRESH"},
    {0x02, "MORE TIME"},
    {0x03, "POLL INTERVAL"},
    {0x04, "POLLING OFF"},
    {0x05, "SET UP EVENT LIST"},
    {0x10, "SET UP CALL"},
    {0x11, "SEND SS"},
    {0x12, "SEND USSD"},
    {0x13, "SEND SHORT MESSAGE"},
    {0x14, "SEND DTMF"},
    {0x15, "LAUNCH BROWSER"},
    {0x16, "GEOGRAPHICAL LOCATION REQUEST"},
    {0x20, "PLAY TONE"},
    {0x21, "DISPLAY TEXT"},
    {0x22, "GET INKEY"},
    {0x23, "GET INPUT"},
    {0x24, "SELECT ITEM"},
    {0x25, "SET UP MENU"},
    {0x26, "PROVIDE LOCAL INFORMATION"},
    {0x27, "TIMER MANAGEMENT"},
    {0x28, "SET UP IDLE MODE TEXT"},
    {0x30, "PERFORM CARD APDU"},
    {0x31, "POWER ON CARD"},
    {0x32, "POWER OFF CARD"},
    {0x33, "GET READER STATUS"},
    {0x34, "RUN AT COMMAND"},
    {0x35, "LANGUAGE NOTIFICATION"},
    {0x40, "OPEN CHANNEL"},
    {0x41, "CLOSE CHANNEL"},
    {0x42, "RECEIVE DATA"},
    {0x43, "SEND DATA"},
    {0x44, "GET CHANNEL STATUS"},
    {0x45, "SERVICE SEARCH"},
    {0x46, "GET SERVICE INFORMATION"},
    {0x47, "DECLARE SERVICE"},
    {0x50, "SET FRAMES"},
    {0x51, "GET FRAMES STATUS"},
    {0x60, "RETRIEVE MULTIMEDIA MESSAGE"},
    {0x61, "SUBMIT MULTIMEDIA MESSAGE"},
    {0x62, "DISPLAY MULTIMEDIA MESSAGE"},
    {0x70, "ACTIVATE"},
    {0x71, "CONTACTLESS STATE CHANGED"},
    {0x72, "COMMAND CONTAINER"},
    {0x73, "ENCAPSULATED SESSION CONTROL"},
    {0x81, "end of the proactive UICC session"},
};

// Device identities, TS 102 223 8.7.
constexpr NameRow kDevices[] = {
    {0x01, "keypad"}, {0x02, "display"}, {0x03, "earpiece"}, {0x81, "UICC"}, {0x82, "terminal"}, {0x83, "network"},
};

// General result of a TERMINAL RESPONSE, TS 102 223 8.12.
constexpr NameRow kResults[] = {
    {0x00, "command performed successfully"},
    {0x01, "command performed with partial comprehension"},
    {0x02, "command performed, with missing information"},
    {0x03, "REFRESH performed with additional EFs read"},
    {0x04, "command performed successfully, but requested icon could not be displayed"},
    {0x05, "command performed, but modified by call control by NAA"},
    {0x06, "command performed successfully, limited service"},
    {0x07, "command performed with modification"},
    {0x08, "REFRESH performed but indicated NAA was not active"},
    {0x09, "command performed successfully, tone not played"},
    {0x10, "proactive UICC session terminated by the user"},
    {0x11, "backward move in the proactive UICC session requested by the user"},
    {0x12, "no response from user"},
    {0x13, "help information required by the user"},
    {0x14, "USSD or SS transaction terminated by the user"},
    {0x20, "terminal currently unable to process command"},
    {0x21, "network currently unable to process the command"},
    {0x22, "user did not accept the proactive command"},
    {0x23, "user cleared down call before connection or network release"},
    {0x24, "action in contradiction with the current timer state"},
    {0x25, "interaction with call control by NAA, temporary problem"},
    {0x26, "launch browser generic error code"},
    {0x27, "MMS temporary problem"},
    {0x30, "command beyond terminal's capabilities"},
    {0x31, "command type not understood by terminal"},
    {0x32, "command data not understood by terminal"},
    {0x33, "command number not known by terminal"},
    {0x34, "SS return error"},
    {0x35, "SMS RP-ERROR"},
    {0x36, "error, required values are missing"},
    {0x37, "USSD return error"},
    {0x38, "MultipleCard commands error"},
    {0x39, "interaction with call control by USIM or MO short message control by USIM, permanent problem"},
    {0x3A, "bearer independent protocol error"},
    {0x3B, "access technology unable to process command"},
    {0x3C, "frames error"},
    {0x3D, "MMS error"},
};

// COMPREHENSION-TLV tags (without the CR bit), TS 102 223 9.3 / TS 101 220.
constexpr NameRow kCompTags[] = {
    {0x01, "Command details"},
    {0x02, "Device identities"},
    {0x03, "Result"},
    {0x04, "Duration"},
    {0x05, "Alpha identifier"},
    {0x06, "Address"},
    {0x07, "Capability configuration parameters"},
    {0x08, "Subaddress"},
    {0x09, "SS string"},
    {0x0A, "USSD string"},
    {0x0B, "SMS TPDU"},
    {0x0C, "Cell Broadcast page"},
    {0x0D, "Text string"},
    {0x0E, "Tone"},
    {0x0F, "Item"},
    {0x10, "Item identifier"},
    {0x11, "Response length"},
    {0x12, "File List"},
    {0x13, "Location Information"},
    {0x14, "IMEI"},
    {0x15, "Help request"},
    {0x16, "Network Measurement Results"},
    {0x17, "Default Text"},
    {0x18, "Items Next Action Indicator"},
    {0x19, "Event list"},
    {0x1A, "Cause"},
    {0x1B, "Location status"},
    {0x1C, "Transaction identifier"},
    {0x1D, "BCCH channel list"},
    {0x1E, "Icon identifier"},
    {0x1F, "Item Icon identifier list"},
    {0x20, "Card reader status"},
    {0x21, "Card ATR"},
    {0x22, "C-APDU"},
    {0x23, "R-APDU"},
    {0x24, "Timer identifier"},
    {0x25, "Timer value"},
    {0x26, "Date-Time and Time zone"},
    {0x27, "Call control requested action"},
    {0x28, "AT Command"},
    {0x29, "AT Response"},
    {0x2A, "BC Repeat Indicator"},
    {0x2B, "Immediate response"},
    {0x2C, "DTMF string"},
    {0x2D, "Language"},
    {0x2E, "Timing Advance"},
    {0x2F, "AID"},
    {0x30, "Browser Identity"},
    {0x31, "URL"},
    {0x32, "Bearer"},
    {0x33, "Provisioning Reference File"},
    {0x34, "Browser Termination Cause"},
    {0x35, "Bearer description"},
    {0x36, "Channel data"},
    {0x37, "Channel data length"},
    {0x38, "Channel status"},
    {0x39, "Buffer size"},
    {0x3A, "Card reader identifier"},
    {0x3B, "File Update Information"},
    {0x3C, "UICC/terminal interface transport level"},
    {0x3E, "Other address (data destination address)"},
    {0x3F, "Access Technology"},
    {0x40, "Display parameters"},
    {0x41, "Service Record"},
    {0x42, "Device Filter"},
    {0x43, "Service Search"},
    {0x44, "Attribute information"},
    {0x45, "Service Availability"},
    {0x47, "Network Access Name"},
    {0x48, "CDMA SMS TPDU"},
    {0x49, "Remote Entity Address"},
    {0x50, "Text attribute"},
    {0x51, "Item text attribute list"},
    {0x62, "IMEISV"},
    {0x63, "Battery state"},
    {0x64, "Browsing status"},
    {0x65, "Network search mode"},
    {0x66, "Frame Layout"},
    {0x67, "Frames Information"},
    {0x68, "Frame identifier"},
};

// The BER-TLV templates of the toolkit, TS 102 223 9.1 / TS 101 220 7.2.
constexpr NameRow kCatTemplates[] = {
    {0xD0, "Proactive command"},
    {0xD1, "SMS-PP download"},
    {0xD2, "Cell Broadcast download"},
    {0xD3, "Menu selection"},
    {0xD4, "Call control"},
    {0xD5, "MO short message control"},
    {0xD6, "Event download"},
    {0xD7, "Timer expiration"},
    {0xD9, "USSD download"},
    {0xDA, "MMS transfer status"},
    {0xDB, "MMS notification download"},
    {0xDC, "Terminal application"},
    {0xDD, "Geographical location reporting"},
};

// Events of SET UP EVENT LIST and EVENT DOWNLOAD, TS 102 223 8.25.
constexpr NameRow kEvents[] = {
    {0x00, "MT call"},
    {0x01, "call connected"},
    {0x02, "call disconnected"},
    {0x03, "location status"},
    {0x04, "user activity"},
    {0x05, "idle screen available"},
    {0x06, "card reader status"},
    {0x07, "language selection"},
    {0x08, "browser termination"},
    {0x09, "data available"},
    {0x0A, "channel status"},
    {0x0B, "access technology change"},
    {0x0C, "display parameters changed"},
    {0x0D, "local connection"},
    {0x0E, "network search mode change"},
    {0x0F, "browsing status"},
    {0x10, "frames information change"},
};

// Takes FindName's result as it is: on nullptr the string stays unchanged, so an unlisted code is
// shown by its number alone, without empty brackets.
void AddName(std::string& s, const char* name)
{
    if (name) {
        s += " (";
        s += name;
        s += ')';
    }
}

// Digits of BCD with swapped nibbles (TS 102 221 13.2, TS 31.102 4.2.2),
// F as filler; from nibble `from` on.
std::string SwappedDigits(const uint8_t* p, uint32_t n, uint32_t from)
{
    // The index counts nibbles, not bytes: an even one takes the low half of its byte and an odd
    // one the high half, which undoes the swap. The bytes 98 10 thus give 8, 9, 0, 1 and the text
    // "8901".
    std::string s;
    for (uint32_t i = from; i < 2 * n; ++i) {
        const uint8_t d = (i & 1) ? p[i / 2] >> 4 : p[i / 2] & 0x0F;
        // A filler is left out wherever it stands and does not end the loop, so digits after it
        // are still shown. With an odd number of digits, it is the last high nibble that holds F.
        if (d == 0x0F)
            continue;
        // Nibbles A to E are no decimal digits but are kept as letters, so that damaged or unusual
        // contents stay visible instead of being dropped.
        s.push_back(d < 10 ? static_cast<char>('0' + d) : static_cast<char>('A' + d - 10));
    }
    return s;
}

// A text of the toolkit: printable 8-bit characters as text, else hex.
void TextOrHex(std::string& out, const uint8_t* v, uint32_t n)
{
    // PrintableText leaves the string alone when it refuses the bytes, and it refuses an empty
    // value. The quotes are therefore written only around a text that was accepted, and they tell
    // it apart from hex in the same column.
    std::string text;
    if (PrintableText(v, n, text)) {
        out += '"';
        out += text;
        out += '"';
    } else {
        AppendHexBytes(out, v, n);
    }
}

// Fills the value of one COMPREHENSION-TLV; v holds its n bytes and at is the buffer offset of
// v[0], from which the child nodes get their positions. AppendCompTlvs deals with empty values
// itself, so n is at least 1 here. A case that understands the value returns; one whose length
// does not fit breaks out of the switch to the plain hex at the end. A new case must keep to this,
// since a missing return would add the hex behind the decoded text.
void CompValue(CDecodeNode& node, uint32_t tag, const uint8_t* v, uint32_t n, DecodeBuffer buf, uint32_t at)
{
    std::string& s = node.Value;
    switch (tag) {
    case 0x01:  // command details
        // The value must be exactly three bytes: number, type and qualifier. The bytes 01 21 80
        // name command number 1, DISPLAY TEXT, with qualifier 80. The line sums them up, and the
        // three children repeat them so that each can be tied to its own byte.
        if (n == 3) {
            s = "number " + Dec(v[0]) + ", " + Hex2(v[1]);
            AddName(s, FindName(kCatCommands, v[1]));
            s += ", qualifier " + Hex2(v[2]);
            node.Add("Command number", Dec(v[0]), buf, at, 1);
            std::string type = Hex2(v[1]);
            AddName(type, FindName(kCatCommands, v[1]));
            node.Add("Type of command", type, buf, at + 1, 1);
            node.Add("Command qualifier", Hex2(v[2]), buf, at + 2, 1);
            return;
        }
        break;
    case 0x02:  // device identities
        if (n == 2) {
            // Looks in the table first and then in the two numbered ranges: 12 becomes "additional
            // card reader 2" and 23 becomes "channel 3". 20 lies outside the channel range, so it
            // is shown in hex like other unlisted identities.
            auto dev = [](uint8_t d) {
                if (const char* name = FindName(kDevices, d))
                    return std::string(name);
                if (d >= 0x10 && d <= 0x17)
                    return "additional card reader " + Dec(d - 0x10u);
                if (d >= 0x21 && d <= 0x27)
                    return "channel " + Dec(d - 0x20u);
                return Hex2(d);
            };
            s = dev(v[0]) + " to " + dev(v[1]);
            node.Add("Source", dev(v[0]), buf, at, 1);
            node.Add("Destination", dev(v[1]), buf, at + 1, 1);
            return;
        }
        break;
    case 0x03:  // result
        // One byte is enough here, because the additional information is optional. Its meaning
        // depends on the general result before it, so it is given as bytes only.
        if (n >= 1) {
            s = Hex2(v[0]);
            AddName(s, FindName(kResults, v[0]));
            if (n > 1) {
                s += ", additional information ";
                AppendHexBytes(s, v + 1, n - 1);
            }
            return;
        }
        break;
    case 0x05:  // alpha identifier
    case 0x31:  // URL
    case 0x47:  // network access name
        TextOrHex(s, v, n);
        return;
    case 0x0D:  // text string: data coding scheme, then the text
    case 0x17:
        if (n >= 1) {
            // The first byte is the data coding scheme and is not part of the text, so the text
            // starts at v + 1. Just the three listed schemes are named; for another one the number
            // stands alone before the colon.
            s = "coding " + Hex2(v[0]) +
                (v[0] == 0x08   ? " (UCS2): "
                 : v[0] == 0x04 ? " (8-bit): "
                 : v[0] == 0x00 ? " (GSM 7-bit packed): "
                                : ": ");
            TextOrHex(s, v + 1, n - 1);
            return;
        }
        break;
    case 0x0F:  // item: identifier, then the text
        // The identifier is shown in decimal, as in the case of tag 10 below, so that a chosen
        // item can be matched by eye with its entry in the menu. An item of one byte has an
        // identifier and no text.
        if (n >= 1) {
            s = "identifier " + Dec(v[0]) + ": ";
            TextOrHex(s, v + 1, n - 1);
            return;
        }
        break;
    case 0x10:  // item identifier
        if (n == 1) {
            s = Dec(v[0]);
            return;
        }
        break;
    case 0x11:  // response length
        if (n == 2) {
            s = "minimum " + Dec(v[0]) + ", maximum " + Dec(v[1]);
            return;
        }
        break;
    case 0x19:  // event list
        // Each byte of the value is one event, and an event without a name appears as its hex
        // value. The loop stops after 64 entries, which bounds the length of the line. It returns
        // rather than breaks, so no hex is added behind the list.
        for (uint32_t i = 0; i < n && i < 64; ++i) {
            if (i)
                s += ", ";
            const char* e = FindName(kEvents, v[i]);
            s += e ? e : Hex2(v[i]);
        }
        return;
    default: break;
    }
    // Reached by tags without a case and by those whose length did not fit. The string is still
    // empty on each of these paths, so the hex is the whole value.
    AppendHexBytes(s, v, n);
}

}  // namespace

const char* TelecomFileName(uint32_t fid)
{
    return FindName(kFiles, fid);
}

// Walks a run of COMPREHENSION-TLVs and adds one node for each below parent. Here base is the
// buffer offset of p[0], while dataBase is the point from which offsets in the messages are
// counted: with base 7 and dataBase 5, a fault at i = 4 lies at buffer offset 11 and is reported
// as offset 6. The result is false only when a malformed object stopped the walk, and a node
// saying so has been added by then. An empty run gives true and adds nothing.
bool AppendCompTlvs(CDecodeNode& parent, const uint8_t* p, uint32_t n, DecodeBuffer buf, uint32_t base,
                    uint32_t dataBase)
{
    uint32_t i = 0;
    uint32_t count = 0;
    while (i < n) {
        // The limit bounds the size of the tree for long input. Reaching it is no fault in the
        // data, so the rest goes into a single node and the result is still true.
        if (++count > kMaxTlvObjects) {
            parent.Add("not decoded", "more than " + Dec(kMaxTlvObjects) + " objects", buf, base + i, n - i);
            return true;
        }
        const uint32_t at = base + i;
        // Covers everything from the faulty object to the end of the data, since without a
        // readable length the start of a next object cannot be known. The false it returns is
        // passed on directly by the checks below.
        auto bad = [&](const char* why) {
            parent.Add("malformed TLV at offset " + Dec(at - dataBase), why, buf, at, n - i);
            return false;
        };
        const uint8_t t = p[i];
        // Must come before the high bit is taken off: 80 would otherwise turn into tag 0, and FF
        // into 7F, the mark of the long format. 00 is not skipped as padding here either;
        // AppendCatTemplate passes in no more than the template's announced length, so padding
        // behind the template does not get this far.
        if (t == 0x00 || t == 0xFF || t == 0x80)
            return bad("reserved tag value");
        // The high bit is the comprehension flag and not part of the tag. The bytes 01 and 81 are
        // therefore both "Command details", and 81 has the flag set.
        uint32_t tag = t & 0x7Fu;
        bool cr = (t & 0x80) != 0;
        uint32_t h = 1;
        if (t == 0x7F) {
            // The three-byte tag format: 7F, then CR and a 15-bit tag.
            if (n - i < 3)
                return bad("tag cut short");
            cr = (p[i + 1] & 0x80) != 0;
            tag = (static_cast<uint32_t>(p[i + 1] & 0x7F) << 8) | p[i + 2];
            h = 3;
        }
        // By now h is the size of the tag, 1 or 3. This check lets p[i + h] be read, and as i + h
        // is below n, the subtractions of unsigned numbers further down cannot wrap.
        if (n - i <= h)
            return bad("length missing");
        uint32_t len = p[i + h];
        if (len == 0x81) {
            if (n - i <= h + 1)
                return bad("length cut short");
            len = p[i + h + 1];
            // The form 81 XX is for lengths from 80 to FF; a smaller length has to use the single
            // byte. Thus 81 2A is refused, while 81 90 means 144 bytes.
            if (len < 0x80)
                return bad("length 81 XX below 80");
            h += 2;
        } else if (len >= 0x80) {
            return bad(len == 0x80 ? "indefinite length" : "length longer than two bytes");
        } else {
            h += 1;
        }
        // At this point h covers the tag and the length field, and both were found to be present,
        // so n - i - h cannot go below zero. What follows may take the len bytes at p + i + h as
        // given.
        if (len > n - i - h)
            return bad("value longer than the data");
        CDecodeNode& node = parent.Add({}, {}, buf, at, h + len);
        // The label shows the tag as it stands in the data, comprehension flag included: two hex
        // digits for a one-byte tag, six for the long format. The bytes 7F 81 23 are put together
        // as 7F8123.
        AppendHex(node.Label, t == 0x7F ? (0x7Fu << 16 | static_cast<uint32_t>(p[i + 1]) << 8 | p[i + 2]) : t,
                  t == 0x7F ? 6 : 2);
        // The table holds one-byte tags only. A long tag is left without a name, because its
        // number might equal one of the table's numbers by chance.
        if (const char* name = t == 0x7F ? nullptr : FindName(kCompTags, tag)) {
            node.Label += ' ';
            node.Label += name;
        }
        if (cr)
            node.Label += " (comprehension required)";
        if (len == 0)
            node.Value = "empty";
        else
            CompValue(node, tag, p + i + h, len, buf, at + h);
        // The check of the length above keeps this sum within n, and h is at least 2, so the walk
        // moves forward with each object and ends exactly at n. The object 81 03 01 21 00, for
        // example, has h = 2 and len = 3 and advances by 5.
        i += h + len;
    }
    return true;
}

// Decodes a toolkit template: one tag byte, a length, and COMPREHENSION-TLVs as its value. The
// answer tells whether the data is a template at all, not whether it is well formed. False means
// that the first byte is no known template tag and that nothing was added; from then on the result
// is true, with faults shown as nodes.
bool AppendCatTemplate(CDecodeNode& parent, const uint8_t* p, uint32_t n, DecodeBuffer buf, uint32_t base)
{
    if (n == 0)
        return false;
    const char* name = FindName(kCatTemplates, p[0]);
    if (name == nullptr)
        return false;
    // Returns true, unlike the helper of the same name in AppendCompTlvs: the tag was recognised,
    // so the data counts as handled even when it is malformed.
    auto bad = [&](uint32_t off, const char* why) {
        parent.Add("malformed TLV at offset " + Dec(off), why, buf, base + off, n - off);
        return true;
    };
    if (n < 2)
        return bad(0, "length missing");
    uint32_t len = p[1], h = 2;
    if (len == 0x81) {
        if (n < 3)
            return bad(0, "length cut short");
        len = p[2];
        h = 3;
    } else if (len >= 0x80) {
        return bad(0, len == 0x80 ? "indefinite length" : "length longer than two bytes");
    }
    // The node is cut to the bytes that are there, since a length that promises too much must not
    // make it reach past the buffer. Its value still gives the announced length, so the difference
    // can be seen.
    CDecodeNode& node = parent.Add(Hex2(p[0]) + " " + name, {}, buf, base, n < h + len ? n : h + len);
    AppendByteCount(node.Value, len);
    const uint32_t avail = n - h;
    // Only bytes that are both announced and present are decoded. Passing the template's own start
    // as dataBase makes inner faults count from the template tag: with a two-byte header, a fault
    // in the first object is reported at offset 2. The result can be dropped, because a fault
    // inside has already been noted below the node.
    AppendCompTlvs(node, p + h, len < avail ? len : avail, buf, base + h, base);
    // Checked after the objects were added, so a template that was cut short still shows what
    // arrived, followed by the note on its length.
    if (len > avail)
        return bad(0, "value longer than the data");
    // Bytes behind the template, such as the filling of a fixed-size record, go into a node of
    // their own beside it and are not read as further objects.
    if (h + len < n)
        parent.Add("Padding or trailing bytes", HexBytes(p + h + len, n - h - len), buf, base + h + len, n - h - len);
    return true;
}

// Both tests come before the first node is added, so on false the parent is unchanged. The first
// 13 bytes are then certain to be there, and each later field is guarded by its own length check,
// as cards may send a shorter answer. Indexes are one less than the byte numbers of the standard:
// byte 7, the type of file, is d[6].
bool AppendGsmResponse(CDecodeNode& parent, const uint8_t* d, uint32_t n, DecodeBuffer buf, uint32_t at)
{
    // TS 51.011 9.2.1: bytes 1-2 RFU, 3-4 memory or file size, 5-6 file id,
    // 7 type of file (01 MF, 02 DF, 04 EF), then for an EF 8-12 access
    // conditions and status, 13 the length of what follows, 14 the EF's
    // structure, 15 the record length; for an MF or DF 13 the length of the
    // GSM data, 14 file characteristics, 15-17 numbers of DFs, EFs, CHVs,
    // 19-22 CHV statuses.
    if (n < 13 || (d[6] != 0x01 && d[6] != 0x02 && d[6] != 0x04))
        return false;
    // Two-byte numbers come with the high byte first: 01 02 is 1 * 256 + 2 = 258 bytes. The same
    // field is a file's size for an EF and the free memory for an MF or DF, which is why the label
    // below depends on the type.
    const uint32_t size = static_cast<uint32_t>(d[2]) << 8 | d[3];
    const uint32_t fid = static_cast<uint32_t>(d[4]) << 8 | d[5];
    const bool ef = d[6] == 0x04;
    CDecodeNode& node = parent.Add("GSM response parameters", ef ? "EF" : d[6] == 0x01 ? "MF" : "DF", buf, at, n);
    node.Add(ef ? "File size" : "Memory not allocated", ByteCount(size), buf, at + 2, 2);
    std::string id = Hex(fid, 4);
    AddName(id, TelecomFileName(fid));
    node.Add("File identifier", id, buf, at + 4, 2);
    node.Add("Type of file", ef ? "04: EF" : d[6] == 0x01 ? "01: MF" : "02: DF", buf, at + 6, 1);
    if (ef) {
        node.Add("Access conditions", HexBytes(d + 8, 3), buf, at + 8, 3);
        node.Add("File status", Hex2(d[11]) + ((d[11] & 1) ? ": not invalidated" : ": invalidated"), buf, at + 11, 1);
        if (n >= 14) {
            const char* st = d[13] == 0x00   ? "transparent"
                             : d[13] == 0x01 ? "linear fixed"
                             : d[13] == 0x03 ? "cyclic"
                                             : "unknown";
            node.Add("Structure of EF", Hex2(d[13]) + ": " + st, buf, at + 13, 1);
        }
        // A transparent file has no records, so its byte 15 is not shown. For a structure that is
        // unknown here the byte is shown all the same.
        if (n >= 15 && d[13] != 0x00)
            node.Add("Record length", ByteCount(d[14]), buf, at + 14, 1);
        return true;
    }
    if (n >= 14)
        node.Add("File characteristics", Hex2(d[13]) + ((d[13] & 0x80) ? ": CHV1 disabled" : ": CHV1 enabled"), buf,
                 at + 13, 1);
    if (n >= 17) {
        node.Add("Child DFs", Dec(d[14]), buf, at + 14, 1);
        node.Add("Child EFs", Dec(d[15]), buf, at + 15, 1);
        node.Add("CHVs, UNBLOCK CHVs and keys", Dec(d[16]), buf, at + 16, 1);
    }
    // Adds a CHV's status only if the answer reaches that byte, so the four calls below need no
    // checks of their own. The low four bits are the tries left and the high bit says whether the
    // code was initialised: 83 gives 3 tries left, initialised.
    auto chv = [&](uint32_t i, const char* label) {
        if (n > i)
            node.Add(label,
                     Hex2(d[i]) + ": " + Dec(d[i] & 0x0Fu) +
                         ((d[i] & 0x80) ? " tries left, initialised" : " tries left, not initialised"),
                     buf, at + i, 1);
    };
    chv(18, "CHV1 status");
    chv(19, "UNBLOCK CHV1 status");
    chv(20, "CHV2 status");
    chv(21, "UNBLOCK CHV2 status");
    return true;
}

namespace {

// A record of EF DIR (TS 102 221 13.1): an application template 61 with
// the application's AID (4F) and its label (50), then optional objects; an
// unused record is all FF. Shown as the application by its name, then the
// record's objects. False when the record is not of that form (it is then
// shown as BER-TLV, which says where it breaks off).
bool AppendDirRecord(CDecodeNode& parent, const uint8_t* d, uint32_t n, DecodeBuffer buf, uint32_t at)
{
    // An empty range would pass this test and be called unused; AppendFileContents turns away
    // empty data before it calls. The test has to come first, because a record of FF does not
    // start with 61 and would be refused below.
    if (std::all_of(d, d + n, [](uint8_t b) { return b == 0xFF; })) {
        parent.Add("Record", "unused (all FF)", buf, at, n);
        return true;
    }
    if (n < 2 || d[0] != 0x61)
        return false;
    // Takes a length of one byte or the form 81 XX. Another long form, or an 81 with nothing
    // behind it, ends in the second branch, so that head never exceeds n in the subtraction below.
    uint32_t len = d[1], head = 2;
    if (len == 0x81 && n >= 3) {
        len = d[2];
        head = 3;
    } else if (len > 0x7F) {
        return false;
    }
    if (len > n - head)
        return false;
    const uint32_t end = head + len;
    uint32_t aid = 0, aidLen = 0, label = 0, labelLen = 0;
    bool haveAid = false, haveLabel = false;
    // The template's objects: one-byte tags and short lengths.
    for (uint32_t i = head; end - i >= 2 && (d[i] & 0x1F) != 0x1F && d[i + 1] <= 0x7F;) {
        const uint32_t l = d[i + 1];
        if (l > end - i - 2)
            break;
        // The first AID and the first label count; later ones are passed over here but still
        // appear in the full tree below.
        if (d[i] == 0x4F && !haveAid) {
            haveAid = true;
            aid = i + 2;
            aidLen = l;
        } else if (d[i] == 0x50 && !haveLabel) {
            haveLabel = true;
            label = i + 2;
            labelLen = l;
        }
        i += 2 + l;
    }
    // Nothing has been added so far, so the record can still be refused without leaving half a
    // description behind.
    if (!haveAid || aidLen == 0)
        return false;
    const AidName known = FindAidName(d + aid, aidLen);
    // The node ends with the template, not with the record, so the filling after it is not counted
    // as part of the application.
    CDecodeNode& app = parent.Add("Application", known.Name ? known.Name : "not a known application", buf, at, end);
    app.Add("AID", HexBytes(d + aid, aidLen), buf, at + aid, aidLen);
    if (haveLabel) {
        std::string text;
        if (PrintableText(d + label, labelLen, text))
            app.Add("Label", "\"" + text + "\"", buf, at + label, labelLen);
        else
            app.Add("Label", HexBytes(d + label, labelLen), buf, at + label, labelLen);
    }
    // Shows the whole record again as TLVs, optional objects and padding included. The result is
    // not needed, since the application has been added already and the record counts as shown.
    AppendTlvTree(parent, d, n, buf, at, 2);
    return true;
}

}  // namespace

// Chooses the decoder by the file identifier alone, so the caller must know which file the bytes
// were read from, and d must be its start (for EF DIR, the start of a record). False means that
// the contents are not described here and nothing was added.
bool AppendFileContents(CDecodeNode& parent, uint32_t fid, const uint8_t* d, uint32_t n, DecodeBuffer buf, uint32_t at)
{
    if (n == 0)
        return false;
    switch (fid) {
    case 0x2FE2:  // EF ICCID: 10 bytes of swapped BCD (TS 102 221 13.2)
        parent.Add("ICCID", SwappedDigits(d, n, 0), buf, at, n);
        return true;
    case 0x6F07: {  // EF IMSI: length, then digits; the first nibble is the parity (TS 31.102 4.2.2)
        const uint32_t len = d[0];
        // The length byte does not count itself, so a value of 8 needs 9 bytes in all. Zero is
        // refused, as there would be no byte to hold the parity nibble that is skipped below.
        if (len == 0 || len + 1 > n)
            return false;
        // Starting at nibble 1 leaves out the low half of the first byte, which is no digit. The
        // bytes 09 10 10 after the length give 0, then 0 1, then 0 1: the digits 00101.
        parent.Add("IMSI", SwappedDigits(d + 1, len, 1), buf, at, len + 1);
        return true;
    }
    case 0x2F00:  // EF DIR: the applications of the UICC
        return AppendDirRecord(parent, d, n, buf, at);
    default: return false;
    }
}

// Splits the data of AUTHENTICATE, or of its answer when command is false, into named fields. The
// class decides the format: A0 has fields of fixed size without lengths, the other classes have
// fields that each start with a length byte.
bool AppendAuthenticate(CDecodeNode& parent, const ApduInfo& a, const uint8_t* d, uint32_t n, bool command,
                        DecodeBuffer buf, uint32_t at)
{
    // The GSM algorithm of the SIM: RAND (16) in, SRES (4) and Kc (8) out
    // (TS 51.011 9.2.16).
    if (a.Cla == 0xA0) {
        // There are no tags or lengths to go by, so the exact size is the only sign of the format.
        // Data of another size is refused rather than split at a guess.
        if (command && n == 16) {
            parent.Add("RAND", HexBytes(d, 16), buf, at, 16);
            return true;
        }
        if (!command && n == 12) {
            parent.Add("SRES", HexBytes(d, 4), buf, at, 4);
            parent.Add("Kc", HexBytes(d + 4, 8), buf, at + 4, 8);
            return true;
        }
        return false;
    }
    // AUTHENTICATE of the USIM (TS 31.102 7.1.2): P2 80 GSM context, 81 3G
    // context; length-value fields.
    if ((a.P2 & 0xFE) != 0x80)
        return false;
    // Takes one field at i and moves i past it; on failure i stays and nothing is added. The test
    // of i comes first, so n - i - 1 cannot wrap. A length of 04 with 12 bytes left gives a node
    // of 5 bytes, length byte included, and moves i by 5.
    auto lv = [&](uint32_t& i, const char* label) {
        if (i >= n || d[i] > n - i - 1)
            return false;
        parent.Add(label, HexBytes(d + i + 1, d[i]), buf, at + i, 1u + d[i]);
        i += 1u + d[i];
        return true;
    };
    uint32_t i = 0;
    if (command) {
        if (!lv(i, "RAND"))
            return false;
        // With the GSM context the data ends after RAND, so a missing AUTN is normal. If bytes
        // follow but do not form a field, RAND stays shown and the result is still true.
        if (i < n)
            lv(i, "AUTN");
        return true;
    }
    if (d[0] == 0xDB) {
        parent.Add("Tag", "DB: successful 3G authentication", buf, at, 1);
        i = 1;
        if (!lv(i, "RES"))
            return false;
        // The fields have no tags and are known by their order alone, so each is tried only if the
        // one before it was read. The last one is optional, and its absence is no failure.
        if (lv(i, "CK") && lv(i, "IK") && i < n)
            lv(i, "Kc");
        return true;
    }
    if (d[0] == 0xDC) {
        parent.Add("Tag", "DC: synchronisation failure", buf, at, 1);
        i = 1;
        return lv(i, "AUTS");
    }
    // Reached when the first byte is neither of the 3G tags. In the GSM context that byte is the
    // length of SRES, 04, so the two forms do not get mixed up.
    if (a.P2 == 0x80 && n > 0) {  // GSM context: SRES, Kc
        if (lv(i, "SRES") && i < n)
            lv(i, "Kc");
        return true;
    }
    return false;
}

}  // namespace dec
