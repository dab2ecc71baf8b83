// The document: owner of the trace, the message log, the reader lists, the
// command flags and the synchronisation objects of a recording.
//
// Threads: everything runs on the user-interface thread except AddRecord,
// which the monitor thread calls for each capture record. The trace vector is
// guarded by the store lock, held only for the vector operation itself; rows
// are inserted by the command list on the user-interface thread through the
// dispatcher while the monitor thread waits.
#pragma once

#include "engine/CmdUI.h"
#include "engine/Dispatcher.h"
#include "engine/Events.h"
#include "store/TraceItem.h"
#include "engine/Views.h"
#include "store/ReaderInfo.h"
#include "store/SCVirtualDevice.h"
#include "store/TraceView.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class IClipboard;

// Results of AddRecord.
enum : int {
    kRecordMore = 0,         // more records are expected
    kRecordEndOfCapture = 7  // the record ended the recording
};

inline constexpr const char* kDocumentTitle = "RadorarIriz";
// The message-log line of a Start whose driver does not stamp records.
inline constexpr const char* kTimingNotAvailable = "timing not available";

class CDriverCom;
class CJournalWriter;
class CFileInUse;
class CStoreItems;
class CStoreItemView;
class CTraceStore;

class CVarnoltDoc : public ITraceView {
public:
    // systemList: the system reader list (the readers present now); without
    // one the document uses an empty live list. dispatcher: the seam to the
    // user-interface thread (not owned); without one the document makes an
    // inline dispatcher whose user-interface thread is the constructing one.
    explicit CVarnoltDoc(std::unique_ptr<IReader> systemList = nullptr, IUiDispatcher* dispatcher = nullptr);
    ~CVarnoltDoc() override;

    CVarnoltDoc(const CVarnoltDoc&) = delete;
    CVarnoltDoc& operator=(const CVarnoltDoc&) = delete;

    // ---- title and modified state ------------------------------------------
    // The title is always "RadorarIriz", whatever text is given.
    virtual void SetTitle(const std::string& text);
    const std::string& GetTitle() const { return m_title; }
    // Whether the trace holds items that were not saved: something was
    // recorded, pasted, cut or undone since the last open or save (a clear
    // lowers the flag). An empty trace is never modified.
    virtual bool IsModified() const;
    virtual void SetModifiedFlag(bool modified = true);

    // ---- readers -------------------------------------------------------------
    // The active reader list.
    IReader* GetReaders() const override { return m_activeReaders; }
    // The first reader of the active list whose Id equals id; none when there
    // is no active list or no reader carries that Id. (Callers pass a trace
    // item's ReaderId, which is a reader's Id, not its list position.)
    ReaderInfo* GetReader(uint32_t id) const override;
    IReader* GetSystemReaders() const { return m_systemReaders.get(); }
    CSCVirtualDevice* GetFileReaders() const { return m_fileReaders.get(); }
    void MakeSystemReadersActive() { m_activeReaders = m_systemReaders.get(); }
    void MakeFileReadersActive() { m_activeReaders = m_fileReaders.get(); }
    // Replaces the system reader list (the old one is freed); if it was the
    // active list, the new one becomes active.
    void SetSystemReaders(std::unique_ptr<IReader> list);

    // ---- the trace -----------------------------------------------------------
    // Intake of one capture record of length bytes (monitor thread). Takes
    // the record and frees it in every case. Returns kRecordEndOfCapture for
    // the end marker, else kRecordMore. A record whose length fields promise
    // more bytes than it holds (or that is shorter than its fixed fields) is
    // refused: no item, TotalBytes unchanged, MalformedRecords counts it.
    virtual int AddRecord(std::unique_ptr<uint8_t[]> record, uint32_t length);
    // Puts the item at the end of the trace and has the command list show it
    // (on the user-interface thread, waiting for it when called elsewhere).
    // An absent item is ignored. Returns the item, now owned by the document.
    CTraceItem* AppendItem(std::unique_ptr<CTraceItem> item);
    // Frees the item (found by identity) and closes the gap; an item that is
    // not in the trace is ignored.
    void RemoveItem(const CTraceItem* item);
    // The same for many items in one pass over the trace (Cut of a large
    // selection); the others keep their order and numbers.
    void RemoveItems(const std::vector<const CTraceItem*>& items);
    virtual CTraceItem* GetItem(size_t index) const;
    size_t GetItemCount() const override;
    // Whether some item of the trace carries timing.
    bool HasTiming() const override;
    // Reserves room for n more items (used by File Open with a count that
    // the file's size can really hold).
    void ReserveItems(size_t n);

    // Bulk loading (File Open): items and their data are made in large
    // blocks of the document's own instead of one heap allocation each.
    // NewBlockItem gives an empty item that is not in the trace yet (nullptr
    // when memory is short); BlockBytes room for n data bytes for such an
    // item's DataIn/DataOut (nullptr when memory is short); AppendBlockItem
    // puts the item into the trace as AppendItem does; DropBlockItem destroys
    // one that was not appended. The blocks go with ClearTrace. A data
    // buffer of a block item may also be an ordinary heap buffer.
    CTraceItem* NewBlockItem();
    uint8_t* BlockBytes(size_t n);
    CTraceItem* AppendBlockItem(CTraceItem* item);
    void DropBlockItem(CTraceItem* item);

    // Opening in place: the items of an opened store become the trace's
    // first items (the trace was cleared), read where they lie; an item is
    // made (GetItem) only when someone asks for it. The command list gets
    // their rows at once. The store goes with ClearTrace, as a whole.
    void AdoptStore(std::unique_ptr<CTraceStore> store);
    // The opened store's items, if any (also after edits removed some).
    const CStoreItems* GetStoreItems() const { return m_source.get(); }
    // The item at index for reading now, without making one: scratch holds
    // a view of a store's item that was not made yet (valid until scratch is
    // used again). nullptr past the end.
    const CTraceItem* PeekItem(size_t index, CStoreItemView& scratch) const override;
    // The data bytes (input and output) of the first count items as the
    // document counted them when they came in, without a walk over them: for
    // a writer that wants to know where its item section will end before it
    // writes it. An item whose data was changed in place since is counted as
    // it was, so the writer must check. false when the document cannot tell
    // (count is not its item count, or items lie in a journal only).
    bool CountedDataBytes(size_t count, uint64_t& bytes) const override;
    // The row link of every item, in trace order, without making any: an
    // opened trace's item by its index, and once more by its made item when
    // it has one (a row may link to either). visit runs under the trace's
    // lock: it must not call back into the document.
    void VisitItemLinks(const std::function<void(size_t index, CItemRef link)>& visit) const override;

    // ---- the journal of a recording ---------------------------------------------
    // While a journal is set (not owned), the intake appends every item to it
    // as it arrives, AddMessage every line, and Start and the stop summary
    // the active reader list. When the journal cannot be written (a full
    // disk), the monitor thread ends the recording: JournalError() then
    // tells the errno (0 while all is well); the journal keeps what was
    // written before.
    // journalOnly: the items go to the journal only; the document counts
    // them (GetItemCount) but keeps none (GetItem gives none for them), so
    // a recording takes no memory per item.
    void SetJournal(CJournalWriter* journal, bool journalOnly = false);
    CJournalWriter* GetJournal() const { return m_journal; }
    int JournalError() const { return m_journalError.load(std::memory_order_acquire); }
    // Appends the active reader list to the journal, if any.
    void JournalReaders();

    // The window's own journals (engine/RecordingJournal.cpp). With a folder
    // set, every Start journals its recording into a new file there (the
    // folder is made, owner-only). The file stays after the stop until the
    // trace is saved whole (FileCommands::Save) or discarded (ClearTrace: New, Open,
    // the next Start, closing the document), so that a crash leaves it for
    // the next start to recover.
    void SetRecordingsFolder(const std::string& folder) { m_recordingsFolder = folder; }
    const std::string& GetRecordingsFolder() const { return m_recordingsFolder; }
    // The journal that holds the trace's unsaved recording, if any.
    const std::string& GetRecordingJournal() const { return m_recordingJournal; }
    // $XDG_STATE_HOME/varnolt/recordings (~/.local/state/varnolt/recordings;
    // on Windows the local application data folder's Varnolt\recordings).
    static std::string DefaultRecordingsFolder();
    struct RecoverableJournal {
        std::string Path;
        uint64_t Started = 0;  // 100 ns units since 1601-01-01 UTC
        size_t Items = 0;
    };
    // The journals in folder that a recording left behind, oldest first.
    static std::vector<RecoverableJournal> FindRecoverableJournals(const std::string& folder);
    // After a save: the journal is gone, the trace has none.
    void ForgetRecordingJournal();
    // The trace's unsaved items are those of that journal now.
    void AdoptRecordingJournal(const std::string& path);

    // ---- the message log -----------------------------------------------------
    CMessageLine* GetLine(size_t index) const override;
    size_t GetLineCount() const override { return m_lines.size(); }
    // Writes a line with the local time now; dropped when there is no message
    // log view.
    void AddMessage(const std::string& text);
    // Appends a line as it is (File Open), showing it in the log view if any.
    CMessageLine* AppendLine(std::unique_ptr<CMessageLine> line);

    // Frees every item and line, clears CanSave, CanPrint and TotalBytes
    // (CanUndo stays) and empties the views.
    void ClearTrace();

    // ---- views (not owned; registered by the window or by tests) ------------
    void AddView(IView* view);
    void RemoveView(IView* view);
    // The first registered view of that kind (0 reader tree, 1 command list,
    // 2 message log, 3 tab window, 4-6 detail views by view id), or none.
    virtual IView* GetView(int kind) const;
    IReaderTreeView* GetReaderTree() const;
    ICmdListView* GetCmdList() const;
    IMessageLogView* GetMessageLog() const;
    ITabWindow* GetTabWindow() const;
    IDetailView* GetDetailView(int kind) const;
    // If the tab window shows its first tab ("History"), selects the second.
    virtual void ShowCommandTab();

    // ---- flags and counters --------------------------------------------------
    uint32_t CanSave = 0;
    uint32_t CanPrint = 0;
    uint32_t CanUndo = 0;
    // Sum of the input and output lengths of the records taken by the intake
    // since the last clear (written by the monitor thread during a recording).
    std::atomic<uint32_t> TotalBytes{0};
    // Records refused by the intake since the last clear.
    std::atomic<uint32_t> MalformedRecords{0};
    // When not 0, the recording keeps no more than this many items: the
    // records past it are dropped (neither items nor counted bytes).
    std::atomic<size_t> ItemLimit{0};

    // ---- synchronisation -----------------------------------------------------
    // Held by Start, Stop and File New for their whole run (free at first).
    CAutoResetEvent& CommandLock() { return m_commandLock; }
    // Signalled while no monitor thread runs.
    CManualResetEvent& MonitorIdle() { return m_monitorIdle; }
    IUiDispatcher& Dispatcher() const { return *m_dispatcher; }

    // ---- Monitor control (engine/MonitorControl.cpp) -------------------------
    bool OnNewDocument();
    // After a reader arrived: a driver that was not found (it is loaded
    // with the first reader) is looked for again and, found, announced.
    void CheckDriverAgain();
    void OnCloseDocument();
    void OnMonitorStart();
    void OnMonitorStop();
    bool OnUpdateMonitorStart() const;
    bool OnUpdateMonitorStop() const;
    // The same through the window's command state objects.
    void OnUpdateMonitorStart(ICmdUI* cmdUI) const;
    void OnUpdateMonitorStop(ICmdUI* cmdUI) const;
    void WriteStopSummary();
    // The thread takes `link` (the handle that started the capture).
    static void MonitorThreadProc(CVarnoltDoc* doc, CDriverCom* link);
    // The monitor thread of the running recording, if any.
    std::thread m_monitorThread;

    // ---- the clipboard ---------------------------------------------------------
    // The clipboard the Edit commands use (not owned); without one they do
    // nothing, as with a clipboard that cannot be opened.
    void SetClipboard(IClipboard* clipboard) { m_clipboard = clipboard; }
    IClipboard* GetClipboard() const { return m_clipboard; }

private:
    // One entry of the trace: the item and whether it lives in a block.
    class CItemSlot {
    public:
        CItemSlot(CTraceItem* item, bool inBlock) : m_bits(reinterpret_cast<uintptr_t>(item) | (inBlock ? 1u : 0u)) {}
        CTraceItem* get() const { return reinterpret_cast<CTraceItem*>(m_bits & ~uintptr_t(1)); }
        bool InBlock() const { return (m_bits & 1u) != 0; }

    private:
        uintptr_t m_bits;
    };
    // Large blocks that hold bulk-loaded items and data; announced as data
    // blocks (see CDataDeleter) while they live.
    class CBlockStore {
    public:
        CBlockStore() = default;
        CBlockStore(const CBlockStore&) = delete;
        CBlockStore& operator=(const CBlockStore&) = delete;
        ~CBlockStore();
        void* Allocate(size_t n);

    private:
        struct Block {
            std::unique_ptr<uint8_t[]> mem;
            size_t size = 0;
            size_t used = 0;
        };
        bool AddBlock(std::vector<Block>& list, size_t size);
        std::vector<Block> m_bump;   // the last one is being filled
        std::vector<Block> m_large;  // one allocation each
    };

    CTraceItem* AppendOwned(CItemSlot slot, bool numberByCount);
    // Takes the opened store's items that doomed names out of the trace
    // (m_storeLock held).
    template <class Doomed>
    void RemoveSourceItems(Doomed doomed);
    static void DestroyItem(CItemSlot slot);
    void ShowNewItem(CTraceItem* item);
    // The command list learns of new items in batches: the monitor thread
    // never waits for it, it only asks once for the rows appended since the
    // last batch (user-interface thread: AddNewRows).
    void AddNewRows();
    size_t m_shownItems = 0;  // guarded by m_storeLock
    std::atomic<bool> m_rowsPending{false};
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    std::string m_title = kDocumentTitle;
    CAutoResetEvent m_commandLock{true};
    CManualResetEvent m_monitorIdle{true};

    std::unique_ptr<IUiDispatcher> m_ownDispatcher;
    IUiDispatcher* m_dispatcher = nullptr;

    std::unique_ptr<IReader> m_systemReaders;
    std::unique_ptr<CSCVirtualDevice> m_fileReaders;
    IReader* m_activeReaders = nullptr;

    mutable std::mutex m_storeLock;
    // The trace: the opened store's items (m_sourceCount of them: all, or
    // the ones m_sourceLive lists once an edit removed some), then the
    // items of the document's own (m_items).
    std::unique_ptr<CStoreItems> m_source;
    size_t m_sourceCount = 0;
    std::vector<uint32_t> m_sourceLive;
    bool m_sourceEdited = false;
    uint32_t SourceIndex(size_t i) const { return m_sourceEdited ? m_sourceLive[i] : static_cast<uint32_t>(i); }
    // While a recording writes its journal, the store maps the journal's
    // file and indexes each item as the journal takes it (m_sourceJournal:
    // that journal; m_shownSource: its items the command list has).
    CJournalWriter* m_sourceJournal = nullptr;
    size_t m_shownSource = 0;
    void StartJournalStore(CJournalWriter* journal);
    bool IndexJournaled(const CTraceItem& item, uint64_t at);
    void MakeReadable(size_t storeIndex) const;
    std::vector<CItemSlot> m_items;
    uint64_t m_itemBytes = 0;  // the data bytes of m_items as they were added
    static uint64_t DataBytes(const CTraceItem& item)
    {
        return uint64_t(item.DataIn ? item.DataInLen : 0) + (item.DataOut ? item.DataOutLen : 0);
    }
    std::unique_ptr<CBlockStore> m_blocks;
    // The bulk-loaded items themselves, apart from their data, so that a
    // walk over the items (the timing section of a file, saving) runs
    // through memory in order.
    std::unique_ptr<CBlockStore> m_itemBlocks;
    std::vector<std::unique_ptr<CMessageLine>> m_lines;

    std::vector<IView*> m_views;
    IClipboard* m_clipboard = nullptr;
    void StartRecordingJournal();
    void FinishRecordingJournal();
    void DiscardRecordingJournal();
    std::string m_recordingsFolder;
    std::string m_recordingJournal;
    std::unique_ptr<CJournalWriter> m_ownJournal;
    // The recording stops because its trace goes (OnCloseDocument): its
    // journal is removed, not finished and synced first.
    bool m_journalGoes = false;
    // The in-use mark on m_recordingJournal while the document owns it.
    std::unique_ptr<CFileInUse> m_journalInUse;
    CJournalWriter* m_journal = nullptr;
    bool m_journalOnly = false;
    // The driver answered the last check (OnNewDocument, CheckDriverAgain).
    bool m_driverFound = false;
    size_t m_journalOnlyItems = 0;  // guarded by m_storeLock
    std::atomic<int> m_journalError{0};
    // Whether a command list is registered; read by the monitor thread to
    // skip the round trip to the user-interface thread when there is none.
    std::atomic<bool> m_hasCmdList{false};
    // The modified flag (raised by the intake on the monitor thread too).
    std::atomic<bool> m_modified{false};
    // The command list among the views (GetView(kViewCommandList)), kept up
    // to date by AddView and RemoveView; used on the user-interface thread.
    ICmdListView* m_cmdListView = nullptr;
    void FindCmdList();

    // The monitor thread's driver link while its loop runs, so that Stop can
    // make a pending read fail when no end marker is coming; guarded by
    // m_monitorLinkLock. m_abortMonitor asks a thread that has not opened
    // its link yet to give up at once.
    void AbortMonitorRead();
    std::mutex m_monitorLinkLock;
    CDriverCom* m_monitorLink = nullptr;
    bool m_abortMonitor = false;
};
