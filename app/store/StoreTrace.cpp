/*
 * Serves an opened store through the trace view interface. The constructor copies the readers and
 * message lines out of the store, then gives it to a CStoreItems, which later calls ask for items
 * and sums.
 */
#include "store/StoreTrace.h"

// m_lines is filled while store still owns the lines; the body moves the store away afterwards.
CStoreTrace::CStoreTrace(std::unique_ptr<CTraceStore> store)
    : m_readers(std::make_unique<CSCVirtualDevice>()), m_lines(store ? store->Lines() : std::vector<CMessageLine>())
{
    // A null store becomes an empty one, so m_items can be used without a check.
    if (!store)
        store = std::make_unique<CTraceStore>();
    if (store->IsJournal() || store->ReadersWhole())
        for (const ReaderInfo& reader : store->Readers())
            m_readers->Append(std::make_unique<ReaderInfo>(reader));
    m_items = std::make_unique<CStoreItems>(std::move(store));
}

CStoreTrace::~CStoreTrace() = default;

ReaderInfo* CStoreTrace::GetReader(uint32_t id) const
{
    for (unsigned i = 0; i < m_readers->GetCount(); ++i)
        if (ReaderInfo* r = m_readers->GetAt(i); r && static_cast<uint32_t>(r->Id) == id)
            return r;
    return nullptr;
}

const CTraceItem* CStoreTrace::PeekItem(size_t index, CStoreItemView& scratch) const
{
    return index < m_items->Count() ? &m_items->Peek(static_cast<uint32_t>(index), scratch) : nullptr;
}

bool CStoreTrace::CountedDataBytes(size_t count, uint64_t& bytes) const
{
    // The sums cover the whole store, so another count is refused and bytes stays untouched.
    if (count != m_items->Count())
        return false;
    bytes = m_items->Store().InBytes() + m_items->Store().OutBytes();
    return true;
}

void CStoreTrace::VisitItemLinks(const std::function<void(size_t index, CItemRef link)>& visit) const
{
    const size_t n = m_items->Count();
    for (size_t i = 0; i < n; ++i) {
        const auto k = static_cast<uint32_t>(i);
        visit(i, m_items->Ref(k));
        // A row may hold a made item by its pointer, whose bits differ from the store link's, so
        // both are visited.
        if (CTraceItem* made = m_items->Made(k))
            visit(i, CItemRef(made));
    }
}

CMessageLine* CStoreTrace::GetLine(size_t index) const
{
    return index < m_lines.size() ? &m_lines[index] : nullptr;
}
