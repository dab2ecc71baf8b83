// The SIM, the UICC and the card application toolkit (internal to the
// decoder; Telecom.cpp).
#pragma once

#include "decode/Decode.h"

namespace dec {

// "EF ICCID" for 2FE2, "DF GSM" for 7F20 ...; nullptr when not known.
const char* TelecomFileName(uint32_t fid);

// The toolkit's COMPREHENSION-TLVs of p[0..n) below parent (TERMINAL
// RESPONSE data, the value of a proactive command or envelope); stops at
// the first fault with a "malformed TLV at offset N" node (offsets counted
// from dataBase) and returns false.
bool AppendCompTlvs(CDecodeNode& parent, const uint8_t* p, uint32_t n, DecodeBuffer buf, uint32_t base,
                    uint32_t dataBase);
// A toolkit BER-TLV template (D0 proactive command, D1-DD envelopes) with
// its COMPREHENSION-TLVs; false when p does not open with one.
bool AppendCatTemplate(CDecodeNode& parent, const uint8_t* p, uint32_t n, DecodeBuffer buf, uint32_t base);
// The GSM response parameters of a SELECT or STATUS (TS 51.011 9.2.1);
// false when the bytes are not of that form.
bool AppendGsmResponse(CDecodeNode& parent, const uint8_t* d, uint32_t n, DecodeBuffer buf, uint32_t at);
// The contents of a well-known EF (ICCID and IMSI digits, the applications
// of EF DIR); false for others.
bool AppendFileContents(CDecodeNode& parent, uint32_t fid, const uint8_t* d, uint32_t n, DecodeBuffer buf, uint32_t at);
// The data of RUN GSM ALGORITHM / AUTHENTICATE: RAND and AUTN in the
// command, SRES and Kc, or RES, CK, IK (and Kc), or AUTS in the answer.
bool AppendAuthenticate(CDecodeNode& parent, const ApduInfo& a, const uint8_t* d, uint32_t n, bool command,
                        DecodeBuffer buf, uint32_t at);

}  // namespace dec
