// P1-P2 and command data of the commands whose parameters have a meaning:
// ISO/IEC 7816-4 (2013) clauses 7 to 11, GlobalPlatform card standard
// 2.3 chapter 11, EMV 4.3 Book 3 section 6.5, NIST SP 800-73-4 part 2 (PIV)
// and PC/SC part 3 (version 2.02) section 3.2.2.
#include "decode/DecodeParams.h"
#include "decode/DecodeUtil.h"

namespace dec {

namespace {

// Puts the byte in front of its meaning: Sel("reserved", 0x05) gives "05: reserved". The result
// replaces the plain hexadecimal that AppendParams put into p1 or p2, so the byte has to be
// repeated here.
std::string Sel(const char* what, uint8_t v)
{
    return Cat({Hex2(v), ": ", what});
}

// Returns the text without the byte, unlike Sel; FileParams appends it to a p1 that already holds
// the hexadecimal. P1 is compared as a whole, so 05 to 07 and all values above 09 get the default
// text.
const char* SelectP1(uint8_t p1)
{
    switch (p1) {
    case 0x00: return "select MF, DF or EF by file identifier";
    case 0x01: return "select child DF";
    case 0x02: return "select EF under the current DF";
    case 0x03: return "select parent DF of the current DF";
    case 0x04: return "select by DF name";
    case 0x08: return "select from the MF by path";
    case 0x09: return "select from the current DF by path";
    default: return "proprietary or reserved";
    }
}

// s holds P2 in hexadecimal already.
void SelectP2Into(std::string& s, uint8_t p2)
{
    static const char* const kOcc[] = {"first or only occurrence", "last occurrence", "next occurrence",
                                       "previous occurrence"};
    static const char* const kResp[] = {"return FCI", "return FCP", "return FMD", "no response data"};
    s += ": ";
    // Bits 1-2 pick the occurrence and bits 3-4 the response. The masks keep both indexes within
    // the four entries of each table. P2 0C gives occurrence 0 and response 3: "first or only
    // occurrence, no response data".
    s += kOcc[p2 & 3];
    s += ", ";
    s += kResp[(p2 >> 2) & 3];
    if (p2 & 0xF0)
        s += ", proprietary bits";
}

// P2 holds two fields: the short EF identifier in the upper five bits and the meaning of P1 in the
// lower three. P2 0C splits into 1 and 4 and reads "0C: short EF 1, record number in P1". The flag
// read matters just for the values 5 and 6, which name a range of records when reading and a
// single record otherwise.
std::string RecordP2(uint8_t p2, bool read)
{
    std::string s = Hex2(p2) + ": ";
    const uint8_t sfi = p2 >> 3;
    // Identifier 0 stands for the current EF and 31 is reserved, so 1 to 30 are the values shown
    // as a number.
    s += sfi == 0 ? "current EF" : (sfi == 0x1F ? "RFU short EF identifier 31" : "short EF " + Dec(sfi));
    switch (p2 & 7) {
    case 0: s += ", first record"; break;
    case 1: s += ", last record"; break;
    case 2: s += ", next record"; break;
    case 3: s += ", previous record"; break;
    case 4: s += ", record number in P1"; break;
    case 5: s += read ? ", records from P1 up to the last" : ", record number in P1 (b3-b1 101)"; break;
    case 6: s += read ? ", records from the last up to P1" : ", record number in P1 (b3-b1 110)"; break;
    default: s += ", reserved"; break;
    }
    return s;
}

// Key references of PIV (SP 800-73-4 part 1, table 4).
const char* PivKeyRef(uint8_t ref)
{
    // Null means that the byte is no key reference of PIV. Callers test for it before they append,
    // because building a std::string from a null pointer is undefined.
    switch (ref) {
    case 0x00: return "global PIN";
    case 0x80: return "PIV card application PIN";
    case 0x81: return "PIN unblocking key (PUK)";
    case 0x96: return "primary finger OCC";
    case 0x97: return "secondary finger OCC";
    case 0x98: return "pairing code";
    case 0x9A: return "PIV authentication key";
    case 0x9B: return "card application administration key";
    case 0x9C: return "digital signature key";
    case 0x9D: return "key management key";
    case 0x9E: return "card authentication key";
    default:
        if (ref >= 0x82 && ref <= 0x95)
            return "retired key management key";
        return nullptr;
    }
}

// Algorithm identifiers of PIV (SP 800-78-4 table 6-2).
const char* PivAlgorithm(uint8_t alg)
{
    // Null for an unlisted identifier; SecurityParams then leaves out the PIV remark and keeps the
    // plain algorithm reference.
    switch (alg) {
    case 0x00: return "3 key triple DES (ECB)";
    case 0x03: return "3 key triple DES (ECB)";
    case 0x06: return "RSA 1024";
    case 0x07: return "RSA 2048";
    case 0x08: return "AES-128";
    case 0x0A: return "AES-192";
    case 0x0C: return "AES-256";
    case 0x11: return "ECC P-256";
    case 0x14: return "ECC P-384";
    case 0x27: return "cipher suite 2 (secure messaging)";
    case 0x2E: return "cipher suite 7 (secure messaging)";
    default: return nullptr;
    }
}

// Builds the interindustry reading first and adds the PIV name in parentheses, since nothing in
// the command itself tells that the card is a PIV card. P2 9A under class 00 becomes "9A: specific
// reference data, number 26 (PIV: PIV authentication key)": bit 8 makes it specific, and 9A & 1F
// is 26.
std::string ReferenceP2(uint8_t p2, uint8_t cla, bool piv)
{
    std::string s = Hex2(p2) + ": ";
    if (p2 == 0)
        s += "no information given";
    else
        s += std::string(p2 & 0x80 ? "specific" : "global") + " reference data, number " + Dec(p2 & 0x1Fu);
    // The PIV name needs class 00 exactly; the same command on another logical channel, such as
    // class 01, gets the general text. P2 00 passes too and reads "no information given (PIV:
    // global PIN)".
    if (piv && cla == 0x00) {
        if (const char* n = PivKeyRef(p2))
            s += std::string(" (PIV: ") + n + ")";
    }
    return s;
}

// Bit 8 of P1 decides the form. When set, P1 carries a short EF identifier and P2 alone is the
// offset: 82 10 is short EF 2, offset 16. When clear, both bytes form a 15-bit offset: 01 2C is
// 300.
void Offset15(CDecodeNode& cmd, const ApduInfo& a, std::string& p1, std::string& p2)
{
    if (a.P1 & 0x80) {
        p1 = Hex2(a.P1) + ": short EF " + Dec(a.P1 & 0x1Fu);
        p2 = Hex2(a.P2) + ": offset " + Dec(a.P2);
    } else {
        p1 = Hex2(a.P1) + ": offset high byte";
        p2 = Hex2(a.P2) + ": offset low byte";
        // Neither byte shows the combined offset by itself, so it gets a node of its own that
        // covers both bytes. The short EF form needs none, as its offset is complete in P2.
        cmd.Add("Offset", Dec(static_cast<uint32_t>(a.P1 & 0x7F) << 8 | a.P2), DecodeBuffer::DataIn, a.Offset + 2, 2,
                DecodeRole::Command);
    }
}

// The bits are independent and their names are joined in a fixed order, so 33 gives "33: C-MAC
// C-DECRYPTION R-MAC R-ENCRYPTION". Zero returns early because it has a meaning of its own.
std::string GpSecurityLevel(uint8_t p1)
{
    if (p1 == 0)
        return "00: no secure messaging";
    std::string s = Hex2(p1) + ":";
    if (p1 & 0x01)
        s += " C-MAC";
    if (p1 & 0x02)
        s += " C-DECRYPTION";
    if (p1 & 0x10)
        s += " R-MAC";
    if (p1 & 0x20)
        s += " R-ENCRYPTION";
    return s;
}

// P1 is a set of flags, since one INSTALL can ask for several steps: 0C gives "0C: for install,
// for make selectable". Each text begins with a space, so just the comma has to be added between
// two entries.
std::string InstallP1(uint8_t p1)
{
    std::string s = Hex2(p1) + ":";
    static const struct {
        uint8_t Bit;
        const char* Text;
    } kBits[] = {{0x02, " for load"},
                 {0x04, " for install"},
                 {0x08, " for make selectable"},
                 {0x10, " for extradition"},
                 {0x20, " for personalization"},
                 {0x40, " for registry update"},
                 {0x80, " more commands follow"}};
    bool any = false;
    for (const auto& b : kBits) {
        if (p1 & b.Bit) {
            s += any ? "," : "";
            s += b.Text;
            any = true;
        }
    }
    // Reached for 00 and also for 01, as bit 1 is not in the table.
    if (!any)
        s += " none";
    return s;
}

}  // namespace

// The unnamed namespace is closed around this function because it needs external linkage, unlike
// the helpers before and after it. It returns null for a tag that is no control reference
// template, which SecurityParams shows as "reserved".
const char* MseCrtName(uint8_t tag)
{
    switch (tag) {
    case 0xA4: return "authentication (AT)";
    case 0xA6: return "key agreement (KAT)";
    case 0xAA: return "hash-code (HT)";
    case 0xB4: return "cryptographic checksum (CCT)";
    case 0xB6: return "digital signature (DST)";
    case 0xB8: return "confidentiality (CT)";
    default: return nullptr;
    }
}

namespace {

// The reader's own class FF (the PC/SC pseudo-APDUs).
void PcscParams(CDecodeNode& cmd, const ApduInfo& a, std::string& p1, std::string& p2)
{
    const uint8_t ins = a.Ins;
    // A parameter that a case does not assign keeps the plain hexadecimal from AppendParams, and
    // so do both parameters of an instruction that is not listed.
    switch (ins) {
    case 0xCA:
        p1 = a.P1 == 0x00   ? Sel("card UID", a.P1)
             : a.P1 == 0x01 ? Sel("historical bytes of the ATS (or higher layer response)", a.P1)
                            : Sel("reserved", a.P1);
        break;
    case 0x82:
        // P1 of the key loading command packs three flags and a number. B1 reads as reader key
        // (80), secured transmission (20), non-volatile (10) and reader key number 1 (low four
        // bits).
        p1 = Hex2(a.P1) + ": " + (a.P1 & 0x80 ? "reader key" : "card key") +
             (a.P1 & 0x20 ? ", secured transmission" : ", plain transmission") +
             (a.P1 & 0x10 ? ", non-volatile" : ", volatile") + ", reader key number " + Dec(a.P1 & 0x0Fu);
        p2 = Hex2(a.P2) + ": key number " + Dec(a.P2);
        break;
    case 0xB0:
    case 0xD6:
        p1 = Hex2(a.P1) + ": address high byte";
        p2 = Hex2(a.P2) + ": address low byte";
        // Here all 16 bits count, unlike the 15-bit offset of Offset15: P1 has no flag, so 01 04
        // is address 260 and 80 00 is 32768.
        cmd.Add("Address", Dec(static_cast<uint32_t>(a.P1) << 8 | a.P2), DecodeBuffer::DataIn, a.Offset + 2, 2,
                DecodeRole::Command);
        break;
    case 0xC2:
        p2 = a.P2 == 0   ? Sel("manage session", a.P2)
             : a.P2 == 1 ? Sel("transparent exchange", a.P2)
             : a.P2 == 2 ? Sel("switch protocol", a.P2)
                         : Sel("reserved", a.P2);
        break;
    case 0x88: p2 = Hex2(a.P2) + ": block " + Dec(a.P2); break;
    default: break;
    }
}

// Proprietary classes (GlobalPlatform, EMV).
void ProprietaryParams(const ApduInfo& a, std::string& p1, std::string& p2)
{
    const uint8_t ins = a.Ins;
    // Instruction numbers shared with the interindustry commands mean something else here: 82
    // carries a security level and E2 stores data instead of appending a record. This function
    // adds no nodes, so it does without cmd; it just replaces the texts of P1 and P2.
    switch (ins) {
    case 0x50:
        p1 = Hex2(a.P1) + (a.P1 == 0 ? ": first available key version" : ": key version " + Dec(a.P1));
        p2 = Hex2(a.P2) + ": key identifier " + Dec(a.P2);
        break;
    case 0x82: p1 = GpSecurityLevel(a.P1); break;
    case 0xE6: p1 = InstallP1(a.P1); break;
    case 0xE8:
        // Bit 8 set marks the last block here and in E2 below, whereas in E4 and D8 it means that
        // more commands follow. The cases cannot share one text.
        p1 = Hex2(a.P1) + (a.P1 & 0x80 ? ": last block" : ": more blocks follow");
        p2 = Hex2(a.P2) + ": block number " + Dec(a.P2);
        break;
    case 0xE4:
        p1 = Hex2(a.P1) + (a.P1 & 0x80 ? ": more DELETE commands follow" : ": last or only command");
        p2 = Hex2(a.P2) + (a.P2 & 0x80 ? ": delete object and related objects" : ": delete object");
        break;
    case 0xF2:
        // P1 is compared as a whole and not bit by bit, so a value that sets two of these bits,
        // such as C0, falls to the last text.
        p1 = a.P1 == 0x80   ? Sel("issuer security domain", a.P1)
             : a.P1 == 0x40 ? Sel("applications and security domains", a.P1)
             : a.P1 == 0x20 ? Sel("executable load files", a.P1)
             : a.P1 == 0x10 ? Sel("executable load files and their modules", a.P1)
                            : Sel("combination or reserved", a.P1);
        p2 = Hex2(a.P2) + (a.P2 & 1 ? ": next occurrences" : ": first or all occurrences") +
             (a.P2 & 2 ? ", registry data in BER-TLV" : ", compact format");
        break;
    case 0xF0:
        p1 = a.P1 == 0x80   ? Sel("issuer security domain", a.P1)
             : a.P1 == 0x40 ? Sel("application or security domain", a.P1)
             : a.P1 == 0x60 ? Sel("security domain and its associated applications", a.P1)
                            : Sel("reserved", a.P1);
        p2 = Hex2(a.P2) + ": life cycle state control";
        break;
    case 0xD8:
        // Bit 8 is the chaining flag and has to be masked off before the version is read: 81 is
        // "more PUT KEY commands follow, key version 1", while 80 leaves version 0, which stands
        // for adding new keys. P2 is split the same way into a multiple-key flag and a key
        // identifier.
        p1 = Hex2(a.P1) + (a.P1 & 0x80 ? ": more PUT KEY commands follow" : ": last or only command") +
             ((a.P1 & 0x7F) == 0 ? ", add new keys" : ", key version " + Dec(a.P1 & 0x7Fu));
        p2 = Hex2(a.P2) + (a.P2 & 0x80 ? ": multiple keys" : ": single key") + ", key identifier " + Dec(a.P2 & 0x7Fu);
        break;
    case 0xE2: {
        static const char* const kEnc[] = {"no general encryption", "application dependent encryption", "reserved",
                                           "encrypted data"};
        static const char* const kStruct[] = {"no structure information", "DGI format", "BER-TLV format", "reserved"};
        // Bits 6-7 give the encryption and bits 4-5 the structure. P1 90 is the last block, with
        // encryption 0 and structure 2, BER-TLV. CommandDataIsTlv tests the same two structure
        // bits, so a change to one belongs in the other as well.
        p1 = Hex2(a.P1) + (a.P1 & 0x80 ? ": last block" : ": more blocks follow") + ", " + kEnc[(a.P1 >> 5) & 3] +
             ", " + kStruct[(a.P1 >> 3) & 3];
        p2 = Hex2(a.P2) + ": block number " + Dec(a.P2);
        break;
    }
    case 0xAE: {
        static const char* const kType[] = {"AAC (decline)", "TC (approve offline)", "ARQC (go online)", "reserved"};
        // The top two bits choose the cryptogram, so the index is 0 to 3 and stays within kType.
        // P1 90 gives index 2 and the bit 10: "ARQC (go online), CDA signature requested".
        p1 = Hex2(a.P1) + ": " + kType[a.P1 >> 6] + (a.P1 & 0x10 ? ", CDA signature requested" : "");
        break;
    }
    case 0xCA:
    case 0xCB: break;  // the tag node below
    default: break;
    }
}

// Selection, files and records: true when the instruction is one of them.
bool FileParams(CDecodeNode& cmd, const ApduInfo& a, std::string& p1, std::string& p2)
{
    const uint8_t ins = a.Ins;
    switch (a.Ins) {
    case 0xA4:
        // This case appends, where the others assign, and so relies on p1 and p2 holding their
        // hexadecimal on entry. Calling it with empty strings would lose the byte values.
        p1 += ": ";
        p1 += SelectP1(a.P1);
        SelectP2Into(p2, a.P2);
        return true;
    case 0xB0:
    case 0xD6:
    case 0xD0:
    case 0x0E: Offset15(cmd, a, p1, p2); return true;
    case 0xB1:
    case 0xD7:
    case 0xD1:
    case 0x0F:
        p1 = Hex2(a.P1) + ": file identifier high byte";
        p2 = Hex2(a.P2) + ": file identifier low byte";
        // 0000 is spelled out because it does not name a file but stands for the current one.
        cmd.Add("File identifier", (a.P1 == 0 && a.P2 == 0) ? "0000 (current EF)" : Hex2(a.P1) + Hex2(a.P2),
                DecodeBuffer::DataIn, a.Offset + 2, 2, DecodeRole::Command);
        return true;
    case 0xB2:
    case 0xB3:
    case 0xDC:
    case 0xDD:
    case 0xD2:
    case 0x0C:
        p1 = Hex2(a.P1) + (a.P1 == 0 ? ": current record" : ": record " + Dec(a.P1));
        // The two read instructions pass true, so that the values 5 and 6 in the low bits of P2
        // are explained as ranges of records.
        p2 = RecordP2(a.P2, ins == 0xB2 || ins == 0xB3);
        return true;
    // P1 keeps its plain hexadecimal. Under the proprietary classes this instruction is handled by
    // ProprietaryParams and does not get here.
    case 0xE2: p2 = RecordP2(a.P2, false); return true;
    default: return false;
    }
}

// Verification, reference data and logical channels.
bool ReferenceParams(const ApduInfo& a, std::string& p1, std::string& p2)
{
    // Returning true means that the instruction was recognized, even when its P1 is shown as
    // reserved; InterindustryParams then stops looking.
    switch (a.Ins) {
    case 0x20:
        p1 = a.P1 == 0xFF ? Sel("reset the verification status", a.P1) : Sel("verification", a.P1);
        p2 = ReferenceP2(a.P2, a.Cla, true);
        return true;
    case 0x24:
        p1 = a.P1 == 0   ? Sel("current and new reference data", a.P1)
             : a.P1 == 1 ? Sel("new reference data only", a.P1)
                         : Sel("reserved", a.P1);
        p2 = ReferenceP2(a.P2, a.Cla, true);
        return true;
    case 0x2C:
        p1 = a.P1 == 0   ? Sel("resetting code and new reference data", a.P1)
             : a.P1 == 1 ? Sel("resetting code only", a.P1)
             : a.P1 == 2 ? Sel("new reference data only", a.P1)
             : a.P1 == 3 ? Sel("no data (reset the counter)", a.P1)
                         : Sel("reserved", a.P1);
        p2 = ReferenceP2(a.P2, a.Cla, true);
        return true;
    case 0x26:
    case 0x28: p2 = ReferenceP2(a.P2, a.Cla, true); return true;
    case 0x70:
        p1 = a.P1 == 0x00   ? Sel("open a logical channel", a.P1)
             : a.P1 == 0x80 ? Sel("close a logical channel", a.P1)
                            : Sel("reserved", a.P1);
        // P2 00 means that the card chooses the channel just when opening one. With P1 80 and P2
        // 00 the text is "channel 0".
        p2 = (a.P1 == 0 && a.P2 == 0) ? Sel("channel assigned by the card", a.P2)
                                      : Hex2(a.P2) + ": channel " + Dec(a.P2);
        return true;
    default: return false;
    }
}

// Authentication, security environments, security operations and key pairs.
bool SecurityParams(CDecodeNode& cmd, const ApduInfo& a, std::string& p1, std::string& p2)
{
    const uint8_t ins = a.Ins;
    switch (a.Ins) {
    case 0x82:
    case 0x88:
    case 0x86:
    case 0x87: {
        // The PIV name of the algorithm needs both instruction 87 and class 00, since other cards
        // number their algorithms freely. P1 07 then becomes "07: algorithm reference 07 (PIV: RSA
        // 2048)", while the same byte with instruction 88 stops after the reference.
        std::string alg = a.P1 == 0 ? "no information given" : "algorithm reference " + Hex2(a.P1);
        if (ins == 0x87 && a.Cla == 0x00)
            if (const char* n = PivAlgorithm(a.P1))
                alg += std::string(" (PIV: ") + n + ")";
        p1 = Hex2(a.P1) + ": " + alg;
        p2 = ReferenceP2(a.P2, a.Cla, ins == 0x87);
        return true;
    }
    case 0x22: {
        static const char* const kOp[] = {"reserved", "SET", "STORE", "RESTORE", "ERASE"};
        // The low four bits are the operation and can reach 15, but kOp has five entries, hence
        // the check against 4 before indexing. The operation also decides how P2 reads: a template
        // tag for SET, an environment number for the others.
        const uint8_t op = a.P1 & 0x0F;
        p1 = Hex2(a.P1) + ": " + (op <= 4 ? kOp[op] : "reserved");
        if (op == 1) {
            if (a.P1 & 0x10)
                p1 += ", verification / encipherment / external authentication";
            if (a.P1 & 0x20)
                p1 += ", computation / decipherment / internal authentication";
            if (a.P1 & 0x40)
                p1 += ", secure messaging in command";
            if (a.P1 & 0x80)
                p1 += ", secure messaging in response";
            const char* crt = MseCrtName(a.P2);
            p2 = Hex2(a.P2) + ": " + (crt ? std::string("control reference template for ") + crt : "reserved");
        } else {
            p2 = Hex2(a.P2) + ": security environment number " + Dec(a.P2);
        }
        return true;
    }
    case 0x2A: {
        // The operation is named by the pair of bytes, so both are compared as one number: P1 9E
        // with P2 9A is 9E9A. The shift promotes to int, which is why the result is cast back.
        const uint16_t pp = static_cast<uint16_t>(a.P1 << 8 | a.P2);
        const char* op = pp == 0x9E9A   ? "compute digital signature"
                         : pp == 0x8086 ? "decipher"
                         : pp == 0x8680 ? "encipher"
                         : pp == 0x9080 ? "hash"
                         : pp == 0x8E80 ? "compute cryptographic checksum"
                         : pp == 0x00A2 ? "verify cryptographic checksum"
                         : pp == 0x00A8 ? "verify digital signature"
                         : pp == 0x00AE ? "verify certificate"
                                        : nullptr;
        // An unlisted pair adds no node, yet the function still returns true. P1 and P2 keep their
        // plain hexadecimal in either case.
        if (op)
            cmd.Add("Operation", op, DecodeBuffer::DataIn, a.Offset + 2, 2, DecodeRole::Command);
        return true;
    }
    case 0x46:
    case 0x47:
        p1 = a.P1 == 0x00   ? Sel("generate a key pair", a.P1)
             : a.P1 == 0x80 ? Sel("generate a key pair", a.P1)
             : a.P1 == 0x81 ? Sel("read the public key", a.P1)
                            : Hex2(a.P1);
        // Replaces the plain P2 when the byte is a known PIV key reference under class 00;
        // otherwise the hexadecimal remains.
        if (a.Cla == 0x00 && ins == 0x47)
            if (const char* n = PivKeyRef(a.P2))
                p2 = Hex2(a.P2) + ": " + n + " (PIV)";
        return true;
    default: return false;
    }
}

// Data objects named by P1-P2 (their P1 and P2 keep the plain hex).
bool DataObjectParams(CDecodeNode& cmd, const ApduInfo& a)
{
    switch (a.Ins) {
    case 0xCA:
    case 0xDA: {
        // P1-P2 is a tag: 00xx a one-byte tag, otherwise a two-byte tag.
        const uint32_t tag = a.P1 == 0 ? a.P2 : (static_cast<uint32_t>(a.P1) << 8 | a.P2);
        const char* name = TlvTagName(tag, 0);
        // The width follows the size of the tag: 00 5A is written as "5A" and 9F 36 as "9F36".
        // Padding the first to four digits would show a tag that the card does not use.
        std::string v = Hex(tag, a.P1 == 0 ? 2 : 4);
        if (name)
            v += std::string(" (") + name + ")";
        cmd.Add("Tag", v, DecodeBuffer::DataIn, a.Offset + 2, 2, DecodeRole::Command);
        return true;
    }
    case 0xCB:
    case 0xDB:
        cmd.Add("File",
                (a.P1 == 0x3F && a.P2 == 0xFF) ? "3FFF (current DF; tag list in the data)" : Hex2(a.P1) + Hex2(a.P2),
                DecodeBuffer::DataIn, a.Offset + 2, 2, DecodeRole::Command);
        return true;
    case 0xA8: return true;
    default: return false;
    }
}

// The four helpers are asked in turn and the first that recognizes the instruction ends the chain;
// the value of the whole expression is not used. Their instruction sets do not overlap, so the
// order does not change the result. An instruction added to two of them would be seen by the
// earlier one alone.
void InterindustryParams(CDecodeNode& cmd, const ApduInfo& a, std::string& p1, std::string& p2)
{
    FileParams(cmd, a, p1, p2) || ReferenceParams(a, p1, p2) || SecurityParams(cmd, a, p1, p2) ||
        DataObjectParams(cmd, a);
}

}  // namespace

void AppendParams(CDecodeNode& cmd, const ApduInfo& a, const uint8_t* apdu)
{
    (void)apdu;
    // Built in strings kept from call to call (one pair per thread).
    thread_local std::string p1, p2;
    // The strings still hold the texts of the previous call on this thread, and AppendHex2
    // appends, so they must be emptied first. The plain hexadecimal written next is what remains
    // when no helper explains a parameter.
    p1.clear();
    p2.clear();
    AppendHex2(p1, a.P1);
    AppendHex2(p2, a.P2);
    const uint8_t ins = a.Ins;
    const bool pcsc = a.Cla == 0xFF;
    // The SIM's class and the UICC's own commands read their parameters as
    // the interindustry ones; GlobalPlatform and EMV have theirs.
    const InsDef* row = FindIns(a.Cla, a.Ins, a.P1);
    // Class A0 is enough by itself. Other classes depend on the instruction table, and FindIns may
    // return null for a command it does not list, which then counts as not telecom.
    const bool telecom = a.Cla == 0xA0 || (row != nullptr && row->Family == CmdFamily::Uicc);
    // Bit 8 of the class marks it as proprietary, apart from FF and the telecom commands. For
    // example, 80 E2 is read by ProprietaryParams and 00 E2 by InterindustryParams.
    const bool prop = (a.Cla & 0x80) && !pcsc && !telecom;
    if (pcsc)
        PcscParams(cmd, a, p1, p2);
    else if (prop)
        ProprietaryParams(a, p1, p2);
    // The interindustry meanings: of every class but the reader's, and of the
    // instructions that the proprietary classes share with it.
    if (!pcsc && !(prop && ins != 0xCA && ins != 0xCB && ins != 0xA4 && ins != 0xB2 && ins != 0xB0 && ins != 0xC0 &&
                   ins != 0x20 && ins != 0x70))
        InterindustryParams(cmd, a, p1, p2);
    // Added last, because the helpers may still change both strings; nodes such as Tag, Offset or
    // File are therefore added before P1 and P2. The offsets 2 and 3 follow from the header order
    // CLA, INS, P1, P2.
    cmd.Add("P1", p1, DecodeBuffer::DataIn, a.Offset + 2, 1, DecodeRole::Command);
    cmd.Add("P2", p2, DecodeBuffer::DataIn, a.Offset + 3, 1, DecodeRole::Command);
}

// Decides from the header alone whether the data field is expected to be BER-TLV; the bytes
// themselves are not looked at. The reader's class is ruled out first because it reuses
// instruction numbers, such as 86, for data with another layout.
bool CommandDataIsTlv(const ApduInfo& a)
{
    if (a.Cla == 0xFF)
        return false;
    switch (a.Ins) {
    case 0xCB:
    case 0xDB:  // GET/PUT DATA, BER-TLV form (PIV tag list)
    case 0x86:
    case 0x87:  // GENERAL AUTHENTICATE (dynamic authentication template)
    case 0x22:  // MANAGE SECURITY ENVIRONMENT (control reference templates)
    case 0x47:  // GENERATE ASYMMETRIC KEY PAIR (PIV control template)
    case 0xDA: return true;
    case 0xA8:  // GET PROCESSING OPTIONS (83 PDOL data)
    case 0xF2:  // GET STATUS (4F search criteria)
    case 0xE4:  // DELETE (4F AID)
        // These instructions count as TLV under classes with bit 8 set, so 80 F2 gives true and 00
        // F2 gives false.
        return (a.Cla & 0x80) != 0;
    // The structure bits of P1 must say BER-TLV: 90 >> 3 is 12, whose low two bits are 2, so the
    // data is TLV. P1 88 gives 1, the DGI format, and so false.
    case 0xE2: return (a.Cla & 0x80) != 0 && ((a.P1 >> 3) & 3) == 2;  // STORE DATA in BER-TLV
    default: return false;
    }
}

// Gives a text for every input and never null. The word "secret" in a label is text for the reader
// of the tree; what gets masked is decided by CommandCarriesSecret in FindSecretSpan, so changing
// a label hides or reveals nothing.
const char* CommandDataLabel(const ApduInfo& a)
{
    if (a.Cla == 0xFF) {
        switch (a.Ins) {
        case 0x82: return "Key";
        case 0x20: return "Verification data";
        case 0x86: return "Authenticate data";
        default: return "Data";
        }
    }
    switch (a.Ins) {
    // The label follows the selection method in P1, because the same data field can hold a name, a
    // path or an identifier. P1 03 selects the parent and has no such field, so it gets the
    // general label.
    case 0xA4:
        switch (a.P1) {
        case 0x04: return "DF name";
        case 0x08:
        case 0x09: return "Path";
        case 0x00:
        case 0x01:
        case 0x02: return "File identifier";
        default: return "Data";
        }
    case 0x20:
    case 0x21:
    case 0x26:
    case 0x28: return "Verification data (secret)";
    case 0x24:
    case 0x25: return (a.Cla & 0x80) ? "PIN data (secret)" : "Reference data (secret)";
    case 0x2C:
    case 0x2D: return "Resetting code / new reference data (secret)";
    // From here on bit 8 of the class separates the GlobalPlatform meaning from the interindustry
    // one: 80 82 carries a host cryptogram, 00 82 authentication data.
    case 0x50: return (a.Cla & 0x80) ? "Host challenge" : "Data";
    case 0x82: return (a.Cla & 0x80) ? "Host cryptogram and MAC" : "Authentication data";
    case 0x88: return "Authentication data";
    case 0xD8: return (a.Cla & 0x80) ? "Key data (secret)" : "Data";
    case 0xE8: return (a.Cla & 0x80) ? "Load file data block" : "Data";
    default: return "Data";
    }
}

}  // namespace dec
