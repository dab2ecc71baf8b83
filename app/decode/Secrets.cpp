// Secrets in a trace item (see Secrets.h).
#include "decode/Secrets.h"

namespace {

// A missing buffer counts as length 0 whatever length the item records, so that callers do not
// read through a null pointer.
uint32_t InLen(const CTraceItem& item)
{
    return item.DataIn ? item.DataInLen : 0;
}
uint32_t OutLen(const CTraceItem& item)
{
    return item.DataOut ? item.DataOutLen : 0;
}

}  // namespace

bool FindSecretSpan(const CTraceItem& item, CSecretSpan& span)
{
    if (item.CmdId != kIoctlSmartcardTransmit)
        return false;
    // Starts as an empty range, which the first take replaces. Both readings of the APDU widen
    // this one range, so the result also covers a gap between them: 10-14 and 16-18 give 10-18.
    uint32_t from = UINT32_MAX, to = 0;  // in the input data
    auto take = [&](uint32_t f, uint32_t t) {
        if (t > f) {
            from = f < from ? f : from;
            to = t > to ? t : to;
        }
    };
    // The APDU as the command list reads it (from offset 8).
    ApduInfo a;
    if (ParseListApdu(item, a) && CommandCarriesSecret(a.Cla, a.Ins)) {
        const uint8_t* in = item.DataIn.get();
        const uint32_t size = a.Offset + a.Length;  // the input's length
        if (a.HasLc) {
            uint32_t end = a.DataOffset + a.DataLength;
            // Bytes after the data stay only when they are a well-formed Le.
            const uint32_t rest = size - end;
            // With a one-byte Lc, one byte may follow as Le; with an extended Lc, two bytes, or
            // three that begin with 00. Any other remainder is counted as secret, because the Lc
            // may be wrong and the PIN or key may run on.
            const bool leShape = a.LcSize == 1 ? rest == 1 : (rest == 2 || (rest == 3 && in[end] == 0));
            if (rest != 0 && !leShape)
                end = size;
            take(a.DataOffset, end);
        } else if (a.Length > 5 && !(a.Length == 7 && in[a.Offset + 4] == 0)) {
            // No length could be read: everything after the first length byte.
            take(a.Offset + 5, size);
        }
    }
    // The APDU as the decoder reads it (after the header's own length).
    ApduInfo d;
    if (ParseTransmitApdu(item, d) && CommandCarriesSecret(d.Cla, d.Ins)) {
        take(d.DataOffset, d.DataOffset + d.DataLength);
        if (d.Case == ApduCase::Malformed)
            take(d.Offset + 5 < d.Offset + d.Length ? d.Offset + 5 : d.Offset + d.Length, d.Offset + d.Length);
    }
    if (to <= from)
        return false;
    // The end is cut to the bytes that the item holds, as the lengths in the APDU may promise
    // more.
    const uint32_t in = InLen(item);
    span.Offset = from;
    span.Size = (to < in ? to : in) - from;
    return span.Size > 0;
}

const CTraceItem& CMaskedItem::Make(const CTraceItem& item, const CSecretSpan& span)
{
    m_item.ItemId = item.ItemId;
    m_item.CmdId = item.CmdId;
    m_item.ReaderId = item.ReaderId;
    m_item.Status = item.Status;
    m_item.TimeInsert = item.TimeInsert;
    m_in.assign(item.DataIn.get(), item.DataIn.get() + InLen(item));
    // Bytes are replaced in place, so the length and the offsets stay the same and the span still
    // fits the copy.
    for (uint32_t i = 0; i < span.Size && span.Offset + i < m_in.size(); ++i)
        m_in[span.Offset + i] = 0x2A;
    m_item.SetDataIn(m_in.data(), static_cast<uint32_t>(m_in.size()));
    m_item.SetDataOut(item.DataOut.get(), OutLen(item));
    return m_item;
}

void StarSecretNodes(CDecodeNode& node, const CSecretSpan& span)
{
    // A node must lie wholly inside the span. The sums are made in 64 bits, since offset plus
    // length could wrap in 32.
    if (node.Buffer == DecodeBuffer::DataIn && node.Length > 0 && node.Offset >= span.Offset &&
        node.Offset + static_cast<uint64_t>(node.Length) <= span.Offset + static_cast<uint64_t>(span.Size)) {
        node.Value.clear();
        for (uint32_t i = 0; i < node.Length; ++i)
            node.Value += i ? " **" : "**";
    }
    // Children are visited even when the parent does not match, because a wide parent can contain
    // a secret field.
    for (CDecodeNode& c : node.Children)
        StarSecretNodes(c, span);
}

const CTraceItem* CMaskedDecodeList::GetDecodeItem(size_t index) const
{
    const CTraceItem* item = m_list.GetDecodeItem(index);
    CSecretSpan span;
    if (item == nullptr || !FindSecretSpan(*item, span))
        return item;
    // One copy per index, so decoding one item does not overwrite its neighbour's copy. The map
    // changes inside a const method, so threads must not share a list without locking.
    auto& masked = m_masked[index];
    if (!masked)
        masked = std::make_unique<CMaskedItem>();
    return &masked->Make(*item, span);
}

void DecodeItemHidingSecrets(CDecodeNode& root, const IDecodeList& list, size_t index)
{
    const CMaskedDecodeList masked(list);
    // Decoding the masked list keeps secrets out of derived texts too; the starring afterwards
    // replaces the placeholder bytes 2A.
    DecodeItemInto(root, masked, index);
    const CTraceItem* item = list.GetDecodeItem(index);
    CSecretSpan span;
    if (item != nullptr && FindSecretSpan(*item, span))
        StarSecretNodes(root, span);
}
