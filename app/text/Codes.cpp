// Name tables of the request layer: smart card reader control codes,
// completion statuses, SCARD_IO_REQUEST protocols and reader attributes,
// each with the command list's texts beside the decoder's names.
#include "text/Codes.h"

#include <iterator>

namespace {

// Indexed by a value of 0 to 15. The capital letters here set the look of each hex number this
// file writes, such as 0xC0AB0001.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Appends exactly `digits` hex digits of v, padded with leading zeros; the callers write the "0x"
// themselves. The count must not exceed 8, the size of the buffer. Bits of v above the requested
// digits are dropped without notice, so a caller that wants a field from the middle of a value
// shifts it down first.
void AppendHex(std::string& out, uint32_t v, int digits)
{
    char buf[8];
    // Filled from right to left, because the lowest four bits are the last digit. For v = 0xAB and
    // 3 digits, buf[2] gets 'B', buf[1] gets 'A', and the value, by then 0, leaves '0' in buf[0]:
    // "0AB".
    for (int i = digits - 1; i >= 0; --i) {
        buf[i] = kHexDigits[v & 0xF];
        v >>= 4;
    }
    // The buffer has no terminating zero, so the length has to be passed along.
    out.append(buf, static_cast<size_t>(digits));
}

// Row of a table that needs no more than a code and its name. ProtocolMaskText appends Name to a
// std::string, so a row must not hold nullptr there.
struct NameRow {
    uint32_t Code;
    const char* Name;
};

// Takes the table as a reference to an array, so the compiler deduces N and the length cannot
// disagree with the table. The search is linear and compares the whole code; if a code stood in
// two rows, the first would win.
template <size_t N>
const char* FindName(const NameRow (&table)[N], uint32_t code)
{
    for (const NameRow& r : table)
        if (r.Code == code)
            return r.Name;
    return nullptr;
}

// Smart card reader control codes of the Windows reader driver interface
// (winsmcrd.h), from driver/protocol.h; the list's texts are the command
// list's own (the confiscate text has no full stop).
constexpr RequestDef kRequests[] = {
    {QW_IOCTL_SMARTCARD_POWER, "IOCTL_SMARTCARD_POWER", "Smartcard power."},
    {QW_IOCTL_SMARTCARD_GET_ATTRIBUTE, "IOCTL_SMARTCARD_GET_ATTRIBUTE", "Smartcard get attribute."},
    {QW_IOCTL_SMARTCARD_SET_ATTRIBUTE, "IOCTL_SMARTCARD_SET_ATTRIBUTE", "Smartcard set attribute."},
    {QW_IOCTL_SMARTCARD_CONFISCATE, "IOCTL_SMARTCARD_CONFISCATE", "Smartcard confiscate"},
    {QW_IOCTL_SMARTCARD_TRANSMIT, "IOCTL_SMARTCARD_TRANSMIT", "Smartcard transmit."},
    {QW_IOCTL_SMARTCARD_EJECT, "IOCTL_SMARTCARD_EJECT", "Smartcard eject."},
    {QW_IOCTL_SMARTCARD_SWALLOW, "IOCTL_SMARTCARD_SWALLOW", "Smartcard swallow."},
    {QW_IOCTL_SMARTCARD_READ, "IOCTL_SMARTCARD_READ", nullptr},    // obsolete
    {QW_IOCTL_SMARTCARD_WRITE, "IOCTL_SMARTCARD_WRITE", nullptr},  // obsolete
    {QW_IOCTL_SMARTCARD_IS_PRESENT, "IOCTL_SMARTCARD_IS_PRESENT", "Smartcard is present."},
    {QW_IOCTL_SMARTCARD_IS_ABSENT, "IOCTL_SMARTCARD_IS_ABSENT", "Smartcard is absent."},
    {QW_IOCTL_SMARTCARD_SET_PROTOCOL, "IOCTL_SMARTCARD_SET_PROTOCOL", "Smartcard set protocol."},
    {QW_IOCTL_SMARTCARD_GET_STATE, "IOCTL_SMARTCARD_GET_STATE", "Smartcard get state."},
    {QW_IOCTL_SMARTCARD_GET_LAST_ERROR, "IOCTL_SMARTCARD_GET_LAST_ERROR", "Smartcard get last error."},
    {QW_IOCTL_SMARTCARD_GET_PERF_CNTR, "IOCTL_SMARTCARD_GET_PERF_CNTR", "Smartcard get perf cntr."},
    {QW_IOCTL_SMARTCARD_VENDOR_IFD_EXCHANGE, "IOCTL_SMARTCARD_VENDOR_IFD_EXCHANGE", nullptr},
    {QW_IOCTL_SMARTCARD_GET_FEATURE_REQUEST, "IOCTL_SMARTCARD_GET_FEATURE_REQUEST", nullptr},  // PC/SC part 10
};

// NTSTATUS values (ntstatus.h) that reader drivers and the I/O manager
// complete smart card requests with, with their documented meanings; three
// of them have a text in the command list's "Status info" column.
constexpr NtStatusDef kNtStatus[] = {
    {0x00000000, "STATUS_SUCCESS", "The operation completed successfully.", "Success."},
    {0x000000C0, "STATUS_USER_APC", "A user-mode APC was delivered before the wait ended.", nullptr},
    {0x00000101, "STATUS_ALERTED", "The wait was ended by an alert.", nullptr},
    {0x00000102, "STATUS_TIMEOUT", "The wait timed out.", nullptr},
    {0x00000103, "STATUS_PENDING", "The operation is in progress and completes later.", "Pending."},
    {0x80000005, "STATUS_BUFFER_OVERFLOW", "The data did not fit into the buffer; as much as fits was returned.",
     nullptr},
    {0x80000011, "STATUS_DEVICE_BUSY", "The device is busy.", nullptr},
    {0x8000001A, "STATUS_NO_MORE_ENTRIES", "No more entries are available.", nullptr},
    {0xC0000001, "STATUS_UNSUCCESSFUL", "The operation was unsuccessful.", nullptr},
    {0xC0000002, "STATUS_NOT_IMPLEMENTED", "The operation is not implemented.", nullptr},
    {0xC0000003, "STATUS_INVALID_INFO_CLASS", "The information class is not valid.", nullptr},
    {0xC0000004, "STATUS_INFO_LENGTH_MISMATCH", "The length does not match the information class.", nullptr},
    {0xC0000005, "STATUS_ACCESS_VIOLATION", "An invalid memory access occurred.", nullptr},
    {0xC0000008, "STATUS_INVALID_HANDLE", "The handle is not valid.", nullptr},
    {0xC000000D, "STATUS_INVALID_PARAMETER", "A parameter of the request is not valid.", nullptr},
    {0xC000000E, "STATUS_NO_SUCH_DEVICE", "The device does not exist.", nullptr},
    {0xC0000010, "STATUS_INVALID_DEVICE_REQUEST", "The request is not valid for this device.", nullptr},
    {0xC0000011, "STATUS_END_OF_FILE", "The end of the data was reached.", nullptr},
    {0xC0000013, "STATUS_NO_MEDIA_IN_DEVICE", "No medium is in the device.", nullptr},
    {0xC0000014, "STATUS_UNRECOGNIZED_MEDIA", "The medium (card) is not recognised.", nullptr},
    {0xC0000016, "STATUS_MORE_PROCESSING_REQUIRED", "More processing is required to complete the request.", nullptr},
    {0xC0000017, "STATUS_NO_MEMORY", "Not enough memory to complete the request.", nullptr},
    {0xC0000022, "STATUS_ACCESS_DENIED", "The requester has no access to the object.", nullptr},
    {0xC0000023, "STATUS_BUFFER_TOO_SMALL", "The buffer is too small for the data.", nullptr},
    {0xC0000024, "STATUS_OBJECT_TYPE_MISMATCH", "The object is of the wrong type.", nullptr},
    {0xC0000033, "STATUS_OBJECT_NAME_INVALID", "The object name is not valid.", nullptr},
    {0xC0000034, "STATUS_OBJECT_NAME_NOT_FOUND", "The object name was not found.", nullptr},
    {0xC0000035, "STATUS_OBJECT_NAME_COLLISION", "The object name exists already.", nullptr},
    {0xC0000043, "STATUS_SHARING_VIOLATION", "The object is in use and cannot be shared.", nullptr},
    {0xC0000056, "STATUS_DELETE_PENDING", "The device is being removed.", nullptr},
    {0xC0000061, "STATUS_PRIVILEGE_NOT_HELD", "The requester lacks a required privilege.", nullptr},
    {0xC000009A, "STATUS_INSUFFICIENT_RESOURCES", "Not enough system resources to complete the request.", nullptr},
    {0xC000009C, "STATUS_DEVICE_DATA_ERROR", "A data error occurred on the device.", nullptr},
    {0xC000009D, "STATUS_DEVICE_NOT_CONNECTED", "The device is not connected.", nullptr},
    {0xC00000A3, "STATUS_DEVICE_NOT_READY", "The device is not ready.", nullptr},
    {0xC00000B5, "STATUS_IO_TIMEOUT", "The card or reader did not answer in time.", nullptr},
    {0xC00000BB, "STATUS_NOT_SUPPORTED", "The request is not supported.", "Command not supported."},
    {0xC00000C0, "STATUS_DEVICE_DOES_NOT_EXIST", "The device does not exist.", nullptr},
    {0xC00000E8, "STATUS_INVALID_USER_BUFFER", "The request's buffer is not valid.", nullptr},
    {0xC000010A, "STATUS_PROCESS_IS_TERMINATING", "The requesting process is terminating.", nullptr},
    {0xC0000120, "STATUS_CANCELLED", "The request was cancelled.", nullptr},
    {0xC0000128, "STATUS_FILE_CLOSED", "The handle was closed while the request was pending.", nullptr},
    {0xC0000178, "STATUS_NO_MEDIA", "No card is in the reader.", nullptr},
    {0xC0000182, "STATUS_DEVICE_CONFIGURATION_ERROR", "The device is not configured correctly.", nullptr},
    {0xC0000183, "STATUS_DRIVER_INTERNAL_ERROR", "The driver failed internally.", nullptr},
    {0xC0000184, "STATUS_INVALID_DEVICE_STATE", "The device is not in a state for this request.", nullptr},
    {0xC0000185, "STATUS_IO_DEVICE_ERROR", "The device reported an I/O error.", nullptr},
    {0xC0000186, "STATUS_DEVICE_PROTOCOL_ERROR", "A protocol error occurred between the driver and the card or reader.",
     nullptr},
    {0xC0000206, "STATUS_INVALID_BUFFER_SIZE", "The buffer size is not valid for the request.", nullptr},
    {0xC0000225, "STATUS_NOT_FOUND", "The object was not found.", nullptr},
    {0xC0000240, "STATUS_REQUEST_ABORTED", "The request was aborted.", nullptr},
    {0xC00002B6, "STATUS_DEVICE_REMOVED", "The device has been removed.", nullptr},
};

// Reader attributes: SCARD_ATTR_VALUE(class, tag) = class << 16 | tag, as
// defined by the PC/SC reader interface (winsmcrd.h, PC/SC part 3), with the
// command list's names of the first input word. The list names two small
// values that are no attributes: 0 and 2 (the protocol word of a T=1
// transmit). It also names 0x00030120 a second time, "ASYNC_PROTOCOL_TYPES",
// a text that its lookup never yields (the first row of a value wins).
constexpr AttributeDef kAttributes[] = {
    {0x00010100, "SCARD_ATTR_VENDOR_NAME", "VENDOR_NAME"},
    {0x00010101, "SCARD_ATTR_VENDOR_IFD_TYPE", "IFD_TYPE"},
    {0x00010102, "SCARD_ATTR_VENDOR_IFD_VERSION", "IFD_VERSION"},
    {0x00010103, "SCARD_ATTR_VENDOR_IFD_SERIAL_NO", "IFD_SERIAL_NO"},
    {0x00020110, "SCARD_ATTR_CHANNEL_ID", "CHANNEL_ID"},
    {0x00030120, "SCARD_ATTR_PROTOCOL_TYPES", "PROTOCOL_TYPES"},  // also SCARD_ATTR_ASYNC_PROTOCOL_TYPES
    {0x00030121, "SCARD_ATTR_DEFAULT_CLK", "DEFAULT_CLK"},
    {0x00030122, "SCARD_ATTR_MAX_CLK", "MAX_CLK"},
    {0x00030123, "SCARD_ATTR_DEFAULT_DATA_RATE", "DEFAULT_DATA_RATE"},
    {0x00030124, "SCARD_ATTR_MAX_DATA_RATE", "MAX_DATA_RATE"},
    {0x00030125, "SCARD_ATTR_MAX_IFSD", "MAX_IFSD"},
    {0x00030126, "SCARD_ATTR_SYNC_PROTOCOL_TYPES", "SYNC_PROTOCOL_TYPES"},
    {0x00040131, "SCARD_ATTR_POWER_MGMT_SUPPORT", "POWER_MGMT_SUPPORT"},
    {0x00050140, "SCARD_ATTR_USER_TO_CARD_AUTH_DEVICE", "USER_TO_CARD_AUTH_DEVICE"},
    {0x00050142, "SCARD_ATTR_USER_AUTH_INPUT_DEVICE", "USER_AUTH_INPUT_DEVICE"},
    {0x00060150, "SCARD_ATTR_CHARACTERISTICS", "CHARACTERISTICS"},
    {0x0007A000, "SCARD_ATTR_ESC_RESET", "ESC_RESET"},
    {0x0007A003, "SCARD_ATTR_ESC_CANCEL", "ESC_CANCEL"},
    {0x0007A005, "SCARD_ATTR_ESC_AUTHREQUEST", "ESC_AUTHREQUEST"},
    {0x0007A007, "SCARD_ATTR_MAXINPUT", "MAXINPUT"},
    {0x00080201, "SCARD_ATTR_CURRENT_PROTOCOL_TYPE", "CURRENT_PROTOCOL_TYPE"},
    {0x00080202, "SCARD_ATTR_CURRENT_CLK", "CURRENT_CLK"},
    {0x00080203, "SCARD_ATTR_CURRENT_F", "CURRENT_F"},
    {0x00080204, "SCARD_ATTR_CURRENT_D", "CURRENT_D"},
    {0x00080205, "SCARD_ATTR_CURRENT_N", "CURRENT_N"},
    {0x00080206, "SCARD_ATTR_CURRENT_W", "CURRENT_W"},
    {0x00080207, "SCARD_ATTR_CURRENT_IFSC", "CURRENT_IFSC"},
    {0x00080208, "SCARD_ATTR_CURRENT_IFSD", "CURRENT_IFSD"},
    {0x00080209, "SCARD_ATTR_CURRENT_BWT", "CURRENT_BWT"},
    {0x0008020A, "SCARD_ATTR_CURRENT_CWT", "CURRENT_CWT"},
    {0x0008020B, "SCARD_ATTR_CURRENT_EBC_ENCODING", "CURRENT_EBC_ENCODING"},
    {0x0008020C, "SCARD_ATTR_EXTENDED_BWT", "EXTENDED_BWT"},
    {0x00090300, "SCARD_ATTR_ICC_PRESENCE", "ICC_PRESENCE"},
    {0x00090301, "SCARD_ATTR_ICC_INTERFACE_STATUS", "ICC_INTERFACE_STATUS"},
    {0x00090302, "SCARD_ATTR_CURRENT_IO_STATE", "CURRENT_IO_STATE"},
    {0x00090303, "SCARD_ATTR_ATR_STRING", "ATR_STRING"},
    {0x00090304, "SCARD_ATTR_ICC_TYPE_PER_ATR", "ICC_TYPE_PER_ATR"},
    {0x7FFE0001, "SCARD_PERF_NUM_TRANSMISSIONS", "NUM_TRANSMISSIONS"},
    {0x7FFE0002, "SCARD_PERF_BYTES_TRANSMITTED", "BYTES_TRANSMITTED"},
    {0x7FFE0003, "SCARD_PERF_TRANSMISSION_TIME", "TRANSMISSION_TIME"},
    {0x7FFF0001, "SCARD_ATTR_DEVICE_UNIT", "DEVICE_UNIT"},
    {0x7FFF0002, "SCARD_ATTR_DEVICE_IN_USE", "DEVICE_IN_USE"},
    {0x7FFF0003, "SCARD_ATTR_DEVICE_FRIENDLY_NAME_A", "DEVICE_FRIENDLY_NAME_A"},
    {0x7FFF0004, "SCARD_ATTR_DEVICE_SYSTEM_NAME_A", "DEVICE_SYSTEM_NAME_A"},
    {0x7FFF0005, "SCARD_ATTR_DEVICE_FRIENDLY_NAME_W", "DEVICE_FRIENDLY_NAME_W"},
    {0x7FFF0006, "SCARD_ATTR_DEVICE_SYSTEM_NAME_W", "DEVICE_SYSTEM_NAME_W"},
    {0x7FFF0007, "SCARD_ATTR_SUPRESS_T1_IFS_REQUEST", "SUPRESS_T1_IFS_REQUEST"},
    {0x00000000, nullptr, "Command unknown."},
    {0x00000002, nullptr, "BYTES_TRANSMITTED"},
};

// Protocol values of SCARD_IO_REQUEST and of SET PROTOCOL (winsmcrd.h).
constexpr NameRow kProtocols[] = {
    {0x00000001, "T=0"}, {0x00000002, "T=1"}, {0x00000008, "T=15"}, {0x00010000, "raw"}, {0x80000000, "default"},
};

}  // namespace

// A view of the static table, valid for the life of the program and not owned by the caller. It
// includes the rows without a list text, so ListText needs a null check before it is printed.
std::span<const RequestDef> RequestDefs()
{
    return kRequests;
}

// The one search behind RequestCodeName and GetCommandDesc, so both agree on which codes are
// known. The pointer leads into the static table and stays valid; the caller must not free it.
const RequestDef* FindRequest(uint32_t code)
{
    // The loop variable has to be a reference: its address is returned, and a copy would be gone
    // once the function ends.
    for (const RequestDef& r : kRequests)
        if (r.Code == code)
            return &r;
    return nullptr;
}

// Known requests without a list text still get their name here, such as IOCTL_SMARTCARD_READ. The
// result is nullptr for an unknown code, so check it before building a string from it.
const char* RequestCodeName(uint32_t code)
{
    const RequestDef* r = FindRequest(code);
    return r ? r->Name : nullptr;
}

// A nullptr here has two causes: the code is in no row, or its row has no list text, as with
// IOCTL_SMARTCARD_READ. A caller that must tell the two apart uses FindRequest and looks at the
// row.
const char* GetCommandDesc(uint32_t code)
{
    const RequestDef* r = FindRequest(code);
    return r ? r->ListText : nullptr;
}

// Rows come in table order, which ascends by the unsigned code: success first, then the 0x8...
// warnings, then the 0xC... errors. The lookups do not depend on that order.
std::span<const NtStatusDef> NtStatusDefs()
{
    return kNtStatus;
}

// Most known statuses have no list text, so nullptr does not mean that the status is unknown.
// 0x00000103 gives "Pending.", while 0xC00000B5 gives nullptr although NtStatusName knows it as
// STATUS_IO_TIMEOUT.
const char* GetStatusDesc(uint32_t status)
{
    const NtStatusDef* d = FindNtStatus(status);
    return d ? d->ListText : nullptr;
}

// Matches the full 32-bit value, severity bits included, so 0x00000185 does not find the row of
// 0xC0000185. The row returned is static and shared by the name, meaning and list text lookups.
const NtStatusDef* FindNtStatus(uint32_t status)
{
    for (const NtStatusDef& r : kNtStatus)
        if (r.Code == status)
            return &r;
    return nullptr;
}

// Always yields a text, unlike the lookups that return nullptr. A known value gives its bare name;
// another value is taken apart into its fields. For example, 0xE0420007 becomes "0xE0420007
// (error, customer, facility 0x042, code 0x0007)".
std::string NtStatusName(uint32_t status)
{
    if (const NtStatusDef* d = FindNtStatus(status))
        return d->Name;
    // NTSTATUS layout: severity in bits 31-30, customer bit 29, facility in
    // bits 27-16, code in bits 15-0.
    static const char* const kSeverity[] = {"success", "informational", "warning", "error"};
    // The full value comes first, so nothing is lost: bit 28 belongs to none of the fields spelled
    // out below and shows only here.
    std::string s = "0x";
    AppendHex(s, status, 8);
    s += " (";
    // The shift of an unsigned 32-bit value leaves 0 to 3, which fits the four names exactly.
    // 0xE0420007 gives 3, "error".
    s += kSeverity[status >> 30];
    // Bit 29 is mentioned only when set; the text for a value without it goes straight from
    // severity to facility.
    if (status & 0x20000000u)
        s += ", customer";
    // Three digits are enough for the 12 bits of the facility. The mask removes severity, customer
    // bit and bit 28: 0xE0420007 >> 16 is 0xE042, which leaves 0x042.
    s += ", facility 0x";
    AppendHex(s, (status >> 16) & 0xFFF, 3);
    s += ", code 0x";
    AppendHex(s, status & 0xFFFF, 4);
    s += ')';
    return s;
}

// Returns an empty string instead of nullptr for an unknown status, so the result can be appended
// or printed without a check. Test for an empty text, not for null, to see whether there is a
// meaning.
const char* NtStatusMeaning(uint32_t status)
{
    const NtStatusDef* d = FindNtStatus(status);
    return d ? d->Meaning : "";
}

// Expects a single protocol value and compares it as a whole. A combination such as 3 (T=0 and
// T=1) finds no row and gives nullptr; ProtocolMaskText is the function for those.
const char* ProtocolName(uint32_t protocol)
{
    return FindName(kProtocols, protocol);
}

// Joins the names of the set bits in the order of kProtocols, not in the order a caller combined
// them, then adds what no row explains as one hex number. 0x80000002 gives "T=1 | default", and 5
// gives "T=0 | 0x00000004".
std::string ProtocolMaskText(uint32_t mask)
{
    // Zero needs its own text: no row would match it and no bits would remain, so the code below
    // would return an empty string.
    if (mask == 0)
        return "none (undefined)";
    std::string s;
    // Keeps the bits not yet named. The tests in the loop use the untouched mask, so clearing bits
    // here cannot hide a later row.
    uint32_t rest = mask;
    for (const NameRow& r : kProtocols) {
        // Requires all bits of the row's code to be set. Each code in the table is a single bit at
        // present; a row with several bits would match only when the whole group is there.
        if ((mask & r.Code) == r.Code) {
            if (!s.empty())
                s += " | ";
            s += r.Name;
            rest &= ~r.Code;
        }
    }
    // Unknown bits are shown rather than dropped. For mask 5 the loop clears bit 0 for T=0 and
    // leaves 4, written with eight digits.
    if (rest) {
        if (!s.empty())
            s += " | ";
        s += "0x";
        AppendHex(s, rest, 8);
    }
    return s;
}

// The last two rows, for the values 0 and 2, have a null Name, so code that walks the table has to
// check Name before using it.
std::span<const AttributeDef> AttributeDefs()
{
    return kAttributes;
}

// The values 0 and 2 do have rows, but their Name is nullptr, so they look the same to the caller
// as a value that is not in the table.
const char* AttributeName(uint32_t attribute)
{
    for (const AttributeDef& r : kAttributes)
        if (r.Code == attribute)
            return r.Name;
    return nullptr;
}

// Searches the same table as AttributeName but returns the other column, so 0 gives "Command
// unknown." and 2 gives "BYTES_TRANSMITTED". A value without a row gives nullptr, not "Command
// unknown.". The text does not lead back to one value: 0x7FFE0002 has the text "BYTES_TRANSMITTED"
// too.
const char* GetCommandCodeDesc(uint32_t word)
{
    for (const AttributeDef& r : kAttributes)
        if (r.Code == word)
            return r.ListText;
    return nullptr;
}
