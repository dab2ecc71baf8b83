#include "decode/AidNames.h"

#include <cstring>

namespace {

struct AidRow {
    uint8_t Bytes[16];
    uint8_t Length;
    const char* Name;
    AidFamily Family;
};

// Typed in from the public definitions:
// - the payment system environment directories: "1PAY.SYS.DDF01" (EMV
//   Book 1, 12.2.2) and the proximity one "2PAY.SYS.DDF01" (EMV Book B);
// - registered application provider identifiers (RIDs, ISO/IEC 7816-5) and
//   the application AIDs the payment systems publish for their products;
// - PIV: NIST SP 800-73-4 Part 1, 2.2 (A0 00 00 03 08 00 00 10 00 01 00);
// - OpenPGP card: the OpenPGP smart card application 3.4, 4.2.1 (RID
//   D2 76 00 01 24, application 01, then version and serial number);
// - GlobalPlatform Card v2.3 (GPC_SPE_034), the issuer security domain's
//   default AID A0 00 00 01 51 00 00 00, and the Open Platform 2.0.1 card
//   manager A0 00 00 00 03 00 00 00;
// - ETSI TS 101 220, annex E: the 3GPP RID A0 00 00 00 87 with the
//   application codes 10 02 (USIM) and 10 04 (ISIM).
const AidRow kAids[] = {
    {{0x31, 0x50, 0x41, 0x59, 0x2E, 0x53, 0x59, 0x53, 0x2E, 0x44, 0x44, 0x46, 0x30, 0x31},
     14,
     "PSE",
     AidFamily::PaymentDirectory},
    {{0x32, 0x50, 0x41, 0x59, 0x2E, 0x53, 0x59, 0x53, 0x2E, 0x44, 0x44, 0x46, 0x30, 0x31},
     14,
     "PPSE",
     AidFamily::PaymentDirectory},
    {{0xA0, 0x00, 0x00, 0x00, 0x03}, 5, "Visa", AidFamily::Payment},
    {{0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10}, 7, "Visa Credit/Debit", AidFamily::Payment},
    {{0xA0, 0x00, 0x00, 0x00, 0x03, 0x20, 0x10}, 7, "Visa Electron", AidFamily::Payment},
    {{0xA0, 0x00, 0x00, 0x00, 0x03, 0x20, 0x20}, 7, "V PAY", AidFamily::Payment},
    {{0xA0, 0x00, 0x00, 0x00, 0x03, 0x80, 0x10}, 7, "Visa Plus", AidFamily::Payment},
    {{0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00},
     8,
     "GlobalPlatform card manager (Open Platform)",
     AidFamily::SecurityDomain},
    {{0xA0, 0x00, 0x00, 0x00, 0x04}, 5, "Mastercard", AidFamily::Payment},
    {{0xA0, 0x00, 0x00, 0x00, 0x04, 0x10, 0x10}, 7, "Mastercard Credit/Debit", AidFamily::Payment},
    {{0xA0, 0x00, 0x00, 0x00, 0x04, 0x30, 0x60}, 7, "Maestro", AidFamily::Payment},
    {{0xA0, 0x00, 0x00, 0x00, 0x04, 0x60, 0x00}, 7, "Cirrus", AidFamily::Payment},
    {{0xA0, 0x00, 0x00, 0x00, 0x25}, 5, "American Express", AidFamily::Payment},
    {{0xA0, 0x00, 0x00, 0x00, 0x65}, 5, "JCB", AidFamily::Payment},
    {{0xA0, 0x00, 0x00, 0x00, 0x65, 0x10, 0x10}, 7, "JCB", AidFamily::Payment},
    {{0xA0, 0x00, 0x00, 0x00, 0x87}, 5, "3GPP", AidFamily::Telecom},
    {{0xA0, 0x00, 0x00, 0x00, 0x87, 0x10, 0x02}, 7, "USIM", AidFamily::Telecom},
    {{0xA0, 0x00, 0x00, 0x00, 0x87, 0x10, 0x04}, 7, "ISIM", AidFamily::Telecom},
    {{0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00},
     8,
     "GlobalPlatform issuer security domain",
     AidFamily::SecurityDomain},
    {{0xA0, 0x00, 0x00, 0x01, 0x52}, 5, "Discover", AidFamily::Payment},
    {{0xA0, 0x00, 0x00, 0x01, 0x52, 0x30, 0x10}, 7, "Discover", AidFamily::Payment},
    {{0xA0, 0x00, 0x00, 0x02, 0x77}, 5, "Interac", AidFamily::Payment},
    {{0xA0, 0x00, 0x00, 0x02, 0x77, 0x10, 0x10}, 7, "Interac", AidFamily::Payment},
    {{0xA0, 0x00, 0x00, 0x03, 0x08}, 5, "NIST", AidFamily::Unknown},
    {{0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00}, 9, "PIV", AidFamily::Piv},
    {{0xA0, 0x00, 0x00, 0x03, 0x33}, 5, "UnionPay", AidFamily::Payment},
    {{0xA0, 0x00, 0x00, 0x03, 0x33, 0x01, 0x01, 0x01}, 8, "UnionPay Debit", AidFamily::Payment},
    {{0xA0, 0x00, 0x00, 0x03, 0x33, 0x01, 0x01, 0x02}, 8, "UnionPay Credit", AidFamily::Payment},
    {{0xD2, 0x76, 0x00, 0x01, 0x24, 0x01}, 6, "OpenPGP", AidFamily::OpenPgp},
};

}  // namespace

AidName FindAidName(const uint8_t* aid, size_t length)
{
    const AidRow* best = nullptr;
    if (aid != nullptr && length > 0) {
        for (const AidRow& row : kAids) {
            // The given AID begins with the known one.
            if (length >= row.Length && std::memcmp(aid, row.Bytes, row.Length) == 0) {
                if (best == nullptr || row.Length > best->Length)
                    best = &row;
            }
        }
        if (best == nullptr && length >= 5) {
            // A partial AID (from the RID on) that begins a known one.
            for (const AidRow& row : kAids)
                if (row.Length > length && std::memcmp(aid, row.Bytes, length) == 0) {
                    best = &row;
                    break;
                }
        }
    }
    if (best == nullptr)
        return {nullptr, AidFamily::Unknown};
    return {best->Name, best->Family};
}

const char* PinReferenceName(AidFamily family, uint8_t reference)
{
    switch (family) {
    case AidFamily::Piv:
        // NIST SP 800-73-4 Part 1, table 4: key references of the PIN
        // and the PIN unblocking key.
        if (reference == 0x00)
            return "Global PIN";
        if (reference == 0x80)
            return "PIV Card Application PIN";
        if (reference == 0x81)
            return "PIN Unblocking Key";
        if (reference == 0x96)
            return "primary finger OCC";
        if (reference == 0x97)
            return "secondary finger OCC";
        if (reference == 0x98)
            return "pairing code";
        return nullptr;
    case AidFamily::OpenPgp:
        // OpenPGP smart card application 3.4, 7.2.2 VERIFY.
        if (reference == 0x81)
            return "PW1 for signing";
        if (reference == 0x82)
            return "PW1 for other uses";
        if (reference == 0x83)
            return "PW3, admin";
        return nullptr;
    case AidFamily::Payment:
    case AidFamily::PaymentDirectory:
        // EMV Book 3, 6.5.12 VERIFY: P2 qualifies the PIN.
        if (reference == 0x80)
            return "plaintext PIN";
        if (reference == 0x88)
            return "enciphered PIN";
        return nullptr;
    default: return nullptr;
    }
}
