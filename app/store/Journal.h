// The recording's journal: an append-only file of self-delimiting,
// checksummed records, written while a recording runs and readable at any
// moment: while it grows, after a normal end and after a crash.
//
// Layout (all integers little-endian, no padding):
//
//   header, 28 bytes:
//     0  8  magic "QTRJ\r\n\x1a\n"
//     8  u32 format version (1)
//    12  u32 flags (0; readers ignore bits they do not know)
//    16  u64 start of the recording, 100 ns units since 1601-01-01 UTC
//    24  u32 CRC-32C of bytes 0..23
//
//   then records, one after the other, each 12 + L bytes:
//     0  u32 L, the payload's length (at most kJournalMaxPayload)
//     4  u32 type
//     8  u32 CRC-32C of bytes 0..7 followed by the L payload bytes
//    12  L bytes of payload
//
// Record types and their payloads:
//   1 reader        name, product, manufacturer, registry path and service,
//                   each a u32 byte count and that many UTF-8 bytes (the count
//                   0xFFFFFFFF for an absent text, no bytes), then the id
//                   (s32) and the removed mark (u32). A reader with the id of
//                   an earlier one replaces it in its place (a reader marked
//                   removed).
//   2 item          an item block of trace file version 150 (item number,
//                   code, reader id, status, input length and bytes, output
//                   length and bytes, 14 bytes of time words).
//   3 timed item    the same block followed by the completion time and the
//                   duration (u64 each, 100 ns units).
//   4 message line  14 bytes of time words, u32 T, T bytes of UTF-8 text.
//   5 end           the recording ended normally (empty payload).
// Records of other types are skipped, so that later versions can add some.
//
// Reading stops at the first record that is not whole: fewer bytes than its
// header promises (the writer was cut off, or it is still writing), a CRC
// that does not match, a length beyond the limit or a payload that does not
// have the form of its type. Everything before it is kept; a journal that
// is still growing is read again from that offset later on.
#pragma once

#include "store/TraceItem.h"
#include "store/ReaderInfo.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

inline constexpr uint8_t kJournalMagic[8] = {'Q', 'T', 'R', 'J', '\r', '\n', 0x1A, '\n'};
inline constexpr uint32_t kJournalFormat = 1;
inline constexpr size_t kJournalHeaderBytes = 28;
inline constexpr size_t kJournalRecordHeaderBytes = 12;
// A record never holds more than 64 MiB (an item's data lengths are
// limited by the capture record they come from).
inline constexpr uint32_t kJournalMaxPayload = 64u << 20;

enum JournalRecordType : uint32_t {
    kJournalReader = 1,
    kJournalItem = 2,
    kJournalTimedItem = 3,
    kJournalMessage = 4,
    kJournalEnd = 5,
};

// Whether the bytes begin with the journal's magic (at least 8 bytes).
bool IsJournal(const uint8_t* data, size_t size);

struct JournalHeader {
    uint32_t Format = 0;
    uint32_t Flags = 0;
    uint64_t Started = 0;  // 100 ns units since 1601-01-01 UTC
};

// Reads the header: false when the bytes are too few, the magic or the
// CRC do not match or the format is not one this program reads.
bool ReadJournalHeader(const uint8_t* data, size_t size, JournalHeader& header);

// One record at hand; Payload points into the bytes read.
struct JournalRecord {
    uint32_t Type = 0;
    const uint8_t* Payload = nullptr;
    uint32_t Length = 0;
};

enum JournalNext : int {
    kJournalRecord = 0,      // a whole record: rec is filled, offset moved past it
    kJournalNoMore = 1,      // offset is at the end of the bytes
    kJournalIncomplete = 2,  // bytes remain that are not a whole record
};

// The record at offset of data[0, size). Checks the length and the CRC only;
// the payload's form is checked by the Decode functions below.
JournalNext NextJournalRecord(const uint8_t* data, size_t size, size_t& offset, JournalRecord& rec);

// An item block of trace file version 150 (and earlier, see TraceBlockForm)
// as it lies in the bytes: nothing is copied.
struct ItemBlockView {
    uint32_t ItemId = 0;
    uint32_t CmdId = 0;
    uint32_t ReaderId = 0;
    uint32_t Status = 0;
    uint32_t InLen = 0;
    uint32_t OutLen = 0;
    const uint8_t* In = nullptr;
    const uint8_t* Out = nullptr;
    const uint8_t* Time = nullptr;  // 14 bytes of time words
    bool HasTiming = false;
    uint64_t TimeComplete = 0;
    uint64_t Duration = 0;
};

// The payloads' forms: false when the payload does not have it exactly.
bool DecodeJournalItem(const JournalRecord& rec, ItemBlockView& item);
bool DecodeJournalReader(const JournalRecord& rec, ReaderInfo& reader);
bool DecodeJournalMessage(const JournalRecord& rec, CMessageLine& line);

// Time words (day, hour, millisecond, minute, month, second, year) and back;
// the day of the week is given back for a valid date.
LocalTime DecodeTimeWords(const uint8_t* p);
void EncodeTimeWords(const LocalTime& t, uint8_t* p);

// The whole of a journal read at once: its header, readers, items (in
// record order), message lines, where the whole records end and whether a
// record that is not whole follows.
struct JournalContents {
    bool HeaderOk = false;
    JournalHeader Header;
    std::vector<ReaderInfo> Readers;
    std::vector<ItemBlockView> Items;  // point into the bytes read
    std::vector<CMessageLine> Lines;
    size_t End = 0;      // offset after the last whole record
    bool Cut = false;    // bytes after End that are not a whole record
    bool Ended = false;  // an end record was read
};
// Reads data[0, size) as a journal; the items point into data.
JournalContents ReadJournalBytes(const uint8_t* data, size_t size);

// Folds a reader record into a reader list: the reader with the same id is
// replaced in its place, a new one is appended.
void ApplyJournalReader(std::vector<ReaderInfo>& readers, ReaderInfo reader);

// The payloads, for writers and tests.
std::string EncodeJournalReader(const ReaderInfo& reader);
// An item block of version 150; with timing the completion time and the
// duration follow (a record of type kJournalTimedItem).
std::string EncodeJournalItem(const CTraceItem& item);
std::string EncodeJournalMessage(const CMessageLine& line);
std::string EncodeJournalHeader(uint64_t started);
std::string EncodeJournalRecord(uint32_t type, std::string_view payload);

// The moment now in 100 ns units since 1601-01-01 UTC (the header's clock).
uint64_t JournalClockNow();

// Holds the in-use mark (MarkFileInUse) on a file while it lives or until
// Release: a window that owns a journal (its recording's, or the one an
// unsaved trace was recovered from) keeps other windows from offering it
// for recovery.
class CFileInUse {
public:
    CFileInUse() = default;
    ~CFileInUse() { Release(); }
    CFileInUse(const CFileInUse&) = delete;
    CFileInUse& operator=(const CFileInUse&) = delete;
    // Marks path (a file that cannot be opened is simply not marked).
    void Take(const std::string& path);
    void Release();

private:
    int m_fd = -1;
};

// Appends records to a journal file and makes them durable.
//
// Records are gathered in memory and written to the file at least every
// kJournalWriteMs milliseconds (so that a killed process loses nothing older)
// and made durable with fdatasync at least once a second, by a thread of the
// writer's own; Append never waits for the disk unless a lot is gathered.
// Every member may be called from any thread.
//
// Failures (a full disk, an I/O error) stick: the writer stops writing, the
// file is cut back to its last whole record, so that it stays readable, and
// Error() tells the errno; every later Append fails.
class CJournalWriter {
public:
    static constexpr int kJournalWriteMs = 200;
    static constexpr int kJournalSyncMs = 1000;

    CJournalWriter() = default;
    ~CJournalWriter();
    CJournalWriter(const CJournalWriter&) = delete;
    CJournalWriter& operator=(const CJournalWriter&) = delete;

    // Creates the journal at path (which must not exist yet: an older
    // journal is never overwritten) and writes its header. 0 or an errno.
    int Create(const std::string& path, uint64_t started = JournalClockNow());

    // 0, or the errno of the failure that stopped the writer.
    int AppendReader(const ReaderInfo& reader);
    int AppendItem(const CTraceItem& item);
    int AppendMessage(const CMessageLine& line);
    int AppendRecord(uint32_t type, std::string_view payload, uint64_t* payloadAt = nullptr);
    // AppendItem that tells where the item's payload (its item block) lies
    // in the file once it is written: the file's bytes from payloadAt on.
    int AppendItemAt(const CTraceItem& item, uint64_t& payloadAt);
    // Writes what is gathered (no sync). 0 or an errno.
    int WriteNow();
    // After a failure: the whole records that were taken but never reached
    // the file, and the offset they would have had (given once).
    std::string TakeUnwritten(uint64_t& from);

    // Writes what is gathered and makes it durable now. 0 or an errno.
    int Sync();
    // Writes the end record (when end is set), syncs and closes the file;
    // the file stays. 0 or the first errno of the writer's life.
    int Close(bool end = true);
    // Closes (without an end record; nothing buffered is written, nothing
    // waits for the disk) and removes the file.
    void Discard();

    bool IsOpen() const { return m_fd >= 0; }
    int Error() const;
    const std::string& Path() const { return m_path; }
    // Bytes of whole records written to the file so far.
    uint64_t Written() const;

    // For tests: the writes go through this function instead of write(2)
    // (returns bytes written or -1 with errno set).
    using WriteFn = long long (*)(int fd, const void* data, size_t n);
    void SetWriteFunction(WriteFn fn) { m_writeFn = fn; }

private:
    int Flush(bool sync);  // takes m_ioLock itself
    void Fail(int err);    // m_ioLock held
    void FlusherLoop();

    std::string m_path;
    int m_fd = -1;
    WriteFn m_writeFn = nullptr;

    mutable std::mutex m_lock;  // m_buf, m_error, m_stop
    std::string m_buf;
    uint64_t m_appended = 0;  // bytes taken so far (written or gathered)
    std::string m_unwritten;  // after a failure: the records lost to the file
    int m_error = 0;
    bool m_stop = false;
    std::condition_variable m_wake;

    std::mutex m_ioLock;  // the writes and syncs, m_dirty
    std::atomic<uint64_t> m_written{0};
    bool m_dirty = false;

    std::thread m_flusher;
};
