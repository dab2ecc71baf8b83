#include "engine/VarnoltDoc.h"

#include "engine/RowList.h"
#include "base/BackgroundRelease.h"
#include "protocol.h"
#include "store/Journal.h"
#include "store/StoreItems.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <new>
#include <unordered_set>

namespace {

// The system list of a document built without one: live, with no readers
// and nothing to enumerate.
class CNoSystemReaders final : public IReader {
public:
    void Refresh() override {}
    unsigned GetCount() const override { return 0; }
    ReaderInfo* GetAt(unsigned) const override { return nullptr; }
    bool AnyMonitored() const override { return false; }
    bool AnyRemoved() const override { return false; }
    int Remove(int32_t) override { return kReaderBadArgument; }
    int Add(const ReaderInfo*) override { return kReaderNotOffered; }
    int IsLive() const override { return 1; }
};

}  // namespace

CVarnoltDoc::CVarnoltDoc(std::unique_ptr<IReader> systemList, IUiDispatcher* dispatcher)
    : m_systemReaders(systemList ? std::move(systemList) : std::make_unique<CNoSystemReaders>()),
      m_fileReaders(std::make_unique<CSCVirtualDevice>()), m_blocks(std::make_unique<CBlockStore>()),
      m_itemBlocks(std::make_unique<CBlockStore>())
{
    if (dispatcher) {
        m_dispatcher = dispatcher;
    } else {
        m_ownDispatcher = std::make_unique<CInlineDispatcher>();
        m_dispatcher = m_ownDispatcher.get();
    }
    m_activeReaders = m_systemReaders.get();
}

CVarnoltDoc::~CVarnoltDoc()
{
    *m_alive = false;  // a batch of rows still posted finds no document
    // A recording is stopped before the document goes away (OnCloseDocument);
    // a thread object still attached here has ended or is ending.
    if (m_monitorThread.joinable())
        m_monitorThread.join();
    m_views.clear();
    m_cmdListView = nullptr;
    for (CItemSlot slot : m_items)
        DestroyItem(slot);
    m_items.clear();
    m_source.reset();
    m_lines.clear();
}

void CVarnoltDoc::SetTitle(const std::string&)
{
    m_title = kDocumentTitle;
}

void CVarnoltDoc::SetModifiedFlag(bool modified)
{
    m_modified.store(modified, std::memory_order_relaxed);
}

bool CVarnoltDoc::IsModified() const
{
    return m_modified.load(std::memory_order_relaxed) && GetItemCount() > 0;
}

void CVarnoltDoc::SetSystemReaders(std::unique_ptr<IReader> list)
{
    if (!list)
        list = std::make_unique<CNoSystemReaders>();
    const bool wasActive = m_activeReaders == m_systemReaders.get();
    m_systemReaders = std::move(list);
    if (wasActive)
        m_activeReaders = m_systemReaders.get();
}

ReaderInfo* CVarnoltDoc::GetReader(uint32_t id) const
{
    if (!m_activeReaders)
        return nullptr;
    const unsigned n = m_activeReaders->GetCount();
    for (unsigned i = 0; i < n; ++i) {
        ReaderInfo* r = m_activeReaders->GetAt(i);
        if (r && static_cast<uint32_t>(r->Id) == id)
            return r;
    }
    return nullptr;
}

// ---- intake -------------------------------------------------------------------

int CVarnoltDoc::AddRecord(std::unique_ptr<uint8_t[]> record, uint32_t length)
{
    // The record buffer is freed when this function returns, whatever path
    // it takes.
    if (!record || length == 0)
        return kRecordMore;

    qw_record_view v{};
    const int parsed = qw_parse_record(record.get(), length, &v);
    if (parsed == QW_PARSE_SHORT) {
        // The lengths promise more than the record holds: nothing of it can
        // be trusted, so it is dropped and the recording goes on.
        MalformedRecords.fetch_add(1, std::memory_order_relaxed);
        return kRecordMore;
    }

    if (const size_t limit = ItemLimit.load(std::memory_order_relaxed);
        limit != 0 && v.code != MARKER_END_OF_CAPTURE && GetItemCount() >= limit)
        return kRecordMore;

    TotalBytes.fetch_add(v.in_len + v.out_len, std::memory_order_relaxed);

    if (v.code == MARKER_END_OF_CAPTURE)
        return kRecordEndOfCapture;
    if (v.code == MARKER_READER_CLOSED)
        return kRecordMore;

    auto item = std::make_unique<CTraceItem>();
    item->CmdId = v.code;
    item->ReaderId = v.reader_id;
    item->SetDataIn(v.in, v.in_len);
    item->SetDataOut(v.out, v.out_len);
    item->Status = v.status;
    item->TimeInsert = GetLocalTimeNow();
    uint64_t complete = 0, duration = 0;
    if (qw_parse_time_block(record.get(), length, &v, &complete, &duration))
        item->SetTiming(complete, duration);
    if (m_journal && m_journalOnly) {
        {
            std::lock_guard<std::mutex> lock(m_storeLock);
            item->ItemId = static_cast<uint32_t>(m_sourceCount + m_items.size() + m_journalOnlyItems);
        }
        const int err = m_journal->AppendItem(*item);
        if (err) {
            m_journalError.store(err, std::memory_order_release);
            return kRecordEndOfCapture;
        }
        std::lock_guard<std::mutex> lock(m_storeLock);
        ++m_journalOnlyItems;
        return kRecordMore;
    }
    bool journaled = false;
    if (m_journal && m_journal == m_sourceJournal) {
        // Recorded into the journal's store: the item lies in the journal's
        // file, the document keeps its index entry only.
        {
            std::lock_guard<std::mutex> lock(m_storeLock);
            item->ItemId = static_cast<uint32_t>(m_sourceCount + m_items.size());
        }
        uint64_t at = 0;
        if (const int err = m_journal->AppendItemAt(*item, at)) {
            // The journal cannot keep the recording any more: it ends here,
            // and the item stays with the document.
            m_journalError.store(err, std::memory_order_release);
            CTraceItem* p = AppendOwned(CItemSlot(item.release(), false), false);
            SetModifiedFlag(true);
            ShowNewItem(p);
            return kRecordEndOfCapture;
        }
        journaled = true;
        if (IndexJournaled(*item, at)) {
            SetModifiedFlag(true);
            ShowNewItem(nullptr);
            return kRecordMore;
        }
        // The index is full: this item and the ones after it are the
        // document's own (the journal has it already).
    }
    CTraceItem* p = AppendOwned(CItemSlot(item.release(), false), !journaled);
    SetModifiedFlag(true);
    ShowNewItem(p);
    if (m_journal && !journaled) {
        if (const int err = m_journal->AppendItem(*p)) {
            // The journal cannot keep the recording any more: it ends here.
            m_journalError.store(err, std::memory_order_release);
            return kRecordEndOfCapture;
        }
    }
    return kRecordMore;
}

CTraceItem* CVarnoltDoc::AppendItem(std::unique_ptr<CTraceItem> item)
{
    if (!item)
        return nullptr;
    CTraceItem* p = AppendOwned(CItemSlot(item.release(), false), false);
    ShowNewItem(p);
    return p;
}

CTraceItem* CVarnoltDoc::AppendOwned(CItemSlot slot, bool numberByCount)
{
    CTraceItem* p = slot.get();
    std::lock_guard<std::mutex> lock(m_storeLock);
    if (numberByCount)
        p->ItemId = static_cast<uint32_t>(m_sourceCount + m_items.size());
    m_items.push_back(slot);
    m_itemBytes += DataBytes(*p);
    return p;
}

bool CVarnoltDoc::IndexJournaled(const CTraceItem& item, uint64_t at)
{
    ItemBlockView v;
    v.ItemId = item.ItemId;
    v.CmdId = item.CmdId;
    v.ReaderId = item.ReaderId;
    v.Status = item.Status;
    v.InLen = item.DataIn ? item.DataInLen : 0;
    v.OutLen = item.DataOut ? item.DataOutLen : 0;
    v.HasTiming = item.HasTiming;
    v.TimeComplete = item.TimeComplete;
    v.Duration = item.Duration;
    std::lock_guard<std::mutex> lock(m_storeLock);
    CTraceStore* store = m_source ? m_source->Growing() : nullptr;
    // Once an item had to be the document's own, the rest follow it.
    if (!store || !m_items.empty() || !store->AppendBlock(at, v))
        return false;
    if (m_sourceEdited)
        m_sourceLive.push_back(static_cast<uint32_t>(store->Count() - 1));
    ++m_sourceCount;
    return true;
}

void CVarnoltDoc::StartJournalStore(CJournalWriter* journal)
{
    {
        std::lock_guard<std::mutex> lock(m_storeLock);
        if (m_source || !m_items.empty() || m_journalOnlyItems)
            return;  // a trace that holds items already keeps them its way
    }
    auto store = std::make_unique<CTraceStore>();
    if (!store->OpenGrowing(journal->Path()).Ok())
        return;  // the items stay in memory, as where a file cannot grow in a map
    auto items = std::make_unique<CStoreItems>(std::move(store), true);
    std::lock_guard<std::mutex> lock(m_storeLock);
    m_source = std::move(items);
    m_sourceCount = 0;
    m_sourceLive.clear();
    m_sourceEdited = false;
    m_shownSource = 0;
    m_sourceJournal = journal;
}

void CVarnoltDoc::MakeReadable(size_t storeIndex) const
{
    // m_storeLock held. The journal writes what it has gathered when an item
    // is wanted that is not in the file yet; the records it could not write
    // stay readable beside the file.
    CJournalWriter* journal = m_sourceJournal;
    if (!journal || !m_source || storeIndex >= m_source->Count())
        return;
    CTraceStore* store = m_source->Growing();
    if (!store || store->BlockOffset(storeIndex) < journal->Written())
        return;
    if (journal->WriteNow() != 0) {
        uint64_t from = 0;
        std::string lost = journal->TakeUnwritten(from);
        store->AddUnwritten(from, std::move(lost));
    }
}

void CVarnoltDoc::ShowNewItem(CTraceItem*)
{
    // The store lock is not held while the view runs. On the user-interface
    // thread the rows are added at once; another thread (the monitor
    // thread) only asks for a batch, once until it has run, and goes on.
    if (!m_hasCmdList.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(m_storeLock);
        m_shownItems = m_items.size();
        if (m_source && m_source->IsGrowing())
            m_shownSource = m_source->Count();
        return;
    }
    if (m_dispatcher->IsUiThread()) {
        AddNewRows();
        return;
    }
    if (m_rowsPending.exchange(true, std::memory_order_acq_rel))
        return;
    std::shared_ptr<bool> alive = m_alive;
    m_dispatcher->PostToUiThread([this, alive] {
        if (*alive)
            AddNewRows();
    });
}

void CVarnoltDoc::AddNewRows()
{
    // Cleared before the items are taken: an item appended from here on
    // asks for the next batch.
    m_rowsPending.store(false, std::memory_order_release);
    std::vector<CTraceItem*> batch;
    CTraceItem* one = nullptr;          // the usual case on the user-interface thread
    size_t storeFrom = 0, storeTo = 0;  // the recording's rows in the journal's store
    {
        std::lock_guard<std::mutex> lock(m_storeLock);
        if (m_source && m_source->IsGrowing()) {
            storeFrom = m_shownSource;
            storeTo = m_source->Count();
            m_shownSource = storeTo;
            if (storeTo > storeFrom)
                MakeReadable(storeTo - 1);  // the list reads them at once
        }
        if (m_shownItems > m_items.size())
            m_shownItems = m_items.size();
        if (m_items.size() - m_shownItems == 1) {
            one = m_items[m_shownItems].get();
            m_shownItems = m_items.size();
        }
        batch.reserve(m_items.size() - m_shownItems);
        for (size_t i = m_shownItems; i < m_items.size(); ++i)
            batch.push_back(m_items[i].get());
        m_shownItems = m_items.size();
    }
    if (storeTo > storeFrom)
        if (ICmdListView* list = m_cmdListView)
            list->AddStoreItems(*m_source, static_cast<uint32_t>(storeFrom),
                                static_cast<uint32_t>(storeTo - storeFrom));
    if (one) {
        if (ICmdListView* list = m_cmdListView)
            list->AddItem(one);
        return;
    }
    if (batch.empty())
        return;
    if (ICmdListView* list = m_cmdListView)
        list->AddItems(batch.data(), batch.size());
}

void CVarnoltDoc::DestroyItem(CItemSlot slot)
{
    // An item in a block is destroyed in place; its data buffers know
    // whether they lie in a block themselves.
    CTraceItem* p = slot.get();
    if (slot.InBlock())
        p->~CTraceItem();
    else
        delete p;
}

CTraceItem* CVarnoltDoc::NewBlockItem()
{
    void* mem = m_itemBlocks->Allocate(sizeof(CTraceItem));
    return mem ? new (mem) CTraceItem() : nullptr;
}

uint8_t* CVarnoltDoc::BlockBytes(size_t n)
{
    return static_cast<uint8_t*>(m_blocks->Allocate(n));
}

CTraceItem* CVarnoltDoc::AppendBlockItem(CTraceItem* item)
{
    if (!item)
        return nullptr;
    AppendOwned(CItemSlot(item, true), false);
    ShowNewItem(item);
    return item;
}

void CVarnoltDoc::DropBlockItem(CTraceItem* item)
{
    if (item)
        DestroyItem(CItemSlot(item, true));
}

// ---- blocks -----------------------------------------------------------------------------

namespace {
constexpr size_t kBlockBytes = size_t(4) << 20;
constexpr size_t kBlockAlign = alignof(CTraceItem) > 8 ? alignof(CTraceItem) : 8;
}  // namespace

CVarnoltDoc::CBlockStore::~CBlockStore()
{
    for (const auto* list : {&m_bump, &m_large})
        for (const Block& b : *list)
            UnregisterDataBlock(b.mem.get());
}

bool CVarnoltDoc::CBlockStore::AddBlock(std::vector<Block>& list, size_t size)
{
    Block b;
    b.mem.reset(new (std::nothrow) uint8_t[size]);
    if (!b.mem)
        return false;
    b.size = size;
    try {
        list.push_back(std::move(b));
    } catch (const std::bad_alloc&) {
        return false;
    }
    RegisterDataBlock(list.back().mem.get(), size);
    return true;
}

void* CVarnoltDoc::CBlockStore::Allocate(size_t n)
{
    if (n == 0)
        n = 1;
    if (n > SIZE_MAX - kBlockAlign)
        return nullptr;
    n = (n + kBlockAlign - 1) & ~(kBlockAlign - 1);
    if (n > kBlockBytes / 4) {
        if (!AddBlock(m_large, n))
            return nullptr;
        m_large.back().used = n;
        return m_large.back().mem.get();
    }
    if ((m_bump.empty() || m_bump.back().size - m_bump.back().used < n) && !AddBlock(m_bump, kBlockBytes))
        return nullptr;
    Block& b = m_bump.back();
    void* p = b.mem.get() + b.used;
    b.used += n;
    return p;
}

void CVarnoltDoc::RemoveItem(const CTraceItem* item)
{
    if (!item)
        return;
    CItemSlot doomed(nullptr, false);
    {
        std::lock_guard<std::mutex> lock(m_storeLock);
        auto it = std::find_if(m_items.begin(), m_items.end(), [item](CItemSlot s) { return s.get() == item; });
        if (it == m_items.end()) {
            RemoveSourceItems([item](const CTraceItem* p) { return p == item; });
            return;
        }
        doomed = *it;
        if (static_cast<size_t>(it - m_items.begin()) < m_shownItems)
            --m_shownItems;
        m_items.erase(it);
        m_itemBytes -= std::min(m_itemBytes, DataBytes(*item));
    }
    DestroyItem(doomed);
}

void CVarnoltDoc::RemoveItems(const std::vector<const CTraceItem*>& items)
{
    if (items.empty())
        return;
    const std::unordered_set<const CTraceItem*> wanted(items.begin(), items.end());
    std::vector<CItemSlot> doomed;
    {
        std::lock_guard<std::mutex> lock(m_storeLock);
        auto keep = std::stable_partition(m_items.begin(), m_items.end(),
                                          [&wanted](CItemSlot s) { return wanted.count(s.get()) == 0; });
        doomed.assign(keep, m_items.end());
        m_items.erase(keep, m_items.end());
        for (CItemSlot slot : doomed)
            m_itemBytes -= std::min(m_itemBytes, DataBytes(*slot.get()));
        if (doomed.size() < wanted.size())
            RemoveSourceItems([&wanted](const CTraceItem* p) { return wanted.count(p) != 0; });
        // Cut runs while no recording adds rows: every item it takes is shown.
        m_shownItems -= std::min(m_shownItems, doomed.size());
    }
    for (CItemSlot slot : doomed)
        DestroyItem(slot);
}

CTraceItem* CVarnoltDoc::GetItem(size_t index) const
{
    std::lock_guard<std::mutex> lock(m_storeLock);
    if (index < m_sourceCount) {
        MakeReadable(SourceIndex(index));
        return m_source->Item(SourceIndex(index));
    }
    index -= m_sourceCount;
    return index < m_items.size() ? m_items[index].get() : nullptr;
}

const CTraceItem* CVarnoltDoc::PeekItem(size_t index, CStoreItemView& scratch) const
{
    std::lock_guard<std::mutex> lock(m_storeLock);
    if (index < m_sourceCount) {
        MakeReadable(SourceIndex(index));
        return &m_source->Peek(SourceIndex(index), scratch);
    }
    index -= m_sourceCount;
    return index < m_items.size() ? m_items[index].get() : nullptr;
}

bool CVarnoltDoc::CountedDataBytes(size_t count, uint64_t& bytes) const
{
    std::lock_guard<std::mutex> lock(m_storeLock);
    if (m_journalOnlyItems || count != m_sourceCount + m_items.size())
        return false;
    bytes = m_itemBytes;
    if (m_sourceCount == 0)
        return true;
    const CTraceStore& store = m_source->Store();
    if (!m_sourceEdited && m_sourceCount == store.Count()) {
        bytes += store.InBytes() + store.OutBytes();
        return true;
    }
    for (size_t i = 0; i < m_sourceCount; ++i) {
        const ItemBlockView v = store.Item(SourceIndex(i));
        bytes += uint64_t(v.InLen) + v.OutLen;
    }
    return true;
}

void CVarnoltDoc::VisitItemLinks(const std::function<void(size_t index, CItemRef link)>& visit) const
{
    std::lock_guard<std::mutex> lock(m_storeLock);
    for (size_t i = 0; i < m_sourceCount; ++i) {
        visit(i, m_source->Ref(SourceIndex(i)));
        if (CTraceItem* made = m_source->Made(SourceIndex(i)))
            visit(i, CItemRef(made));
    }
    for (size_t i = 0; i < m_items.size(); ++i)
        visit(m_sourceCount + i, CItemRef(m_items[i].get()));
}

size_t CVarnoltDoc::GetItemCount() const
{
    std::lock_guard<std::mutex> lock(m_storeLock);
    return m_sourceCount + m_items.size() + m_journalOnlyItems;
}

bool CVarnoltDoc::HasTiming() const
{
    std::lock_guard<std::mutex> lock(m_storeLock);
    for (CItemSlot slot : m_items)
        if (slot.get()->HasTiming)
            return true;
    if (m_source && m_source->Store().TimedCount() > 0) {
        if (!m_sourceEdited)
            return true;
        for (size_t i = 0; i < m_sourceCount; ++i)
            if (m_source->Ref(m_sourceLive[i]).HasTiming())
                return true;
    }
    return false;
}

void CVarnoltDoc::AdoptStore(std::unique_ptr<CTraceStore> store)
{
    if (!store)
        return;
    auto items = std::make_unique<CStoreItems>(std::move(store));
    const CStoreItems* source = items.get();
    {
        std::lock_guard<std::mutex> lock(m_storeLock);
        m_source = std::move(items);
        m_sourceCount = m_source->Count();
        m_sourceLive.clear();
        m_sourceEdited = false;
    }
    const auto n = static_cast<uint32_t>(source->Count());
    if (ICmdListView* list = m_cmdListView)
        AddOpenedStoreItems(*list, *source, n);
}

template <class Doomed>
void CVarnoltDoc::RemoveSourceItems(Doomed doomed)
{
    // m_storeLock held. Only items that were made can be named.
    if (!m_source)
        return;
    std::vector<uint32_t> live;
    live.reserve(m_sourceCount);
    std::vector<uint32_t> gone;
    for (size_t i = 0; i < m_sourceCount; ++i) {
        const uint32_t k = SourceIndex(i);
        const CTraceItem* made = m_source->Made(k);
        if (made && doomed(made))
            gone.push_back(k);
        else
            live.push_back(k);
    }
    if (gone.empty())
        return;
    m_sourceLive.swap(live);
    m_sourceEdited = true;
    m_sourceCount = m_sourceLive.size();
    for (uint32_t k : gone)
        m_source->Forget(k);
}

void CVarnoltDoc::ReserveItems(size_t n)
{
    std::lock_guard<std::mutex> lock(m_storeLock);
    if (n > m_items.max_size() - m_items.size())
        return;
    m_items.reserve(m_items.size() + n);
}

// ---- message log ------------------------------------------------------------------

CMessageLine* CVarnoltDoc::GetLine(size_t index) const
{
    return index < m_lines.size() ? m_lines[index].get() : nullptr;
}

void CVarnoltDoc::AddMessage(const std::string& text)
{
    IMessageLogView* log = GetMessageLog();
    if (!log)
        return;
    auto line = std::make_unique<CMessageLine>();
    line->Time = GetLocalTimeNow();
    line->Text = text;
    log->AddLine(line.get());
    if (m_journal)
        m_journal->AppendMessage(*line);
    m_lines.push_back(std::move(line));
}

void CVarnoltDoc::SetJournal(CJournalWriter* journal, bool journalOnly)
{
    if (m_sourceJournal && m_sourceJournal != journal) {
        // The recording's items are all put into the file (or kept beside
        // it when it cannot take them) before the journal goes.
        std::lock_guard<std::mutex> lock(m_storeLock);
        if (m_source && m_source->Count() > 0)
            MakeReadable(m_source->Count() - 1);
        m_sourceJournal = nullptr;
    }
    m_journal = journal;
    m_journalOnly = journal && journalOnly;
    m_journalError.store(0, std::memory_order_release);
    if (journal && !m_journalOnly && journal != m_sourceJournal)
        StartJournalStore(journal);
}

void CVarnoltDoc::JournalReaders()
{
    IReader* readers = GetReaders();
    if (!m_journal || !readers)
        return;
    const unsigned n = readers->GetCount();
    for (unsigned i = 0; i < n; ++i)
        if (const ReaderInfo* r = readers->GetAt(i))
            m_journal->AppendReader(*r);
}

CMessageLine* CVarnoltDoc::AppendLine(std::unique_ptr<CMessageLine> line)
{
    if (!line)
        return nullptr;
    CMessageLine* p = line.get();
    if (IMessageLogView* log = GetMessageLog())
        log->AddLine(p);
    m_lines.push_back(std::move(line));
    return p;
}

void CVarnoltDoc::ClearTrace()
{
    std::vector<CItemSlot> items;
    std::unique_ptr<CBlockStore> blocks = std::make_unique<CBlockStore>();
    std::unique_ptr<CBlockStore> itemBlocks = std::make_unique<CBlockStore>();
    std::unique_ptr<CStoreItems> source;
    {
        std::lock_guard<std::mutex> lock(m_storeLock);
        items.swap(m_items);
        m_itemBytes = 0;
        source.swap(m_source);
        m_sourceJournal = nullptr;
        m_shownSource = 0;
        m_sourceCount = 0;
        m_sourceLive.clear();
        m_sourceLive.shrink_to_fit();
        m_sourceEdited = false;
        m_journalOnlyItems = 0;
        m_shownItems = 0;
    }
    // The trace is discarded: its recording's journal goes with it.
    DiscardRecordingJournal();
    // Bulk-loaded items go with their blocks, after the items themselves.
    blocks.swap(m_blocks);
    itemBlocks.swap(m_itemBlocks);
    // Rows link to the items: empty the list before the items go.
    if (ICmdListView* list = GetCmdList())
        list->ClearItems();
    for (int kind = kViewCommand; kind <= kViewReceive; ++kind)
        if (IDetailView* d = GetDetailView(kind))
            d->ClearText();
    if (IMessageLogView* log = GetMessageLog())
        log->ClearLines();
    // The items, the opened trace and the blocks go on the release thread:
    // nothing of this thread's time grows with the trace. Nothing links to
    // them any more (the list is empty; a row kept elsewhere finds no store).
    if (source)
        source->Unlink();
    auto release = [items = std::move(items), source = std::move(source), itemBlocks = std::move(itemBlocks),
                    blocks = std::move(blocks)]() mutable {
        for (CItemSlot slot : items)
            DestroyItem(slot);
        items = {};
        source.reset();
        itemBlocks.reset();
        blocks.reset();
    };
    ReleaseInBackground([held = std::make_shared<decltype(release)>(std::move(release))] { (*held)(); });
    m_lines.clear();
    CanSave = 0;
    CanPrint = 0;
    SetModifiedFlag(false);
    TotalBytes.store(0, std::memory_order_relaxed);
    MalformedRecords.store(0, std::memory_order_relaxed);
}

// ---- views ------------------------------------------------------------------------------

void CVarnoltDoc::AddView(IView* view)
{
    if (!view || std::find(m_views.begin(), m_views.end(), view) != m_views.end())
        return;
    m_views.push_back(view);
    FindCmdList();
}

void CVarnoltDoc::RemoveView(IView* view)
{
    m_views.erase(std::remove(m_views.begin(), m_views.end(), view), m_views.end());
    FindCmdList();
}

void CVarnoltDoc::FindCmdList()
{
    // The command list is looked up once per change of the views, not once
    // per item that comes in.
    m_cmdListView = dynamic_cast<ICmdListView*>(GetView(kViewCommandList));
    m_hasCmdList.store(m_cmdListView != nullptr, std::memory_order_release);
}

IView* CVarnoltDoc::GetView(int kind) const
{
    if (kind < kViewReaderTree || kind > kViewReceive)
        return nullptr;
    for (IView* v : m_views)
        if (v->MatchesKind(kind))
            return v;
    return nullptr;
}

IReaderTreeView* CVarnoltDoc::GetReaderTree() const
{
    return dynamic_cast<IReaderTreeView*>(GetView(kViewReaderTree));
}

ICmdListView* CVarnoltDoc::GetCmdList() const
{
    return m_cmdListView;
}

IMessageLogView* CVarnoltDoc::GetMessageLog() const
{
    return dynamic_cast<IMessageLogView*>(GetView(kViewMessageLog));
}

ITabWindow* CVarnoltDoc::GetTabWindow() const
{
    return dynamic_cast<ITabWindow*>(GetView(kViewTabWindow));
}

IDetailView* CVarnoltDoc::GetDetailView(int kind) const
{
    if (kind < kViewCommand || kind > kViewReceive)
        return nullptr;
    return dynamic_cast<IDetailView*>(GetView(kind));
}

void CVarnoltDoc::ShowCommandTab()
{
    if (ITabWindow* tabs = GetTabWindow())
        if (tabs->GetActiveTab() == 0)
            tabs->SelectTab(1);
}
