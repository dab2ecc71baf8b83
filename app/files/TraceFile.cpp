#include "files/TraceFile.h"
#include "protocol.h"

#include "base/SystemCalls.h"
#include "engine/VarnoltDoc.h"
#include "base/CodePage.h"
#include "files/JournalFile.h"
#include "files/WriteAll.h"
#include "store/Journal.h"
#include "store/TraceStore.h"
#include "store/TraceView.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// ---- messages ----------------------------------------------------------------------

namespace {

std::string Substitute(const char* pattern, const std::string& name)
{
    std::string s = pattern;
    const size_t at = s.find("%1");
    if (at != std::string::npos)
        s.replace(at, 2, name);
    return s;
}

}  // namespace

std::string EndOfFileText()
{
    return "An attempt was made to access an unnamed file past its end.";
}

std::string FileErrorText(int err, const std::string& name)
{
    if (IsQuotaError(err))
        err = ENOSPC;
    switch (err) {
    case ENOENT: return Substitute("%1 was not found.", name);
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return Substitute("%1 contains an invalid path.", name);
    case EMFILE:
    case ENFILE: return Substitute("%1 could not be opened because too many files are open.", name);
    case EACCES:
    case EPERM:
    case EROFS: return Substitute("Access to %1 was denied.", name);
    case EISDIR: return Substitute("%1 is a folder, not a file.", name);
    case ENOSPC:
    case EFBIG: return Substitute("Disk full while accessing %1.", name);
    case EIO: return Substitute("A hardware I/O error was reported while accessing %1.", name);
    case EBUSY:
    case ETXTBSY:
    case EAGAIN: return Substitute("A sharing violation occurred while accessing %1.", name);
    case ENOMEM: return Substitute("There is not enough memory to read %1.", name);
    default:
        return Substitute("An unexpected error occurred while accessing %1.", name) + " (" + std::strerror(err) + ")";
    }
}

bool IsReadableTraceVersion(int32_t v)
{
    return v == 100 || v == 105 || v == 106 || v == 150 || v == kTraceFileTimingVersion;
}

// ---- reading ------------------------------------------------------------------------

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr uint64_t kUnknownSize = UINT64_MAX;

// Sequential bytes from a file descriptor or from memory. The first failure
// (end of data, a system error, no memory) sticks; every later read fails.
class CSource {
public:
    CSource(int fd, uint64_t size) : m_fd(fd), m_size(size), m_buf(new uint8_t[kChunk]) {}
    CSource(const uint8_t* data, size_t size)
        : m_size(size), m_cur(data), m_end(data + size), m_mem(true), m_consumed(size)
    {}

    int Failure() const { return m_fail; }
    int Errno() const { return m_errno; }
    uint64_t Consumed() const { return m_consumed - static_cast<uint64_t>(m_end - m_cur); }
    uint64_t Size() const { return m_size; }
    // Bytes still in the source; kUnknownSize for a stream of unknown length.
    uint64_t Remaining() const { return m_size == kUnknownSize ? kUnknownSize : m_size - Consumed(); }

    bool U32(uint32_t& v)
    {
        if (m_end - m_cur >= 4) {
            v = static_cast<uint32_t>(m_cur[0]) | (static_cast<uint32_t>(m_cur[1]) << 8) |
                (static_cast<uint32_t>(m_cur[2]) << 16) | (static_cast<uint32_t>(m_cur[3]) << 24);
            m_cur += 4;
            return true;
        }
        uint8_t b[4];
        if (!Bytes(b, 4))
            return false;
        v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
            (static_cast<uint32_t>(b[3]) << 24);
        return true;
    }

    // Reads exactly n bytes into dst.
    bool Bytes(uint8_t* dst, size_t n)
    {
        if (static_cast<size_t>(m_end - m_cur) >= n) {
            if (n)
                std::memcpy(dst, m_cur, n);
            m_cur += n;
            return true;
        }
        return SlowBytes(dst, n);
    }

    // A heap buffer of n bytes (for streams of unknown length; see Data).
    bool HeapBlock(uint32_t n, std::unique_ptr<uint8_t[]>& out)
    {
        out.reset();
        if (n == 0)
            return true;
        if (Remaining() != kUnknownSize && n > Remaining())
            return Fail(kTraceFileEndOfFile, 0);
        if (Remaining() == kUnknownSize && n > kChunk)
            return GrowingBlock(n, out);
        out.reset(new (std::nothrow) uint8_t[n]);
        if (!out)
            return Fail(kTraceFileNoMemory, ENOMEM);
        if (!Bytes(out.get(), n)) {
            out.reset();
            return false;
        }
        return true;
    }

    // Whether a block of n bytes can be taken at once: fails (past the end)
    // when the source is known to hold fewer.
    bool CanHold(uint64_t n)
    {
        if (m_fail)
            return false;
        if (Remaining() != kUnknownSize && n > Remaining())
            return Fail(kTraceFileEndOfFile, 0);
        return true;
    }
    bool SizeKnown() const { return m_size != kUnknownSize; }

    bool Fail(int code, int err)
    {
        if (!m_fail) {
            m_fail = code;
            m_errno = err;
            m_consumed -= static_cast<uint64_t>(m_end - m_cur);
            m_cur = m_end = nullptr;
        }
        return false;
    }

private:
    bool SlowBytes(uint8_t* dst, size_t n)
    {
        if (m_fail)
            return false;
        if (m_mem)
            return Fail(kTraceFileEndOfFile, 0);
        while (n > 0) {
            if (m_cur == m_end) {
                // Large blocks go straight to their destination.
                if (n >= kChunk) {
                    const ssize_t got = ReadSome(dst, n);
                    if (got <= 0)
                        return false;
                    m_consumed += static_cast<uint64_t>(got);
                    dst += got;
                    n -= static_cast<size_t>(got);
                    continue;
                }
                const ssize_t got = ReadSome(m_buf.get(), kChunk);
                if (got <= 0)
                    return false;
                m_consumed += static_cast<uint64_t>(got);
                m_cur = m_buf.get();
                m_end = m_cur + got;
            }
            const size_t take = std::min(n, static_cast<size_t>(m_end - m_cur));
            std::memcpy(dst, m_cur, take);
            m_cur += take;
            dst += take;
            n -= take;
        }
        return true;
    }

    ssize_t ReadSome(uint8_t* dst, size_t n)
    {
        for (;;) {
            const ssize_t got = ::read(m_fd, dst, n);
            if (got > 0)
                return got;
            if (got == 0) {
                Fail(kTraceFileEndOfFile, 0);
                return 0;
            }
            if (errno == EINTR)
                continue;
            Fail(kTraceFileIoError, errno);
            return -1;
        }
    }

    // A stream of unknown length: the block grows with the bytes that arrive,
    // so a length the stream cannot meet never allocates more than it holds.
    bool GrowingBlock(uint32_t n, std::unique_ptr<uint8_t[]>& out)
    {
        std::vector<uint8_t> v;
        try {
            while (v.size() < n) {
                const size_t step = std::min<size_t>(kChunk, n - v.size());
                const size_t at = v.size();
                v.resize(at + step);
                if (!Bytes(v.data() + at, step))
                    return false;
            }
            out.reset(new uint8_t[n]);
        } catch (const std::bad_alloc&) {
            return Fail(kTraceFileNoMemory, ENOMEM);
        }
        std::memcpy(out.get(), v.data(), n);
        return true;
    }

    int m_fd = -1;
    uint64_t m_size;
    std::unique_ptr<uint8_t[]> m_buf;
    // The bytes at hand: [m_cur, m_end). m_consumed counts every byte taken
    // from the file into the buffer (or the whole memory source).
    const uint8_t* m_cur = nullptr;
    const uint8_t* m_end = nullptr;
    bool m_mem = false;
    uint64_t m_consumed = 0;
    int m_fail = 0;
    int m_errno = 0;
};

// A data block of n bytes for a bulk-loaded item: in the document's blocks
// when the source's size is known (the length is checked against it first),
// else in a heap buffer that grows with the bytes that really arrive.
bool ReadData(CVarnoltDoc& doc, CSource& src, uint32_t n, DataBuffer& out)
{
    if (n == 0)
        return true;
    if (!src.SizeKnown()) {
        std::unique_ptr<uint8_t[]> heap;
        if (!src.HeapBlock(n, heap))
            return false;
        out = std::move(heap);
        return true;
    }
    if (!src.CanHold(n))
        return false;
    uint8_t* p = doc.BlockBytes(n);
    if (!p)
        return src.Fail(kTraceFileNoMemory, ENOMEM);
    if (!src.Bytes(p, n))
        return false;
    out.reset(p);
    return true;
}

// Seven u16: day, hour, millisecond, minute, month, second, year.
bool ReadTime(CSource& src, LocalTime& t)
{
    uint8_t b[14];
    if (!src.Bytes(b, 14))
        return false;
    auto w = [&b](int i) { return static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)); };
    t.wDay = w(0);
    t.wHour = w(1);
    t.wMilliseconds = w(2);
    t.wMinute = w(3);
    t.wMonth = w(4);
    t.wSecond = w(5);
    t.wYear = w(6);
    // The day of the week is not stored; give it back for a valid date.
    using namespace std::chrono;
    const year_month_day ymd{year{t.wYear}, month{t.wMonth}, day{t.wDay}};
    t.wDayOfWeek = ymd.ok() ? static_cast<uint16_t>(weekday{sys_days{ymd}}.c_encoding()) : 0;
    return true;
}

bool ReadWideText(CSource& src, std::optional<std::string>& text)
{
    uint32_t len;
    if (!src.U32(len))
        return false;
    std::unique_ptr<uint8_t[]> bytes;
    if (!src.HeapBlock(len, bytes))
        return false;
    text = Utf16LeToUtf8(bytes.get(), len / 2);
    return true;
}

// The local time now, looked up again only when the clock has moved on by a
// millisecond (items of old files get the time at which they are read).
class CReadClock {
public:
    const LocalTime& Now()
    {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        if (ms != m_lastMs) {
            m_lastMs = ms;
            m_time = GetLocalTimeNow();
        }
        return m_time;
    }

private:
    int64_t m_lastMs = -1;
    LocalTime m_time;
};

class CProgress {
public:
    CProgress(const TraceFileProgress& fn, const CSource& src) : m_fn(fn), m_src(src) {}
    void Tick()
    {
        if (!m_fn || ++m_count % 4096 != 0)
            return;
        Report();
    }
    void Report()
    {
        if (m_fn)
            m_fn(m_src.Consumed(), m_src.Size() == kUnknownSize ? 0 : m_src.Size());
    }

private:
    const TraceFileProgress& m_fn;
    const CSource& m_src;
    uint64_t m_count = 0;
};

TraceFileResult Finish(const CSource& src, int32_t version, const std::string& name)
{
    TraceFileResult r;
    r.Version = version;
    r.Code = src.Failure();
    r.SystemError = src.Errno();
    r.Offset = src.Consumed();
    if (r.Code == kTraceFileEndOfFile)
        r.Message = EndOfFileText();
    else if (r.Code == kTraceFileIoError || r.Code == kTraceFileNoMemory)
        r.Message = FileErrorText(r.SystemError ? r.SystemError : EIO, name);
    return r;
}

// The steps of File Open from the version on; the document has been
// cleared. Each step returns false when the file breaks off or fails, and
// the result then tells how far it was read.
class CTraceReader {
public:
    CTraceReader(CVarnoltDoc& doc, CSource& src, const std::string& name, const TraceFileProgress& progressFn)
        : m_doc(doc), m_src(src), m_name(name), m_progress(progressFn, src)
    {}

    TraceFileResult Read()
    {
        uint32_t raw;
        if (!m_src.U32(raw))
            return Finish(m_src, 0, m_name);
        if (raw == qw_get_u32(kJournalMagic))
            return ReadStreamJournal();
        m_version = static_cast<int32_t>(raw);
        if (!IsReadableTraceVersion(m_version)) {
            TraceFileResult r;
            r.Code = kTraceFileBadVersion;
            r.Version = m_version;
            r.Message = "unsupported trace file version " + std::to_string(m_version);
            return r;
        }
        if (!ReadReaders() || !ReadItems() || (m_version >= 105 && !ReadLines()) ||
            (m_version >= kTraceFileTimingVersion && !ReadTiming()))
            return Finish(m_src, m_version, m_name);
        m_progress.Report();
        m_doc.CanPrint = 1;
        m_doc.CanSave = 1;
        TraceFileResult r;
        r.Version = m_version;
        return r;
    }

private:
    // A journal from a stream: its bytes are gathered, then read.
    TraceFileResult ReadStreamJournal()
    {
        std::string bytes(reinterpret_cast<const char*>(kJournalMagic), 4);
        uint8_t chunk[65536];
        for (;;) {
            const uint64_t left = m_src.Remaining();
            const size_t take = left == kUnknownSize ? 1 : static_cast<size_t>(std::min<uint64_t>(left, sizeof chunk));
            if (take == 0 || !m_src.Bytes(chunk, take))
                break;
            bytes.append(reinterpret_cast<const char*>(chunk), take);
        }
        if (m_src.Failure() == kTraceFileIoError || m_src.Failure() == kTraceFileNoMemory)
            return Finish(m_src, 0, m_name);
        return ReadJournalInto(m_doc, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }

    // Readers: the section counts only when it is complete.
    bool ReadReaders()
    {
        uint32_t readerCount;
        if (!m_src.U32(readerCount))
            return false;
        CSCVirtualDevice* fileList = m_doc.GetFileReaders();
        fileList->Clear();
        std::vector<std::unique_ptr<ReaderInfo>> readers;
        for (uint32_t i = 0; i < readerCount; ++i) {
            auto r = std::make_unique<ReaderInfo>();
            if (!ReadReader(*r)) {
                // A reader tree that shows the (now empty) file list must not
                // keep showing the readers just freed.
                if (m_doc.GetReaders() == fileList)
                    if (IReaderTreeView* tree = m_doc.GetReaderTree())
                        tree->FillTree(fileList);
                return false;
            }
            readers.push_back(std::move(r));
        }
        for (auto& r : readers)
            fileList->Append(std::move(r));
        m_doc.MakeFileReadersActive();
        if (IReaderTreeView* tree = m_doc.GetReaderTree())
            tree->FillTree(m_doc.GetReaders());
        m_progress.Report();
        return true;
    }

    bool ReadReader(ReaderInfo& r)
    {
        if (m_version >= 106 && !ReadWideText(m_src, r.Name))
            return false;
        uint32_t id, removed = 0;
        if (!ReadWideText(m_src, r.Product) || !ReadWideText(m_src, r.Manufacturer) ||
            !ReadWideText(m_src, r.InstanceId) || !ReadWideText(m_src, r.Service) || !m_src.U32(id) ||
            (m_version >= 105 && !m_src.U32(removed)))
            return false;
        r.Id = static_cast<int32_t>(id);
        r.Removed = static_cast<int32_t>(removed);
        r.Monitored = 0;
        return true;
    }

    bool ReadItems()
    {
        uint32_t itemCount;
        if (!m_src.U32(itemCount))
            return false;
        // Smallest item block of this version: never reserve more items than
        // the bytes left could hold.
        const uint64_t minBlock = 20 + (m_version >= 105 ? 14 : 0) + (m_version >= 150 ? 4 : 0);
        const uint64_t fits = m_src.Remaining() == kUnknownSize ? 65536 : m_src.Remaining() / minBlock;
        m_doc.ReserveItems(static_cast<size_t>(std::min<uint64_t>(itemCount, fits)));
        // The items in file order, for the timing section that names them by
        // position (version 160 only).
        if (m_version >= kTraceFileTimingVersion) {
            const uint64_t timed = m_src.Remaining() == kUnknownSize ? 65536 : m_src.Remaining() / 38;
            m_byPosition.reserve(static_cast<size_t>(std::min<uint64_t>(itemCount, timed)));
        }
        for (uint32_t i = 0; i < itemCount; ++i) {
            if (!ReadItem())
                return false;
            m_progress.Tick();
        }
        return true;
    }

    // One item and its data, into the document's blocks; an item that is
    // not read whole is dropped again.
    bool ReadItem()
    {
        struct Pending {
            CVarnoltDoc& doc;
            CTraceItem* item;
            ~Pending()
            {
                if (item)
                    doc.DropBlockItem(item);
            }
        } pending{m_doc, m_doc.NewBlockItem()};
        CTraceItem* item = pending.item;
        if (!item) {
            m_src.Fail(kTraceFileNoMemory, ENOMEM);
            return false;
        }
        uint32_t inLen, outLen;
        if (m_version >= 150) {
            if (!m_src.U32(item->ItemId))
                return false;
        } else {
            item->ItemId = kUnnumberedItem;
        }
        if (!m_src.U32(item->CmdId) || !m_src.U32(item->ReaderId) || !m_src.U32(item->Status) || !m_src.U32(inLen) ||
            !ReadData(m_doc, m_src, inLen, item->DataIn))
            return false;
        item->DataInLen = inLen;
        if (!m_src.U32(outLen) || !ReadData(m_doc, m_src, outLen, item->DataOut))
            return false;
        item->DataOutLen = outLen;
        if (m_version >= 105) {
            if (!ReadTime(m_src, item->TimeInsert))
                return false;
        } else {
            item->TimeInsert = m_clock.Now();
        }
        pending.item = nullptr;
        m_doc.AppendBlockItem(item);
        if (m_version >= kTraceFileTimingVersion)
            m_byPosition.push_back(item);
        return true;
    }

    // Message lines (from version 105 on).
    bool ReadLines()
    {
        uint32_t lineCount;
        if (!m_src.U32(lineCount))
            return false;
        for (uint32_t i = 0; i < lineCount; ++i) {
            auto line = std::make_unique<CMessageLine>();
            uint32_t len;
            std::unique_ptr<uint8_t[]> text;
            if (!ReadTime(m_src, line->Time) || !m_src.U32(len) || !m_src.HeapBlock(len, text))
                return false;
            const char* p = reinterpret_cast<const char*>(text.get());
            const size_t n = p ? strnlen(p, len) : 0;
            line->Text = AnsiToUtf8(std::string_view(p ? p : "", n));
            m_doc.AppendLine(std::move(line));
            m_progress.Tick();
        }
        return true;
    }

    // Timing (version 160): each entry names an item by its position in the
    // item section. An entry for a position the file has no item at is
    // skipped; a later entry for the same item replaces an earlier one.
    bool ReadTiming()
    {
        // Nothing is allocated for the entries, so the count is not held
        // against the bytes left: as for the items, the entries read whole
        // before a cut are kept, whether the file's size is known or not.
        uint32_t timedCount;
        if (!m_src.U32(timedCount))
            return false;
        bool ok = true;
        for (uint32_t i = 0; i < timedCount; ++i) {
            uint8_t e[kTimingEntryBytes];
            if (!m_src.Bytes(e, sizeof e)) {
                ok = false;
                break;
            }
            const uint32_t position = qw_get_u32(e);
            if (position < m_byPosition.size()) {
                // The items the next entries most likely name are fetched
                // ahead (entries come in item order).
                if (position + 16 < m_byPosition.size())
                    __builtin_prefetch(m_byPosition[position + 16], 1);
                m_byPosition[position]->SetTiming(qw_get_u64(e + 4), qw_get_u64(e + 12));
            }
            m_progress.Tick();
        }
        if (ok && timedCount)
            if (ICmdListView* list = m_doc.GetCmdList())
                list->TimingChanged();
        return ok;
    }

    CVarnoltDoc& m_doc;
    CSource& m_src;
    const std::string& m_name;
    CProgress m_progress;
    CReadClock m_clock;
    int32_t m_version = 0;
    std::vector<CTraceItem*> m_byPosition;
};

TraceFileResult ReadInto(CVarnoltDoc& doc, CSource& src, const std::string& name, const TraceFileProgress& progressFn)
{
    return CTraceReader(doc, src, name, progressFn).Read();
}

// A trace file or journal opened through the store, with the results,
// texts, readers, lines and flags of the sequential reader.
TraceFileResult OpenInPlace(CVarnoltDoc& doc, const std::string& path, const TraceFileProgress& progress)
{
    auto store = std::make_unique<CTraceStore>();
    const StoreResult opened = store->Open(path);
    TraceFileResult r;
    r.Journal = opened.Journal;
    if (opened.Code == kStoreCannotOpen || (opened.Journal && opened.Code == kStoreIoError)) {
        // Nothing was read: the trace stays as it was.
        r.Code = opened.Code == kStoreCannotOpen ? kTraceFileCannotOpen : kTraceFileIoError;
        r.SystemError = opened.SystemError ? opened.SystemError : EIO;
        r.Message = FileErrorText(r.SystemError, path);
        return r;
    }
    doc.ClearTrace();
    if (opened.Journal)
        return AdoptJournalStore(doc, std::move(store), opened);

    r.Code = opened.Code;
    r.Version = opened.Version;
    r.SystemError = opened.SystemError;
    r.Offset = opened.Offset;
    if (opened.Code == kStoreBadVersion) {
        r.Message = "unsupported trace file version " + std::to_string(opened.Version);
        return r;
    }
    if (opened.Code == kStoreEndOfFile)
        r.Message = EndOfFileText();
    else if (opened.Code == kStoreIoError || opened.Code == kStoreNoMemory)
        r.Message = FileErrorText(r.SystemError ? r.SystemError : EIO, path);

    CSCVirtualDevice* fileList = doc.GetFileReaders();
    if (store->ReadersWhole()) {
        fileList->Clear();
        for (const ReaderInfo& reader : store->Readers())
            fileList->Append(std::make_unique<ReaderInfo>(reader));
        doc.MakeFileReadersActive();
        if (IReaderTreeView* tree = doc.GetReaderTree())
            tree->FillTree(doc.GetReaders());
    } else if (store->Size() >= 8) {
        // The reader section broke off: the file list is left empty, and a
        // reader tree that shows it must not keep showing the readers just
        // freed.
        fileList->Clear();
        if (doc.GetReaders() == fileList)
            if (IReaderTreeView* tree = doc.GetReaderTree())
                tree->FillTree(fileList);
    }
    const uint64_t size = store->Size();
    const std::vector<CMessageLine> lines = store->Lines();
    const bool timed = store->TimedCount() > 0;
    doc.AdoptStore(std::move(store));
    for (const CMessageLine& line : lines)
        doc.AppendLine(std::make_unique<CMessageLine>(line));
    if (timed)
        if (ICmdListView* list = doc.GetCmdList())
            list->TimingChanged();
    if (progress)
        progress(size, size);
    if (r.Ok()) {
        doc.CanPrint = 1;
        doc.CanSave = 1;
    }
    return r;
}

}  // namespace

int OpenTraceFileForReading(const std::string& path, struct stat& st, TraceFileResult& r)
{
    const int fd = OpenFileForReading(path.c_str());
    if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        r.SystemError = fd < 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : errno);
        r.Code = kTraceFileCannotOpen;
        r.Message = FileErrorText(r.SystemError, path);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

TraceFileResult ReadPath(CVarnoltDoc& doc, const std::string& path, const TraceFileProgress& progress, bool inPlace)
{
    TraceFileResult r;
    struct stat st {};
    const int fd = OpenTraceFileForReading(path, st, r);
    if (fd < 0)
        return r;
    if (S_ISREG(st.st_mode) && inPlace) {
        // A file is opened in place: mapped and indexed by the store, its
        // items read where they lie.
        ::close(fd);
        return OpenInPlace(doc, path, progress);
    }
    doc.ClearTrace();
    const uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : kUnknownSize;
    {
        CSource src(fd, size);
        r = ReadInto(doc, src, path, progress);
    }
    ::close(fd);
    return r;
}

}  // namespace

TraceFileResult ReadTraceFile(CVarnoltDoc& doc, const std::string& path, const TraceFileProgress& progress)
{
    return ReadPath(doc, path, progress, true);
}

TraceFileResult ReadTraceFileSequentially(CVarnoltDoc& doc, const std::string& path, const TraceFileProgress& progress)
{
    return ReadPath(doc, path, progress, false);
}

TraceFileResult ReadTraceBytes(CVarnoltDoc& doc, const uint8_t* data, size_t size, const TraceFileProgress& progress)
{
    doc.ClearTrace();
    if (IsJournal(data, size))
        return ReadJournalInto(doc, data, size);
    static const uint8_t kNone = 0;
    CSource src(data ? data : &kNone, data ? size : 0);
    return ReadInto(doc, src, "an unnamed file", progress);
}

// ---- writing --------------------------------------------------------------------------

namespace {

// Bytes to a file descriptor (through a buffer) or into a string.
class CSink {
public:
    // regular: a regular file (one that can be written at an offset).
    CSink(int fd, bool regular) : m_fd(fd), m_regular(regular), m_buf(new uint8_t[kChunk]) {}
    explicit CSink(std::string* out) : m_out(out), m_buf(new uint8_t[kChunk]) {}

    int Errno() const { return m_errno; }
    uint64_t Written() const { return m_written + m_len; }

    // Replaces the first 4 bytes written (the version) by v: in the buffer
    // while they are still there, else in the string or, for a file, at its
    // start (the caller makes sure the file can be written at an offset).
    void PatchFirstU32(uint32_t v)
    {
        const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 24)};
        if (m_written == 0 && m_len >= 4) {
            std::memcpy(m_buf.get(), b, 4);
        } else if (m_out) {
            if (m_out->size() >= 4)
                std::memcpy(m_out->data(), b, 4);
        } else if (!m_errno) {
            for (;;) {
                const long long put = WriteFileAt(m_fd, b, 4, 0);
                if (put == 4)
                    break;
                if (put < 0 && errno == EINTR)
                    continue;
                m_errno = put < 0 ? errno : EIO;
                break;
            }
        }
    }

    void Put(const void* p, size_t n)
    {
        if (n <= kChunk - m_len) {
            if (n)
                std::memcpy(m_buf.get() + m_len, p, n);
            m_len += n;
            return;
        }
        Flush();
        if (n >= kChunk) {
            Emit(static_cast<const uint8_t*>(p), n);
            return;
        }
        std::memcpy(m_buf.get(), p, n);
        m_len = n;
    }

    void U32(uint32_t v)
    {
        const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 24)};
        Put(b, 4);
    }

    // Room for n bytes (n at most the buffer's size) in the buffer, to be
    // filled by the caller at once; they count as written.
    uint8_t* Room(size_t n)
    {
        if (n > kChunk - m_len)
            Flush();
        uint8_t* p = m_buf.get() + m_len;
        m_len += n;
        return p;
    }

    void Time(const LocalTime& t)
    {
        const uint16_t w[7] = {t.wDay, t.wHour, t.wMilliseconds, t.wMinute, t.wMonth, t.wSecond, t.wYear};
        uint8_t b[14];
        for (int i = 0; i < 7; ++i) {
            b[2 * i] = static_cast<uint8_t>(w[i]);
            b[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
        }
        Put(b, 14);
    }

    void WideText(const std::optional<std::string>& text)
    {
        if (!text) {
            U32(0);
            return;
        }
        const std::string bytes = Utf8ToUtf16Le(*text);
        U32(static_cast<uint32_t>(bytes.size()));
        Put(bytes.data(), bytes.size());
    }

    void Flush()
    {
        if (m_len) {
            Emit(m_buf.get(), m_len);
            m_len = 0;
        }
    }

    // A file can also be written ahead of the stream, at an offset (the
    // stream's own bytes are written where they belong all the same).
    bool CanWriteAhead() const { return m_regular; }
    void PutAt(uint64_t offset, const uint8_t* p, size_t n)
    {
        uint64_t put = 0;
        if (!m_errno)
            m_errno = WriteAll(m_fd, p, n, static_cast<long long>(offset), put);
    }
    // Ends the file where the stream ends (bytes written ahead past it go).
    void CutAtEnd()
    {
        Flush();
        if (m_regular && !m_errno)
            m_errno = TruncateFile(m_fd, m_written);
    }

private:
    void Emit(const uint8_t* p, size_t n)
    {
        m_written += n;
        if (m_out) {
            m_out->append(reinterpret_cast<const char*>(p), n);
            return;
        }
        // After a failure nothing more is written; the error is reported.
        uint64_t put = 0;
        if (!m_errno)
            m_errno = WriteAll(m_fd, p, n, -1, put);
    }

    int m_fd = -1;
    bool m_regular = false;
    std::string* m_out = nullptr;
    std::unique_ptr<uint8_t[]> m_buf;
    size_t m_len = 0;
    int m_errno = 0;
    uint64_t m_written = 0;
};

// The size the file will have, for the progress shown while writing.
uint64_t ExpectedSize(const ITraceView& doc, const CSink& out, bool decideLater, int32_t version)
{
    const size_t itemCount = doc.GetItemCount();
    uint64_t expected = out.Written() + 8;
    CStoreItemView view;  // items of an opened file are read where they lie
    for (size_t i = 0; i < itemCount; ++i)
        if (const CTraceItem* item = doc.PeekItem(i, view))
            expected += 38u + uint64_t(item->DataInLen) + item->DataOutLen +
                        ((decideLater || version >= kTraceFileTimingVersion) && item->HasTiming ? kTimingEntryBytes
                                                                                                : 0);
    if (version >= kTraceFileTimingVersion)
        expected += 4;
    for (size_t i = 0; i < doc.GetLineCount(); ++i)
        expected += 18u + doc.GetLine(i)->Text.size();
    return expected;
}

// One item block.
void WriteItem(const CTraceItem* item, CSink& out)
{
    const uint32_t inLen = item->DataIn ? item->DataInLen : 0;
    const uint32_t outLen = item->DataOut ? item->DataOutLen : 0;
    uint8_t head[20];
    qw_put_u32(head, item->ItemId);
    qw_put_u32(head + 4, item->CmdId);
    qw_put_u32(head + 8, item->ReaderId);
    qw_put_u32(head + 12, item->Status);
    qw_put_u32(head + 16, inLen);
    out.Put(head, 20);
    out.Put(item->DataIn.get(), inLen);
    out.U32(outLen);
    out.Put(item->DataOut.get(), outLen);
    out.Time(item->TimeInsert);
}

// The timing entries of a save, made in the walk that writes the items. When
// the offset of the timing section is known before the items are written (a
// file, and the document's count of its data bytes), they go straight there
// through a small buffer, written ahead of the stream; else they are gathered
// in memory and follow the message lines. Whether the offset was right shows
// once the lines are written: when it was not (an item changed in place), the
// entries are written again from the items where the section really begins,
// and the file ends after them.
class CTimingEntries {
public:
    CTimingEntries(CSink& out, size_t itemCount, uint64_t sectionAt) : m_out(out), m_sectionAt(sectionAt)
    {
        const size_t room = sectionAt ? kStaged : itemCount;
        m_entries.reset(new (std::nothrow) uint8_t[room * kTimingEntryBytes + 1]);
        m_room = m_entries ? room : 0;
    }

    void Add(size_t position, const CTraceItem& item)
    {
        if (m_used == m_room)
            WriteAhead();
        if (m_used < m_room) {
            uint8_t* e = m_entries.get() + m_used * kTimingEntryBytes;
            qw_put_u32(e, static_cast<uint32_t>(position));
            qw_put_u64(e + 4, item.TimeComplete);
            qw_put_u64(e + 12, item.Duration);
            ++m_used;
        } else {
            m_complete = false;
        }
        ++m_count;
    }
    uint32_t Count() const { return m_count; }

    // After the message lines: the section (count and entries).
    void Write(const ITraceView& doc, size_t itemCount)
    {
        m_out.U32(m_count);
        if (m_sectionAt && m_complete && m_out.Written() == m_sectionAt) {
            m_out.Flush();
            WriteAhead();
            m_placed = true;
            return;
        }
        if (!m_sectionAt && m_complete) {
            m_out.Put(m_entries.get(), m_used * kTimingEntryBytes);
            return;
        }
        // The entries gathered are not all there or not in their place: from
        // the items again.
        CStoreItemView view;
        for (size_t i = 0; i < itemCount; ++i) {
            const CTraceItem* item = doc.PeekItem(i, view);
            if (!item)
                break;
            if (!item->HasTiming)
                continue;
            uint8_t* e = m_out.Room(kTimingEntryBytes);
            qw_put_u32(e, static_cast<uint32_t>(i));
            qw_put_u64(e + 4, item->TimeComplete);
            qw_put_u64(e + 12, item->Duration);
        }
        if (m_sectionAt)
            m_out.CutAtEnd();
    }
    // The bytes of the file past the stream's (the entries written ahead).
    uint64_t BytesAhead() const { return m_placed ? m_ahead : 0; }

private:
    static constexpr size_t kStaged = 4096;  // entries in the buffer (80 KiB)

    void WriteAhead()
    {
        // Only past every byte the stream has: the stream never writes over
        // an entry while the offset holds, and when the items run past it
        // the offset was wrong and the entries are written again anyway.
        if (!m_sectionAt || !m_complete)
            return;
        const uint64_t at = m_sectionAt + m_ahead;
        if (m_out.Written() > m_sectionAt) {
            m_complete = false;
            return;
        }
        m_out.PutAt(at, m_entries.get(), m_used * kTimingEntryBytes);
        m_ahead += m_used * kTimingEntryBytes;
        m_used = 0;
    }

    CSink& m_out;
    uint64_t m_sectionAt;  // the offset of the first entry, 0 when not known
    std::unique_ptr<uint8_t[]> m_entries;
    size_t m_room = 0;
    size_t m_used = 0;
    uint32_t m_count = 0;
    uint64_t m_ahead = 0;
    bool m_complete = true;  // every entry is in m_entries or written in its place
    bool m_placed = false;   // the section is written, ahead of the stream
};

// The message lines, as they are written.
uint64_t LineSectionBytes(const ITraceView& doc)
{
    uint64_t bytes = 4;
    for (size_t i = 0; i < doc.GetLineCount(); ++i)
        bytes += 18u + Utf8ToAnsi(doc.GetLine(i)->Text).size();
    return bytes;
}

// The offset of the first timing entry, when the document can tell before
// its items are written; else 0.
uint64_t TimingEntriesAt(const ITraceView& doc, const CSink& out, size_t itemCount)
{
    uint64_t data = 0;
    if (!out.CanWriteAhead() || !doc.CountedDataBytes(itemCount, data))
        return 0;
    // After the item count: the items, the lines and the entry count.
    return out.Written() + 4 + 38 * uint64_t(itemCount) + data + LineSectionBytes(doc) + 4;
}

void WriteReaders(const ITraceView& doc, CSink& out)
{
    IReader* readers = doc.GetReaders();
    const unsigned readerCount = readers ? readers->GetCount() : 0;
    out.U32(readerCount);
    for (unsigned i = 0; i < readerCount; ++i) {
        static const ReaderInfo kEmpty;
        const ReaderInfo* r = readers->GetAt(i);
        if (!r)
            r = &kEmpty;
        out.WideText(r->Name);
        out.WideText(r->Product);
        out.WideText(r->Manufacturer);
        out.WideText(r->InstanceId);
        out.WideText(r->Service);
        out.U32(static_cast<uint32_t>(r->Id));
        out.U32(static_cast<uint32_t>(r->Removed));
    }
}

// Writes the document in version 150 or 160, or with version 0 in 160 when
// some item has timing, else 150: the header says 150 until the items have
// been written, and is changed then (the items are walked once). Returns the
// version written.
int32_t WriteDocument(const ITraceView& doc, CSink& out, const TraceFileProgress& progress, int32_t version)
{
    const bool decideLater = version == 0;
    out.U32(static_cast<uint32_t>(decideLater ? kTraceFileVersion : version));
    WriteReaders(doc, out);

    const size_t itemCount = doc.GetItemCount();
    CStoreItemView view;  // items of an opened file are read where they lie
    // The size to expect, for the progress shown while writing.
    uint64_t expected = 0;
    if (progress) {
        expected = ExpectedSize(doc, out, decideLater, version);
        progress(out.Written(), expected);
    }
    const bool mayTime = decideLater || version >= kTraceFileTimingVersion;
    std::unique_ptr<CTimingEntries> timing;
    if (mayTime)
        timing = std::make_unique<CTimingEntries>(out, itemCount, TimingEntriesAt(doc, out, itemCount));
    out.U32(static_cast<uint32_t>(itemCount));
    for (size_t i = 0; i < itemCount; ++i) {
        const CTraceItem* item = doc.PeekItem(i, view);
        if (!item)
            break;
        if (item->HasTiming && timing)
            timing->Add(i, *item);
        WriteItem(item, out);
        if (progress && (i + 1) % 4096 == 0)
            progress(out.Written(), std::max(expected, out.Written()));
    }

    const size_t lineCount = doc.GetLineCount();
    out.U32(static_cast<uint32_t>(lineCount));
    for (size_t i = 0; i < lineCount; ++i) {
        const CMessageLine* line = doc.GetLine(i);
        out.Time(line->Time);
        const std::string text = Utf8ToAnsi(line->Text);
        out.U32(static_cast<uint32_t>(text.size()));
        out.Put(text.data(), text.size());
    }

    const bool withTiming = mayTime && (!decideLater || timing->Count() > 0);
    if (decideLater && withTiming)
        out.PatchFirstU32(static_cast<uint32_t>(kTraceFileTimingVersion));
    if (withTiming)
        timing->Write(doc, itemCount);
    out.Flush();
    if (progress) {
        const uint64_t size = out.Written() + (timing ? timing->BytesAhead() : 0);
        progress(size, size);
    }
    return withTiming ? kTraceFileTimingVersion : kTraceFileVersion;
}

}  // namespace

int32_t TraceFileVersionFor(const ITraceView& doc, int32_t version)
{
    if (version == kTraceFileVersion)
        return kTraceFileVersion;
    return doc.HasTiming() ? kTraceFileTimingVersion : kTraceFileVersion;
}

namespace {

// Where a save writes. A file (or a name where nothing is yet) is written to
// a new file beside it that replaces it only once it is whole: the document
// may be reading its items from the very file being replaced (an opened
// trace lies mapped where it is, and another window may map it too), and a
// failed save leaves the file as it was. Anything else (a FIFO, a device) is
// written in place.
struct SaveTarget {
    int Fd = -1;
    std::string Path;  // the name written to, its links followed
    std::string Temp;  // the file beside it, when there is one
    unsigned Mode = 0;
};

bool OpenSaveTarget(const std::string& path, SaveTarget& t, int& err)
{
    const OutputTarget out = ExamineOutput(path);
    if (out.Error == 0 && (out.Kind == EOutputKind::NewFile || out.Kind == EOutputKind::RegularFile)) {
        t.Path = out.Path;
        t.Mode = out.Kind == EOutputKind::RegularFile ? out.Mode : NewFileMode();
        const std::filesystem::path target = PathFromUtf8(out.Path);
        const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
        t.Temp = PathToUtf8(dir / PathFromUtf8("." + PathToUtf8(target.filename()) + ".part-XXXXXX"));
        t.Fd = CreateTempFile(t.Temp);
        if (t.Fd >= 0) {
            SetFileMode(t.Fd, t.Mode);
            return true;
        }
        err = errno;
        t.Temp.clear();
        return false;
    }
    t.Path = path;
    t.Fd = OpenFileForWriting(path.c_str());
    err = errno;
    return t.Fd >= 0;
}

}  // namespace

TraceFileResult WriteTraceFile(const ITraceView& doc, const std::string& path, const TraceFileProgress& progress,
                               int32_t version)
{
    TraceFileResult r;
    SaveTarget target;
    int openErr = 0;
    if (!OpenSaveTarget(path, target, openErr)) {
        r.Code = kTraceFileCannotOpen;
        r.SystemError = openErr ? openErr : EIO;
        r.Message = FileErrorText(r.SystemError, path);
        return r;
    }
    const int fd = target.Fd;
    // A regular file gets its version once the items are written; anything
    // else (a pipe, a device) is asked first.
    int32_t wanted = version == kTraceFileVersion ? kTraceFileVersion : 0;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (wanted == 0 && !regular)
        wanted = TraceFileVersionFor(doc, version);
    CSink sink(fd, regular);
    r.Version = WriteDocument(doc, sink, progress, wanted);
    int err = sink.Errno();
    if (::close(fd) != 0 && err == 0 && errno != EINTR)
        err = errno;
    if (err == 0 && !target.Temp.empty())
        err = RenameOver(target.Temp, target.Path);
    if (err) {
        if (!target.Temp.empty()) {
            std::error_code ec;
            std::filesystem::remove(PathFromUtf8(target.Temp), ec);
        }
        r.Code = kTraceFileIoError;
        r.SystemError = err;
        r.Message = FileErrorText(err, path);
    }
    return r;
}

std::string WriteTraceBytes(const ITraceView& doc, int32_t version)
{
    std::string out;
    CSink sink(&out);
    WriteDocument(doc, sink, {}, version == kTraceFileVersion ? kTraceFileVersion : 0);
    return out;
}
