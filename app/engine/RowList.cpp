#include "engine/RowList.h"

#include <algorithm>

size_t RowInsertPosition(const std::vector<CTraceItem*>& rows, uint32_t itemId)
{
    // First row with a greater number; an item added in order goes to the
    // end at once.
    if (rows.empty() || rows.back()->ItemId <= itemId)
        return rows.size();
    return static_cast<size_t>(std::upper_bound(rows.begin(), rows.end(), itemId,
                                                [](uint32_t id, const CTraceItem* row) { return id < row->ItemId; }) -
                               rows.begin());
}

size_t RowInsertPosition(const std::vector<CItemRef>& rows, uint32_t itemId)
{
    if (rows.empty() || rows.back().ItemId() <= itemId)
        return rows.size();
    return static_cast<size_t>(std::upper_bound(rows.begin(), rows.end(), itemId,
                                                [](uint32_t id, const CItemRef& row) { return id < row.ItemId(); }) -
                               rows.begin());
}

size_t RowInsertPosition(const CRowRefs& rows, uint32_t itemId)
{
    if (rows.empty() || rows.back().ItemId() <= itemId)
        return rows.size();
    return static_cast<size_t>(std::upper_bound(rows.begin(), rows.end(), itemId,
                                                [](uint32_t id, const CItemRef& row) { return id < row.ItemId(); }) -
                               rows.begin());
}

void CRowList::HoldRows()
{
    if (!m_store)
        return;
    m_rows.reserve(m_storeRows);
    for (size_t k = 0; k < m_storeRows; ++k)
        m_rows.push_back(m_store->Ref(static_cast<uint32_t>(k)));
    m_store = nullptr;
    m_storeRows = 0;
}

void CRowList::ClearItems()
{
    m_store = nullptr;
    m_storeRows = 0;
    m_rows.clear();
}

void CRowList::AddStoreItems(const CStoreItems& items, uint32_t first, uint32_t n)
{
    if (n == 0)
        return;
    // Rows in order go to the end as links; others are made and placed one
    // by one (an unnumbered item gets its number).
    const size_t count = GetRowCount();
    if (!items.InListOrder() || (count > 0 && GetRowRef(count - 1).ItemId() > items.Ref(first).ItemId())) {
        ICmdListView::AddStoreItems(items, first, n);
        return;
    }
    if (count == 0 && first == 0 && items.Id() != 0) {
        m_store = &items;
        m_storeRows = n;
        return;
    }
    if (m_store == &items && first == m_storeRows) {
        m_storeRows += n;
        return;
    }
    HoldRows();
    m_rows.reserve(m_rows.size() + n);
    for (uint32_t k = first; k < first + n; ++k)
        m_rows.push_back(items.Ref(k));
}

void CRowList::AddItem(CTraceItem* item)
{
    if (!item)
        return;
    HoldRows();
    const size_t pos = RowInsertPosition(m_rows, item->ItemId);
    if (item->ItemId == kUnnumberedItem)
        item->ItemId = static_cast<uint32_t>(pos);
    m_rows.insert(m_rows.begin() + static_cast<std::ptrdiff_t>(pos), item);
}
