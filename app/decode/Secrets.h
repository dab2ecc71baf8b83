// Secrets in a trace item: the bytes of its input that hold a PIN or key,
// an item's copy with them replaced, and a decode tree that shows "**" for
// them. One notion for the exports, printing and `qtr decode
// --hide-secrets`.
#pragma once

#include "decode/Decode.h"
#include "store/TraceItem.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

// The bytes of an item's input that hold a PIN or key: the data field of a
// transmitted VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER, PUT KEY or
// other command known to carry one (CommandCarriesSecret), as the list reads
// the APDU and as the decoder does, with any bytes after it that are not a
// well-formed Le. Offsets count in the input data.
struct CSecretSpan {
    uint32_t Offset = 0;
    uint32_t Size = 0;
    bool Contains(uint32_t pos) const { return pos - Offset < Size; }
};
bool FindSecretSpan(const CTraceItem& item, CSecretSpan& span);

// A copy of item whose secret bytes (span) are 0x2A, for the writers that
// build their texts from an item; keeps its buffers between calls.
class CMaskedItem {
public:
    const CTraceItem& Make(const CTraceItem& item, const CSecretSpan& span);

private:
    CTraceItem m_item;
    std::vector<uint8_t> m_in;
};

// Every node of a tree that explains only secret bytes of the input shows
// "**" per byte.
void StarSecretNodes(CDecodeNode& node, const CSecretSpan& span);

// A list whose items that carry secrets are seen as their masked copies
// (for decoding with the neighbours; the copies live until Forget).
class CMaskedDecodeList final : public IDecodeList {
public:
    explicit CMaskedDecodeList(const IDecodeList& list) : m_list(list) {}
    size_t GetDecodeCount() const override { return m_list.GetDecodeCount(); }
    const CTraceItem* GetDecodeItem(size_t index) const override;
    void Forget() const { m_masked.clear(); }

private:
    const IDecodeList& m_list;
    mutable std::map<size_t, std::unique_ptr<CMaskedItem>> m_masked;
};

// The tree of the item at index with its secrets hidden: decoded from the
// masked copies, the secret nodes starred.
void DecodeItemHidingSecrets(CDecodeNode& root, const IDecodeList& list, size_t index);
