/*
 * Judges a trace file by its first four bytes, with no document involved: they must hold either a
 * readable version number or the mark of a recording's journal.
 */
#include "files/TraceFilePeek.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "base/SystemCalls.h"
#include "store/Journal.h"

TraceFileResult PeekTraceFile(const std::string& path)
{
    TraceFileResult r;
    struct stat st {};
    const int fd = OpenTraceFileForReading(path, st, r);
    if (fd < 0)
        return r;
    unsigned char head[4];
    // (A recording's journal starts "QTRJ"; the reader takes it whole.)
    size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = ::read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // errno is saved first, since building the message and closing the descriptor may both
            // change it.
            r.SystemError = errno;
            r.Code = kTraceFileIoError;
            r.Message = FileErrorText(r.SystemError, path);
            ::close(fd);
            return r;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got < sizeof head) {
        r.Code = kTraceFileEndOfFile;
        r.Message = EndOfFileText();
        return r;
    }
    // The bytes are put together lowest first whatever the machine's own order: 96 00 00 00 gives
    // 150.
    const auto version = static_cast<int32_t>(static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                                              static_cast<uint32_t>(head[2]) << 16 |
                                              static_cast<uint32_t>(head[3]) << 24);
    r.Version = version;
    // This has to come before the version check, which would refuse the four letters as a number.
    // The fresh result drops the Version set above.
    if (head[0] == kJournalMagic[0] && head[1] == kJournalMagic[1] && head[2] == kJournalMagic[2] &&
        head[3] == kJournalMagic[3])
        return TraceFileResult{};
    if (!IsReadableTraceVersion(version)) {
        r.Code = kTraceFileBadVersion;
        r.Message = "unsupported trace file version " + std::to_string(version);
    }
    return r;
}
