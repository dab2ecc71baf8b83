// The export writers: any items export to every format, with and without
// hidden secrets, and what comes out is well formed: pcapng blocks that
// chain to the end with one packet per exported exchange, one JSON object
// per line and row, CSV records of equal width (one per row and a title
// record), and UTF-8 throughout.
//
// Input: item records (ItemStream.h).
#include "FuzzCheck.h"
#include "ItemStream.h"

#include "export/Export.h"

#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Exports into a stream in memory and returns its bytes. The string is built with an explicit
// length, so zero bytes in a binary format such as pcapng do not cut it short.
std::string Run(const CExportJob& job, CExportResult& result)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = ::open_memstream(&buf, &len);
    FUZZ_CHECK(out != nullptr, "a memory stream can be opened");
    result = ExportToStream(job, out);
    // Closing flushes the stream and brings buf and len up to date, so both are read only after
    // it. The buffer then belongs to this function, which copies it before freeing it.
    std::fclose(out);
    std::string s(buf ? buf : "", len);
    std::free(buf);
    return s;
}

// The lead byte sets the length of a sequence and the bytes after it must have the form 10xxxxxx.
// For C3 A9, C3 gives n = 2, A9 & C0 is 80, and i moves on by 2.
bool Utf8(const std::string& s)
{
    size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        const unsigned c = p[i];
        size_t n = c < 0x80                   ? 1
                   : (c >= 0xC2 && c <= 0xDF) ? 2
                   : (c >= 0xE0 && c <= 0xEF) ? 3
                   : (c >= 0xF0 && c <= 0xF4) ? 4
                                              : 0;
        // A stray continuation byte gives n = 0. A sequence cut off by the end of the string is
        // refused here, before the loop below could read past it.
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

// A small JSON checker: one value, bounded depth.
struct Json {
    // Only a reference is held, so the checked string has to outlive the checker. All methods
    // share the cursor i and leave it just behind what they accepted; after a failure its place
    // means nothing.
    const std::string& s;
    size_t i = 0;
    void Ws()
    {
        // Line feeds are not skipped, as a value has to stay on its one line.
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
    }
    bool Lit(const char* w)
    {
        const size_t n = std::strlen(w);
        if (s.compare(i, n, w) != 0)
            return false;
        i += n;
        return true;
    }
    bool Str()
    {
        if (i >= s.size() || s[i] != '"')
            return false;
        for (++i; i < s.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                ++i;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c == '\\') {
                if (++i >= s.size())
                    return false;
                if (s[i] == 'u') {
                    // The loop stops on the fourth hex digit, not behind it, because the outer
                    // loop's own step moves past it.
                    for (int k = 0; k < 4; ++k)
                        if (++i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i])))
                            return false;
                } else if (!std::strchr("\"\\/bfnrt", s[i])) {
                    return false;
                }
            }
        }
        return false;
    }
    // Takes a run of number characters without checking their order. A character that starts no
    // value leaves i at start, and that makes Value fail.
    bool Num()
    {
        const size_t start = i;
        if (i < s.size() && s[i] == '-')
            ++i;
        while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.' || s[i] == 'e' ||
                                s[i] == 'E' || s[i] == '+' || s[i] == '-'))
            ++i;
        return i > start;
    }
    bool Value(int depth)
    {
        // Bounds the recursion: the outermost value has depth 0, and one at depth 17 is refused.
        if (depth > 16)
            return false;
        Ws();
        if (i >= s.size())
            return false;
        const char c = s[i];
        bool ok;
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++i;
            Ws();
            // Empty containers are handled before the loop, which demands a member each time
            // round. That is also why a comma right before the closing bracket is refused.
            if (i < s.size() && s[i] == close) {
                ++i;
                return true;
            }
            for (;;) {
                if (c == '{') {
                    Ws();
                    if (!Str())
                        return false;
                    Ws();
                    if (i >= s.size() || s[i++] != ':')
                        return false;
                }
                if (!Value(depth + 1))
                    return false;
                Ws();
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < s.size() && s[i] == close) {
                    ++i;
                    return true;
                }
                return false;
            }
        }
        if (c == '"')
            ok = Str();
        else if (c == 't')
            ok = Lit("true");
        else if (c == 'f')
            ok = Lit("false");
        else if (c == 'n')
            ok = Lit("null");
        else
            ok = Num();
        return ok;
    }
};

void CheckJsonl(const std::string& out, size_t rows)
{
    size_t lines = 0, start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        FUZZ_CHECK(end != std::string::npos, "every JSON line ends in a line feed");
        const std::string line = out.substr(start, end - start);
        Json j{line};
        FUZZ_CHECK(!line.empty() && line[0] == '{', "every line is an object");
        // The cursor must reach the end of the line, so a second value or stray text behind the
        // object fails.
        FUZZ_CHECK(j.Value(0) && j.i == line.size(), "every line is one JSON value");
        ++lines;
        start = end + 1;
    }
    FUZZ_CHECK(lines == rows, "one JSON line per row");
}

void CheckCsv(const std::string& out, size_t rows)
{
    // Fields start at 1 because commas separate them: a,"b,c" has one comma outside quotes and so
    // counts as 2 fields.
    size_t records = 0, fields = 1, width = 0;
    bool quoted = false, fieldStart = true;
    for (size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (quoted) {
            if (c == '"') {
                // A doubled quote stands for one quote inside the field, so both are passed over
                // and the field stays open.
                if (i + 1 < out.size() && out[i + 1] == '"')
                    ++i;
                else
                    quoted = false;
            }
            continue;
        }
        if (c == '"') {
            FUZZ_CHECK(fieldStart, "a quote opens a field");
            quoted = true;
        } else if (c == ',') {
            ++fields;
            fieldStart = true;
            continue;
        } else if (c == '\r') {
            FUZZ_CHECK(i + 1 < out.size() && out[i + 1] == '\n', "records end in CRLF");
            ++i;
            // The title record sets the width that later records are measured against.
            if (records == 0)
                width = fields;
            FUZZ_CHECK(fields == width, "every record has the title record's width");
            ++records;
            fields = 1;
            fieldStart = true;
            continue;
        } else {
            FUZZ_CHECK(c != '\n', "a bare line feed stands only in a quoted field");
        }
        // Reached after an opening quote or a plain character; separators skip it with continue,
        // so the next character still counts as a field's start.
        fieldStart = false;
    }
    FUZZ_CHECK(!quoted, "no quoted field is left open");
    // Records are counted at their CRLF, so a last record without one leaves the count short.
    FUZZ_CHECK(records == rows + 1, "a title record and one record per row");
    FUZZ_CHECK(width == 20 || width == 21, "20 columns, 21 with Duration");
}

// Walks the blocks by their own lengths. With a length of 28 at offset 0, the repeated length is
// read at 24 and the next block starts at 28.
void CheckPcapng(const std::string& out, uint64_t packets)
{
    auto u32 = [&](size_t at) {
        const auto* p = reinterpret_cast<const uint8_t*>(out.data()) + at;
        return fuzz::Get32(p);
    };
    size_t at = 0;
    uint64_t epbs = 0;
    bool first = true;
    while (at < out.size()) {
        // Type, length and repeated length take 4 bytes each. This must come before the reads
        // below, since u32 checks no bounds.
        FUZZ_CHECK(out.size() - at >= 12, "a block has its head and tail");
        const uint32_t type = u32(at), len = u32(at + 4);
        // A minimum of 12 keeps the read of the tail inside the block and makes each round move
        // forward.
        FUZZ_CHECK(len >= 12 && len % 4 == 0 && len <= out.size() - at, "a block's length fits");
        FUZZ_CHECK(u32(at + len - 4) == len, "a block ends with its length");
        FUZZ_CHECK(!first || type == 0x0A0D0D0A, "the file starts with a section header");
        // Type 6 is pcapng's enhanced packet block; other types are walked over but not counted.
        if (type == 6)
            ++epbs;
        first = false;
        at += len;
    }
    FUZZ_CHECK(epbs == packets, "one packet block per exported exchange");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ItemStream stream(data, size, 32);
    CExportJob job;
    // The job borrows the items, so stream has to live until the last export is done.
    for (CTraceItem* item : stream.items)
        job.Rows.push_back(item);
    ReaderInfo reader;
    reader.Name = "Virtual reader 0";
    // The two escaped bytes are one UTF-8 character, which gives the exports text beyond ASCII.
    reader.Product = "Virtual \xC3\xA9 reader";
    // Stream items carry reader id 0 or 1, so those with 0 have no entry in the job's reader list.
    reader.Id = 1;
    job.Readers.push_back(reader);
    for (bool hide : {false, true}) {
        job.HideSecrets = hide;
        for (EExportFormat f : {EExportFormat::Pcapng, EExportFormat::Jsonl, EExportFormat::Csv, EExportFormat::Text}) {
            job.Format = f;
            CExportResult r;
            const std::string out = Run(job, r);
            FUZZ_CHECK(r.Ok(), "an export to memory succeeds");
            switch (f) {
            case EExportFormat::Pcapng:
                CheckPcapng(out, r.Items);
                // Pcapng may leave rows out, so its packets are held against r.Items; JSON Lines
                // and CSV must show all rows.
                FUZZ_CHECK(r.Items + r.Skipped == job.Rows.size(), "every row is a packet or counted as left out");
                break;
            case EExportFormat::Jsonl:
                FUZZ_CHECK(Utf8(out), "JSON Lines are UTF-8");
                CheckJsonl(out, job.Rows.size());
                break;
            case EExportFormat::Csv:
                FUZZ_CHECK(Utf8(out), "CSV is UTF-8");
                CheckCsv(out, job.Rows.size());
                break;
            case EExportFormat::Text: FUZZ_CHECK(Utf8(out), "the text is UTF-8"); break;
            }
        }
    }
    return 0;
}
