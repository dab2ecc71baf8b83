#include "store/Journal.h"

#include "base/SystemCalls.h"
#include "protocol.h"
#include "store/Crc32c.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace {

constexpr uint32_t kAbsentText = 0xFFFFFFFFu;

uint32_t U32(const uint8_t* p)
{
    return qw_get_u32(p);
}

void PutU32(std::string& s, uint32_t v)
{
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    s.append(b, 4);
}

void PutU64(std::string& s, uint64_t v)
{
    PutU32(s, static_cast<uint32_t>(v));
    PutU32(s, static_cast<uint32_t>(v >> 32));
}

void PutText(std::string& s, const std::optional<std::string>& text)
{
    if (!text) {
        PutU32(s, kAbsentText);
        return;
    }
    PutU32(s, static_cast<uint32_t>(text->size()));
    s += *text;
}

// A cursor over a payload that never reads past its end.
struct Cursor {
    const uint8_t* p;
    size_t left;
    bool Take(uint32_t& v)
    {
        if (left < 4)
            return false;
        v = U32(p);
        p += 4;
        left -= 4;
        return true;
    }
    bool Text(std::optional<std::string>& text)
    {
        uint32_t n;
        if (!Take(n))
            return false;
        if (n == kAbsentText) {
            text.reset();
            return true;
        }
        if (n > left)
            return false;
        text.emplace(reinterpret_cast<const char*>(p), n);
        p += n;
        left -= n;
        return true;
    }
};

}  // namespace

bool IsJournal(const uint8_t* data, size_t size)
{
    return data && size >= sizeof kJournalMagic && std::memcmp(data, kJournalMagic, sizeof kJournalMagic) == 0;
}

bool ReadJournalHeader(const uint8_t* data, size_t size, JournalHeader& header)
{
    if (size < kJournalHeaderBytes || !IsJournal(data, size))
        return false;
    if (Crc32c(data, 24) != U32(data + 24))
        return false;
    header.Format = U32(data + 8);
    header.Flags = U32(data + 12);
    header.Started = qw_get_u64(data + 16);
    return header.Format == kJournalFormat;
}

JournalNext NextJournalRecord(const uint8_t* data, size_t size, size_t& offset, JournalRecord& rec)
{
    if (offset >= size)
        return kJournalNoMore;
    const size_t left = size - offset;
    if (left < kJournalRecordHeaderBytes)
        return kJournalIncomplete;
    const uint8_t* h = data + offset;
    const uint32_t len = U32(h);
    if (len > kJournalMaxPayload || len > left - kJournalRecordHeaderBytes)
        return kJournalIncomplete;
    const uint32_t crc = Crc32c(h + kJournalRecordHeaderBytes, len, Crc32c(h, 8));
    if (crc != U32(h + 8))
        return kJournalIncomplete;
    rec.Type = U32(h + 4);
    rec.Payload = h + kJournalRecordHeaderBytes;
    rec.Length = len;
    offset += kJournalRecordHeaderBytes + len;
    return kJournalRecord;
}

bool DecodeJournalItem(const JournalRecord& rec, ItemBlockView& item)
{
    if (rec.Type != kJournalItem && rec.Type != kJournalTimedItem)
        return false;
    const uint8_t* p = rec.Payload;
    const size_t n = rec.Length;
    const size_t tail = rec.Type == kJournalTimedItem ? 16 : 0;
    // item number, code, reader, status, input length: 20; output length 4;
    // time words 14.
    if (n < 38 + tail)
        return false;
    item.ItemId = U32(p);
    item.CmdId = U32(p + 4);
    item.ReaderId = U32(p + 8);
    item.Status = U32(p + 12);
    item.InLen = U32(p + 16);
    if (item.InLen > n - 38 - tail)
        return false;
    item.OutLen = U32(p + 20 + item.InLen);
    if (uint64_t(item.InLen) + item.OutLen + 38 + tail != n)
        return false;
    item.In = item.InLen ? p + 20 : nullptr;
    item.Out = item.OutLen ? p + 24 + item.InLen : nullptr;
    item.Time = p + 24 + item.InLen + item.OutLen;
    item.HasTiming = tail != 0;
    if (tail) {
        item.TimeComplete = qw_get_u64(item.Time + 14);
        item.Duration = qw_get_u64(item.Time + 22);
    } else {
        item.TimeComplete = item.Duration = 0;
    }
    return true;
}

bool DecodeJournalReader(const JournalRecord& rec, ReaderInfo& reader)
{
    if (rec.Type != kJournalReader)
        return false;
    Cursor c{rec.Payload, rec.Length};
    uint32_t id, removed;
    if (!c.Text(reader.Name) || !c.Text(reader.Product) || !c.Text(reader.Manufacturer) || !c.Text(reader.InstanceId) ||
        !c.Text(reader.Service) || !c.Take(id) || !c.Take(removed) || c.left != 0)
        return false;
    reader.Id = static_cast<int32_t>(id);
    reader.Removed = removed ? 1 : 0;
    reader.Monitored = 0;
    return true;
}

bool DecodeJournalMessage(const JournalRecord& rec, CMessageLine& line)
{
    if (rec.Type != kJournalMessage || rec.Length < 18)
        return false;
    const uint32_t n = U32(rec.Payload + 14);
    if (n != rec.Length - 18)
        return false;
    line.Time = DecodeTimeWords(rec.Payload);
    line.Text.assign(reinterpret_cast<const char*>(rec.Payload + 18), n);
    return true;
}

LocalTime DecodeTimeWords(const uint8_t* b)
{
    auto w = [b](int i) { return static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)); };
    LocalTime t;
    t.wDay = w(0);
    t.wHour = w(1);
    t.wMilliseconds = w(2);
    t.wMinute = w(3);
    t.wMonth = w(4);
    t.wSecond = w(5);
    t.wYear = w(6);
    using namespace std::chrono;
    const year_month_day ymd{year{t.wYear}, month{t.wMonth}, day{t.wDay}};
    t.wDayOfWeek = ymd.ok() ? static_cast<uint16_t>(weekday{sys_days{ymd}}.c_encoding()) : 0;
    return t;
}

void EncodeTimeWords(const LocalTime& t, uint8_t* b)
{
    const uint16_t w[7] = {t.wDay, t.wHour, t.wMilliseconds, t.wMinute, t.wMonth, t.wSecond, t.wYear};
    for (int i = 0; i < 7; ++i) {
        b[2 * i] = static_cast<uint8_t>(w[i]);
        b[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
    }
}

void ApplyJournalReader(std::vector<ReaderInfo>& readers, ReaderInfo reader)
{
    for (ReaderInfo& r : readers)
        if (r.Id == reader.Id) {
            r = std::move(reader);
            return;
        }
    readers.push_back(std::move(reader));
}

JournalContents ReadJournalBytes(const uint8_t* data, size_t size)
{
    JournalContents c;
    if (!ReadJournalHeader(data, size, c.Header)) {
        c.Cut = size > 0;
        return c;
    }
    c.HeaderOk = true;
    size_t at = kJournalHeaderBytes;
    c.End = at;
    for (;;) {
        JournalRecord rec;
        const JournalNext next = NextJournalRecord(data, size, at, rec);
        if (next == kJournalNoMore)
            break;
        if (next == kJournalIncomplete) {
            c.Cut = true;
            break;
        }
        bool ok = true;
        switch (rec.Type) {
        case kJournalItem:
        case kJournalTimedItem: {
            ItemBlockView v;
            ok = DecodeJournalItem(rec, v);
            if (ok)
                c.Items.push_back(v);
            break;
        }
        case kJournalReader: {
            ReaderInfo r;
            ok = DecodeJournalReader(rec, r);
            if (ok)
                ApplyJournalReader(c.Readers, std::move(r));
            break;
        }
        case kJournalMessage: {
            CMessageLine line;
            ok = DecodeJournalMessage(rec, line);
            if (ok)
                c.Lines.push_back(std::move(line));
            break;
        }
        case kJournalEnd: c.Ended = true; break;
        default: break;  // a type of a later version
        }
        if (!ok) {
            // A whole record whose payload is not of its type's form: it
            // and what follows are not trusted.
            c.Cut = true;
            break;
        }
        c.End = at;
    }
    return c;
}

std::string EncodeJournalReader(const ReaderInfo& r)
{
    std::string s;
    PutText(s, r.Name);
    PutText(s, r.Product);
    PutText(s, r.Manufacturer);
    PutText(s, r.InstanceId);
    PutText(s, r.Service);
    PutU32(s, static_cast<uint32_t>(r.Id));
    PutU32(s, r.Removed ? 1u : 0u);
    return s;
}

std::string EncodeJournalItem(const CTraceItem& item)
{
    const uint32_t inLen = item.DataIn ? item.DataInLen : 0;
    const uint32_t outLen = item.DataOut ? item.DataOutLen : 0;
    std::string s;
    s.reserve(38 + inLen + outLen + (item.HasTiming ? 16 : 0));
    PutU32(s, item.ItemId);
    PutU32(s, item.CmdId);
    PutU32(s, item.ReaderId);
    PutU32(s, item.Status);
    PutU32(s, inLen);
    s.append(reinterpret_cast<const char*>(item.DataIn.get()), inLen);
    PutU32(s, outLen);
    s.append(reinterpret_cast<const char*>(item.DataOut.get()), outLen);
    uint8_t t[14];
    EncodeTimeWords(item.TimeInsert, t);
    s.append(reinterpret_cast<const char*>(t), 14);
    if (item.HasTiming) {
        PutU64(s, item.TimeComplete);
        PutU64(s, item.Duration);
    }
    return s;
}

std::string EncodeJournalMessage(const CMessageLine& line)
{
    std::string s;
    uint8_t t[14];
    EncodeTimeWords(line.Time, t);
    s.append(reinterpret_cast<const char*>(t), 14);
    PutU32(s, static_cast<uint32_t>(line.Text.size()));
    s += line.Text;
    return s;
}

std::string EncodeJournalHeader(uint64_t started)
{
    std::string s(reinterpret_cast<const char*>(kJournalMagic), sizeof kJournalMagic);
    PutU32(s, kJournalFormat);
    PutU32(s, 0);
    PutU64(s, started);
    PutU32(s, Crc32c(s.data(), s.size()));
    return s;
}

std::string EncodeJournalRecord(uint32_t type, std::string_view payload)
{
    std::string s;
    s.reserve(kJournalRecordHeaderBytes + payload.size());
    PutU32(s, static_cast<uint32_t>(payload.size()));
    PutU32(s, type);
    PutU32(s, Crc32c(payload.data(), payload.size(), Crc32c(s.data(), 8)));
    s.append(payload);
    return s;
}

uint64_t JournalClockNow()
{
    using namespace std::chrono;
    // 1601-01-01 to 1970-01-01: 11644473600 s.
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<uint64_t>(us) * 10u + 116444736000000000ull;
}

// ---- the writer -------------------------------------------------------------------------

CJournalWriter::~CJournalWriter()
{
    if (IsOpen())
        Close(false);
}

void CFileInUse::Take(const std::string& path)
{
    Release();
    m_fd = OpenFileForReading(path.c_str());
    if (m_fd >= 0 && MarkFileInUse(m_fd) != 0)
        Release();
}

void CFileInUse::Release()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

int CJournalWriter::Create(const std::string& path, uint64_t started)
{
    if (IsOpen())
        return EBUSY;
    const int fd = CreateNewFile(path.c_str());
    if (fd < 0)
        return errno;
    // Marked as in use by a live process, so that nobody takes it for one
    // left behind by a crash while it is written (where the file system has
    // no locks the journal is written all the same).
    (void)MarkFileInUse(fd);
    m_fd = fd;
    m_path = path;
    m_error = 0;
    m_stop = false;
    m_written = 0;
    m_buf = EncodeJournalHeader(started);
    m_appended = m_buf.size();
    m_unwritten.clear();
    if (const int err = Flush(true)) {
        ::close(m_fd);
        m_fd = -1;
        std::error_code ec;
        std::filesystem::remove(PathFromUtf8(path), ec);
        return err;
    }
    m_flusher = std::thread([this] { FlusherLoop(); });
    return 0;
}

int CJournalWriter::AppendRecord(uint32_t type, std::string_view payload, uint64_t* payloadAt)
{
    bool flushNow;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_fd < 0)
            return EBADF;
        if (m_error)
            return m_error;
        if (payload.size() > kJournalMaxPayload)
            return EFBIG;
        const size_t at = m_buf.size();
        m_buf.resize(at + kJournalRecordHeaderBytes + payload.size());
        auto* h = reinterpret_cast<uint8_t*>(m_buf.data() + at);
        qw_put_u32(h, static_cast<uint32_t>(payload.size()));
        qw_put_u32(h + 4, type);
        if (!payload.empty())
            std::memcpy(h + kJournalRecordHeaderBytes, payload.data(), payload.size());
        qw_put_u32(h + 8, Crc32c(payload.data(), payload.size(), Crc32c(h, 8)));
        if (payloadAt)
            *payloadAt = m_appended + kJournalRecordHeaderBytes;
        m_appended += kJournalRecordHeaderBytes + payload.size();
        // Much gathered: written by the appender itself, so that memory
        // stays small however fast records come.
        flushNow = m_buf.size() >= (1u << 20);
    }
    if (flushNow)
        return Flush(false);
    return 0;
}

int CJournalWriter::AppendReader(const ReaderInfo& reader)
{
    return AppendRecord(kJournalReader, EncodeJournalReader(reader));
}

int CJournalWriter::AppendItem(const CTraceItem& item)
{
    return AppendRecord(item.HasTiming ? kJournalTimedItem : kJournalItem, EncodeJournalItem(item));
}

int CJournalWriter::AppendItemAt(const CTraceItem& item, uint64_t& payloadAt)
{
    return AppendRecord(item.HasTiming ? kJournalTimedItem : kJournalItem, EncodeJournalItem(item), &payloadAt);
}

int CJournalWriter::WriteNow()
{
    if (m_fd < 0)
        return EBADF;
    return Flush(false);
}

std::string CJournalWriter::TakeUnwritten(uint64_t& from)
{
    std::lock_guard<std::mutex> lock(m_lock);
    from = m_written;
    std::string out;
    out.swap(m_unwritten);
    return out;
}

int CJournalWriter::AppendMessage(const CMessageLine& line)
{
    return AppendRecord(kJournalMessage, EncodeJournalMessage(line));
}

void CJournalWriter::Fail(int err)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_error)
            m_error = err;
        m_unwritten += m_buf;
        m_buf.clear();
    }
    // Whatever part of a record reached the file goes again, so that the
    // journal ends after a whole record.
    TruncateFile(m_fd, m_written);
}

int CJournalWriter::Flush(bool sync)
{
    std::lock_guard<std::mutex> io(m_ioLock);
    std::string out;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_error)
            return m_error;
        out.swap(m_buf);
    }
    const char* p = out.data();
    size_t n = out.size();
    while (n > 0) {
        const long long put = m_writeFn ? m_writeFn(m_fd, p, n) : static_cast<long long>(::write(m_fd, p, n));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            const int err = put < 0 ? errno : EIO;
            // The whole records that reached the file before the failure
            // (a disk that fills takes part of a large write) stay in it.
            const size_t done = out.size() - n;
            size_t whole = 0;
            while (whole + kJournalRecordHeaderBytes <= done) {
                const size_t next = whole + kJournalRecordHeaderBytes +
                                    qw_get_u32(reinterpret_cast<const uint8_t*>(out.data() + whole));
                if (next > done)
                    break;
                whole = next;
            }
            m_written += whole;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_unwritten.assign(out, whole, std::string::npos);
            }
            Fail(err);
            return err;
        }
        p += put;
        n -= static_cast<size_t>(put);
    }
    if (!out.empty()) {
        m_written += out.size();
        m_dirty = true;
    }
    if (sync && m_dirty) {
        if (const int err = SyncFileData(m_fd)) {
            Fail(err);
            return err;
        }
        m_dirty = false;
    }
    // The buffer's memory is kept for the next records.
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_buf.empty() && out.capacity() <= (4u << 20)) {
            out.clear();
            m_buf.swap(out);
        }
    }
    return 0;
}

void CJournalWriter::FlusherLoop()
{
    using clock = std::chrono::steady_clock;
    auto lastSync = clock::now();
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stop) {
        m_wake.wait_for(lock, std::chrono::milliseconds(kJournalWriteMs));
        if (m_stop)
            break;
        const bool sync = clock::now() - lastSync >= std::chrono::milliseconds(kJournalSyncMs - kJournalWriteMs);
        lock.unlock();
        Flush(sync);
        if (sync)
            lastSync = clock::now();
        lock.lock();
    }
}

int CJournalWriter::Sync()
{
    if (m_fd < 0)
        return EBADF;
    return Flush(true);
}

int CJournalWriter::Error() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_error;
}

uint64_t CJournalWriter::Written() const
{
    return m_written;
}

int CJournalWriter::Close(bool end)
{
    if (m_fd < 0)
        return EBADF;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_flusher.joinable())
        m_flusher.join();
    if (end)
        AppendRecord(kJournalEnd, {});
    Flush(true);
    int err = Error();
    if (::close(m_fd) != 0 && !err && errno != EINTR)
        err = errno;
    m_fd = -1;
    return err;
}

void CJournalWriter::Discard()
{
    if (m_fd >= 0) {
        // The file goes: what is still buffered is not written, nor is
        // anything synced to the disk (that wait would be the caller's).
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_flusher.joinable())
            m_flusher.join();
        (void)::close(m_fd);
        m_fd = -1;
    }
    if (!m_path.empty()) {
        std::error_code ec;
        std::filesystem::remove(PathFromUtf8(m_path), ec);
    }
}
