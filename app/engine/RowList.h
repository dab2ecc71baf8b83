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

class CRowList : public ICmdListView {
public:
    void AddItem(CTraceItem* item) override;
    void ClearItems() override { m_rows.clear(); }
    CTraceItem* GetSelectedItem(int) const override { return nullptr; }
    void DeleteSelectedRows() override {}

    size_t GetRowCount() const { return m_rows.size(); }
    CTraceItem* GetRow(size_t index) const { return index < m_rows.size() ? m_rows[index] : nullptr; }

private:
    std::vector<CTraceItem*> m_rows;
};
