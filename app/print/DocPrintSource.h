// The print source of a trace (the document, or any view of a trace):
// readers of its active list by position, an item's reader by Id, items and
// message lines by position. An opened trace's items are read where they lie
// (a print makes none): an item given by ItemAt stays valid until the next
// ItemAt.
#pragma once

#include "print/PrintUtility.h"
#include "store/StoreItems.h"
#include "store/TraceView.h"

#include <memory>
#include <vector>

struct CTraceItem;
class CMaskedItem;

class CDocPrintSource : public IPrintSource {
public:
    explicit CDocPrintSource(const ITraceView& trace) : m_trace(trace) {}

    const ReaderInfo* ReaderAt(uint32_t index) const override;
    const ReaderInfo* ReaderOfItem(const CTraceItem& item) const override;
    const CTraceItem* ItemAt(uint32_t index) const override;
    const CMessageLine* LineAt(uint32_t index) const override;

protected:
    mutable CStoreItemView m_view;

private:
    const ITraceView& m_trace;
};

// The print source of some of a trace's items (the rows a filter shows, or
// the selected ones): the trace's readers and message log, the given
// rows' items in the given order, each printed with its position in the
// trace.
class CDocItemsPrintSource : public CDocPrintSource {
public:
    CDocItemsPrintSource(const ITraceView& trace, CRowRefs rows);
    CDocItemsPrintSource(const ITraceView& trace, std::vector<CItemRef> rows)
        : CDocItemsPrintSource(trace, CRowRefs(std::move(rows)))
    {}

    const CTraceItem* ItemAt(uint32_t index) const override;
    uint32_t ItemNumberAt(uint32_t index) const override;

private:
    CRowRefs m_rows;
    std::vector<uint32_t> m_numbers;
};

// Another source with PINs and keys hidden ("Hide PINs and keys"): the
// items whose input carries a secret are printed from copies with 2A bytes
// in its place (as the Wireshark export hides them), so their hex dumps
// show 2A for every secret byte and its length stays. A copy lives until
// the next ItemAt, as the source's own items do.
class CHiddenSecretsPrintSource : public IPrintSource {
public:
    explicit CHiddenSecretsPrintSource(const IPrintSource& source);
    ~CHiddenSecretsPrintSource() override;

    const ReaderInfo* ReaderAt(uint32_t index) const override { return m_source.ReaderAt(index); }
    const ReaderInfo* ReaderOfItem(const CTraceItem& item) const override;
    const CTraceItem* ItemAt(uint32_t index) const override;
    const CMessageLine* LineAt(uint32_t index) const override { return m_source.LineAt(index); }
    uint32_t ItemNumberAt(uint32_t index) const override { return m_source.ItemNumberAt(index); }

private:
    const IPrintSource& m_source;
    // The last copy and its original (for its reader).
    std::unique_ptr<CMaskedItem> m_masked;
    mutable const CTraceItem* m_copy = nullptr;
    mutable const CTraceItem* m_original = nullptr;
};
