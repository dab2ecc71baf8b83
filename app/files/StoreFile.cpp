/*
 * Writes a trace store in the trace file layout, to a file or into a string, and opens a store
 * from a path with the outcome told as a TraceFileResult. Both writers run the same Write over a
 * CStoreSink: version, readers, items, message lines and, for a timed trace, a table of timings.
 * The sink remembers the first write error and ignores output after it, so Write itself checks
 * nothing and the file writer asks for the error once at the end.
 */
#include "files/StoreFile.h"

#include "base/CodePage.h"
#include "base/SystemCalls.h"
#include "files/JournalFile.h"
#include "files/WriteAll.h"
#include "protocol.h"
#include "store/TraceStore.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kBuffer = 1 << 20;

// Bytes to a descriptor through a buffer, or into a string. Runs of bytes
// larger than the buffer go out as they are.
class CStoreSink {
public:
    explicit CStoreSink(int fd) : m_fd(fd) { m_buf.reserve(kBuffer); }
    explicit CStoreSink(std::string* out) : m_out(out) {}

    int Errno() const { return m_errno; }
    // Counts buffered bytes too. The string form counts nothing, and its caller passes no progress
    // function that would ask.
    uint64_t Written() const { return m_written + m_buf.size(); }

    void Put(const void* p, size_t n)
    {
        if (m_out) {
            m_out->append(static_cast<const char*>(p), n);
            return;
        }
        // With 1000000 bytes buffered, 100000 more exceed the 1048576 of the buffer: the buffer is
        // flushed and the new bytes start it again. A run of 600000, at least half the buffer,
        // would go straight out after the flush. Flushing first keeps the bytes in order.
        if (m_buf.size() + n <= kBuffer) {
            m_buf.append(static_cast<const char*>(p), n);
            return;
        }
        Flush();
        if (n >= kBuffer / 2)
            Emit(static_cast<const char*>(p), n);
        else
            m_buf.append(static_cast<const char*>(p), n);
    }
    void U32(uint32_t v)
    {
        uint8_t b[4];
        qw_put_u32(b, v);
        Put(b, 4);
    }
    // An absent text is a length of zero with nothing after it. The length of a present one counts
    // the bytes of its UTF-16 form, not characters.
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
        if (m_out || m_buf.empty())
            return;
        Emit(m_buf.data(), m_buf.size());
        m_buf.clear();
    }

private:
    void Emit(const char* p, size_t n)
    {
        // After a failure nothing more is written, so no later bytes land behind a gap, and
        // m_errno keeps the first cause.
        if (!m_errno)
            m_errno = WriteAll(m_fd, p, n, -1, m_written);
    }

    int m_fd = -1;
    // Not owned; when set, Put appends here directly and neither buffer nor descriptor is used.
    std::string* m_out = nullptr;
    std::string m_buf;
    int m_errno = 0;
    uint64_t m_written = 0;
};

void Write(const CTraceStore& store, CStoreSink& out, const TraceFileProgress& progress, int32_t version)
{
    // Passing kTraceFileVersion forces the form without timing; with any other value the store
    // decides. WriteStoreTraceFile repeats this condition for the version it reports, so the two
    // have to change together.
    const bool timed = version != kTraceFileVersion && store.TimedCount() > 0;
    out.U32(static_cast<uint32_t>(timed ? kTraceFileTimingVersion : kTraceFileVersion));
    out.U32(static_cast<uint32_t>(store.Readers().size()));
    for (const ReaderInfo& r : store.Readers()) {
        out.WideText(r.Name);
        out.WideText(r.Product);
        out.WideText(r.Manufacturer);
        out.WideText(r.InstanceId);
        out.WideText(r.Service);
        out.U32(static_cast<uint32_t>(r.Id));
        out.U32(static_cast<uint32_t>(r.Removed));
    }
    const size_t n = store.Count();
    out.U32(static_cast<uint32_t>(n));
    const uint8_t* bytes = store.Bytes();
    if (store.Form() == kBlock150 && !store.IsJournal()) {
        // The item section of the source as it lies (its blocks follow each
        // other without a gap), in runs between unnumbered items, which get
        // their number here.
        uint64_t run = n > 0 ? store.BlockOffset(0) : 0;
        // Copies the source from run up to the given offset, at most 64 MiB at a time so that
        // progress is called in between.
        auto emit = [&](uint64_t to) {
            while (run < to) {
                const size_t step = static_cast<size_t>(std::min<uint64_t>(to - run, 64u << 20));
                out.Put(bytes + run, step);
                run += step;
                if (progress)
                    progress(out.Written(), 0);
            }
        };
        for (size_t i = 0; i < n; ++i) {
            const uint64_t at = store.BlockOffset(i);
            // Example: three blocks of 50 bytes at 100, 150 and 200, the second unnumbered.
            // emit(150) copies 100 to 149, the number 1 is written in place of the four bytes at
            // 150, and run becomes 154. The last emit copies 154 to 249.
            if (qw_get_u32(bytes + at) == kUnnumberedItem) {
                emit(at);
                out.U32(static_cast<uint32_t>(i));
                run = at + 4;
            }
        }
        // Without items there is no last block, and n - 1 would wrap around.
        if (n > 0)
            emit(store.BlockOffset(n - 1) + store.BlockSize(n - 1));
    } else {
        for (size_t i = 0; i < n; ++i) {
            const ItemBlockView v = store.Item(i);
            if (store.Form() == kBlock150) {
                // A journal's block without the timing after it.
                const uint64_t at = store.BlockOffset(i);
                if (v.ItemId == kUnnumberedItem) {
                    // The new number replaces the first four bytes of the block, so the rest is
                    // four bytes shorter and the block keeps its size.
                    out.U32(static_cast<uint32_t>(i));
                    out.Put(bytes + at + 4, store.BlockSize(i) - 4);
                } else {
                    out.Put(bytes + at, store.BlockSize(i));
                }
                continue;
            }
            // An unnumbered item is numbered by its position, as the command
            // list numbers it when it shows the trace.
            uint8_t head[20];
            qw_put_u32(head, v.ItemId == kUnnumberedItem ? static_cast<uint32_t>(i) : v.ItemId);
            qw_put_u32(head + 4, v.CmdId);
            qw_put_u32(head + 8, v.ReaderId);
            qw_put_u32(head + 12, v.Status);
            qw_put_u32(head + 16, v.InLen);
            out.Put(head, 20);
            out.Put(v.In, v.InLen);
            out.U32(v.OutLen);
            out.Put(v.Out, v.OutLen);
            uint8_t t[14];
            // A view without stored time words gets them from a full copy of the item, encoded
            // afresh.
            if (v.Time) {
                std::memcpy(t, v.Time, 14);
            } else {
                CTraceItem item;
                store.CopyItem(i, item);
                EncodeTimeWords(item.TimeInsert, t);
            }
            out.Put(t, 14);
            if (progress && (i + 1) % 65536 == 0)
                progress(out.Written(), 0);
        }
    }
    out.U32(static_cast<uint32_t>(store.Lines().size()));
    for (const CMessageLine& line : store.Lines()) {
        uint8_t t[14];
        EncodeTimeWords(line.Time, t);
        out.Put(t, 14);
        // The length is that of the converted text, which can differ from that of the UTF-8 text.
        // Lines are stored in the ANSI code page, unlike the reader texts above.
        const std::string text = Utf8ToAnsi(line.Text);
        out.U32(static_cast<uint32_t>(text.size()));
        out.Put(text.data(), text.size());
    }
    if (timed) {
        // The count goes out ahead of the entries, so TimedCount must equal the number of items
        // whose view has HasTiming set.
        out.U32(static_cast<uint32_t>(store.TimedCount()));
        for (size_t i = 0; i < n; ++i) {
            const ItemBlockView v = store.Item(i);
            if (!v.HasTiming)
                continue;
            uint8_t e[kTimingEntryBytes];
            // An entry names its item by position and not by ItemId, followed by two 8-byte values
            // at offsets 4 and 12.
            qw_put_u32(e, static_cast<uint32_t>(i));
            qw_put_u64(e + 4, v.TimeComplete);
            qw_put_u64(e + 12, v.Duration);
            out.Put(e, sizeof e);
        }
    }
    // Has to come before the caller asks for Errno: the last buffered bytes may be the ones that
    // fail.
    out.Flush();
    // Equal values mark the end; the calls before this pass 0 as the total.
    if (progress)
        progress(out.Written(), out.Written());
}

}  // namespace

TraceFileResult WriteStoreTraceFile(const CTraceStore& store, const std::string& path,
                                    const TraceFileProgress& progress, int32_t version)
{
    TraceFileResult r;
    const int fd = OpenFileForWriting(path.c_str());
    if (fd < 0) {
        r.Code = kTraceFileCannotOpen;
        // errno is saved at once, before another call can change it.
        r.SystemError = errno;
        r.Message = FileErrorText(r.SystemError, path);
        return r;
    }
    CStoreSink sink(fd);
    Write(store, sink, progress, version);
    r.Version = version != kTraceFileVersion && store.TimedCount() > 0 ? kTraceFileTimingVersion : kTraceFileVersion;
    int err = sink.Errno();
    // close can be the first to report a failed write, so its error counts unless an earlier one
    // is known. EINTR is not taken as a failed write, and close is not repeated.
    if (::close(fd) != 0 && err == 0 && errno != EINTR)
        err = errno;
    if (err) {
        r.Code = kTraceFileIoError;
        r.SystemError = err;
        r.Message = FileErrorText(err, path);
    }
    return r;
}

std::string WriteStoreTraceBytes(const CTraceStore& store, int32_t version)
{
    std::string out;
    CStoreSink sink(&out);
    Write(store, sink, {}, version);
    return out;
}

TraceFileResult OpenTraceStore(CTraceStore& store, const std::string& path)
{
    TraceFileResult r;
    struct stat st {};
    // This descriptor only serves to find out whether the path can be opened, with r filled in
    // when it cannot. It is closed again because the store opens the path itself.
    const int fd = OpenTraceFileForReading(path, st, r);
    if (fd < 0)
        return r;
    ::close(fd);
    const StoreResult opened = store.Open(path);
    r.Journal = opened.Journal;
    r.Offset = opened.Offset;
    // A read error in a journal ends here with offset 0, while one in a trace file goes on below
    // and keeps its offset.
    if (opened.Code == kStoreCannotOpen || (opened.Journal && opened.Code == kStoreIoError)) {
        r.Code = opened.Code == kStoreCannotOpen ? kTraceFileCannotOpen : kTraceFileIoError;
        r.SystemError = opened.SystemError ? opened.SystemError : EIO;
        r.Message = FileErrorText(r.SystemError, path);
        r.Offset = 0;
        return r;
    }
    // Journal results are translated by name; a code that TellJournalResult does not handle leaves
    // r at its initial code.
    if (opened.Journal) {
        TellJournalResult(opened, r);
        return r;
    }
    // The store's code is taken over unconverted, so the kStore and kTraceFile constants have to
    // keep matching values.
    r.Code = opened.Code;
    r.Version = opened.Version;
    r.SystemError = opened.SystemError;
    if (opened.Code == kStoreBadVersion)
        r.Message = "unsupported trace file version " + std::to_string(opened.Version);
    else if (opened.Code == kStoreEndOfFile)
        r.Message = EndOfFileText();
    else if (opened.Code == kStoreIoError || opened.Code == kStoreNoMemory)
        r.Message = FileErrorText(r.SystemError ? r.SystemError : EIO, path);
    return r;
}
