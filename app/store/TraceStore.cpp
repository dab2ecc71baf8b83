/*
 * Opens a trace's bytes, from a mapping, a heap copy or the caller's own buffer, and walks them
 * once to build a small index of where each item's block lies. Later reads go through that index
 * back into the bytes, so the bytes must stay in place until Close. The first four bytes choose
 * the parser: a journal is walked record by record, a trace file section by section through a
 * Cursor. Both store items through AppendBlock, which raises the count only after the entry is
 * written. When only counts are wanted, the same walk runs without an index.
 */
#include "store/TraceStore.h"

#include "base/SystemCalls.h"
#include "base/CodePage.h"
#include "protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Item blocks of this version have the form of version 150; what it adds is a section of timings
// after the message lines.
constexpr int32_t kTimedVersion = 160;

// The first word of a journal's magic: such a file is read as a journal (and
// refused as one when the rest of its header is not right), as the trace
// file reader, which sees the first word only, does.
bool StartsLikeJournal(const uint8_t* data, size_t size)
{
    // The size is tested first because data may be null when the file is empty.
    return size >= 4 && std::memcmp(data, kJournalMagic, 4) == 0;
}

bool Readable(int32_t v)
{
    return v == 100 || v == 105 || v == 106 || v == 150 || v == kTimedVersion;
}

// Reads the whole of a descriptor whose size is not known (a pipe).
bool ReadAll(int fd, std::unique_ptr<uint8_t[]>& out, size_t& size, int& err)
{
    size_t cap = 1 << 20;
    size = 0;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[cap]);
    if (!buf) {
        err = ENOMEM;
        return false;
    }
    for (;;) {
        // The buffer must grow before the next read: a read with no room left would return 0 and
        // look like the end of the input.
        if (size == cap) {
            const size_t bigger = cap * 2;
            std::unique_ptr<uint8_t[]> next(new (std::nothrow) uint8_t[bigger]);
            if (!next) {
                err = ENOMEM;
                return false;
            }
            std::memcpy(next.get(), buf.get(), size);
            buf = std::move(next);
            cap = bigger;
        }
        const ssize_t got = ::read(fd, buf.get() + size, cap - size);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // The bytes that came before the error are still handed over, so the caller can parse
            // them.
            err = errno;
            out = std::move(buf);
            return false;
        }
        size += static_cast<size_t>(got);
    }
    out = std::move(buf);
    return true;
}

}  // namespace

// The sequential reader's view of a trace file's bytes: a fixed field that
// is cut ends the reading with the file's size as the offset; a block
// longer than the bytes left ends it at the block's start.
struct CTraceStore::Cursor {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    int fail = 0;
    uint64_t failOffset = 0;

    // Every step tests the bytes left before it moves, so at never passes size and this difference
    // cannot wrap.
    size_t Left() const { return size - at; }
    bool Cut()
    {
        fail = kStoreEndOfFile;
        failOffset = size;
        return false;
    }
    bool TooLong()
    {
        fail = kStoreEndOfFile;
        failOffset = at;
        return false;
    }
    bool U32(uint32_t& v)
    {
        if (Left() < 4)
            return Cut();
        v = qw_get_u32(data + at);
        at += 4;
        return true;
    }
    bool Skip(size_t n)
    {
        if (Left() < n)
            return Cut();
        at += n;
        return true;
    }
    // A block of n bytes whose length was just read.
    bool Block(uint32_t n, const uint8_t*& p)
    {
        if (n > Left())
            return TooLong();
        p = data + at;
        at += n;
        return true;
    }
    bool WideText(std::optional<std::string>& text)
    {
        uint32_t len;
        const uint8_t* p;
        if (!U32(len) || !Block(len, p))
            return false;
        // len counts bytes, the converter takes 16-bit units: a length of 7 gives 3 units, while
        // the cursor has moved past all 7 bytes.
        text = Utf16LeToUtf8(p, len / 2);
        return true;
    }
};

CTraceStore::CTraceStore() = default;

CTraceStore::~CTraceStore()
{
    Close();
}

namespace {

// Chunks are filled in item order, so the first empty slot ends the list. The slots come from
// calloc and the chunks from malloc, hence free.
template <typename T>
void FreeChunks(T**& chunks, size_t maxChunks)
{
    if (!chunks)
        return;
    for (size_t c = 0; c < maxChunks && chunks[c]; ++c)
        std::free(chunks[c]);
    std::free(chunks);
    chunks = nullptr;
}

}  // namespace

// Returns the store to its empty state. Bytes given to OpenBytes are only forgotten, as they
// belong to the caller; a mapping is undone and a heap copy freed. No view or pointer into the
// bytes may be used after this.
void CTraceStore::Close()
{
    FreeChunks(m_chunks, kMaxChunks);
    FreeChunks(m_blocks, kMaxChunks);
    if (m_timing) {
        // Timing chunks are made only where an item has a timing, so there can be gaps and every
        // slot is looked at.
        for (size_t c = 0; c < kMaxChunks; ++c)
            std::free(m_timing[c]);
        std::free(m_timing);
        m_timing = nullptr;
    }
    if (m_map)
        UnmapFile(m_map, m_mapSize);
    m_map = nullptr;
    m_mapSize = 0;
    m_heap.reset();
    m_bytes = nullptr;
    m_size = 0;
    m_spillFrom.store(UINT64_MAX, std::memory_order_release);
    m_spill.clear();
    m_count.store(0, std::memory_order_release);
    m_timed.store(0, std::memory_order_relaxed);
    m_inBytes.store(0, std::memory_order_relaxed);
    m_outBytes.store(0, std::memory_order_relaxed);
    m_readers.clear();
    m_readersWhole = false;
    m_lines.clear();
    m_header = {};
    m_form = kBlock150;
    m_timingInBlocks = false;
    m_countOnly = false;
    m_counted = 0;
    m_timedBits.clear();
    m_timedBits.shrink_to_fit();
}

// The chunk that holds entry n, made on demand; nullptr when n is past the last chunk or memory
// runs out. Chunks never move once made, so entries already published keep their address while
// more are added.
template <typename T>
T* CTraceStore::ChunkFor(T**& chunks, size_t n)
{
    const size_t c = n >> kChunkBits;
    if (c >= kMaxChunks)
        return nullptr;
    if (!chunks) {
        // The slots are zero pages until a chunk is put into them.
        chunks = static_cast<T**>(std::calloc(kMaxChunks, sizeof(T*)));
        if (!chunks)
            return nullptr;
    }
    // The memory is not cleared: an entry has to be written before the count covers it.
    if (!chunks[c])
        chunks[c] = static_cast<T*>(std::malloc(kChunkItems * sizeof(T)));
    return chunks[c];
}

// Adds the item whose block starts at that offset; false means no memory or no room for another
// chunk, and then neither count nor sums have changed. The block itself is not copied, only its
// place and, for a trace file, the four fields read most cheaply from the entry.
bool CTraceStore::AppendBlock(uint64_t block, const ItemBlockView& v)
{
    if (m_countOnly) {
        Add<uint64_t>(m_inBytes, v.InLen);
        Add<uint64_t>(m_outBytes, v.OutLen);
        Add<size_t>(m_timed, v.HasTiming ? 1 : 0);
        ++m_counted;
        return true;
    }
    // A relaxed load is enough for one appending thread; two appends at once would take the same
    // n.
    const size_t n = m_count.load(std::memory_order_relaxed);
    if (m_timingInBlocks) {
        // A journal's item: the offset of its block; the record holds the rest.
        uint64_t* chunk = ChunkFor(m_blocks, n);
        if (!chunk)
            return false;
        // The offset and the timing flag share one word, so readers mask the flag off before they
        // use the offset.
        chunk[n & kChunkMask] = block | (v.HasTiming ? kTimedBit : 0);
        Add<uint64_t>(m_inBytes, v.InLen);
        Add<uint64_t>(m_outBytes, v.OutLen);
        Add<size_t>(m_timed, v.HasTiming ? 1 : 0);
        // The release store comes last: a thread that loads the new count with acquire also sees
        // the entry and its chunk.
        m_count.store(n + 1, std::memory_order_release);
        return true;
    }
    StoreEntry* chunk = ChunkFor(m_chunks, n);
    if (!chunk)
        return false;
    StoreEntry& e = chunk[n & kChunkMask];
    e.Block = block;
    e.InLen = v.InLen;
    e.OutLen = v.OutLen;
    e.CmdId = v.CmdId;
    e.Status = v.Status;
    Add<uint64_t>(m_inBytes, v.InLen);
    Add<uint64_t>(m_outBytes, v.OutLen);
    m_count.store(n + 1, std::memory_order_release);
    // Only now, since SetTiming sets the flag in the entry's Block, which the assignment above
    // would have overwritten.
    if (v.HasTiming)
        SetTiming(n, v.TimeComplete, v.Duration);
    return true;
}

// Gives item i, already added, its timing in a table beside the entries. A second timing for the
// same item replaces the first and is not counted again. If a chunk cannot be allocated, the item
// stays untimed.
void CTraceStore::SetTiming(size_t i, uint64_t complete, uint64_t duration)
{
    if (m_countOnly) {
        // One bit an item: with 20 items counted this makes 3 bytes, enough for 0 to 23. Item 10
        // is then bit 2 of byte 1.
        if (m_timedBits.size() * 8 <= i)
            m_timedBits.resize(m_counted / 8 + 1);
        uint8_t& bits = m_timedBits[i / 8];
        if (!(bits & (1u << (i % 8)))) {
            bits = static_cast<uint8_t>(bits | (1u << (i % 8)));
            Add<size_t>(m_timed, 1);
        }
        return;
    }
    const size_t c = i >> kChunkBits;
    if (!m_timing) {
        m_timing = static_cast<Timing**>(std::calloc(kMaxChunks, sizeof(Timing*)));
        if (!m_timing)
            return;
    }
    if (!m_timing[c]) {
        m_timing[c] = static_cast<Timing*>(std::malloc(kChunkItems * sizeof(Timing)));
        if (!m_timing[c])
            return;
    }
    m_timing[c][i & kChunkMask] = {complete, duration};
    StoreEntry& e = m_chunks[c][i & kChunkMask];
    // The flag is set after the timing is in place, so an item marked as timed has a chunk to read
    // it from.
    if (!(e.Block & kTimedBit)) {
        e.Block |= kTimedBit;
        Add<size_t>(m_timed, 1);
    }
}

// The size of the item's block in its file form. With 5 bytes in and 2 out, a 150 block takes 4 +
// 20 + 7 + 14 = 45 bytes and a 100 block, without number and time, 27. A journal's 16 bytes of
// timing are not included.
size_t CTraceStore::BlockSize(size_t i) const
{
    if (m_timingInBlocks) {
        ItemBlockView v;
        JournalItem(BlockWord(i), v);
        return 4 + 20 + size_t(v.InLen) + v.OutLen + 14;
    }
    const StoreEntry& e = Entry(i);
    return (m_form == kBlock150 ? 4 : 0) + 20 + size_t(e.InLen) + e.OutLen + (m_form == kBlock100 ? 0 : 14);
}

// Decodes a journal block from its index word. When the lengths do not agree with the record's, it
// returns false and leaves the item with its number, command, reader and status but without data,
// time or timing; Item passes that on as it is.
bool CTraceStore::JournalItem(uint64_t word, ItemBlockView& v) const
{
    // The record's header lies right before the block: its length bounds
    // every field read here, as when the record was first read.
    const uint8_t* b = BytesAt(word & ~kTimedBit);
    const size_t tail = (word & kTimedBit) ? 16 : 0;
    const uint32_t length = qw_get_u32(b - kJournalRecordHeaderBytes);
    v.ItemId = qw_get_u32(b);
    v.CmdId = qw_get_u32(b + 4);
    v.ReaderId = qw_get_u32(b + 8);
    v.Status = qw_get_u32(b + 12);
    const uint32_t inLen = qw_get_u32(b + 16);
    // The order matters: the length must hold the fixed 38 bytes and the tail before they are
    // subtracted, and inLen must fit before it is used to find the second length. The sum is made
    // in 64 bits so that it cannot wrap. A timed item with 5 bytes in and 2 out needs 5 + 2 + 38 +
    // 16 = 61.
    const bool whole = length >= 38 + tail && length <= kJournalMaxPayload && inLen <= length - 38 - tail &&
                       uint64_t(inLen) + qw_get_u32(b + 20 + inLen) + 38 + tail == length;
    v.InLen = whole ? inLen : 0;
    v.OutLen = whole ? qw_get_u32(b + 20 + inLen) : 0;
    v.In = v.InLen ? b + 20 : nullptr;
    v.Out = v.OutLen ? b + 24 + v.InLen : nullptr;
    v.Time = whole ? b + 24 + v.InLen + v.OutLen : nullptr;
    v.HasTiming = whole && tail != 0;
    if (v.HasTiming) {
        v.TimeComplete = qw_get_u64(v.Time + 14);
        v.Duration = qw_get_u64(v.Time + 22);
    }
    return whole;
}

// The pointers in the result lead into the store's bytes and end with them. i must be below the
// count, as nothing here checks it.
ItemBlockView CTraceStore::Item(size_t i) const
{
    ItemBlockView v;
    if (m_timingInBlocks) {
        JournalItem(BlockWord(i), v);
        return v;
    }
    const StoreEntry& e = Entry(i);
    const uint8_t* b = BytesAt(e.Block & ~kTimedBit);
    v.CmdId = e.CmdId;
    v.Status = e.Status;
    v.InLen = e.InLen;
    v.OutLen = e.OutLen;
    // Past the number the forms agree, so one set of offsets serves them: with 5 bytes in, the
    // input is at 16, the output's length at 21 and the output at 25.
    if (m_form == kBlock150) {
        v.ItemId = qw_get_u32(b);
        b += 4;
    } else {
        v.ItemId = kUnnumberedItem;
    }
    v.ReaderId = qw_get_u32(b + 4);
    v.In = e.InLen ? b + 16 : nullptr;
    v.Out = e.OutLen ? b + 20 + e.InLen : nullptr;
    v.Time = m_form == kBlock100 ? nullptr : b + 20 + e.InLen + e.OutLen;
    if (e.Block & kTimedBit) {
        const Timing& t = m_timing[i >> kChunkBits][i & kChunkMask];
        v.HasTiming = true;
        v.TimeComplete = t.Complete;
        v.Duration = t.Duration;
    }
    return v;
}

// Unlike a view, the result owns copies of its data and can outlive the store. An item without a
// time in its block gets the time the store was opened.
void CTraceStore::CopyItem(size_t i, CTraceItem& out) const
{
    const ItemBlockView v = Item(i);
    out.ItemId = v.ItemId;
    out.CmdId = v.CmdId;
    out.ReaderId = v.ReaderId;
    out.Status = v.Status;
    out.SetDataIn(v.In, v.InLen);
    out.SetDataOut(v.Out, v.OutLen);
    out.TimeInsert = v.Time ? DecodeTimeWords(v.Time) : m_openTime;
    out.HasTiming = v.HasTiming;
    out.TimeComplete = v.TimeComplete;
    out.Duration = v.Duration;
}

// Maps the file with room to grow and reads nothing from it: the store starts empty, and its items
// come through AppendBlock as journal blocks.
StoreResult CTraceStore::OpenGrowing(const std::string& path)
{
    Close();
    StoreResult r;
    r.Journal = true;
    const int fd = OpenFileForReading(path.c_str());
    if (fd < 0) {
        r.Code = kStoreCannotOpen;
        r.SystemError = errno;
        return r;
    }
    // Room for a recording far longer than any day's.
    constexpr unsigned long long kRoom = 1ull << 40;
    const void* map = MapGrowingFile(fd, kRoom);
    // Saved before the close, which may change errno. The mapping stays valid without the
    // descriptor.
    const int err = errno;
    ::close(fd);
    if (!map) {
        r.Code = kStoreCannotOpen;
        r.SystemError = err;
        return r;
    }
    m_map = map;
    m_mapSize = kRoom;
    m_bytes = static_cast<const uint8_t*>(map);
    m_form = kBlock150;
    m_timingInBlocks = true;
    m_openTime = GetLocalTimeNow();
    return r;
}

void CTraceStore::AddUnwritten(uint64_t from, std::string records)
{
    if (m_spillFrom.load(std::memory_order_acquire) != UINT64_MAX || records.empty())
        return;  // given once; nothing lost, nothing to read from here
    // The text must be in place before its offset is published: a thread that sees the offset with
    // acquire then finds the records too.
    m_spill = std::move(records);
    m_spillFrom.store(from, std::memory_order_release);
}

StoreResult CTraceStore::Open(const std::string& path)
{
    Close();
    return OpenPath(path);
}

// Expects a store that was just closed. It does not close it itself, because that would clear the
// m_countOnly that OpenForCounts sets.
StoreResult CTraceStore::OpenPath(const std::string& path)
{
    StoreResult r;
    const int fd = OpenFileForReading(path.c_str());
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        r.SystemError = fd < 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : errno);
        r.Code = kStoreCannotOpen;
        if (fd >= 0)
            ::close(fd);
        return r;
    }
    // An empty file cannot be mapped. It goes on with no bytes, and the parser reports the end of
    // the file at offset 0.
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        m_mapSize = static_cast<unsigned long long>(st.st_size);
        m_map = MapFileForReading(fd, m_mapSize);
        if (m_map) {
            m_bytes = static_cast<const uint8_t*>(m_map);
            m_size = static_cast<size_t>(m_mapSize);
        } else {
            m_mapSize = 0;
        }
    }
    // Pipes and the like, and files that could not be mapped, are read into the heap instead.
    if (!m_map && !(S_ISREG(st.st_mode) && st.st_size == 0)) {
        size_t size = 0;
        int err = 0;
        if (!ReadAll(fd, m_heap, size, err)) {
            // What could be read is read; the failure is told at its offset.
            m_bytes = m_heap.get();
            m_size = size;
            ::close(fd);
            r = ParseTraceFile();
            // A refused version keeps its own result; a parse that went well or ran out of bytes
            // takes on the read's error.
            if (r.Ok() || r.Code == kStoreEndOfFile) {
                r.Code = err == ENOMEM ? kStoreNoMemory : kStoreIoError;
                r.SystemError = err;
                r.Offset = size;
            }
            return r;
        }
        m_bytes = m_heap.get();
        m_size = size;
    }
    ::close(fd);
    return StartsLikeJournal(m_bytes, m_size) ? ParseJournal() : ParseTraceFile();
}

StoreResult CTraceStore::OpenForCounts(const std::string& path)
{
    Close();
    m_countOnly = true;
    return OpenPath(path);
}

// The bytes are used where they are, so the caller keeps them alive and unchanged until Close.
StoreResult CTraceStore::OpenBytes(const uint8_t* data, size_t size)
{
    Close();
    // Null data still gives a valid pointer, with a size of 0.
    static const uint8_t kNone = 0;
    m_bytes = data ? data : &kNone;
    m_size = data ? size : 0;
    return StartsLikeJournal(m_bytes, m_size) ? ParseJournal() : ParseTraceFile();
}

// Readers, items and lines are taken in the order of their records. At the first broken record the
// reading ends with what came before it kept.
StoreResult CTraceStore::ParseJournal()
{
    StoreResult r;
    r.Journal = true;
    if (!ReadJournalHeader(m_bytes, m_size, m_header)) {
        // The magic is there, but not a header this program reads.
        r.Code = m_size < kJournalHeaderBytes ? kStoreEndOfFile : kStoreBadVersion;
        r.Offset = 0;
        return r;
    }
    m_form = kBlock150;
    m_timingInBlocks = true;
    m_readersWhole = true;
    size_t at = kJournalHeaderBytes;
    r.Offset = at;
    for (;;) {
        JournalRecord rec;
        const JournalNext next = NextJournalRecord(m_bytes, m_size, at, rec);
        if (next == kJournalNoMore)
            break;
        bool ok = next == kJournalRecord;
        if (ok) {
            switch (rec.Type) {
            case kJournalItem:
            case kJournalTimedItem: {
                ItemBlockView v;
                ok = DecodeJournalItem(rec, v);
                // The payload starts with the item's block, so its distance from the first byte is
                // the offset to keep.
                if (ok && !AppendBlock(static_cast<uint64_t>(rec.Payload - m_bytes), v)) {
                    r.Code = kStoreNoMemory;
                    r.SystemError = ENOMEM;
                    return r;
                }
                break;
            }
            case kJournalReader: {
                ReaderInfo reader;
                ok = DecodeJournalReader(rec, reader);
                if (ok)
                    ApplyJournalReader(m_readers, std::move(reader));
                break;
            }
            case kJournalMessage: {
                CMessageLine line;
                ok = DecodeJournalMessage(rec, line);
                if (ok)
                    m_lines.push_back(std::move(line));
                break;
            }
            // Records of another type are passed over without an error.
            default: break;
            }
        }
        if (!ok) {
            r.Code = kStoreEndOfFile;
            return r;
        }
        // Moved only after a record was taken, so on failure it tells where the last whole one
        // ends.
        r.Offset = at;
    }
    return r;
}

// The sections have no directory: each starts where the one before it ended, so the order of these
// calls is the file's order and the first failure stops the rest. Items read before a failure stay
// in the store.
StoreResult CTraceStore::ParseTraceFile()
{
    StoreResult r;
    m_openTime = GetLocalTimeNow();
    Cursor c{m_bytes, m_size};
    const bool whole = ReadTraceVersion(c, r) && ReadTraceReaders(c, r.Version) && ReadTraceItems(c, r) &&
                       ReadTraceLines(c, r.Version) && ReadTraceTimings(c, r.Version);
    // A step that stopped without a result of its own stopped at the cursor.
    if (!whole && r.Ok()) {
        r.Code = c.fail;
        r.Offset = c.failOffset;
    }
    return r;
}

bool CTraceStore::ReadTraceVersion(Cursor& c, StoreResult& r)
{
    uint32_t raw;
    if (!c.U32(raw))
        return false;
    const auto version = static_cast<int32_t>(raw);
    // Set before the check, so that a refused version can still be named to the user.
    r.Version = version;
    if (!Readable(version)) {
        r.Code = kStoreBadVersion;
        return false;
    }
    // Several versions share a form: 106 is read as kBlock105, and 160 as kBlock150.
    m_form = version >= 150 ? kBlock150 : version >= 105 ? kBlock105 : kBlock100;
    return true;
}

bool CTraceStore::ReadTraceReaders(Cursor& c, int32_t version)
{
    uint32_t readerCount;
    if (!c.U32(readerCount))
        return false;
    // Collected aside: when the section is cut, m_readers stays empty and m_readersWhole false,
    // rather than half a list being shown.
    std::vector<ReaderInfo> readers;
    for (uint32_t i = 0; i < readerCount; ++i) {
        ReaderInfo info;
        uint32_t id, removed = 0;
        if ((version >= 106 && !c.WideText(info.Name)) || !c.WideText(info.Product) || !c.WideText(info.Manufacturer) ||
            !c.WideText(info.InstanceId) || !c.WideText(info.Service) || !c.U32(id) ||
            (version >= 105 && !c.U32(removed)))
            return false;
        info.Id = static_cast<int32_t>(id);
        info.Removed = static_cast<int32_t>(removed);
        readers.push_back(std::move(info));
    }
    m_readers = std::move(readers);
    m_readersWhole = true;
    return true;
}

// Changes the cursor only when the whole block fits, so after a false ReadBlockFields starts at
// the same place.
inline bool CTraceStore::TakeWholeBlock(Cursor& c, size_t lead, size_t timeWords, ItemBlockView& v)
{
    // The usual case, an item whose block lies whole in the bytes, is taken
    // at once; anything else goes the field-by-field way (ReadBlockFields),
    // which tells where the file breaks off.
    const size_t left = c.Left();
    // This asks for 4 bytes more than the fixed fields. A last item without data or time, 20 bytes
    // in form 100, fails here and is read field by field.
    if (left < lead + 24)
        return false;
    const uint8_t* p = c.data + c.at + lead;
    const uint64_t inLen = qw_get_u32(p + 12);
    // Makes sure the second length lies within the bytes before it is read. The lengths are 64-bit
    // here, so a huge one cannot wrap. With lead 4, 5 bytes in, 2 out and a time, need below is 4
    // + 20 + 7 + 14 = 45.
    if (inLen + 4 > left - lead - 16)
        return false;
    const uint64_t outLen = qw_get_u32(p + 16 + inLen);
    const uint64_t need = lead + 20 + inLen + outLen + timeWords;
    if (need > left)
        return false;
    v.CmdId = qw_get_u32(p);
    v.Status = qw_get_u32(p + 8);
    v.InLen = static_cast<uint32_t>(inLen);
    v.OutLen = static_cast<uint32_t>(outLen);
    c.at += static_cast<size_t>(need);
    return true;
}

bool CTraceStore::ReadTraceItems(Cursor& c, StoreResult& r)
{
    uint32_t itemCount;
    if (!c.U32(itemCount))
        return false;
    const size_t lead = m_form == kBlock150 ? 4 : 0;
    const size_t timeWords = m_form == kBlock100 ? 0 : 14;
    for (uint32_t i = 0; i < itemCount; ++i) {
        // The block's start is kept before the cursor moves: it becomes the index entry, or the
        // offset told when memory runs out.
        const size_t block = c.at;
        ItemBlockView v;
        if (!TakeWholeBlock(c, lead, timeWords, v) && !ReadBlockFields(c, lead, timeWords, v))
            return false;
        // Counting only (as AppendBlock does it, without the call: a file's
        // items carry no timing in their blocks).
        if (m_countOnly) {
            Add<uint64_t>(m_inBytes, v.InLen);
            Add<uint64_t>(m_outBytes, v.OutLen);
            ++m_counted;
            continue;
        }
        if (!AppendBlock(block, v)) {
            r.Code = kStoreNoMemory;
            r.SystemError = ENOMEM;
            r.Offset = block;
            return false;
        }
    }
    return true;
}

// Takes the fields in file order and stops at the first that does not fit, which leaves its offset
// in the cursor. The reader id and the data are only stepped over, as Item reads them from the
// block later.
bool CTraceStore::ReadBlockFields(Cursor& c, size_t lead, size_t timeWords, ItemBlockView& v)
{
    uint32_t readerId;
    const uint8_t* p;
    return c.Skip(lead) && c.U32(v.CmdId) && c.U32(readerId) && c.U32(v.Status) && c.U32(v.InLen) &&
           c.Block(v.InLen, p) && c.U32(v.OutLen) && c.Block(v.OutLen, p) && c.Skip(timeWords);
}

// Lines are added as they are read, so those before a cut stay, unlike the readers. Versions below
// 105 have no such section, and that counts as success.
bool CTraceStore::ReadTraceLines(Cursor& c, int32_t version)
{
    if (version < 105)
        return true;
    uint32_t lineCount;
    if (!c.U32(lineCount))
        return false;
    for (uint32_t i = 0; i < lineCount; ++i) {
        CMessageLine line;
        uint32_t len;
        const uint8_t* p;
        if (c.Left() < 14)
            return c.Cut();
        line.Time = DecodeTimeWords(m_bytes + c.at);
        c.at += 14;
        if (!c.U32(len) || !c.Block(len, p))
            return false;
        const char* text = reinterpret_cast<const char*>(p);
        // The text ends at its first zero byte, even when the stored length runs past it.
        line.Text = AnsiToUtf8(std::string_view(text, len ? strnlen(text, len) : 0));
        m_lines.push_back(std::move(line));
    }
    return true;
}

// Each entry is 20 bytes: the item's position, its completion time and its duration. Only some
// items need one, and the order of entries does not matter.
bool CTraceStore::ReadTraceTimings(Cursor& c, int32_t version)
{
    if (version < kTimedVersion)
        return true;
    uint32_t timedCount;
    if (!c.U32(timedCount))
        return false;
    const size_t count = Count();
    for (uint32_t i = 0; i < timedCount; ++i) {
        if (c.Left() < 20)
            return c.Cut();
        const uint8_t* e = m_bytes + c.at;
        c.at += 20;
        const uint32_t position = qw_get_u32(e);
        // A position past the last item is ignored and the reading goes on.
        if (position < count)
            SetTiming(position, qw_get_u64(e + 4), qw_get_u64(e + 12));
    }
    return true;
}

// Shows item i as a CTraceItem without copying its data: the buffers point straight into the
// store's bytes. The next call reuses the same item, so the returned reference then shows another
// one.
CTraceItem& CStoreItemView::View(const CTraceStore& store, size_t i)
{
    // Comes first, since assigning to a buffer runs the deleter on whatever pointer it still
    // holds.
    Release();
    const ItemBlockView v = store.Item(i);
    m_item.ItemId = v.ItemId;
    m_item.CmdId = v.CmdId;
    m_item.ReaderId = v.ReaderId;
    m_item.Status = v.Status;
    m_item.DataIn = DataBuffer(const_cast<uint8_t*>(v.In));
    m_item.DataInLen = v.In ? v.InLen : 0;
    m_item.DataOut = DataBuffer(const_cast<uint8_t*>(v.Out));
    m_item.DataOutLen = v.Out ? v.OutLen : 0;
    if (v.Time) {
        m_item.TimeInsert = DecodeTimeWords(v.Time);
    } else {
        // The time of opening is reached through CopyItem, which fills it in for blocks without a
        // time.
        CTraceItem copy;
        store.CopyItem(i, copy);
        m_item.TimeInsert = copy.TimeInsert;
    }
    m_item.HasTiming = v.HasTiming;
    m_item.TimeComplete = v.TimeComplete;
    m_item.Duration = v.Duration;
    return m_item;
}

uint32_t CStoreRowOrder::StoreNumber(size_t row) const
{
    return m_store->Item(row).ItemId;
}

// Works out the order of rows by item number. When the store is already in order it keeps just a
// pointer to it, so the store must outlive this object; otherwise it builds one list of store
// indexes and one of numbers.
void CStoreRowOrder::Build(const CTraceStore& store)
{
    const size_t n = store.Count();
    m_order.clear();
    m_numbers.clear();
    m_store = nullptr;
    m_count = 0;
    bool inOrder = true;
    // Equal numbers count as in order, so 1, 2, 2, 5 passes; one unnumbered item is enough to need
    // the lists.
    for (size_t i = 0, last = 0; i < n && inOrder; ++i) {
        const uint32_t id = store.Item(i).ItemId;
        inOrder = id != kUnnumberedItem && id >= last;
        last = id;
    }
    if (inOrder) {
        m_store = &store;
        m_count = n;
        return;
    }
    m_order.reserve(n);
    m_numbers.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t id = store.Item(i).ItemId;
        // First row with a greater number; in order, the end at once.
        auto pos = m_numbers.end();
        // upper_bound puts an item behind those with the same number, so equal ones keep store
        // order: 5, 3, 5 gives the rows 1, 0, 2.
        if (!m_numbers.empty() && m_numbers.back() > id)
            pos = std::upper_bound(m_numbers.begin(), m_numbers.end(), id);
        // Taken before the insert, which may make pos invalid.
        const size_t at = static_cast<size_t>(pos - m_numbers.begin());
        // The unnumbered mark is the largest value, so such an item lands at the end and takes its
        // row as number: three of them become 0, 1 and 2.
        if (id == kUnnumberedItem)
            id = static_cast<uint32_t>(at);
        m_numbers.insert(pos, id);
        m_order.insert(m_order.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint32_t>(i));
    }
}
