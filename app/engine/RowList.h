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
// no item is made for a row until it is asked for (GetRow).
class CRowList : public ICmdListView {
public:
    void AddItem(CTraceItem* item) override;
    void AddStoreItems(const CStoreItems& items, uint32_t first, uint32_t n) override;
    void ClearItems() override;
    CTraceItem* GetSelectedItem(int) const override { return nullptr; }
    void DeleteSelectedRows() override {}

    size_t GetRowCount() const { return m_store ? m_storeRows : m_rows.size(); }
    // The link of a row to its item (an empty link past the end).
    CItemRef GetRowRef(size_t index) const
    {
        if (m_store)
            return index < m_storeRows ? m_store->Ref(static_cast<uint32_t>(index)) : CItemRef();
        return index < m_rows.size() ? m_rows[index] : CItemRef();
    }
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
    // While the rows are the first items of one opened trace in its order
    // (a trace file opened in place), row i is item i and no row is held.
    void HoldRows();
    const CStoreItems* m_store = nullptr;
    size_t m_storeRows = 0;
    std::vector<CItemRef> m_rows;
};
