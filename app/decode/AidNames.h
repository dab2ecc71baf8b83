// Names of well-known application identifiers (AIDs) and of the key
// references a PIN verification names, for the decoder and the sessions view.
#pragma once

#include <cstddef>
#include <cstdint>

// The kind of application an AID stands for; it decides how PIN references
// are named.
enum class AidFamily : uint8_t {
    Unknown = 0,
    PaymentDirectory,  // PSE / PPSE
    Payment,           // an EMV payment application
    Piv,
    OpenPgp,
    SecurityDomain,  // a GlobalPlatform issuer security domain
    Telecom,         // USIM, ISIM
};

struct AidName {
    const char* Name;  // "Visa Credit/Debit"
    AidFamily Family;
};

// The name of the longest known AID that the given AID begins with; a
// partial AID (at least the 5-byte RID) that begins a known one gets that
// one's name. Name is nullptr when nothing is known.
AidName FindAidName(const uint8_t* aid, size_t length);

// The name of a key reference (VERIFY's P2) inside an application of that
// family, or nullptr: "PIV Card Application PIN" for 80 in PIV.
const char* PinReferenceName(AidFamily family, uint8_t reference);
