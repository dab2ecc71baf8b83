// BER-TLV data objects (ISO/IEC 7816-4 (2013) 5.2 with the encoding rules
// of ISO/IEC 8825-1) and the names of their tags.
#include "decode/DecodeUtil.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace dec {

namespace {

// A tag and its name. The tag is kept as the number its bytes form, first byte highest, so 5F 20
// is 5F20 and 5F C1 01 is 5FC101; ReadHead builds tags the same way, and a lookup is a plain
// comparison.
struct TagRow {
    uint32_t Tag;
    const char* Name;
};

// Tags whose meaning depends on the template they lie in: the file control
// parameters inside FCP 62, FMD 64 and FCI 6F (ISO/IEC 7816-4 (2013)
// table 12).
constexpr TagRow kFcpTags[] = {
    {0x80, "Number of data bytes in the file"},
    {0x81, "Number of data bytes including structural information"},
    {0x82, "File descriptor"},
    {0x83, "File identifier"},
    {0x84, "DF name"},
    {0x85, "Proprietary information"},
    {0x86, "Security attribute (proprietary format)"},
    {0x87, "Identifier of an EF holding an FCI extension"},
    {0x88, "Short EF identifier"},
    {0x8A, "Life cycle status"},
    {0x8B, "Security attribute (referencing expanded format)"},
    {0x8C, "Security attribute (compact format)"},
    {0x8D, "Identifier of an EF holding security environment templates"},
    {0x8E, "Channel security attribute"},
    {0xA0, "Security attribute template for data objects"},
    {0xA1, "Security attribute template (proprietary format)"},
    {0xA2, "Template of pairs of tags and values"},
    {0xA5, "Proprietary information (BER-TLV)"},
    {0xAB, "Security attribute template (expanded format)"},
    {0xAC, "Cryptographic mechanism identifier template"},
    {0xC6, "PIN status template DO"},  // TS 102 221 11.1.1.4.10
};

// Inside the dynamic authentication template 7C (ISO/IEC 7816-4 (2013)
// table 14; PIV GENERAL AUTHENTICATE).
constexpr TagRow kAuthTags[] = {
    {0x80, "Witness"},
    {0x81, "Challenge"},
    {0x82, "Response"},
    {0x83, "Committed challenge"},
    {0x84, "Authentication code"},
    {0x85, "Exponential"},
    {0xA0, "Identification data template"},
};

// Inside a PIV data object container 53 (NIST SP 800-73-4 part 1, 3.x).
constexpr TagRow kPivObjectTags[] = {
    {0x30, "FASC-N"},
    {0x32, "Organizational identifier"},
    {0x33, "DUNS"},
    {0x34, "GUID"},
    {0x35, "Expiration date"},
    {0x36, "Cardholder UUID"},
    {0x3E, "Issuer asymmetric signature"},
    {0x70, "Certificate"},
    {0x71, "Certificate information"},
    {0x72, "MSCUID"},
    {0xEE, "Buffer length"},
    {0xFE, "Error detection code"},
};

// Inside GlobalPlatform registry data E3 (GlobalPlatform card standard 2.3
// 11.4.3.1) and key information E0 / card recognition data 73.
constexpr TagRow kGpTags[] = {
    {0x4F, "AID"},
    {0x9F70, "Life cycle state"},
    {0xC5, "Privileges"},
    {0xC4, "Executable load file AID"},
    {0xCE, "Executable load file version"},
    {0x84, "Executable module AID"},
    {0xCC, "Associated security domain AID"},
    {0xC0, "Key information data"},
    {0x06, "Object identifier"},
    {0x60, "Card management type and version"},
    {0x63, "Card identification scheme"},
    {0x64, "Secure channel protocol"},
    {0x65, "Card configuration details"},
    {0x66, "Card / chip details"},
    {0x67, "Security domain trust point certificate information"},
    {0x68, "Security domain certificate information"},
};

// The UICC's proprietary information A5 in its FCP (TS 102 221
// 11.1.1.4.6; 87 and 88 are left to EMV's A5, which uses them too) and its
// PIN status template C6 (11.1.1.4.10).
constexpr TagRow kUiccProprietaryTags[] = {
    {0x80, "UICC characteristics"},
    {0x81, "Application power consumption"},
    {0x82, "Minimum application clock frequency"},
    {0x83, "Amount of available memory"},
    {0x84, "File details"},
    {0x85, "Reserved file size"},
    {0x86, "Maximum file size"},
    {0x89, "Platform to platform CAT secured APDU"},
};
// Consulted only below C6, where 83 is a key reference. The same tag is a file identifier below 62
// and an amount of memory below A5, so these rows cannot be moved into the main table.
constexpr TagRow kPinStatusTags[] = {
    {0x90, "PS_DO (PIN status)"},
    {0x95, "Usage qualifier"},
    {0x83, "Key reference"},
};

// Tags of the interindustry class (ISO/IEC 7816-4 (2013) tables 9 to 11,
// ISO/IEC 7816-6) and of EMV 4.3 Book 3 annex A; PIV (SP 800-73-4) and
// GlobalPlatform objects met at the top level.
constexpr TagRow kTags[] = {
    {0x06, "Object identifier"},
    {0x41, "Country code and national data"},
    {0x42, "Issuer identification number"},
    {0x43, "Card service data"},
    {0x44, "Initial access data"},
    {0x45, "Card issuer's data"},
    {0x46, "Pre-issuing data"},
    {0x47, "Card capabilities"},
    {0x48, "Status information"},
    {0x4D, "Extended header list"},
    {0x4F, "Application identifier (AID)"},
    {0x50, "Application label"},
    {0x51, "Path"},
    {0x52, "Command to perform"},
    {0x53, "Discretionary data"},
    {0x56, "Track 1 data"},
    {0x57, "Track 2 equivalent data"},
    {0x5A, "Application primary account number (PAN)"},
    {0x5C, "Tag list"},
    {0x5D, "Header list"},
    {0x5E, "Proprietary login data"},
    {0x5F20, "Cardholder name"},
    {0x5F24, "Application expiration date"},
    {0x5F25, "Application effective date"},
    {0x5F28, "Issuer country code"},
    {0x5F2A, "Transaction currency code"},
    {0x5F2D, "Language preference"},
    {0x5F2F, "PIN usage policy"},
    {0x5F30, "Service code"},
    {0x5F34, "Application PAN sequence number"},
    {0x5F36, "Transaction currency exponent"},
    {0x5F50, "Issuer URL"},
    {0x5F53, "IBAN"},
    {0x5F54, "Bank identifier code (BIC)"},
    {0x5F55, "Issuer country code (alpha2)"},
    {0x5F56, "Issuer country code (alpha3)"},
    {0x5FC101, "X.509 certificate for card authentication"},
    {0x5FC102, "Card holder unique identifier (CHUID)"},
    {0x5FC103, "Cardholder fingerprints"},
    {0x5FC105, "X.509 certificate for PIV authentication"},
    {0x5FC106, "Security object"},
    {0x5FC107, "Card capability container"},
    {0x5FC108, "Cardholder facial image"},
    {0x5FC109, "Printed information"},
    {0x5FC10A, "X.509 certificate for digital signature"},
    {0x5FC10B, "X.509 certificate for key management"},
    {0x5FC10C, "Key history object"},
    {0x5FC121, "Cardholder iris images"},
    {0x5FC122, "Biometric information templates group template"},
    {0x5FC123, "Secure messaging certificate signer"},
    {0x5FC124, "Pairing code reference data container"},
    {0x61, "Application template"},
    {0x62, "File control parameters (FCP)"},
    {0x63, "Wrapper"},
    {0x64, "File management data (FMD)"},
    {0x65, "Cardholder related data"},
    {0x66, "Card data"},
    {0x67, "Authentication data"},
    {0x68, "Special user requirements"},
    {0x6A, "Login template"},
    {0x6E, "Application related data"},
    {0x6F, "File control information (FCI)"},
    {0x70, "Record template"},
    {0x71, "Issuer script template 1"},
    {0x72, "Issuer script template 2"},
    {0x73, "Directory discretionary template"},
    {0x77, "Response message template format 2"},
    {0x78, "Compatible tag allocation authority"},
    {0x79, "Coexistent tag allocation authority"},
    {0x7C, "Dynamic authentication template"},
    {0x7D, "Secure messaging template"},
    {0x7E, "Discovery object"},
    {0x7F21, "Card verifiable certificate"},
    {0x7F2E, "Biometric data template"},
    {0x7F49, "Public key template"},
    {0x7F4C, "Certificate holder authorization template"},
    {0x7F60, "Biometric information template"},
    {0x7F61, "Biometric information group template"},
    {0x80, "Response message template format 1"},
    {0x82, "Application interchange profile"},
    {0x84, "DF name"},
    {0x87, "Application priority indicator"},
    {0x88, "Short file identifier"},
    {0x8C, "Card risk management data object list 1 (CDOL1)"},
    {0x8D, "Card risk management data object list 2 (CDOL2)"},
    {0x8E, "Cardholder verification method list"},
    {0x8F, "Certification authority public key index"},
    {0x90, "Issuer public key certificate"},
    {0x92, "Issuer public key remainder"},
    {0x93, "Signed static application data"},
    {0x94, "Application file locator"},
    {0x95, "Terminal verification results"},
    {0x9A, "Transaction date"},
    {0x9C, "Transaction type"},
    {0x9F02, "Amount, authorised"},
    {0x9F03, "Amount, other"},
    {0x9F07, "Application usage control"},
    {0x9F08, "Application version number"},
    {0x9F0D, "Issuer action code - default"},
    {0x9F0E, "Issuer action code - denial"},
    {0x9F0F, "Issuer action code - online"},
    {0x9F10, "Issuer application data"},
    {0x9F11, "Issuer code table index"},
    {0x9F12, "Application preferred name"},
    {0x9F13, "Last online ATC register"},
    {0x9F17, "PIN try counter"},
    {0x9F1A, "Terminal country code"},
    {0x9F1F, "Track 1 discretionary data"},
    {0x9F26, "Application cryptogram"},
    {0x9F27, "Cryptogram information data"},
    {0x9F32, "Issuer public key exponent"},
    {0x9F36, "Application transaction counter (ATC)"},
    {0x9F37, "Unpredictable number"},
    {0x9F38, "Processing options data object list (PDOL)"},
    {0x9F42, "Application currency code"},
    {0x9F44, "Application currency exponent"},
    {0x9F46, "ICC public key certificate"},
    {0x9F47, "ICC public key exponent"},
    {0x9F48, "ICC public key remainder"},
    {0x9F49, "Dynamic data authentication data object list (DDOL)"},
    {0x9F4A, "Static data authentication tag list"},
    {0x9F4B, "Signed dynamic application data"},
    {0x9F4C, "ICC dynamic number"},
    {0x9F4D, "Log entry"},
    {0x9F4F, "Log format"},
    {0x9F7F, "Card production life cycle data (CPLC)"},
    {0xA5, "FCI proprietary template"},
    {0xAC, "Cryptographic mechanism identifier template"},
    {0xBF0C, "FCI issuer discretionary data"},
    {0xE0, "Key information template"},
    {0xE3, "GlobalPlatform registry entry"},
    {0x83, "Command template"},  // GET PROCESSING OPTIONS data
};

// Goes through the rows in order and returns the first match, or nullptr. This is used for the
// small tables that depend on a parent; the main table is searched by TlvTagName itself.
template <size_t N>
const char* FindTag(const TagRow (&table)[N], uint32_t tag)
{
    for (const TagRow& r : table)
        if (r.Tag == tag)
            return r.Name;
    return nullptr;
}

// One TLV header: tag and length, and where the value starts.
struct TlvHead {
    uint32_t Tag = 0;
    // Stays 0 until the whole tag has been read, so a caller can tell after a failure whether Tag
    // may be shown.
    uint32_t TagBytes = 0;
    bool Constructed = false;
    uint32_t Length = 0;
    // Stays 0 until tag and length have both been read, as a complete header has at least 2 bytes.
    // AppendTlvs and AppendTlvTree use this after an error: a value other than 0 means that only
    // the value is too long for the data, and what is there can still be shown.
    uint32_t ValueAt = 0;  // offset of the value from the TLV's start
};

// Reads a TLV header at p[0..n); nullptr on success, else why it breaks off.
const char* ReadHead(const uint8_t* p, uint32_t n, TlvHead& h)
{
    if (n < 1)
        return "no tag";
    uint32_t i = 0;
    uint32_t tag = p[i++];
    h.Constructed = (tag & 0x20) != 0;
    if ((tag & 0x1F) == 0x1F) {
        // Subsequent tag bytes while b8 is set; at most 3 of them.
        for (;;) {
            if (i >= n)
                return "tag breaks off";
            // Four bytes are the most that fit into the 32-bit tag; a fifth would push the first
            // one out. For 5F C1 01, C1 has its high bit set and so continues the tag, and 01 ends
            // it.
            if (i >= 4)
                return "tag longer than 4 bytes";
            const uint8_t b = p[i++];
            tag = tag << 8 | b;
            if ((b & 0x80) == 0)
                break;
        }
    }
    h.Tag = tag;
    h.TagBytes = i;
    if (i >= n)
        return "length missing";
    const uint8_t l0 = p[i++];
    uint32_t len = 0;
    if (l0 < 0x80) {
        len = l0;
    } else if (l0 == 0x80) {
        return "indefinite length not allowed";
    } else {
        const uint32_t k = l0 & 0x7F;
        // More than four length bytes would overflow the 32-bit length. With k = 2, the field 82
        // 01 00 gives 1 * 256 + 0 = 256. Longer forms than necessary, such as 81 05, are accepted.
        if (k > 4)
            return "length field longer than 5 bytes";
        if (n - i < k)
            return "length breaks off";
        for (uint32_t j = 0; j < k; ++j)
            len = len << 8 | p[i++];
    }
    // Both fields are set before the length is compared with the data, so that the error for a
    // value that is too long still leaves the caller a complete header to work with.
    h.Length = len;
    h.ValueAt = i;
    // Compared by subtraction: i is at most n here, while i + len could wrap for a length near the
    // 32-bit limit.
    if (len > n - i)
        return "value longer than the data";
    return nullptr;
}

// Checks that p[0..n) is a sequence of well-formed TLVs (padding 00/FF
// between them allowed), recursing into constructed ones; records the
// offset of the first fault.
bool CheckTlv(const uint8_t* p, uint32_t n, int depth, uint32_t base, uint32_t& faultAt, const char*& why,
              uint32_t& objects)
{
    uint32_t i = 0;
    while (i < n) {
        // Skips padding before each object, so neither 00 nor FF is ever read as a tag. Data made
        // up of these bytes alone passes with a count of 0, which AppendTlvTree tells apart.
        if (p[i] == 0x00 || p[i] == 0xFF) {
            ++i;
            continue;
        }
        TlvHead h;
        if (const char* e = ReadHead(p + i, n - i, h)) {
            faultAt = base + i;
            why = e;
            return false;
        }
        if (h.Constructed) {
            // The same limit as in AppendTlvs. It bounds the recursion for data that nests without
            // end, and the two must be changed together, or this check would approve a tree that
            // the other one cuts off.
            if (depth >= kMaxDecodeDepth - 2) {
                faultAt = base + i;
                why = "nesting too deep";
                return false;
            }
            if (!CheckTlv(p + i + h.ValueAt, h.Length, depth + 1, base + i + h.ValueAt, faultAt, why, objects))
                return false;
        }
        ++objects;
        // ReadHead has made sure that the value lies within the data, so i cannot pass n, and a
        // header of at least 2 bytes makes the loop move on.
        i += h.ValueAt + h.Length;
    }
    return true;
}

// Writes the value in hex first and adds any reading of it behind, so the exact bytes are visible
// even where a text or a list of names is given.
void PrimitiveValue(std::string& s, const uint8_t* v, uint32_t n, uint32_t tag)
{
    if (n == 0) {
        s += "empty";
        return;
    }
    std::string text;
    AppendHexBytes(s, v, n);
    // Texts by definition: labels, names, URLs, language preference.
    const bool textTag = tag == 0x50 || tag == 0x5F20 || tag == 0x9F12 || tag == 0x5F50 || tag == 0x5F2D ||
                         tag == 0x5F55 || tag == 0x5F56;
    // Even a tag that is defined as text gets quotes only if its bytes really are printable;
    // otherwise the hex stands alone.
    if (textTag && PrintableText(v, n, text))
        s += " \"" + text + "\"";
    if (tag == 0x5C && n > 0) {
        // A tag list: the names of the tags it holds.
        uint32_t i = 0;
        std::string names;
        // A tag list holds bare tags without lengths, so the bytes are cut by the rules for tags
        // only. 5F 20 5A gives 5F20, as 20 has no high bit and ends the tag, and then 5A:
        // "Cardholder name" and the account number. A tag that breaks off at the end of the list
        // is shown with the bytes it has.
        while (i < n) {
            uint32_t t = v[i++];
            uint32_t bytes = 1;
            if ((t & 0x1F) == 0x1F) {
                // Stops at four bytes, as ReadHead does, so that the tag fits into 32 bits. No
                // error is raised here; a byte after the fourth starts a new tag.
                while (i < n && bytes < 4) {
                    const uint8_t b = v[i++];
                    t = t << 8 | b;
                    ++bytes;
                    if ((b & 0x80) == 0)
                        break;
                }
            }
            // Looked up without a parent, because the list does not say in which template its tags
            // lie. Tags that mean something only within a template may therefore have no name
            // here.
            const char* nm = TlvTagName(t, 0);
            if (!names.empty())
                names += ", ";
            names += Hex(t, static_cast<int>(bytes * 2));
            if (nm)
                names += std::string(" ") + nm;
        }
        s += " (" + names + ")";
    }
}

// Appends the TLVs of p[0..n) below parent; stops at the first fault with a
// "malformed TLV at offset N" node. Returns false when it stopped.
bool AppendTlvs(CDecodeNode& parent, const uint8_t* p, uint32_t n, DecodeBuffer buffer, uint32_t base,
                uint32_t dataBase, int depth, uint32_t parentTag, uint32_t& budget)
{
    uint32_t i = 0;
    while (i < n) {
        // Returns true, as the data is not at fault. Outer levels go on after it and, if they have
        // bytes left, add the same note for their own rest.
        if (budget == 0) {
            parent.Add("not decoded", "more than " + Dec(kMaxTlvObjects) + " objects", buffer, base + i, n - i);
            return true;
        }
        --budget;
        if (p[i] == 0x00 || p[i] == 0xFF) {
            // A run of padding becomes one node and costs one unit of the budget, however long it
            // is; one node for each byte would use up the budget on a filled record.
            uint32_t j = i;
            while (j < n && (p[j] == 0x00 || p[j] == 0xFF))
                ++j;
            parent.Add("Padding", ByteCount(j - i), buffer, base + i, j - i);
            i = j;
            continue;
        }
        TlvHead h;
        const char* e = ReadHead(p + i, n - i, h);
        // A header may fail after its tag was read, or before; without a complete tag there is
        // nothing to look up.
        const char* name = h.TagBytes ? TlvTagName(h.Tag, parentTag) : nullptr;
        // The label is built in its node below (no temporaries).
        auto label = [&](CDecodeNode& node) {
            AppendHex(node.Label, h.Tag, static_cast<int>(h.TagBytes * 2));
            if (name) {
                node.Label += ' ';
                node.Label += name;
            }
        };
        const uint32_t at = base + i;
        // With an error and ValueAt set, the header itself was complete. For a 6F that announces
        // 32 bytes with 10 left, the node reads "32 bytes announced, 10 present" and reaches to
        // the end of the data.
        if (e != nullptr && h.ValueAt != 0) {
            // The value claims more bytes than there are: what is there is
            // shown, then where it breaks off.
            const uint32_t avail = n - i - h.ValueAt;
            CDecodeNode& node = parent.Add({}, Dec(h.Length) + " bytes announced, " + Dec(avail) + " present", buffer,
                                           at, n - i);
            label(node);
            // Goes into the bytes that are there, with avail in place of the announced length so
            // that nothing past the end is read. If a fault is found inside, that one has been
            // reported and this level stays silent; otherwise the message below names this object.
            if (h.Constructed && depth < kMaxDecodeDepth - 2 &&
                !AppendTlvs(node, p + i + h.ValueAt, avail, buffer, at + h.ValueAt, dataBase, depth + 1, h.Tag, budget))
                return false;
            parent.Add("malformed TLV at offset " + Dec(at - dataBase), e, buffer, at, n - i);
            return false;
        }
        if (e != nullptr) {
            parent.Add("malformed TLV at offset " + Dec(at - dataBase), e, buffer, at, n - i);
            return false;
        }
        const uint8_t* v = p + i + h.ValueAt;
        // The UICC's PIN status template C6 is a template under a primitive
        // tag (TS 102 221 11.1.1.4.10).
        uint32_t cf = 0, cobjects = 0;
        const char* cwhy = nullptr;
        // C6 does not have the bit of a constructed tag, so ReadHead calls it primitive. It is
        // opened only directly below 62, and only if its whole value passes CheckTlv first; if it
        // does not, the bytes are shown as a plain value, and the objects after it are still
        // decoded instead of the walk stopping at a fault.
        const bool pinTemplate = !h.Constructed && h.Tag == 0xC6 && parentTag == 0x62 && h.Length > 0 &&
                                 depth < kMaxDecodeDepth - 2 &&
                                 CheckTlv(v, h.Length, depth + 1, at + h.ValueAt, cf, cwhy, cobjects);
        if (h.Constructed || pinTemplate) {
            CDecodeNode& node = parent.Add({}, {}, buffer, at, h.ValueAt + h.Length);
            label(node);
            AppendByteCount(node.Value, h.Length);
            // At the limit the object is named but not opened, and the loop goes on with its
            // neighbours. The node for the skipped content covers just the value, so the header
            // stays with the object.
            if (depth >= kMaxDecodeDepth - 2) {
                node.Add("not decoded", "nesting too deep", buffer, at + h.ValueAt, h.Length);
            } else if (!AppendTlvs(node, v, h.Length, buffer, at + h.ValueAt, dataBase, depth + 1, h.Tag, budget)) {
                return false;
            }
        } else {
            CDecodeNode& node = parent.Add({}, {}, buffer, at, h.ValueAt + h.Length);
            label(node);
            PrimitiveValue(node.Value, v, h.Length, h.Tag);
        }
        i += h.ValueAt + h.Length;
    }
    return true;
}

}  // namespace

// Accepts a text only if all of its bytes are ASCII from 20 to 7E once zeros at the end are
// removed: "AB" followed by two zeros gives "AB", while a zero in the middle refuses the whole. An
// empty or all-zero input is refused too. The output string is replaced on success and left
// untouched otherwise, which callers rely on when they fall back to hex.
bool PrintableText(const uint8_t* p, size_t n, std::string& out)
{
    while (n > 0 && p[n - 1] == 0)
        --n;
    if (n == 0)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (p[i] < 0x20 || p[i] > 0x7E)
            return false;
    constexpr size_t kMaxText = 1024;
    // The bytes were all checked above, but at most 1024 of them are copied; the dots show that
    // the text goes on.
    out.assign(reinterpret_cast<const char*>(p), n < kMaxText ? n : kMaxText);
    if (n > kMaxText)
        out += "...";
    return true;
}

// Names a tag by the template it lies in, with 0 for the top level. The parent's own table is
// asked first and the main table after it, so 83 is "File identifier" below 62 and "Command
// template" at the top, while 50 below 62 has no row of its own and is still found as "Application
// label". The result is nullptr for an unknown tag; otherwise it points to a string literal and
// need not be copied to be kept.
const char* TlvTagName(uint32_t tag, uint32_t parent)
{
    if (parent == 0x62 || parent == 0x64 || parent == 0x6F) {
        if (const char* n = FindTag(kFcpTags, tag))
            return n;
    }
    if (parent == 0xA5) {
        if (const char* n = FindTag(kUiccProprietaryTags, tag))
            return n;
    }
    if (parent == 0xC6) {
        if (const char* n = FindTag(kPinStatusTags, tag))
            return n;
    }
    if (parent == 0x7C) {
        if (const char* n = FindTag(kAuthTags, tag))
            return n;
    }
    if (parent == 0x53) {
        if (const char* n = FindTag(kPivObjectTags, tag))
            return n;
    }
    if (parent == 0xE3 || parent == 0xE0 || parent == 0x73) {
        if (const char* n = FindTag(kGpTags, tag))
            return n;
    }
    // The main table by a search over its tags sorted once (the first row
    // of a tag given twice wins, as in FindTag).
    static const std::vector<TagRow> sorted = [] {
        std::vector<TagRow> v(std::begin(kTags), std::end(kTags));
        // The sort has to be stable: lower_bound finds the first of several equal tags, and only a
        // stable sort keeps that the one written first in the table.
        std::stable_sort(v.begin(), v.end(), [](const TagRow& a, const TagRow& b) { return a.Tag < b.Tag; });
        return v;
    }();
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), tag,
                                     [](const TagRow& r, uint32_t t) { return r.Tag < t; });
    // lower_bound gives the first row that is not below the tag, which may be a larger one or the
    // end, so both have to be ruled out before the name is used.
    return it != sorted.end() && it->Tag == tag ? it->Name : nullptr;
}

// Decides whether the bytes are TLV and adds them below parent if so. False means that nothing was
// added, so the caller can show the bytes in another way. depth is the level at which the new
// nodes start; a larger value leaves fewer levels before the nesting limit.
bool AppendTlvTree(CDecodeNode& parent, const uint8_t* data, uint32_t length, DecodeBuffer buffer, uint32_t base,
                   int depth)
{
    if (data == nullptr || length == 0)
        return false;
    uint32_t faultAt = 0;
    const char* why = nullptr;
    uint32_t objects = 0;
    if (CheckTlv(data, length, depth, base, faultAt, why, objects)) {
        if (objects == 0)
            return false;  // padding only
        uint32_t budget = kMaxTlvObjects;
        // The parent tag 0 selects the names for the top level. The same offset is given as base
        // and dataBase, so messages count from the first byte of this data. The result needs no
        // check, as CheckTlv has just passed the same bytes.
        AppendTlvs(parent, data, length, buffer, base, base, depth, 0, budget);
        return true;
    }
    // Not all of it parses: shown as TLV (what parsed, then where it breaks
    // off) when it opens as TLV is meant to, with a constructed object or a
    // tag of two bytes or more; a header that does not read says so too.
    // Other bytes are no TLV.
    TlvHead h;
    // FF has both of the bits tested here but is padding, so it is excluded first. 6F passes as
    // constructed and 5F as the start of a longer tag, while 90 has neither mark and is taken for
    // other data.
    const bool looksTlv = data[0] != 0xFF && ((data[0] & 0x20) != 0 || (data[0] & 0x1F) == 0x1F);
    if (!looksTlv)
        return false;
    const char* e = ReadHead(data, length, h);
    // Here the very first header could not be read, so there is no object to show and one message
    // covers all the bytes. If the header is complete, even with a value that is too long, the
    // walk below shows the parts that parse and then the place of the fault.
    if (e != nullptr && h.ValueAt == 0) {
        parent.Add("malformed TLV at offset 0", e, buffer, base, length);
        return true;
    }
    uint32_t budget = kMaxTlvObjects;
    AppendTlvs(parent, data, length, buffer, base, base, depth, 0, budget);
    return true;
}

}  // namespace dec
