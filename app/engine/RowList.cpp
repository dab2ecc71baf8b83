/*
 * Keeps rows sorted by item number, with equal numbers in the order they were added.
 * RowInsertPosition finds the place for one number by binary search, and AddItem inserts there. A
 * run of store items that continues the order skips the search and is appended as links; other
 * runs go through the base class's AddStoreItems.
 */
#include "engine/RowList.h"

#include <algorithm>

size_t RowInsertPosition(const std::vector<CTraceItem*>& rows, uint32_t itemId)
{
    // First row with a greater number; an item added in order goes to the
    // end at once.
    if (rows.empty() || rows.back()->ItemId <= itemId)
        return rows.size();
    // The search relies on rows being sorted already. With rows 1, 3, 3, 5 and itemId 3 it returns
    // 3, behind both equal numbers.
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

void CRowList::ClearItems()
{
    m_rows.clear();
    m_rows.shrink_to_fit();
}

void CRowList::AddStoreItems(const CStoreItems& items, uint32_t first, uint32_t n)
{
    if (n == 0)
        return;
    // Rows in order go to the end as links; others are made and placed one
    // by one (an unnumbered item gets its number).
    const size_t count = GetRowCount();
    // The run may start with the number of the last row: after a row 7, a run from 7 is appended,
    // while one from 5 is placed item by item. The count test comes first because count - 1 would
    // wrap on an empty list.
    if (!items.InListOrder() || (count > 0 && GetRowRef(count - 1).ItemId() > items.Ref(first).ItemId())) {
        ICmdListView::AddStoreItems(items, first, n);
        return;
    }
    for (uint32_t k = first; k < first + n; ++k)
        m_rows.push_back(items.Ref(k));
}

void CRowList::AddItem(CTraceItem* item)
{
    if (!item)
        return;
    const size_t pos = RowInsertPosition(m_rows, item->ItemId);
    // The number is the row index found above, so the position has to be computed first: with four
    // rows present, an unnumbered item placed at the end becomes number 4.
    if (item->ItemId == kUnnumberedItem)
        item->ItemId = static_cast<uint32_t>(pos);
    if (pos == m_rows.size()) {
        m_rows.push_back(item);
        return;
    }
    // Only an insertion before the end needs the editable vector; appends have returned by now.
    std::vector<CItemRef>& rows = m_rows.Edit();
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(pos), item);
}

void AddOpenedStoreItems(ICmdListView& list, const CStoreItems& items, uint32_t n)
{
    if (n == 0)
        return;
    if (items.InListOrder())
        list.AddStoreItems(items, 0, n);
    else
        list.ICmdListView::AddStoreItems(items, 0, n);
}
