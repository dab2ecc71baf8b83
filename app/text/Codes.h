// The code tables of the request layer, one table per fact: reader driver
// requests, completion statuses (NTSTATUS), SCARD_IO_REQUEST protocols and
// reader attributes. A row that the command list names carries the list's
// text as a field of its own (ListText), byte for byte as the list shows it,
// beside the name the decoder shows.
//
// Constant data and pure functions; no Qt; callable from any thread.
#pragma once

#include "protocol.h"

#include <cstdint>
#include <span>
#include <string>

// ---- requests ------------------------------------------------------------------

inline constexpr uint32_t kIoctlSmartcardPower = QW_IOCTL_SMARTCARD_POWER;
inline constexpr uint32_t kIoctlSmartcardGetAttribute = QW_IOCTL_SMARTCARD_GET_ATTRIBUTE;
inline constexpr uint32_t kIoctlSmartcardSetAttribute = QW_IOCTL_SMARTCARD_SET_ATTRIBUTE;
inline constexpr uint32_t kIoctlSmartcardTransmit = QW_IOCTL_SMARTCARD_TRANSMIT;
inline constexpr uint32_t kIoctlSmartcardSetProtocol = QW_IOCTL_SMARTCARD_SET_PROTOCOL;

struct RequestDef {
    uint32_t Code;
    const char* Name;      // "IOCTL_SMARTCARD_TRANSMIT"
    const char* ListText;  // "Smartcard transmit.", nullptr when the list has none
};
std::span<const RequestDef> RequestDefs();
// The row of a request code, or nullptr.
const RequestDef* FindRequest(uint32_t code);
// "IOCTL_SMARTCARD_TRANSMIT" for 0x00310014; nullptr when not a known
// smart card request.
const char* RequestCodeName(uint32_t code);
// The command list's text of a request code ("Smartcard transmit."), or
// nullptr when not found.
const char* GetCommandDesc(uint32_t code);

// ---- completion statuses -------------------------------------------------------

struct NtStatusDef {
    uint32_t Code;
    const char* Name;      // "STATUS_SUCCESS"
    const char* Meaning;   // "The operation completed successfully."
    const char* ListText;  // "Success.", nullptr when the list has none
};
std::span<const NtStatusDef> NtStatusDefs();
// The row of a known NTSTATUS value, or nullptr.
const NtStatusDef* FindNtStatus(uint32_t status);
// "STATUS_IO_TIMEOUT" for a known value; for others
// "0xXXXXXXXX (severity, facility, code)", such as
// "0xC0AB0001 (error, facility 0x0AB, code 0x0001)".
std::string NtStatusName(uint32_t status);
// The meaning of a known value, else "" .
const char* NtStatusMeaning(uint32_t status);
// The command list's text of a completion status ("Success."), or nullptr.
const char* GetStatusDesc(uint32_t status);

// ---- protocols -----------------------------------------------------------------

// Protocol names of SCARD_IO_REQUEST and SET PROTOCOL: "T=0" for 1, "T=1"
// for 2, "raw" for 0x10000, "T=15" ..., nullptr for others.
const char* ProtocolName(uint32_t protocol);
// A protocol mask by its names: "T=0 | T=1", "T=1 | default", "none".
std::string ProtocolMaskText(uint32_t mask);

// ---- reader attributes (and the list's names of the first input word) ----------

struct AttributeDef {
    uint32_t Code;
    const char* Name;      // "SCARD_ATTR_ATR_STRING", nullptr for a value that is no attribute
    const char* ListText;  // the command list's "Command code" text, nullptr when none
};
std::span<const AttributeDef> AttributeDefs();
// "SCARD_ATTR_ATR_STRING" for 0x00090303; nullptr when unknown.
const char* AttributeName(uint32_t attribute);
// The command list's name of the first input word ("ATR_STRING"), or
// nullptr when not found.
const char* GetCommandCodeDesc(uint32_t word);
