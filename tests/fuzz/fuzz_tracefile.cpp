// Trace files: any bytes opened from memory, from a file and from a pipe (a
// stream of unknown size) give the same result; what opens is rendered,
// saved, reopened and compared.
#include "FuzzRender.h"

#include "files/TraceFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

std::string TempPath()
{
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/fuzz-trace-XXXXXX";
    const int fd = ::mkstemp(path.data());
    FUZZ_CHECK(fd >= 0, "a temporary file can be made");
    ::close(fd);
    return path;
}

void WriteAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void CheckSameDocs(const CVarnoltDoc& a, const CVarnoltDoc& b, const char* what, bool withTime = true)
{
    FUZZ_CHECK(a.GetItemCount() == b.GetItemCount(), what);
    FUZZ_CHECK(a.GetLineCount() == b.GetLineCount(), what);
    for (size_t i = 0; i < a.GetItemCount(); ++i)
        FUZZ_CHECK(fuzz::SameItem(*a.GetItem(i), *b.GetItem(i), withTime), what);
    for (size_t i = 0; i < a.GetLineCount(); ++i)
        FUZZ_CHECK(a.GetLine(i)->Text == b.GetLine(i)->Text && a.GetLine(i)->Time == b.GetLine(i)->Time, what);
    if (withTime)
        FUZZ_CHECK(fuzz::RenderDoc(a) == fuzz::RenderDoc(b), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CVarnoltDoc fromMemory;
    const TraceFileResult rm = ReadTraceBytes(fromMemory, data, size);
    fuzz::RenderDoc(fromMemory);

    // The same bytes as a file.
    const std::string path = TempPath();
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        FUZZ_CHECK(fd >= 0, "the temporary file opens");
        WriteAll(fd, data, size);
        ::close(fd);
    }
    CVarnoltDoc fromFile;
    const TraceFileResult rf = ReadTraceFile(fromFile, path);
    FUZZ_CHECK(rf.Code == rm.Code && rf.Version == rm.Version, "file and memory reads agree");
    // Files older than 105 carry no item times: the items get the time they
    // are read at, which differs between two reads.
    const bool timed = rm.Version != 100;
    CheckSameDocs(fromMemory, fromFile, "file and memory reads give the same trace", timed);

    // The same bytes through a pipe, whose size is not known in advance
    // (written whole before the read, as far as the pipe holds them).
    int fds[2];
    FUZZ_CHECK(::pipe2(fds, O_CLOEXEC) == 0, "a pipe can be made");
    const int capacity = ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    if (capacity > 0 && size <= static_cast<size_t>(capacity)) {
        WriteAll(fds[1], data, size);
        ::close(fds[1]);
        CVarnoltDoc fromPipe;
        const TraceFileResult rp = ReadTraceFile(fromPipe, "/proc/self/fd/" + std::to_string(fds[0]));
        FUZZ_CHECK(rp.Code == rm.Code && rp.Version == rm.Version, "stream and memory reads agree");
        CheckSameDocs(fromMemory, fromPipe, "stream and memory reads give the same trace", timed);
    } else {
        ::close(fds[1]);
    }
    ::close(fds[0]);

    if (rm.Ok()) {
        // Save, reopen, save again: the second save is the first byte for byte.
        const std::string saved = WriteTraceBytes(fromMemory);
        CVarnoltDoc reopened;
        const TraceFileResult rr = ReadTraceBytes(reopened, reinterpret_cast<const uint8_t*>(saved.data()),
                                                  saved.size());
        FUZZ_CHECK(rr.Ok(), "a saved trace reopens");
        FUZZ_CHECK(rr.Version == (fromMemory.HasTiming() ? kTraceFileTimingVersion : kTraceFileVersion),
                   "a saved trace has version 160 with timing, else 150");
        CheckSameDocs(fromMemory, reopened, "a saved trace reopens as it was");
        FUZZ_CHECK(WriteTraceBytes(reopened) == saved, "saving a reopened trace gives the same bytes");

        const TraceFileResult ws = WriteTraceFile(fromMemory, path);
        FUZZ_CHECK(ws.Ok(), "a trace that opened can be written to a file");
    }
    ::unlink(path.c_str());
    return 0;
}
