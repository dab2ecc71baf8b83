/*
 * Lets rows name the items of a trace store by store id and index, and builds a full item object
 * only when one is asked for. A row finds its CStoreItems through a global id table; that object
 * hands out the item already made for the index or makes one over the store's bytes. Made items
 * hang in a two-level table of groups and pages, filled on demand and read without a lock. Row
 * lists keep consecutive rows of one store as a single run and spread them into a vector when that
 * no longer fits.
 */
#include "store/StoreItems.h"

#include <new>

namespace {

// The stores that rows may link to, by id (a row holds the id, not a
// pointer). Ids are given round so that one is not soon used again.
constexpr uint32_t kMaxStores = 4096;
// Entry 0 stays null, since id 0 means that a store has none. Changes are made under g_storesLock,
// but lookups take no lock, hence the release stores here and the acquire load in CItemRef::Store.
std::atomic<CStoreItems*> g_stores[kMaxStores];
std::mutex g_storesLock;
uint32_t g_nextId = 1;

uint32_t TakeId(CStoreItems* items)
{
    std::lock_guard<std::mutex> lock(g_storesLock);
    // Tries each id from 1 to 4095 once, going on after the last one given; 1 follows 4095. With
    // all of them taken the result is 0, and Ref then hands out item pointers instead.
    for (uint32_t n = 0; n < kMaxStores - 1; ++n) {
        const uint32_t id = g_nextId;
        g_nextId = g_nextId + 1 < kMaxStores ? g_nextId + 1 : 1;
        if (g_stores[id].load(std::memory_order_relaxed) == nullptr) {
            g_stores[id].store(items, std::memory_order_release);
            return id;
        }
    }
    return 0;
}

void ReleaseId(uint32_t id)
{
    if (id == 0)
        return;
    std::lock_guard<std::mutex> lock(g_storesLock);
    g_stores[id].store(nullptr, std::memory_order_release);
}

// A made item's data lies in the store's bytes: it is let go, not freed.
void DestroyMade(CTraceItem* item)
{
    (void)item->DataIn.release();
    (void)item->DataOut.release();
    delete item;
}

}  // namespace

// ---- CItemRef -------------------------------------------------------------------------

const CStoreItems* CItemRef::Store() const
{
    if (!InStore())
        return nullptr;
    const uint32_t id = StoreId();
    return id < kMaxStores ? g_stores[id].load(std::memory_order_acquire) : nullptr;
}

// For rows of a store only: a row that holds a pointer has no Store and gives null here. May make
// the item, so null can also mean a failed allocation.
CTraceItem* CItemRef::Resolve() const
{
    const CStoreItems* s = Store();
    return s && Index() < s->Count() ? s->Item(Index()) : nullptr;
}

uint32_t CItemRef::ItemId() const
{
    if (!InStore())
        return get()->ItemId;
    const CStoreItems* s = Store();
    if (!s || Index() >= s->Count())
        return kUnnumberedItem;
    // A made item can have been changed through its pointer, so it is asked before the store's own
    // record.
    if (const CTraceItem* made = s->Made(Index()))
        return made->ItemId;
    return s->Store().Item(Index()).ItemId;
}

bool CItemRef::HasTiming() const
{
    if (!InStore())
        return get()->HasTiming;
    const CStoreItems* s = Store();
    if (!s || Index() >= s->Count())
        return false;
    if (const CTraceItem* made = s->Made(Index()))
        return made->HasTiming;
    return s->Store().Item(Index()).HasTiming;
}

// Unlike Resolve this makes no item. The result may lie in scratch, so it should not be used after
// scratch is gone or filled again.
const CTraceItem* CItemRef::Peek(CStoreItemView& scratch) const
{
    if (!InStore())
        return get();
    const CStoreItems* s = Store();
    if (!s || Index() >= s->Count())
        return nullptr;
    return &s->Peek(Index(), scratch);
}

// ---- CRowRefs -------------------------------------------------------------------------

void CRowRefs::push_back(CItemRef row)
{
    // A run takes only the row that follows its last one: with first 10 and count 3, index 13 of
    // the same store. Any other row spreads the run into m_rows and is added there.
    if (m_runStore) {
        if (row.InStore() && row.StoreId() == m_runStore && uint64_t(row.Index()) == m_runFirst + m_runCount) {
            ++m_runCount;
            return;
        }
        (void)Edit();
    } else if (m_rows.empty() && row.InStore()) {
        m_runStore = row.StoreId();
        m_runFirst = row.Index();
        m_runCount = 1;
        return;
    }
    m_rows.push_back(row);
}

void CRowRefs::append(const CRowRefs& rows)
{
    if (rows.empty())
        return;
    if (rows.m_runStore && (empty() || m_runStore)) {
        // A run after a run (or after nothing): one run when it goes on.
        if (empty()) {
            *this = rows;
            return;
        }
        // A run of 10 to 12 followed by one of 13 to 20 becomes a single run of 11 rows.
        if (rows.m_runStore == m_runStore && uint64_t(rows.m_runFirst) == m_runFirst + m_runCount) {
            m_runCount += rows.m_runCount;
            return;
        }
    }
    std::vector<CItemRef>& mine = Edit();
    if (rows.m_runStore) {
        mine.reserve(mine.size() + rows.size());
        for (size_t i = 0; i < rows.size(); ++i)
            mine.push_back(rows[i]);
    } else {
        mine.insert(mine.end(), rows.m_rows.begin(), rows.m_rows.end());
    }
}

void CRowRefs::clear()
{
    m_rows.clear();
    m_runStore = 0;
    m_runFirst = 0;
    m_runCount = 0;
}

void CRowRefs::shrink_to_fit()
{
    m_rows.shrink_to_fit();
}

void CRowRefs::swap(CRowRefs& o) noexcept
{
    m_rows.swap(o.m_rows);
    std::swap(m_runStore, o.m_runStore);
    std::swap(m_runFirst, o.m_runFirst);
    std::swap(m_runCount, o.m_runCount);
}

// Afterwards the list is in vector form, whichever form it had. The rows are spelled out before
// clear(), which resets the run fields they are computed from.
std::vector<CItemRef>& CRowRefs::Edit()
{
    if (m_runStore) {
        std::vector<CItemRef> rows;
        rows.reserve(m_runCount);
        for (size_t i = 0; i < m_runCount; ++i)
            rows.push_back((*this)[i]);
        clear();
        m_rows = std::move(rows);
    }
    return m_rows;
}

std::vector<CItemRef> CRowRefs::ToVector() const
{
    if (!m_runStore)
        return m_rows;
    std::vector<CItemRef> rows;
    rows.reserve(m_runCount);
    for (size_t i = 0; i < m_runCount; ++i)
        rows.push_back((*this)[i]);
    return rows;
}

// ---- CStoreItems ----------------------------------------------------------------------

CStoreItems::CStoreItems(std::unique_ptr<CTraceStore> store, bool growing)
    : m_store(std::move(store)), m_growing(growing)
{
    m_count = m_store->Count();
    // A growing store's groups: as many as its index can hold (32 bits).
    constexpr unsigned kGroupItemBits = kPageBits + kGroupBits;
    // Rounded up, so a last group that is only partly filled still gets its entry.
    m_groupCount = growing ? (size_t(1) << (32 - kGroupItemBits))
                           : (m_count + (size_t(1) << kGroupItemBits) - 1) >> kGroupItemBits;
    m_groups.reset(new std::atomic<std::atomic<Slot*>*>[m_groupCount ? m_groupCount : 1]);
    for (size_t g = 0; g < m_groupCount; ++g)
        m_groups[g].store(nullptr, std::memory_order_relaxed);
    uint32_t last = 0;
    // List order means numbered items whose ids never fall: 3, 3, 7 keeps the flag, while 3, 7, 5
    // clears it at the third item and ends the loop.
    for (size_t k = 0; k < m_count && m_inListOrder && !growing; ++k) {
        const uint32_t id = m_store->Item(k).ItemId;
        m_inListOrder = id != kUnnumberedItem && id >= last;
        last = id;
    }
    // Rows hold 32 bits of index.
    if (m_count <= 0xFFFFFFFFu || growing)
        m_id = TakeId(this);
}

// From here on, rows that hold the old id no longer find this store, and Ref gives pointers.
void CStoreItems::Unlink()
{
    ReleaseId(m_id);
    m_id = 0;
}

CStoreItems::~CStoreItems()
{
    // The id goes first, so that new lookups find no store while the items are being freed. After
    // Unlink it is 0 and nothing happens.
    ReleaseId(m_id);
    for (size_t g = 0; g < m_groupCount; ++g) {
        std::atomic<Slot*>* group = m_groups[g].load(std::memory_order_acquire);
        if (!group)
            continue;
        for (size_t p = 0; p < kGroupPages; ++p) {
            Slot* page = group[p].load(std::memory_order_acquire);
            if (!page)
                continue;
            for (size_t i = 0; i < kPageItems; ++i)
                if (CTraceItem* item = page[i].load(std::memory_order_relaxed))
                    DestroyMade(item);
            delete[] page;
        }
        delete[] group;
    }
}

// Finds the slot of index k: the high bits pick the group, the middle ones the page, the low ones
// the place in it. Without make, a missing group or page gives null; with make, null means that
// memory ran out. The caller checks k against Count().
CStoreItems::Slot* CStoreItems::SlotOf(uint32_t k, bool make) const
{
    std::atomic<std::atomic<Slot*>*>& groupSlot = m_groups[k >> (kPageBits + kGroupBits)];
    std::atomic<Slot*>* group = groupSlot.load(std::memory_order_acquire);
    if (!group) {
        if (!make)
            return nullptr;
        std::lock_guard<std::mutex> lock(m_chunkLock);
        // Looked up again under the lock, as another thread may have added the group in between.
        // It is filled with nulls before the release store makes it visible to readers that take
        // no lock.
        group = groupSlot.load(std::memory_order_acquire);
        if (!group) {
            group = new (std::nothrow) std::atomic<Slot*>[kGroupPages];
            if (!group)
                return nullptr;
            for (size_t p = 0; p < kGroupPages; ++p)
                group[p].store(nullptr, std::memory_order_relaxed);
            groupSlot.store(group, std::memory_order_release);
        }
    }
    std::atomic<Slot*>& pageSlot = group[(k >> kPageBits) & (kGroupPages - 1)];
    Slot* page = pageSlot.load(std::memory_order_acquire);
    if (!page) {
        if (!make)
            return nullptr;
        std::lock_guard<std::mutex> lock(m_chunkLock);
        page = pageSlot.load(std::memory_order_acquire);
        if (!page) {
            page = new (std::nothrow) Slot[kPageItems];
            if (!page)
                return nullptr;
            for (size_t i = 0; i < kPageItems; ++i)
                page[i].store(nullptr, std::memory_order_relaxed);
            pageSlot.store(page, std::memory_order_release);
        }
    }
    return &page[k & (kPageItems - 1)];
}

CTraceItem* CStoreItems::Made(uint32_t k) const
{
    if (k >= Count())
        return nullptr;
    const Slot* slot = SlotOf(k, false);
    return slot ? slot->load(std::memory_order_acquire) : nullptr;
}

CTraceItem* CStoreItems::Item(uint32_t k) const
{
    if (k >= Count())
        return nullptr;
    if (CTraceItem* made = Made(k))
        return made;
    return Make(k);
}

CTraceItem* CStoreItems::Make(uint32_t k) const
{
    Slot* slot = SlotOf(k, true);
    if (!slot)
        return nullptr;
    // Made as a view into the bytes: the data stays where it is.
    CTraceItem* item = new (std::nothrow) CTraceItem();
    if (!item)
        return nullptr;
    {
        CStoreItemView view;
        CTraceItem& v = view.View(*m_store, k);
        item->ItemId = v.ItemId;
        item->CmdId = v.CmdId;
        item->ReaderId = v.ReaderId;
        item->Status = v.Status;
        // Only the pointer is taken over, so the item must not outlive the store's bytes and has
        // to be destroyed with DestroyMade.
        item->DataIn = DataBuffer(v.DataIn.get());
        item->DataInLen = v.DataInLen;
        item->DataOut = DataBuffer(v.DataOut.get());
        item->DataOutLen = v.DataOutLen;
        item->TimeInsert = v.TimeInsert;
        item->HasTiming = v.HasTiming;
        item->TimeComplete = v.TimeComplete;
        item->Duration = v.Duration;
    }
    // Another thread may have made it meanwhile: its item counts.
    CTraceItem* expected = nullptr;
    // On failure expected holds the other thread's item, so all callers get the same pointer for
    // one index.
    if (!slot->compare_exchange_strong(expected, item, std::memory_order_acq_rel)) {
        DestroyMade(item);
        return expected;
    }
    m_madeCount.fetch_add(1, std::memory_order_relaxed);
    return item;
}

// Pointers handed out earlier for this item become invalid, and changes made to it are lost: the
// next Item(k) builds it anew from the store. The exchange lets just one of several callers
// destroy it.
void CStoreItems::Forget(uint32_t k)
{
    if (k >= Count())
        return;
    Slot* slot = SlotOf(k, false);
    if (!slot)
        return;
    if (CTraceItem* item = slot->exchange(nullptr, std::memory_order_acq_rel)) {
        DestroyMade(item);
        m_madeCount.fetch_sub(1, std::memory_order_relaxed);
    }
}

CItemRef CStoreItems::Ref(uint32_t k) const
{
    // Without an id the row has to hold a pointer, so the item is made at once.
    return m_id == 0 ? CItemRef(Item(k)) : CItemRef::OfStore(m_id, k);
}

// Does not check k itself; CItemRef::Peek compares it with Count() first.
const CTraceItem& CStoreItems::Peek(uint32_t k, CStoreItemView& scratch) const
{
    if (const CTraceItem* made = Made(k))
        return *made;
    return scratch.View(*m_store, k);
}
