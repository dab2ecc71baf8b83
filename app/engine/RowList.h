// The command list's order without a window: rows in ascending item number
// (unsigned), equal numbers in the order of addition; an unnumbered item
// takes the position of its row as number. Headless programs register it
// with the document to list a trace as the window would.
#pragma once

#include "store/StoreItems.h"
#include "store/TraceItem.h"
#include "engine/Views.h"

#include <vector>

// The list order's one rule, for every list of rows: where an item with
// this number goes among rows in list order (after every row whose number is
// not greater). An unnumbered item takes the position it goes to as its
// number (it goes to the end).
size_t RowInsertPosition(const std::vector<CTraceItem*>& rows, uint32_t itemId);
size_t RowInsertPosition(const std::vector<CItemRef>& rows, uint32_t itemId);
size_t RowInsertPosition(const CRowRefs& rows, uint32_t itemId);

// The rows link to their items: an opened trace's items by index, so that
// no item is made for a row until it is asked for (GetRow); its items in
// their order take no memory per row (CRowRefs).
class CRowList : public ICmdListView {
public:
    void AddItem(CTraceItem* item) override;
    void AddStoreItems(const CStoreItems& items, uint32_t first, uint32_t n) override;
    void ClearItems() override;
    CTraceItem* GetSelectedItem(int) const override { return nullptr; }
    void DeleteSelectedRows() override {}

    size_t GetRowCount() const { return m_rows.size(); }
    const CRowRefs& Rows() const { return m_rows; }
    // The link of a row to its item (an empty link past the end).
    CItemRef GetRowRef(size_t index) const { return index < m_rows.size() ? m_rows[index] : CItemRef(); }
    // The item of a row, made when needed (nullptr past the end).
    CTraceItem* GetRow(size_t index) const { return GetRowRef(index).get(); }
    // The item of a row for reading now, without making it: an opened
    // trace's item that was not made is viewed in scratch (valid until
    // scratch is used again). nullptr past the end.
    const CTraceItem* PeekRow(size_t index, CStoreItemView& scratch) const
    {
        const CItemRef row = GetRowRef(index);
        return row.Bits() != 0 ? row.Peek(scratch) : nullptr;
    }

private:
    CRowRefs m_rows;
};

// Hands the first n items of an opened store to a command list as the
// document does when it opens a trace: items in list order as one run of
// links, others (or unnumbered ones, which the list numbers) made and
// placed one by one.
void AddOpenedStoreItems(ICmdListView& list, const CStoreItems& items, uint32_t n);
