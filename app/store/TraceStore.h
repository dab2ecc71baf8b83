// The trace store: the items of a trace as an index of compact fixed-size
// entries over bytes that are never copied: the mapped trace file, or the
// bytes of a journal. Readers, item index and message lines of one trace;
// closing the store frees it as a whole.
//
// Threads: one writer appends entries (AppendBlock) and publishes the new
// count (a release store); any number of readers read Count() (an acquire
// load) and every entry below it without a lock (an entry never changes once
// it is published, the index never moves), and the counters at any time.
#pragma once

#include "store/TraceItem.h"
#include "store/ReaderInfo.h"
#include "store/Journal.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Results of the opens (the same numbers as the trace file's results).
enum StoreCode : int {
    kStoreOk = 0,
    kStoreCannotOpen = 1,  // the file could not be opened
    kStoreBadVersion = 2,  // not a trace file version this program reads
    kStoreEndOfFile = 3,   // the file ends before its counts are met (a journal: its last record is cut)
    kStoreIoError = 4,     // a read error of the system
    kStoreNoMemory = 5,    // the index could not be had
};

struct StoreResult {
    int Code = kStoreOk;
    int32_t Version = 0;  // the trace file's version; 0 for a journal
    int SystemError = 0;  // errno of a system failure
    // For an open that stopped early: where the file breaks off (as the
    // sequential reader reports it: the file's size when a fixed field is
    // cut, the start of a data block that is longer than the bytes left).
    // For a journal: the offset after the last whole record.
    uint64_t Offset = 0;
    bool Journal = false;  // the file was a journal
    bool Ok() const { return Code == kStoreOk; }
};

class CTraceStore;

// An item of a store as a CTraceItem whose data buffers point into the
// store's bytes (nothing copied): valid until the next View or the end of
// the view object, and as long as the store is open. Never hand the item
// itself to code that keeps or frees it.
class CStoreItemView {
public:
    CStoreItemView() = default;
    ~CStoreItemView() { Release(); }
    CStoreItemView(const CStoreItemView&) = delete;
    CStoreItemView& operator=(const CStoreItemView&) = delete;
    CTraceItem& View(const CTraceStore& store, size_t i);

private:
    void Release()
    {
        (void)m_item.DataIn.release();
        (void)m_item.DataOut.release();
    }
    CTraceItem m_item;
};

// The command list's order of a store's items (ascending item number,
// unsigned; equal numbers in file order; an unnumbered item numbered by
// the position its row takes), as CRowList orders the document's rows.
// Items that are numbered in that order already (the usual file) are their
// own rows: nothing is held for them.
class CStoreRowOrder {
public:
    void Build(const CTraceStore& store);
    size_t Count() const { return m_store ? m_count : m_order.size(); }
    // The item shown in row and its number there.
    size_t Item(size_t row) const { return m_store ? row : m_order[row]; }
    uint32_t Number(size_t row) const { return m_store ? StoreNumber(row) : m_numbers[row]; }

private:
    uint32_t StoreNumber(size_t row) const;
    const CTraceStore* m_store = nullptr;  // while the items are in order
    size_t m_count = 0;
    std::vector<uint32_t> m_order;
    std::vector<uint32_t> m_numbers;
};

// One index entry of a trace file's item: 24 bytes. A journal's item takes
// 8 bytes, the offset of its block (and the timing bit) only: its record in
// the journal tells the rest.
struct StoreEntry {
    uint64_t Block;  // offset of the item block in the bytes; the top bit: the item has timing
    uint32_t InLen;
    uint32_t OutLen;
    uint32_t CmdId;
    uint32_t Status;
};
static_assert(sizeof(StoreEntry) == 24);

// The form of the item blocks in the bytes.
enum StoreBlockForm : int {
    kBlock150 = 0,  // item number first, time words last (150, 160, journals)
    kBlock105 = 1,  // no item number (105, 106)
    kBlock100 = 2,  // no item number, no time words (100)
};

class CTraceStore {
public:
    CTraceStore();
    ~CTraceStore();
    CTraceStore(const CTraceStore&) = delete;
    CTraceStore& operator=(const CTraceStore&) = delete;

    // Opens a trace file (any readable version) or a journal (also one that
    // is still growing: what is whole now). The file's bytes are mapped
    // (read into memory when it cannot be mapped, a pipe for instance) and
    // indexed; item data stays where it is. What was read before a failure
    // stays: the readers when their section was whole (ReadersWhole), the
    // items and the lines read so far.
    StoreResult Open(const std::string& path);
    // Counts only: the same checks, results, readers, lines, counts and sums,
    // but no index (Item and Entry may not be called): for a summary.
    StoreResult OpenForCounts(const std::string& path);
    // The same over bytes the caller keeps alive as long as the store.
    StoreResult OpenBytes(const uint8_t* data, size_t size);
    // A journal this process is writing: mapped with room to grow and no
    // items yet; the writer's side appends each item's block (AppendBlock,
    // at its offset in the file) as it hands it to the journal. Only blocks
    // the file already holds may be read. kStoreCannotOpen (ENOSYS) where
    // such a map cannot be had.
    StoreResult OpenGrowing(const std::string& path);
    // After the journal's writer failed: the whole records that never
    // reached the file, which would have begun at file offset from; the
    // blocks at or after it are read from them.
    void AddUnwritten(uint64_t from, std::string records);

    // ---- the items -------------------------------------------------------------
    size_t Count() const { return m_countOnly ? m_counted : m_count.load(std::memory_order_acquire); }
    // The item at i (i below Count()): fields and pointers into the bytes.
    ItemBlockView Item(size_t i) const;
    // The item as the rest of the program takes it (the data copied).
    void CopyItem(size_t i, CTraceItem& out) const;
    // The timed items and the sums of the input and output lengths: any
    // thread, at least what the items below a Count() read before add up to.
    size_t TimedCount() const { return m_timed.load(std::memory_order_relaxed); }
    uint64_t InBytes() const { return m_inBytes.load(std::memory_order_relaxed); }
    uint64_t OutBytes() const { return m_outBytes.load(std::memory_order_relaxed); }

    // ---- readers and lines -----------------------------------------------------
    const std::vector<ReaderInfo>& Readers() const { return m_readers; }
    bool ReadersWhole() const { return m_readersWhole; }
    const std::vector<CMessageLine>& Lines() const { return m_lines; }
    const JournalHeader& Header() const { return m_header; }  // for journals

    // The bytes of the items (the map), for tests and benchmarks.
    const uint8_t* Bytes() const { return m_bytes; }
    size_t Size() const { return m_size; }

    // Frees everything: the map, the index, readers and lines.
    void Close();
    bool IsJournal() const { return m_timingInBlocks; }
    StoreBlockForm Form() const { return m_form; }
    // The offset of item i's block in Bytes() and its size there (without
    // the timing a journal block carries after it).
    uint64_t BlockOffset(size_t i) const { return BlockWord(i) & ~kTimedBit; }
    size_t BlockSize(size_t i) const;

    // Appends an item block found at block (offset into Bytes()) and
    // publishes it. false when the index cannot grow.
    bool AppendBlock(uint64_t block, const ItemBlockView& v);

private:
    static constexpr unsigned kChunkBits = 16;
    static constexpr size_t kChunkItems = size_t(1) << kChunkBits;
    static constexpr size_t kChunkMask = kChunkItems - 1;
    static constexpr size_t kMaxChunks = size_t(1) << 16;
    static constexpr uint64_t kTimedBit = uint64_t(1) << 63;

    struct Timing {
        uint64_t Complete;
        uint64_t Duration;
    };

    const StoreEntry& Entry(size_t i) const { return m_chunks[i >> kChunkBits][i & kChunkMask]; }
    uint64_t BlockWord(size_t i) const
    {
        return m_timingInBlocks ? m_blocks[i >> kChunkBits][i & kChunkMask] : Entry(i).Block;
    }
    // A journal's item from its record; false (and an item without data)
    // where the record no longer has the form it had when it was indexed.
    bool JournalItem(uint64_t word, ItemBlockView& v) const;
    template <typename T>
    static T* ChunkFor(T**& chunks, size_t n);

    StoreResult OpenPath(const std::string& path);
    // A trace file's sections in their order. Each step gives false where
    // the reading stops: at the cursor's fault, or with a result of its own
    // in r (a bad version, no memory).
    struct Cursor;
    StoreResult ParseTraceFile();
    bool ReadTraceVersion(Cursor& c, StoreResult& r);
    bool ReadTraceReaders(Cursor& c, int32_t version);
    bool ReadTraceItems(Cursor& c, StoreResult& r);
    // One item block: taken whole when it lies whole in the bytes, else
    // field by field up to where the bytes break off.
    static bool TakeWholeBlock(Cursor& c, size_t lead, size_t timeWords, ItemBlockView& v);
    static bool ReadBlockFields(Cursor& c, size_t lead, size_t timeWords, ItemBlockView& v);
    bool ReadTraceLines(Cursor& c, int32_t version);
    bool ReadTraceTimings(Cursor& c, int32_t version);
    StoreResult ParseJournal();
    void SetTiming(size_t i, uint64_t complete, uint64_t duration);

    // The bytes at an offset of the file (or of the records that never
    // reached it).
    const uint8_t* BytesAt(uint64_t offset) const
    {
        const uint64_t spill = m_spillFrom.load(std::memory_order_acquire);
        return offset >= spill ? reinterpret_cast<const uint8_t*>(m_spill.data()) + (offset - spill) : m_bytes + offset;
    }
    std::string m_spill;
    std::atomic<uint64_t> m_spillFrom{UINT64_MAX};

    const uint8_t* m_bytes = nullptr;
    size_t m_size = 0;
    const void* m_map = nullptr;  // what to unmap
    unsigned long long m_mapSize = 0;
    std::unique_ptr<uint8_t[]> m_heap;  // bytes read into memory

    StoreBlockForm m_form = kBlock150;
    // A journal's timed items carry their timing in their blocks, right
    // after the time words; a trace file's come from its timing section.
    // A journal's index is m_blocks, a trace file's m_chunks.
    bool m_timingInBlocks = false;
    bool m_countOnly = false;
    size_t m_counted = 0;              // items seen when m_countOnly
    std::vector<uint8_t> m_timedBits;  // timed items when m_countOnly (v160)
    LocalTime m_openTime;              // the time of items without time words
    StoreEntry** m_chunks = nullptr;   // kMaxChunks slots (trace files)
    uint64_t** m_blocks = nullptr;     // the same for journals: block words only
    Timing** m_timing = nullptr;       // the same, made on demand
    std::atomic<size_t> m_count{0};
    // Counters only the one writer changes (its own load and store, no
    // locked add), each change made before the count that publishes it.
    template <class T>
    static void Add(std::atomic<T>& counter, T by)
    {
        counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
    }
    std::atomic<size_t> m_timed{0};
    std::atomic<uint64_t> m_inBytes{0};
    std::atomic<uint64_t> m_outBytes{0};

    std::vector<ReaderInfo> m_readers;
    bool m_readersWhole = false;
    std::vector<CMessageLine> m_lines;
    JournalHeader m_header;
};
