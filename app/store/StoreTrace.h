// A trace that is an opened store and nothing else: its readers, its items
// in store order (read where they lie; an item is made only when a link to
// it is followed), its message lines. For code that reads a trace without
// a document (qtr-render's print, for instance): it sees what a fresh
// document that opened the same file shows, without a command list (items
// keep the numbers the file gives them).
#pragma once

#include "store/SCVirtualDevice.h"
#include "store/StoreItems.h"
#include "store/TraceStore.h"
#include "store/TraceView.h"

#include <memory>
#include <vector>

class CStoreTrace : public ITraceView {
public:
    // Takes an opened store (also one that stopped early: a trace file's
    // readers count only when their section was whole, as File Open takes
    // them).
    explicit CStoreTrace(std::unique_ptr<CTraceStore> store);
    ~CStoreTrace() override;
    CStoreTrace(const CStoreTrace&) = delete;
    CStoreTrace& operator=(const CStoreTrace&) = delete;

    const CStoreItems& Items() const { return *m_items; }

    IReader* GetReaders() const override { return m_readers.get(); }
    ReaderInfo* GetReader(uint32_t id) const override;
    size_t GetItemCount() const override { return m_items->Count(); }
    const CTraceItem* PeekItem(size_t index, CStoreItemView& scratch) const override;
    bool CountedDataBytes(size_t count, uint64_t& bytes) const override;
    void VisitItemLinks(const std::function<void(size_t index, CItemRef link)>& visit) const override;
    bool HasTiming() const override { return m_items->Store().TimedCount() > 0; }
    size_t GetLineCount() const override { return m_lines.size(); }
    CMessageLine* GetLine(size_t index) const override;

private:
    std::unique_ptr<CStoreItems> m_items;
    std::unique_ptr<CSCVirtualDevice> m_readers;
    // The store's lines, handed out as the document hands out its own.
    mutable std::vector<CMessageLine> m_lines;
};
