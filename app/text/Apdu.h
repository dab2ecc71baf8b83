// The one APDU reader: a command APDU split into its fields, and the
// SCARD_IO_REQUEST header in front of a transmit's APDU and answer.
//
// Two readings of the same bytes:
// - ApduReading::Decoder, the decoder's (the Decode tab, the filter, JSONL,
//   pcapng): the length cases of ISO/IEC 7816-3/-4, a malformed APDU said so;
//   a transmit's APDU after its header's own length (12 with 4 bytes of
//   protocol information).
// - ApduReading::List, the command list's columns (and their CSV): any
//   request whose input holds 12 bytes or more has its bytes from offset 8
//   read as an APDU, whatever its request code and header length, with the
//   list's own Lc/Le rules.
//
// Constant data and pure functions; every input is taken as untrusted (no
// read past the end of a buffer); callable from any thread.
#pragma once

#include <cstdint>

struct CTraceItem;

enum class ApduCase : uint8_t {
    None = 0,  // fewer than 4 bytes: no APDU
    Case1,
    Case2S,
    Case3S,
    Case4S,
    Case2E,
    Case3E,
    Case4E,
    Malformed,
    Listed,  // read by the list's rules, which work out no case
};

// "case 1", "case 2S", ..., "case 4E", "malformed", "none", "listed".
const char* ApduCaseName(ApduCase c);

enum class ApduReading : uint8_t { Decoder, List };

struct ApduInfo {
    ApduCase Case = ApduCase::None;
    const char* Malformed = nullptr;  // why, when Case is Malformed
    uint8_t Cla = 0, Ins = 0, P1 = 0, P2 = 0;
    // Byte positions are offsets into the buffer that was parsed (for
    // ParseTransmitApdu: into the item's DataIn).
    uint32_t Offset = 0;  // first APDU byte (CLA)
    uint32_t Length = 0;  // APDU bytes
    bool HasLc = false;
    uint32_t Lc = 0;  // as announced
    uint32_t LcOffset = 0, LcSize = 0;
    uint32_t DataOffset = 0;  // command data present (never past the end)
    uint32_t DataLength = 0;
    bool HasLe = false;
    uint32_t Le = 0;  // as coded (0 means the maximum)
    uint32_t Ne = 0;  // bytes expected: Le, with 0 as 256 / 65536
    uint32_t LeOffset = 0, LeSize = 0;
};

// Reads a bare command APDU of n bytes. False (Case None) with fewer than 4
// bytes; true otherwise. In the decoder's reading Case is Malformed with a
// reason when the length fields do not fit the bytes (header fields and
// what fits are filled in). In the list's reading Case is Listed: Lc is b4
// (or the extended b5 b6 when b4 is 0), the data what is present of it, and
// Le the last byte after the data (the last two when three remain and the
// first is 0); n = 5 and n = 7 with b4 = 0 carry Le alone.
bool ReadApdu(const uint8_t* apdu, uint32_t n, ApduReading reading, ApduInfo& out, uint32_t baseOffset = 0);
// The decoder's reading.
bool ParseApdu(const uint8_t* apdu, uint32_t n, ApduInfo& out, uint32_t baseOffset = 0);

// The SCARD_IO_REQUEST header in front of a transmit's APDU and answer:
// protocol word, header length word (8 unless protocol information follows).
struct IoHeaderInfo {
    bool Present = false;  // the buffer holds 8 bytes or more
    uint32_t Protocol = 0;
    uint32_t HeaderLength = 0;
    uint32_t BodyOffset = 0;  // where the APDU / response begins: the header
                              // length when it lies in 8..buffer length, else 8
};
IoHeaderInfo ParseIoHeader(const uint8_t* data, uint32_t length);

// The command APDU of a transmit request in the decoder's reading (input
// after its header); false when the item is no transmit or its input holds
// no APDU.
bool ParseTransmitApdu(const CTraceItem& item, ApduInfo& out);
// The command APDU as the command list reads it (input from offset 8, any
// request); false when the input holds fewer than 12 bytes.
bool ParseListApdu(const CTraceItem& item, ApduInfo& out);

// The response of a transmit (output after its header): data and SW.
struct ResponseInfo {
    bool HasSw = false;
    uint8_t Sw1 = 0, Sw2 = 0;
    uint32_t DataOffset = 0, DataLength = 0;  // into DataOut
    uint32_t SwOffset = 0;                    // into DataOut
};
bool ParseTransmitResponse(const CTraceItem& item, ResponseInfo& out);
