// Pieces shared by the export writers: the buffered output, hex helpers, the
// command APDU's fields, the hiding of secrets, and the names and times the
// writers take from the rest of the program.
#pragma once

#include "base/Decimal.h"
#include "decode/Secrets.h"
#include "export/Export.h"
#include "text/Apdu.h"
#include "text/Codes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace exportfmt {

// ---- output ----------------------------------------------------------------

// Output collected in memory and written to the stream in large pieces.
class CSink {
public:
    explicit CSink(FILE* out) : m_out(out) { Buf.reserve(kFlushAt + 65536); }
    std::string Buf;
    // Writes the buffer once it is large; false once a write has failed.
    bool Maybe() { return Buf.size() < kFlushAt ? !m_failed : Flush(); }
    bool Flush();
    bool Failed() const { return m_failed; }
    int Errno() const { return m_errno; }

private:
    static constexpr size_t kFlushAt = 1u << 20;
    FILE* m_out;
    bool m_failed = false;
    int m_errno = 0;
};

inline constexpr char kHexDigits[] = "0123456789ABCDEF";

inline void AppendHexByte(std::string& out, uint8_t b)
{
    const char d[2] = {kHexDigits[b >> 4], kHexDigits[b & 0xF]};
    out.append(d, 2);
}
// digits upper-case hex digits of v.
void AppendHexWord(std::string& out, uint32_t v, int digits);

// ---- data of one item ------------------------------------------------------

inline uint32_t InLen(const CTraceItem& item)
{
    return item.DataIn ? item.DataInLen : 0;
}
inline uint32_t OutLen(const CTraceItem& item)
{
    return item.DataOut ? item.DataOutLen : 0;
}

// ---- secrets ---------------------------------------------------------------

// Hex of data with every byte inside span (offsets relative to base) as
// "**"; sep after every byte when not 0.
void AppendHexMasked(std::string& out, const uint8_t* data, uint32_t size, uint32_t base, const CSecretSpan* span,
                     char sep = 0);

// ---- texts and times ---------------------------------------------------------

// The length of the well-formed multi-byte UTF-8 sequence at p (n bytes
// there): a lead byte and its continuation bytes, no overlong form, no
// surrogate, at most U+10FFFF; 0 when there is none.
size_t Utf8SequenceAt(const uint8_t* p, size_t n);
// Appends s as UTF-8: every byte sequence that is not UTF-8 (a lone
// continuation byte, an overlong form, a surrogate, a cut sequence) becomes
// U+FFFD, as JSON Lines writes it.
void AppendUtf8(std::string& out, std::string_view s);
// Whether a local time is a date and time of day (year 1 to 9999, the
// month's days, hours below 24, minutes and seconds below 60, milliseconds
// below 1000).
bool IsValidLocalTime(const LocalTime& t);

// ---- what the writers take from the rest of the program -------------------

// Request name: the decoder's name of the I/O control code
// (IOCTL_SMARTCARD_...), else the command list's text; nullptr when neither
// knows it.
const char* RequestName(uint32_t code);
// Completion status name (NTSTATUS, or its parts for an unknown value).
std::string StatusName(uint32_t status);
// Instruction name in the context of its class; nullptr when not known.
const char* InstructionName(uint8_t cla, uint8_t ins, int p1 = -1);
// Meaning of a status word after a command (ins < 0: none known).
std::string SwMeaning(uint8_t sw1, uint8_t sw2, uint8_t cla, int ins);

// Completion time (100 ns units since 1601-01-01 UTC) and duration (100 ns
// units) of an item that has timing.
struct CItemTiming {
    uint64_t Completion = 0;
    uint64_t Duration = 0;
};
std::optional<CItemTiming> ItemTiming(const CTraceItem& item);
// The text of the command list's "Duration" column for a duration in 100 ns
// units.
std::string DurationColumnText(uint64_t duration100ns);

// The job's readers by reader id.
class CReaderIndex {
public:
    explicit CReaderIndex(const CExportJob& job);
    // nullptr when the trace has no reader of that id.
    const ReaderInfo* Find(uint32_t id) const
    {
        const auto it = m_byId.find(id);
        return it == m_byId.end() ? nullptr : it->second;
    }

private:
    std::unordered_map<uint32_t, const ReaderInfo*> m_byId;
};

// The reader's name for the outputs: Product, else Name, else empty.
std::string ReaderName(const ReaderInfo* reader);

// Microseconds since 1970-01-01 UTC of an insertion time, read as the local
// time of this machine (the trace keeps no time zone).
class CLocalClock {
public:
    uint64_t Micros(const LocalTime& t);

private:
    // The last hour converted: its fields and its seconds since 1970.
    uint32_t m_key = 0xFFFFFFFFu;
    uint16_t m_year = 0;
    int64_t m_hourStart = 0;
};

// ---- writers ---------------------------------------------------------------

class CWriter {
public:
    virtual ~CWriter() = default;
    virtual void Begin() {}
    // One exported row: its item and its position in the job's Rows.
    virtual void Item(const CTraceItem& item, size_t row) = 0;
    virtual void End() {}
    uint64_t Written = 0;
    uint64_t Skipped = 0;
};

// The writers; each appends to sink.Buf and never flushes on its own.
std::unique_ptr<CWriter> MakePcapngWriter(const CExportJob& job, CSink& sink);
std::unique_ptr<CWriter> MakeJsonlWriter(const CExportJob& job, CSink& sink);
std::unique_ptr<CWriter> MakeCsvWriter(const CExportJob& job, CSink& sink);
std::unique_ptr<CWriter> MakeTextWriter(const CExportJob& job, CSink& sink);

}  // namespace exportfmt
