// The items of an opened trace as the rest of the program takes them: the
// store keeps 24 bytes an item over the mapped file; a CTraceItem of an item
// is made only when someone asks for one (the rows shown, a selection, a
// decode) and then stays where it is until the trace is closed, so that
// everybody who holds it sees the same item. Closing frees the store as a
// whole and the few items that were made.
//
// A list row links to an item through a CItemRef: a pointer to an item of
// one's own, or an item of a CStoreItems by its index (8 bytes either way).
#pragma once

#include "store/TraceItem.h"
#include "store/TraceStore.h"

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

class CStoreItems;

class CItemRef {
public:
    CItemRef() = default;
    CItemRef(CTraceItem* item) : m_bits(reinterpret_cast<uintptr_t>(item)) {}  // NOLINT: a row is its item

    // The item (made on first use for a store's item; nullptr when the
    // store is gone).
    CTraceItem* get() const { return (m_bits & 1u) ? Resolve() : reinterpret_cast<CTraceItem*>(m_bits); }
    operator CTraceItem*() const { return get(); }  // NOLINT
    CTraceItem* operator->() const { return get(); }
    CTraceItem& operator*() const { return *get(); }

    // A store's item: its store and index (false for an item of one's own).
    bool InStore() const { return (m_bits & 1u) != 0; }
    const CStoreItems* Store() const;
    uint32_t Index() const { return static_cast<uint32_t>(m_bits >> 32); }
    // Its number and timing without making the item.
    uint32_t ItemId() const;
    bool HasTiming() const;

    // The item for reading now without making it: a store's item that was
    // not made yet is viewed in scratch (valid until scratch is used again).
    // nullptr when the store is gone.
    const CTraceItem* Peek(CStoreItemView& scratch) const;

    bool operator==(const CItemRef& o) const { return m_bits == o.m_bits; }
    // The link's value (for sets of rows; equal values, equal rows).
    uint64_t Bits() const { return m_bits; }

private:
    friend class CStoreItems;
    friend class CRowRefs;
    // The link to item index of the store with that id.
    static CItemRef OfStore(uint32_t storeId, uint32_t index)
    {
        CItemRef r;
        r.m_bits = (uint64_t(index) << 32) | (uint64_t(storeId) << 1) | 1u;
        return r;
    }
    uint32_t StoreId() const { return static_cast<uint32_t>(m_bits >> 1) & 0x7FFFFFFFu; }
    CTraceItem* Resolve() const;
    uint64_t m_bits = 0;
};
static_assert(sizeof(CItemRef) == 8);

// The rows of a list in order, each a link to its item. While the rows are
// the items first, first + 1, ... of one store (an opened trace, a
// recording in its journal's store), they are held as that run alone, with
// no memory per row; any other change holds them one by one from then on.
// Reads as a vector of links does (the links given by value).
class CRowRefs {
public:
    CRowRefs() = default;
    explicit CRowRefs(std::vector<CItemRef> rows) : m_rows(std::move(rows)) {}

    size_t size() const { return m_runStore ? m_runCount : m_rows.size(); }
    bool empty() const { return size() == 0; }
    CItemRef operator[](size_t i) const
    {
        return m_runStore ? CItemRef::OfStore(m_runStore, static_cast<uint32_t>(m_runFirst + i)) : m_rows[i];
    }
    CItemRef front() const { return (*this)[0]; }
    CItemRef back() const { return (*this)[size() - 1]; }
    // Whether the rows are held as a run of a store's items.
    bool IsRun() const { return m_runStore != 0; }

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = CItemRef;
        using difference_type = std::ptrdiff_t;
        using reference = CItemRef;
        struct pointer {
            CItemRef row;
            const CItemRef* operator->() const { return &row; }
        };
        const_iterator() = default;
        const_iterator(const CRowRefs* rows, size_t at) : m_rows(rows), m_at(at) {}
        CItemRef operator*() const { return (*m_rows)[m_at]; }
        pointer operator->() const { return {**this}; }
        CItemRef operator[](difference_type n) const { return (*m_rows)[static_cast<size_t>(Offset(n))]; }
        const_iterator& operator++() { return ++m_at, *this; }
        const_iterator& operator--() { return --m_at, *this; }
        const_iterator operator++(int) { return {m_rows, m_at++}; }
        const_iterator operator--(int) { return {m_rows, m_at--}; }
        const_iterator& operator+=(difference_type n) { return m_at = static_cast<size_t>(Offset(n)), *this; }
        const_iterator& operator-=(difference_type n) { return *this += -n; }
        const_iterator operator+(difference_type n) const { return {m_rows, static_cast<size_t>(Offset(n))}; }
        const_iterator operator-(difference_type n) const { return *this + -n; }
        friend const_iterator operator+(difference_type n, const const_iterator& it) { return it + n; }
        difference_type operator-(const const_iterator& o) const
        {
            return static_cast<difference_type>(m_at) - static_cast<difference_type>(o.m_at);
        }
        bool operator==(const const_iterator& o) const { return m_at == o.m_at; }
        auto operator<=>(const const_iterator& o) const { return m_at <=> o.m_at; }

    private:
        difference_type Offset(difference_type n) const { return static_cast<difference_type>(m_at) + n; }
        const CRowRefs* m_rows = nullptr;
        size_t m_at = 0;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    // A row at the end: the next item of the run (or the first of one, on
    // no rows) stays in the run.
    void push_back(CItemRef row);
    void append(const CRowRefs& rows);
    template <typename It>
    void append(It first, It last)
    {
        for (; first != last; ++first)
            push_back(*first);
    }
    void clear();
    void shrink_to_fit();
    void swap(CRowRefs& o) noexcept;
    // The rows one by one, to be changed as a vector (held so from now on).
    std::vector<CItemRef>& Edit();
    std::vector<CItemRef> ToVector() const;

private:
    std::vector<CItemRef> m_rows;  // the rows one by one, while no run
    uint32_t m_runStore = 0;       // the run's store id (0: no run)
    uint32_t m_runFirst = 0;
    size_t m_runCount = 0;
};

class CStoreItems {
public:
    // Takes an opened store. growing: a store that a recording appends to
    // (OpenGrowing); its items count as they are published, in list order.
    explicit CStoreItems(std::unique_ptr<CTraceStore> store, bool growing = false);
    ~CStoreItems();
    CStoreItems(const CStoreItems&) = delete;
    CStoreItems& operator=(const CStoreItems&) = delete;

    const CTraceStore& Store() const { return *m_store; }
    size_t Count() const { return m_growing ? m_store->Count() : m_count; }
    // The store a recording appends to (a growing one only).
    CTraceStore* Growing() { return m_growing ? m_store.get() : nullptr; }
    bool IsGrowing() const { return m_growing; }

    // The item at k (below Count()), made when first asked for; any thread.
    CTraceItem* Item(uint32_t k) const;
    // The item at k if it has been made, else nullptr.
    CTraceItem* Made(uint32_t k) const;
    // Frees the made item at k (the trace no longer holds it); the next
    // Item(k) makes a new one.
    void Forget(uint32_t k);
    // The row link of item k.
    CItemRef Ref(uint32_t k) const;

    // The item at k for reading now: the made item when there is one (so
    // that what was changed in it counts), else a view into the bytes.
    const CTraceItem& Peek(uint32_t k, CStoreItemView& scratch) const;
    // Whether the items' numbers rise (never fall) in store order and none
    // is unnumbered: the list then shows them in store order as they are.
    bool InListOrder() const { return m_inListOrder; }

    uint32_t Id() const { return m_id; }
    // Rows that link to the items find none from here on (done before the
    // store is handed elsewhere to go there).
    void Unlink();
    // Items made so far and not forgotten.
    size_t MadeCount() const { return m_madeCount.load(std::memory_order_relaxed); }

private:
    // Made items by index: groups of pages of slots; a group and a page are
    // made when one of their items is (their slots start empty). Small pages,
    // so that the rows looked at during a long recording (the last ones, as a
    // rule) keep little room beside their items.
    using Slot = std::atomic<CTraceItem*>;
    static constexpr unsigned kPageBits = 10;
    static constexpr unsigned kGroupBits = 10;
    static constexpr size_t kPageItems = size_t(1) << kPageBits;
    static constexpr size_t kGroupPages = size_t(1) << kGroupBits;
    CTraceItem* Make(uint32_t k) const;
    // The slot of item k; nullptr where its page was not made (and make is
    // false, or there is no memory for it).
    Slot* SlotOf(uint32_t k, bool make) const;

    std::unique_ptr<CTraceStore> m_store;
    size_t m_count = 0;
    bool m_growing = false;
    bool m_inListOrder = true;
    uint32_t m_id = 0;  // 0 when no id was free: every row holds its item then
    size_t m_groupCount = 0;
    std::unique_ptr<std::atomic<std::atomic<Slot*>*>[]> m_groups;
    mutable std::mutex m_chunkLock;
    mutable std::atomic<size_t> m_madeCount{0};
};
