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

void CRowList::AddItem(CTraceItem* item)
{
    if (!item)
        return;
    const size_t pos = RowInsertPosition(m_rows, item->ItemId);
    if (item->ItemId == kUnnumberedItem)
        item->ItemId = static_cast<uint32_t>(pos);
    m_rows.insert(m_rows.begin() + static_cast<std::ptrdiff_t>(pos), item);
}
