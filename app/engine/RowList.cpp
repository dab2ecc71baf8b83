#include "engine/RowList.h"

#include <algorithm>

void CRowList::AddItem(CTraceItem* item)
{
    if (!item)
        return;
    // First row with a greater number; an item added in order goes to the
    // end at once.
    auto pos = m_rows.end();
    if (!m_rows.empty() && m_rows.back()->ItemId > item->ItemId)
        pos = std::upper_bound(m_rows.begin(), m_rows.end(), item->ItemId,
                               [](uint32_t id, const CTraceItem* row) { return id < row->ItemId; });
    if (item->ItemId == kUnnumberedItem)
        item->ItemId = static_cast<uint32_t>(pos - m_rows.begin());
    m_rows.insert(pos, item);
}
