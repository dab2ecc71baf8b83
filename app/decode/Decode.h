// The decoder: one trace item (with its neighbours in list order, for
// pairing) turned into a tree of labelled nodes, each naming the bytes of the
// item's data that it explains; and the small lookups it is built of, which
// the filter language, the exporters and printing use on their own.
//
// GUI-free, constant tables and pure functions: callable from any thread.
// Every input is taken as untrusted: any bytes decode without reading past
// the end of a buffer, and nesting is bounded (kMaxDecodeDepth).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct CTraceItem;

// ---- the decode tree --------------------------------------------------------

// The buffer of the item whose bytes a node explains.
enum class DecodeBuffer : uint8_t {
    None = 0,  // no bytes of this item (a summary, or bytes joined from other items)
    DataIn = 1,
    DataOut = 2,
};

// What a node's bytes are, so that a view can set the header, the command,
// the response data and the status word visibly apart.
enum class DecodeRole : uint8_t {
    None = 0,
    Header,        // SCARD_IO_REQUEST header of a transmit
    Command,       // the command APDU's header and length fields
    CommandData,   // the command APDU's data field
    ResponseData,  // the response's data
    StatusWord,    // SW1-SW2
    Value,         // an attribute value, an ATR, a control word
};

struct CDecodeNode {
    std::string Label;
    std::string Value;
    DecodeBuffer Buffer = DecodeBuffer::None;
    DecodeRole Role = DecodeRole::None;
    uint32_t Offset = 0;  // first byte explained, in Buffer
    uint32_t Length = 0;  // number of bytes explained (0: none)
    std::vector<CDecodeNode> Children;

    // Appends a child and returns it. The reference is valid until the next
    // Add on this node.
    CDecodeNode& Add(std::string_view label, std::string_view value = {}, DecodeBuffer buffer = DecodeBuffer::None,
                     uint32_t offset = 0, uint32_t length = 0, DecodeRole role = DecodeRole::None);
    // Appends a finished node as the next child.
    CDecodeNode& AddNode(CDecodeNode&& node);

    // Children in use while a tree is rebuilt in place (DecodeItemInto):
    // the ones past it are left over from the previous tree and reused.
    uint32_t InUse = 0;
};

// Deepest nesting of a tree below its root (TLV templates, chained joins).
inline constexpr int kMaxDecodeDepth = 24;

// ---- decoding an item ----------------------------------------------------------

// The items around the one decoded, in list order (the command list's order).
class IDecodeList {
public:
    virtual size_t GetDecodeCount() const = 0;
    virtual const CTraceItem* GetDecodeItem(size_t index) const = 0;  // nullptr past the end

protected:
    ~IDecodeList() = default;
};

// An IDecodeList over a vector of item pointers.
class CDecodeVectorList final : public IDecodeList {
public:
    explicit CDecodeVectorList(const std::vector<CTraceItem*>& items) : m_items(items) {}
    size_t GetDecodeCount() const override { return m_items.size(); }
    const CTraceItem* GetDecodeItem(size_t index) const override
    {
        return index < m_items.size() ? m_items[index] : nullptr;
    }

private:
    const std::vector<CTraceItem*>& m_items;
};

// The decode tree of one item. The root's label is "Item" and its value the
// item number; its children are the sections, in this order: "Request"
// (with "Code") and "Status" (with "Meaning" when known), then by request:
// a transmit has "Send header", "Command", "Receive header", "Response" and,
// when it pairs with its neighbours (61XX / GET RESPONSE, 6CXX / repeat,
// chaining), "Exchange"; GET/SET ATTRIBUTE "Attribute" and "Value" (or
// "ATR"); POWER "Power" and "ATR"; SET PROTOCOL "Protocols asked" and
// "Protocol selected"; GET STATE "State"; presence waits, EJECT, SWALLOW and
// CONFISCATE "Action"; others "Input" and "Output". Sections of later kinds
// (such as timing) are appended after these, at the end of AppendSections
// in Decode.cpp.
CDecodeNode DecodeItem(const IDecodeList& list, size_t index);
// The same without neighbours (no pairing).
CDecodeNode DecodeItem(const CTraceItem& item);
// The same into an existing tree, reusing its nodes and their memory (for
// decoding many items one after the other: no allocation once the tree has
// grown to the items' shape).
void DecodeItemInto(CDecodeNode& root, const IDecodeList& list, size_t index);
void DecodeItemInto(CDecodeNode& root, const CTraceItem& item);

// The tree as "label: value" lines, two blanks of indent per level, the
// root's children at level 0, each line ending in "\n".
std::string DecodeTreeText(const CDecodeNode& root);

// ---- request codes, statuses, protocols, attributes ------------------------------

inline constexpr uint32_t kIoctlSmartcardPower = 0x00310004;
inline constexpr uint32_t kIoctlSmartcardGetAttribute = 0x00310008;
inline constexpr uint32_t kIoctlSmartcardSetAttribute = 0x0031000C;
inline constexpr uint32_t kIoctlSmartcardTransmit = 0x00310014;
inline constexpr uint32_t kIoctlSmartcardSetProtocol = 0x00310030;

// "IOCTL_SMARTCARD_TRANSMIT" for 0x00310014; nullptr when not a known
// smart card request.
const char* RequestCodeName(uint32_t code);

struct NtStatusDef {
    uint32_t Code;
    const char* Name;     // "STATUS_SUCCESS"
    const char* Meaning;  // "The operation completed successfully."
};
// The row of a known NTSTATUS value, or nullptr.
const NtStatusDef* FindNtStatus(uint32_t status);
// "STATUS_IO_TIMEOUT" for a known value; for others
// "0xXXXXXXXX (severity, facility, code)", such as
// "0xC0AB0001 (error, facility 0x0AB, code 0x0001)".
std::string NtStatusName(uint32_t status);
// The meaning of a known value, else "" .
const char* NtStatusMeaning(uint32_t status);
// Every known NTSTATUS row, in table order (for completing names).
std::vector<const NtStatusDef*> KnownNtStatuses();

// Protocol names of SCARD_IO_REQUEST and SET PROTOCOL: "T=0" for 1, "T=1"
// for 2, "raw" for 0x10000, "T=15" ..., nullptr for others.
const char* ProtocolName(uint32_t protocol);
// A protocol mask by its names: "T=0 | T=1", "T=1 | default", "none".
std::string ProtocolMaskText(uint32_t mask);

// "SCARD_ATTR_ATR_STRING" for 0x00090303; nullptr when unknown.
const char* AttributeName(uint32_t attribute);

// ---- command APDU ------------------------------------------------------------------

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
};

// "case 1", "case 2S", ..., "case 4E", "malformed", "none".
const char* ApduCaseName(ApduCase c);

struct ApduInfo {
    ApduCase Case = ApduCase::None;
    const char* Malformed = nullptr;  // why, when Case is Malformed
    uint8_t Cla = 0, Ins = 0, P1 = 0, P2 = 0;
    // Byte positions are offsets into the buffer that was parsed (for
    // ParseTransmitApdu: into the item's DataIn).
    uint32_t Offset = 0;  // first APDU byte (CLA)
    uint32_t Length = 0;  // APDU bytes
    bool HasLc = false;
    uint32_t Lc = 0;            // as announced
    uint32_t LcOffset = 0, LcSize = 0;
    uint32_t DataOffset = 0;    // command data present (never past the end)
    uint32_t DataLength = 0;
    bool HasLe = false;
    uint32_t Le = 0;            // as coded (0 means the maximum)
    uint32_t Ne = 0;            // bytes expected: Le, with 0 as 256 / 65536
    uint32_t LeOffset = 0, LeSize = 0;
};

// Parses a bare command APDU of n bytes. False (Case None) with fewer than 4
// bytes; true otherwise, Case Malformed with a reason when the length fields
// do not fit the bytes (header fields and what fits are filled in).
bool ParseApdu(const uint8_t* apdu, uint32_t n, ApduInfo& out, uint32_t baseOffset = 0);

// The SCARD_IO_REQUEST header in front of a transmit's APDU and answer:
// protocol word, header length word (8 unless protocol information follows).
struct IoHeaderInfo {
    bool Present = false;    // the buffer holds 8 bytes or more
    uint32_t Protocol = 0;
    uint32_t HeaderLength = 0;
    uint32_t BodyOffset = 0; // where the APDU / response begins: the header
                             // length when it lies in 8..buffer length, else 8
};
IoHeaderInfo ParseIoHeader(const uint8_t* data, uint32_t length);

// The command APDU of a transmit request (input after its header); false
// when the item is no transmit or its input holds no APDU.
bool ParseTransmitApdu(const CTraceItem& item, ApduInfo& out);

// The response of a transmit (output after its header): data and SW.
struct ResponseInfo {
    bool HasSw = false;
    uint8_t Sw1 = 0, Sw2 = 0;
    uint32_t DataOffset = 0, DataLength = 0;  // into DataOut
    uint32_t SwOffset = 0;                    // into DataOut
};
bool ParseTransmitResponse(const CTraceItem& item, ResponseInfo& out);

// CLA byte in words: "interindustry, channel 0" / "proprietary" / with
// "secure messaging ..." and "chaining" (ISO/IEC 7816-4 5.4.1).
std::string ClaText(uint8_t cla);
bool ClaIsInterindustry(uint8_t cla);
bool ClaChaining(uint8_t cla);      // b5 of an interindustry class: more commands follow
int ClaChannel(uint8_t cla);        // logical channel number, -1 when proprietary

// Instruction name in the context of its class (interindustry, GlobalPlatform
// and EMV proprietary class 8x, PC/SC pseudo-APDUs of class FF); nullptr when
// unknown.
const char* InsName(uint8_t cla, uint8_t ins);

// Meaning of a status word, never empty ("Unknown status word" for others).
// With counts in decimal: 61XX "XX bytes still available", 63CX
// "verification failed, X tries left", 6CXX "wrong Le, exact length XX".
std::string SwMeaning(uint8_t sw1, uint8_t sw2);
// The same with the command's class and instruction, for the meanings that
// depend on the command; ins < 0: none known.
std::string SwMeaning(uint8_t sw1, uint8_t sw2, uint8_t cla, int ins);

// The command's data field carries a PIN, a password or key material
// (VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER, ENABLE/DISABLE
// VERIFICATION REQUIREMENT, GlobalPlatform PUT KEY, EMV PIN CHANGE/UNBLOCK,
// PC/SC LOAD KEYS ...): a writer that hides secrets hides its data bytes.
bool CommandCarriesSecret(uint8_t cla, uint8_t ins);
// For an item: a transmit whose APDU's command data carry a secret (and has
// any); info (optional) receives the parsed APDU.
bool ItemCarriesSecret(const CTraceItem& item, ApduInfo* info = nullptr);
