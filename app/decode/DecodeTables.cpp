// Name tables of the request layer: smart card reader control codes,
// NTSTATUS values, SCARD_IO_REQUEST protocols and reader attributes.
#include "decode/Decode.h"
#include "decode/DecodeUtil.h"

#include <iterator>

namespace {

// One row of a code-to-name table for request codes, attributes and protocols. NTSTATUS values
// also carry a meaning text, so their table uses NtStatusDef instead.
struct NameRow {
    // Compared as a whole 32-bit value by FindName; in kProtocols it also serves as a bit mask,
    // which ProtocolMaskText tests and clears.
    uint32_t Code;
    // Points to a string literal, so what the lookups hand out stays valid for the whole run and
    // must not be freed.
    const char* Name;
};

// Linear search by exact value. Taking the array by reference lets N be deduced, so a table can
// gain rows without a count to keep in step. The tables need not be sorted for this; if a code
// were listed twice, the first row would win.
template <size_t N>
const char* FindName(const NameRow (&table)[N], uint32_t code)
{
    for (const NameRow& r : table)
        if (r.Code == code)
            return r.Name;
    // Null marks an unknown code, so callers have to test the result before making a string of it.
    return nullptr;
}

// Smart card reader control codes of the Windows reader driver interface
// (winsmcrd.h): CTL_CODE(FILE_DEVICE_SMARTCARD = 0x31, function,
// METHOD_BUFFERED, FILE_ANY_ACCESS), i.e. 0x00310000 | function << 2.
constexpr NameRow kRequestCodes[] = {
    {0x00310004, "IOCTL_SMARTCARD_POWER"},                // 1
    {0x00310008, "IOCTL_SMARTCARD_GET_ATTRIBUTE"},        // 2
    {0x0031000C, "IOCTL_SMARTCARD_SET_ATTRIBUTE"},        // 3
    {0x00310010, "IOCTL_SMARTCARD_CONFISCATE"},           // 4
    {0x00310014, "IOCTL_SMARTCARD_TRANSMIT"},             // 5
    {0x00310018, "IOCTL_SMARTCARD_EJECT"},                // 6
    {0x0031001C, "IOCTL_SMARTCARD_SWALLOW"},              // 7
    {0x00310020, "IOCTL_SMARTCARD_READ"},                 // 8 (obsolete)
    {0x00310024, "IOCTL_SMARTCARD_WRITE"},                // 9 (obsolete)
    {0x00310028, "IOCTL_SMARTCARD_IS_PRESENT"},           // 10
    {0x0031002C, "IOCTL_SMARTCARD_IS_ABSENT"},            // 11
    {0x00310030, "IOCTL_SMARTCARD_SET_PROTOCOL"},         // 12
    {0x00310038, "IOCTL_SMARTCARD_GET_STATE"},            // 14
    {0x0031003C, "IOCTL_SMARTCARD_GET_LAST_ERROR"},       // 15
    {0x00310040, "IOCTL_SMARTCARD_GET_PERF_CNTR"},        // 16
    {0x00312000, "IOCTL_SMARTCARD_VENDOR_IFD_EXCHANGE"},  // 2048
    {0x00313520, "IOCTL_SMARTCARD_GET_FEATURE_REQUEST"},  // 3400 (PC/SC part 10)
};

// NTSTATUS values (ntstatus.h) that reader drivers and the I/O manager
// complete smart card requests with, with their documented meanings.
constexpr NtStatusDef kNtStatus[] = {
    {0x00000000, "STATUS_SUCCESS", "The operation completed successfully."},
    {0x000000C0, "STATUS_USER_APC", "A user-mode APC was delivered before the wait ended."},
    {0x00000101, "STATUS_ALERTED", "The wait was ended by an alert."},
    {0x00000102, "STATUS_TIMEOUT", "The wait timed out."},
    {0x00000103, "STATUS_PENDING", "The operation is in progress and completes later."},
    {0x80000005, "STATUS_BUFFER_OVERFLOW", "The data did not fit into the buffer; as much as fits was returned."},
    {0x80000011, "STATUS_DEVICE_BUSY", "The device is busy."},
    {0x8000001A, "STATUS_NO_MORE_ENTRIES", "No more entries are available."},
    {0xC0000001, "STATUS_UNSUCCESSFUL", "The operation was unsuccessful."},
    {0xC0000002, "STATUS_NOT_IMPLEMENTED", "The operation is not implemented."},
    {0xC0000003, "STATUS_INVALID_INFO_CLASS", "The information class is not valid."},
    {0xC0000004, "STATUS_INFO_LENGTH_MISMATCH", "The length does not match the information class."},
    {0xC0000005, "STATUS_ACCESS_VIOLATION", "An invalid memory access occurred."},
    {0xC0000008, "STATUS_INVALID_HANDLE", "The handle is not valid."},
    {0xC000000D, "STATUS_INVALID_PARAMETER", "A parameter of the request is not valid."},
    {0xC000000E, "STATUS_NO_SUCH_DEVICE", "The device does not exist."},
    {0xC0000010, "STATUS_INVALID_DEVICE_REQUEST", "The request is not valid for this device."},
    {0xC0000011, "STATUS_END_OF_FILE", "The end of the data was reached."},
    {0xC0000013, "STATUS_NO_MEDIA_IN_DEVICE", "No medium is in the device."},
    {0xC0000014, "STATUS_UNRECOGNIZED_MEDIA", "The medium (card) is not recognised."},
    {0xC0000016, "STATUS_MORE_PROCESSING_REQUIRED", "More processing is required to complete the request."},
    {0xC0000017, "STATUS_NO_MEMORY", "Not enough memory to complete the request."},
    {0xC0000022, "STATUS_ACCESS_DENIED", "The requester has no access to the object."},
    {0xC0000023, "STATUS_BUFFER_TOO_SMALL", "The buffer is too small for the data."},
    {0xC0000024, "STATUS_OBJECT_TYPE_MISMATCH", "The object is of the wrong type."},
    {0xC0000033, "STATUS_OBJECT_NAME_INVALID", "The object name is not valid."},
    {0xC0000034, "STATUS_OBJECT_NAME_NOT_FOUND", "The object name was not found."},
    {0xC0000035, "STATUS_OBJECT_NAME_COLLISION", "The object name exists already."},
    {0xC0000043, "STATUS_SHARING_VIOLATION", "The object is in use and cannot be shared."},
    {0xC0000056, "STATUS_DELETE_PENDING", "The device is being removed."},
    {0xC0000061, "STATUS_PRIVILEGE_NOT_HELD", "The requester lacks a required privilege."},
    {0xC000009A, "STATUS_INSUFFICIENT_RESOURCES", "Not enough system resources to complete the request."},
    {0xC000009C, "STATUS_DEVICE_DATA_ERROR", "A data error occurred on the device."},
    {0xC000009D, "STATUS_DEVICE_NOT_CONNECTED", "The device is not connected."},
    {0xC00000A3, "STATUS_DEVICE_NOT_READY", "The device is not ready."},
    {0xC00000B5, "STATUS_IO_TIMEOUT", "The card or reader did not answer in time."},
    {0xC00000BB, "STATUS_NOT_SUPPORTED", "The request is not supported."},
    {0xC00000C0, "STATUS_DEVICE_DOES_NOT_EXIST", "The device does not exist."},
    {0xC00000E8, "STATUS_INVALID_USER_BUFFER", "The request's buffer is not valid."},
    {0xC000010A, "STATUS_PROCESS_IS_TERMINATING", "The requesting process is terminating."},
    {0xC0000120, "STATUS_CANCELLED", "The request was cancelled."},
    {0xC0000128, "STATUS_FILE_CLOSED", "The handle was closed while the request was pending."},
    {0xC0000178, "STATUS_NO_MEDIA", "No card is in the reader."},
    {0xC0000182, "STATUS_DEVICE_CONFIGURATION_ERROR", "The device is not configured correctly."},
    {0xC0000183, "STATUS_DRIVER_INTERNAL_ERROR", "The driver failed internally."},
    {0xC0000184, "STATUS_INVALID_DEVICE_STATE", "The device is not in a state for this request."},
    {0xC0000185, "STATUS_IO_DEVICE_ERROR", "The device reported an I/O error."},
    {0xC0000186, "STATUS_DEVICE_PROTOCOL_ERROR", "A protocol error occurred between the driver and the card or reader."},
    {0xC0000206, "STATUS_INVALID_BUFFER_SIZE", "The buffer size is not valid for the request."},
    {0xC0000225, "STATUS_NOT_FOUND", "The object was not found."},
    {0xC0000240, "STATUS_REQUEST_ABORTED", "The request was aborted."},
    {0xC00002B6, "STATUS_DEVICE_REMOVED", "The device has been removed."},
};

// Reader attributes: SCARD_ATTR_VALUE(class, tag) = class << 16 | tag, as
// defined by the PC/SC reader interface (winsmcrd.h, PC/SC part 3).
constexpr NameRow kAttributes[] = {
    {0x00010100, "SCARD_ATTR_VENDOR_NAME"},
    {0x00010101, "SCARD_ATTR_VENDOR_IFD_TYPE"},
    {0x00010102, "SCARD_ATTR_VENDOR_IFD_VERSION"},
    {0x00010103, "SCARD_ATTR_VENDOR_IFD_SERIAL_NO"},
    {0x00020110, "SCARD_ATTR_CHANNEL_ID"},
    {0x00030120, "SCARD_ATTR_PROTOCOL_TYPES"},  // also SCARD_ATTR_ASYNC_PROTOCOL_TYPES
    {0x00030121, "SCARD_ATTR_DEFAULT_CLK"},
    {0x00030122, "SCARD_ATTR_MAX_CLK"},
    {0x00030123, "SCARD_ATTR_DEFAULT_DATA_RATE"},
    {0x00030124, "SCARD_ATTR_MAX_DATA_RATE"},
    {0x00030125, "SCARD_ATTR_MAX_IFSD"},
    {0x00030126, "SCARD_ATTR_SYNC_PROTOCOL_TYPES"},
    {0x00040131, "SCARD_ATTR_POWER_MGMT_SUPPORT"},
    {0x00050140, "SCARD_ATTR_USER_TO_CARD_AUTH_DEVICE"},
    {0x00050142, "SCARD_ATTR_USER_AUTH_INPUT_DEVICE"},
    {0x00060150, "SCARD_ATTR_CHARACTERISTICS"},
    {0x0007A000, "SCARD_ATTR_ESC_RESET"},
    {0x0007A003, "SCARD_ATTR_ESC_CANCEL"},
    {0x0007A005, "SCARD_ATTR_ESC_AUTHREQUEST"},
    {0x0007A007, "SCARD_ATTR_MAXINPUT"},
    {0x00080201, "SCARD_ATTR_CURRENT_PROTOCOL_TYPE"},
    {0x00080202, "SCARD_ATTR_CURRENT_CLK"},
    {0x00080203, "SCARD_ATTR_CURRENT_F"},
    {0x00080204, "SCARD_ATTR_CURRENT_D"},
    {0x00080205, "SCARD_ATTR_CURRENT_N"},
    {0x00080206, "SCARD_ATTR_CURRENT_W"},
    {0x00080207, "SCARD_ATTR_CURRENT_IFSC"},
    {0x00080208, "SCARD_ATTR_CURRENT_IFSD"},
    {0x00080209, "SCARD_ATTR_CURRENT_BWT"},
    {0x0008020A, "SCARD_ATTR_CURRENT_CWT"},
    {0x0008020B, "SCARD_ATTR_CURRENT_EBC_ENCODING"},
    {0x0008020C, "SCARD_ATTR_EXTENDED_BWT"},
    {0x00090300, "SCARD_ATTR_ICC_PRESENCE"},
    {0x00090301, "SCARD_ATTR_ICC_INTERFACE_STATUS"},
    {0x00090302, "SCARD_ATTR_CURRENT_IO_STATE"},
    {0x00090303, "SCARD_ATTR_ATR_STRING"},
    {0x00090304, "SCARD_ATTR_ICC_TYPE_PER_ATR"},
    {0x7FFE0001, "SCARD_PERF_NUM_TRANSMISSIONS"},
    {0x7FFE0002, "SCARD_PERF_BYTES_TRANSMITTED"},
    {0x7FFE0003, "SCARD_PERF_TRANSMISSION_TIME"},
    {0x7FFF0001, "SCARD_ATTR_DEVICE_UNIT"},
    {0x7FFF0002, "SCARD_ATTR_DEVICE_IN_USE"},
    {0x7FFF0003, "SCARD_ATTR_DEVICE_FRIENDLY_NAME_A"},
    {0x7FFF0004, "SCARD_ATTR_DEVICE_SYSTEM_NAME_A"},
    {0x7FFF0005, "SCARD_ATTR_DEVICE_FRIENDLY_NAME_W"},
    {0x7FFF0006, "SCARD_ATTR_DEVICE_SYSTEM_NAME_W"},
    {0x7FFF0007, "SCARD_ATTR_SUPRESS_T1_IFS_REQUEST"},
};

// Protocol values of SCARD_IO_REQUEST and of SET PROTOCOL (winsmcrd.h).
constexpr NameRow kProtocols[] = {
    {0x00000001, "T=0"},
    {0x00000002, "T=1"},
    {0x00000008, "T=15"},
    {0x00010000, "raw"},
    {0x80000000, "default"},
};

}  // namespace

// Matches the complete control code, including its access and method bits: 0x00310014 gives
// "IOCTL_SMARTCARD_TRANSMIT", while 0x00310034 (function 13) has no row and gives nullptr.
const char* RequestCodeName(uint32_t code)
{
    return FindName(kRequestCodes, code);
}

// The row that the name and meaning lookups below both rest on. The pointer leads into the
// constant table, so it stays valid for the whole run and the caller does not own it.
const NtStatusDef* FindNtStatus(uint32_t status)
{
    for (const NtStatusDef& r : kNtStatus)
        if (r.Code == status)
            return &r;
    // Not an error: NtStatusName and NtStatusMeaning each have their own fallback for a value
    // without a row.
    return nullptr;
}

// Always yields a printable text: the symbolic name when the table has one, else the number with
// its fields taken apart. For example 0xE0010002 becomes "0xE0010002 (error, customer, facility
// 0x001, code 0x0002)".
std::string NtStatusName(uint32_t status)
{
    if (const NtStatusDef* d = FindNtStatus(status))
        return d->Name;
    // NTSTATUS layout: severity in bits 31-30, customer bit 29, facility in
    // bits 27-16, code in bits 15-0.
    static const char* const kSeverity[] = {"success", "informational", "warning", "error"};
    // The full value comes first, so bits that the fields below leave out, such as bit 28, can
    // still be read from it.
    std::string s = "0x";
    dec::AppendHex(s, status, 8);
    s += " (";
    // The shift is on an unsigned value and leaves 0 to 3, which exactly covers the four entries
    // of kSeverity; no range check is needed.
    s += kSeverity[status >> 30];
    // Bit 29 is mentioned only when set; 0xC0010002 therefore reads "error, facility 0x001, code
    // 0x0002" with nothing in between.
    if (status & 0x20000000u)
        s += ", customer";
    s += ", facility 0x";
    // The mask keeps the 12 facility bits, which fill three hex digits, and drops the severity,
    // customer and reserved bits above them.
    dec::AppendHex(s, (status >> 16) & 0xFFF, 3);
    s += ", code 0x";
    dec::AppendHex(s, status & 0xFFFF, 4);
    s += ')';
    return s;
}

// Unlike the name lookups, this returns an empty string and not null for an unknown status, so the
// result can be appended without a test.
const char* NtStatusMeaning(uint32_t status)
{
    const NtStatusDef* d = FindNtStatus(status);
    return d ? d->Meaning : "";
}

// For a single protocol value only. A combination such as 0x00000003 equals no row and gives
// nullptr; ProtocolMaskText is the one that takes combinations apart.
const char* ProtocolName(uint32_t protocol)
{
    return FindName(kProtocols, protocol);
}

// Lists the protocols of a mask in table order, joined by " | ", with unnamed bits last as one hex
// number. For example 0x00010005 gives "T=0 | raw | 0x00000004".
std::string ProtocolMaskText(uint32_t mask)
{
    // Zero needs its own text: it would match no row and leave no rest, so the code below would
    // return an empty string.
    if (mask == 0)
        return "none (undefined)";
    std::string s;
    // Starts as the whole mask and loses the bits of each row that is named; what remains is what
    // the table cannot explain.
    uint32_t rest = mask;
    for (const NameRow& r : kProtocols) {
        // All bits of the row must be set in the mask. A row with code 0 would pass this test for
        // every mask, so none may be added to kProtocols.
        if ((mask & r.Code) == r.Code) {
            if (!s.empty())
                s += " | ";
            s += r.Name;
            // Cleared in rest and not in mask, so the test of one row does not depend on the rows
            // before it.
            rest &= ~r.Code;
        }
    }
    // Keeps unknown bits visible in the output; without this a mask of 0x00000004 would come out
    // as an empty text.
    if (rest) {
        if (!s.empty())
            s += " | ";
        s += "0x";
        dec::AppendHex(s, rest, 8);
    }
    return s;
}

// Looks up class and tag together, so the tag alone finds nothing: 0x00090303 gives
// "SCARD_ATTR_ATR_STRING", 0x0303 gives nullptr. For 0x00030120, which has two names, the one in
// the table is returned.
const char* AttributeName(uint32_t attribute)
{
    return FindName(kAttributes, attribute);
}

// Gives a caller the whole status table in its order, which is ascending by code. Each call builds
// a new vector, but the pointers lead to the shared constant rows, so they outlive the vector and
// must not be freed.
std::vector<const NtStatusDef*> KnownNtStatuses()
{
    std::vector<const NtStatusDef*> all;
    for (const NtStatusDef& r : kNtStatus)
        all.push_back(&r);
    return all;
}
