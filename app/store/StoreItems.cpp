#include "store/StoreItems.h"

#include <new>

namespace {

// The stores that rows may link to, by id (a row holds the id, not a
// pointer). Ids are given round so that one is not soon used again.
constexpr uint32_t kMaxStores = 4096;
std::atomic<CStoreItems*> g_stores[kMaxStores];
std::mutex g_storesLock;
uint32_t g_nextId = 1;

uint32_t TakeId(CStoreItems* items)
{
    std::lock_guard<std::mutex> lock(g_storesLock);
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
    const uint32_t id = static_cast<uint32_t>(m_bits >> 1) & 0x7FFFFFFFu;
    return id < kMaxStores ? g_stores[id].load(std::memory_order_acquire) : nullptr;
}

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

const CTraceItem* CItemRef::Peek(CStoreItemView& scratch) const
{
    if (!InStore())
        return get();
    const CStoreItems* s = Store();
    if (!s || Index() >= s->Count())
        return nullptr;
    return &s->Peek(Index(), scratch);
}

// ---- CStoreItems ----------------------------------------------------------------------

CStoreItems::CStoreItems(std::unique_ptr<CTraceStore> store, bool growing)
    : m_store(std::move(store)), m_growing(growing)
{
    m_count = m_store->Count();
    // A growing store's chunks: as many as its index can hold.
    m_chunkCount = growing ? (size_t(1) << 16) : (m_count + kChunkItems - 1) >> kChunkBits;
    m_chunks.reset(new std::atomic<std::atomic<CTraceItem*>*>[m_chunkCount ? m_chunkCount : 1]);
    for (size_t c = 0; c < m_chunkCount; ++c)
        m_chunks[c].store(nullptr, std::memory_order_relaxed);
    uint32_t last = 0;
    for (size_t k = 0; k < m_count && m_inListOrder && !growing; ++k) {
        const uint32_t id = m_store->Item(k).ItemId;
        m_inListOrder = id != kUnnumberedItem && id >= last;
        last = id;
    }
    // Rows hold 32 bits of index.
    if (m_count <= 0xFFFFFFFFu || growing)
        m_id = TakeId(this);
}

CStoreItems::~CStoreItems()
{
    ReleaseId(m_id);
    for (size_t c = 0; c < m_chunkCount; ++c) {
        std::atomic<CTraceItem*>* chunk = m_chunks[c].load(std::memory_order_acquire);
        if (!chunk)
            continue;
        for (size_t i = 0; i < kChunkItems; ++i)
            if (CTraceItem* item = chunk[i].load(std::memory_order_relaxed))
                DestroyMade(item);
        delete[] chunk;
    }
}

CTraceItem* CStoreItems::Made(uint32_t k) const
{
    if (k >= Count())
        return nullptr;
    std::atomic<CTraceItem*>* chunk = m_chunks[k >> kChunkBits].load(std::memory_order_acquire);
    return chunk ? chunk[k & (kChunkItems - 1)].load(std::memory_order_acquire) : nullptr;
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
    std::atomic<CTraceItem*>* chunk = m_chunks[k >> kChunkBits].load(std::memory_order_acquire);
    if (!chunk) {
        std::lock_guard<std::mutex> lock(m_chunkLock);
        chunk = m_chunks[k >> kChunkBits].load(std::memory_order_acquire);
        if (!chunk) {
            chunk = new (std::nothrow) std::atomic<CTraceItem*>[kChunkItems];
            if (!chunk)
                return nullptr;
            for (size_t i = 0; i < kChunkItems; ++i)
                chunk[i].store(nullptr, std::memory_order_relaxed);
            m_chunks[k >> kChunkBits].store(chunk, std::memory_order_release);
        }
    }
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
    if (!chunk[k & (kChunkItems - 1)].compare_exchange_strong(expected, item, std::memory_order_acq_rel)) {
        DestroyMade(item);
        return expected;
    }
    m_madeCount.fetch_add(1, std::memory_order_relaxed);
    return item;
}

void CStoreItems::Forget(uint32_t k)
{
    if (k >= Count())
        return;
    std::atomic<CTraceItem*>* chunk = m_chunks[k >> kChunkBits].load(std::memory_order_acquire);
    if (!chunk)
        return;
    if (CTraceItem* item = chunk[k & (kChunkItems - 1)].exchange(nullptr, std::memory_order_acq_rel)) {
        DestroyMade(item);
        m_madeCount.fetch_sub(1, std::memory_order_relaxed);
    }
}

CItemRef CStoreItems::Ref(uint32_t k) const
{
    if (m_id == 0)
        return CItemRef(Item(k));
    CItemRef r;
    r.m_bits = (uint64_t(k) << 32) | (uint64_t(m_id) << 1) | 1u;
    return r;
}

const CTraceItem& CStoreItems::Peek(uint32_t k, CStoreItemView& scratch) const
{
    if (const CTraceItem* made = Made(k))
        return *made;
    return scratch.View(*m_store, k);
}
