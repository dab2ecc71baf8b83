// The decoder: one trace item (with its neighbours in list order, for
// pairing) turned into a tree of labelled nodes, each naming the bytes of the
// item's data that it explains; and the small lookups it is built of, which
// the filter language, the exporters and printing use on their own.
//
// GUI-free, constant tables and pure functions: callable from any thread.
// Every input is taken as untrusted: any bytes decode without reading past
// the end of a buffer, and nesting is bounded (kMaxDecodeDepth).
#pragma once

#include "engine/RowList.h"
#include "store/StoreItems.h"
#include "text/Apdu.h"
#include "text/Codes.h"
#include "text/Instructions.h"
#include "text/StatusWords.h"

#include <cstddef>
#include <cstdint>
#include <memory>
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
                     uint32_t offset = 0, uint32_t length = 0, DecodeRole role = DecodeRole::None)
    {
        // A node left over from the previous tree when there is one (its
        // texts' memory kept: cleared and appended to).
        CDecodeNode& c = InUse < Children.size() ? Children[InUse] : NewChild();
        ++InUse;
        c.InUse = 0;
        c.Label.clear();
        c.Label.append(label.data(), label.size());
        c.Value.clear();
        c.Value.append(value.data(), value.size());
        c.Buffer = buffer;
        c.Role = role;
        c.Offset = offset;
        c.Length = length;
        return c;
    }
    // Appends a finished node as the next child.
    CDecodeNode& AddNode(CDecodeNode&& node);

    // Children in use while a tree is rebuilt in place (DecodeItemInto):
    // the ones past it are left over from the previous tree and reused.
    uint32_t InUse = 0;

    CDecodeNode() = default;
    CDecodeNode(const CDecodeNode&) = default;
    CDecodeNode(CDecodeNode&&) noexcept = default;
    CDecodeNode& operator=(const CDecodeNode&) = default;
    CDecodeNode& operator=(CDecodeNode&&) noexcept = default;
    // An empty child appended (a spare node of this thread when there is one).
    CDecodeNode& NewChild();

    // A destroyed tree's nodes are kept (a few trees per thread, with their
    // memory) for the next trees that DecodeItem builds.
    ~CDecodeNode();
};

// Deepest nesting of a tree below its root (TLV templates, chained joins).
inline constexpr int kMaxDecodeDepth = 24;

// ---- decoding an item ----------------------------------------------------------

// The items around the one decoded, in list order (the command list's order).
class IDecodeList {
public:
    virtual size_t GetDecodeCount() const = 0;
    virtual const CTraceItem* GetDecodeItem(size_t index) const = 0;  // nullptr past the end
    // The items given so far are no longer held by the caller: a list that
    // reads items where they lie may use its views again. A walk over many
    // rows calls it after each row.
    virtual void Release() const {}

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

// The views of a list over row links: an item of an opened trace that was
// not made is read where it lies, into a view that stays valid until
// Release (or the end of the list object), so that one decode or filter
// test may hold several.
class CDecodeViews {
public:
    const CTraceItem* View(const CItemRef& row) const
    {
        if (!row.InStore())
            return row.get();
        if (m_used == 0) {
            ++m_used;
            return row.Peek(m_first);
        }
        if (m_used - 1 == m_more.size())
            m_more.push_back(std::make_unique<CStoreItemView>());
        return row.Peek(*m_more[m_used++ - 1]);
    }
    void ReleaseViews() const { m_used = 0; }

private:
    mutable CStoreItemView m_first;
    mutable std::vector<std::unique_ptr<CStoreItemView>> m_more;
    mutable size_t m_used = 0;
};

// The same over list rows.
class CDecodeRefList final : public IDecodeList, private CDecodeViews {
public:
    explicit CDecodeRefList(const std::vector<CItemRef>& rows) : m_rows(rows) {}
    size_t GetDecodeCount() const override { return m_rows.size(); }
    const CTraceItem* GetDecodeItem(size_t index) const override
    {
        return index < m_rows.size() ? View(m_rows[index]) : nullptr;
    }
    void Release() const override { ReleaseViews(); }

private:
    const std::vector<CItemRef>& m_rows;
};

// The same over a list's rows.
class CDecodeRowRefs final : public IDecodeList, private CDecodeViews {
public:
    explicit CDecodeRowRefs(const CRowRefs& rows) : m_rows(rows) {}
    explicit CDecodeRowRefs(CRowRefs&&) = delete;  // held by reference: never a temporary
    size_t GetDecodeCount() const override { return m_rows.size(); }
    const CTraceItem* GetDecodeItem(size_t index) const override
    {
        return index < m_rows.size() ? View(m_rows[index]) : nullptr;
    }
    void Release() const override { ReleaseViews(); }

private:
    const CRowRefs& m_rows;
};

// The same over the headless row list. For one thread.
class CDecodeRowList final : public IDecodeList, private CDecodeViews {
public:
    explicit CDecodeRowList(const CRowList& rows) : m_rows(rows) {}
    size_t GetDecodeCount() const override { return m_rows.GetRowCount(); }
    const CTraceItem* GetDecodeItem(size_t index) const override
    {
        return index < m_rows.GetRowCount() ? View(m_rows.GetRowRef(index)) : nullptr;
    }
    void Release() const override { ReleaseViews(); }

private:
    const CRowList& m_rows;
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
// The same appended to out (for writing many trees through one buffer).
void AppendDecodeTreeText(std::string& out, const CDecodeNode& root);

// ---- codes, APDUs, instructions, status words ----------------------------------
// The tables and the APDU reader live in app/text (text/Codes.h, text/Apdu.h,
// text/Instructions.h, text/StatusWords.h); they are part of this interface.

// CLA byte in words: "interindustry, channel 0" / "proprietary" / with
// "secure messaging ..." and "chaining" (ISO/IEC 7816-4 5.4.1).
std::string ClaText(uint8_t cla);
bool ClaIsInterindustry(uint8_t cla);
bool ClaChaining(uint8_t cla);  // b5 of an interindustry class: more commands follow
int ClaChannel(uint8_t cla);    // logical channel number, -1 when proprietary

// The command's data field carries a PIN, a password or key material
// (VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER, ENABLE/DISABLE
// VERIFICATION REQUIREMENT, GlobalPlatform PUT KEY, EMV PIN CHANGE/UNBLOCK,
// PC/SC LOAD KEYS ...): a writer that hides secrets hides its data bytes.
bool CommandCarriesSecret(uint8_t cla, uint8_t ins);
// For an item: a transmit whose APDU's command data carry a secret (and has
// any); info (optional) receives the parsed APDU.
bool ItemCarriesSecret(const CTraceItem& item, ApduInfo* info = nullptr);
