/*
 * Writes a command's output so that a regular file changes at its path only once the new one is
 * whole. Begin sorts OUT by kind: files get a temporary file in the same folder, standard output
 * and streams are written in place. The bytes go through Write, through Stream, or by name into
 * TempPath; Commit then closes and renames the temporary over the target, while Discard removes
 * it. The temporary's path is mirrored in g_pending, from which a signal handler can delete it.
 * SaveTraceInto and SaveStoreInto run the steps after Begin for a whole trace.
 */
#include "SafeOutput.h"

#include "Command.h"

#include <filesystem>

#include "base/SystemCalls.h"
#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"
#include "files/StoreFile.h"
#include "files/TraceFile.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qtr {

namespace {

// The temporary file being written, for RemovePendingTempFile.
char g_pending[4096];

// The path is copied into a fixed array because a signal handler reads it and must not touch the
// heap. A path of 4096 bytes or more does not fit with its terminator; the slot is then emptied,
// so that no cut-off name is ever unlinked.
void SetPending(const std::string& path)
{
    if (path.size() < sizeof g_pending) {
        std::memcpy(g_pending, path.c_str(), path.size() + 1);
    } else {
        g_pending[0] = '\0';
    }
}

// Clears the slot only when it holds this path, so finishing one output does not drop the
// registration of another begun later.
void ClearPending(const std::string& path)
{
    if (path == g_pending)
        g_pending[0] = '\0';
}

// Gives a folder that can be examined in every case: "t.qtr" gives ".", "/t.qtr" gives "/", and
// "a/t.qtr" gives "a".
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string NameOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string SystemReason(int err)
{
    if (IsQuotaError(err))
        return "disk quota exceeded";
    switch (err) {
    case ENOENT: return "not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EISDIR: return "is a folder";
    case ENOTDIR: return "a part of the path is not a folder";
    case ENOSPC: return "no space left on device";
    case EROFS: return "read-only file system";
    case ENAMETOOLONG: return "name too long";
    case ELOOP: return "too many symbolic links";
    case EIO: return "input/output error";
    default: break;
    }
    std::string s = std::strerror(err);
    // Fits the system's text into the middle of a sentence: "Broken pipe" becomes "broken pipe".
    // Two capitals at the start are taken for an abbreviation and kept.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

CSafeOutput::CSafeOutput(std::string out) : m_out(std::move(out)) {}

// A caller may return early after any failure: what was not committed is removed here.
CSafeOutput::~CSafeOutput()
{
    if (!m_committed)
        Discard();
}

std::string CSafeOutput::Name() const
{
    return m_kind == Kind::Stdout ? std::string("standard output") : m_out;
}

std::string CSafeOutput::Fail(int err) const
{
    // An err of 0 stands for a failure that left no errno and is reported as EIO.
    return Name() + ": cannot write: " + SystemReason(err ? err : EIO);
}

bool CSafeOutput::Begin(std::string& error)
{
    // Drops what an earlier Begin left, so that one object can be begun again.
    Discard();
    m_committed = false;
    m_refused = false;
    m_kind = Kind::File;
    if (m_out == "-") {
        m_kind = Kind::Stdout;
        return true;
    }
    if (m_out.empty() || m_out.back() == '/') {
        error = (m_out.empty() ? std::string("''") : m_out) + ": cannot write: not a file name";
        // m_refused marks an OUT that cannot be written because of what it is; it stays false when
        // a system call failed.
        m_refused = true;
        return false;
    }
    const OutputTarget target = ExamineOutput(m_out);
    if (target.Error != 0) {
        error = m_out + ": cannot write: " + SystemReason(target.Error);
        return false;
    }
    // Access checks, the temporary's folder and the final rename use this examined path, while
    // messages go on naming OUT as the user typed it.
    m_target = target.Path;
    switch (target.Kind) {
    case EOutputKind::Folder:
        error = m_out + ": cannot write: is a folder";
        m_refused = true;
        return false;
    case EOutputKind::BlockDevice:
        error = m_out + ": cannot write: is a block device (qtr writes files, FIFOs and character devices)";
        m_refused = true;
        return false;
    case EOutputKind::Socket:
        error = m_out + ": cannot write: is a socket (qtr writes files, FIFOs and character devices)";
        m_refused = true;
        return false;
    case EOutputKind::Other:
        error = m_out + ": cannot write: is neither a file, a FIFO nor a character device";
        m_refused = true;
        return false;
    case EOutputKind::Stream:
        // Opened when the first bytes are written: a FIFO's open waits for
        // its reader, which may start only once qtr has begun.
        if (::access(m_target.c_str(), W_OK) != 0) {
            error = Fail(errno);
            return false;
        }
        m_kind = Kind::Stream;
        return true;
    case EOutputKind::NewFile:
    case EOutputKind::RegularFile: break;
    }
    struct stat st {};
    const std::string folder = FolderOf(m_target);
    if (::stat(folder.c_str(), &st) != 0) {
        const int err = errno;
        error = m_out + ": cannot write: folder " + folder + ": " + SystemReason(err);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = m_out + ": cannot write: " + folder + " is not a folder";
        return false;
    }
    // The temporary lies in the target's own folder because a rename cannot cross file systems.
    // For "out/t.qtr" the pattern is "out/.t.qtr.tmp-XXXXXX"; CreateTempFile leaves the name it
    // used in temp.
    std::string temp = folder + "/." + NameOf(m_target) + ".tmp-XXXXXX";
#ifndef _WIN32
    // A signal between the file's creation and its registration would leave
    // it behind: held back until it is known.
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, &before);
#endif
    const int fd = CreateTempFile(temp);
    // Saved at once, since the calls that follow may change errno before the failure is reported.
    const int createErr = errno;
    if (fd >= 0)
        SetPending(temp);
#ifndef _WIN32
    sigprocmask(SIG_SETMASK, &before, nullptr);
#endif
    if (fd < 0) {
        error = Fail(createErr);
        return false;
    }
    // An OUT replaced keeps its permissions; a new one gets what a new file
    // gets: 0666 less the umask.
    SetFileMode(fd, target.Kind == EOutputKind::RegularFile ? target.Mode : NewFileMode());
    ::close(fd);
    // Set only after creation succeeded, so a nonempty m_temp means there is a file for Commit to
    // rename or Discard to remove. The descriptor is already closed: writers open the file again
    // by name.
    m_temp = temp;
    return true;
}

bool CSafeOutput::OpenInPlace(std::string& error)
{
    if (m_fd >= 0)
        return true;
    switch (m_kind) {
    case Kind::Stdout:
        // What printf has buffered must go out before raw writes to descriptor 1, or the two would
        // appear in the wrong order.
        std::fflush(stdout);
        m_fd = 1;
        return true;
    case Kind::Stream: m_fd = OpenStreamForWriting(m_target.c_str()); break;
    case Kind::File:
        if (m_temp.empty()) {
            error = m_out + ": cannot write: nothing was begun";
            return false;
        }
        m_fd = OpenFileForWriting(m_temp.c_str());
        break;
    }
    if (m_fd < 0) {
        error = Fail(errno);
        return false;
    }
    return true;
}

bool CSafeOutput::Write(const void* data, size_t len, std::string& error)
{
    if (!OpenInPlace(error))
        return false;
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        // One call writes at most 1 GiB, which keeps the length within unsigned; 2.5 GiB takes at
        // least three calls.
        const unsigned chunk = len > (1u << 30) ? (1u << 30) : static_cast<unsigned>(len);
        const auto put = ::write(m_fd, p, chunk);
        if (put < 0 && errno == EINTR)
            continue;
        // Fewer bytes than asked is no error: p and len advance by what was taken and the loop
        // goes on. A result of 0 is made an error, as retrying it could loop forever.
        if (put <= 0) {
            error = Fail(put < 0 ? errno : EIO);
            return false;
        }
        p += put;
        len -= static_cast<size_t>(put);
    }
    return true;
}

// The stream belongs to this object: Commit or Discard closes it, so the caller must not. Repeated
// calls return the same stream.
std::FILE* CSafeOutput::Stream(std::string& error)
{
    if (m_stream)
        return m_stream;
    if (!OpenInPlace(error))
        return nullptr;
    // A stream of its own on a copy of the descriptor: closing it leaves
    // standard output open.
    const int fd = m_kind == Kind::Stdout ? ::dup(m_fd) : m_fd;
    m_stream = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (!m_stream) {
        error = Fail(errno);
        if (fd >= 0 && fd != m_fd)
            ::close(fd);
        return nullptr;
    }
    if (m_kind != Kind::Stdout)
        m_fd = -1;  // the stream owns it now
    return m_stream;
}

// Buffered bytes can still fail at the flush or the close, so both are checked before the rename.
// The first error is the one reported, and after it the temporary is discarded, leaving a former
// OUT file as it was.
bool CSafeOutput::Commit(std::string& error)
{
    int err = 0;
    if (m_stream) {
        // ferror may report a write that failed long ago, whose errno is lost. Clearing errno
        // first keeps an unrelated old value out of the message; EIO is used instead.
        errno = 0;
        if (std::fflush(m_stream) != 0 || std::ferror(m_stream))
            err = errno ? errno : EIO;
        if (std::fclose(m_stream) != 0 && err == 0)
            err = errno ? errno : EIO;
        m_stream = nullptr;
    }
    if (m_fd >= 0) {
        // Descriptor 1 belongs to the whole process and stays open. A close interrupted by a
        // signal is not counted as a failed write.
        if (m_fd != 1 && ::close(m_fd) != 0 && err == 0 && errno != EINTR)
            err = errno;
        m_fd = -1;
    }
    if (err) {
        error = Fail(err);
        Discard();
        return false;
    }
    // Output in place has nothing to rename: its bytes have already gone out, and Discard could
    // not take them back either.
    if (InPlace()) {
        m_committed = true;
        return true;
    }
    if (m_temp.empty()) {
        error = m_out + ": cannot write: nothing was written";
        return false;
    }
    if (const int renameErr = RenameOver(m_temp, m_target); renameErr != 0) {
        error = Fail(renameErr);
        Discard();
        return false;
    }
    // Unregistered only after the rename, so a signal before it still finds the temporary to
    // delete. With m_temp empty, a later Discard has no file to remove.
    ClearPending(m_temp);
    m_temp.clear();
    m_committed = true;
    return true;
}

// Can be called in any state and repeatedly, as each member is reset once released. Errors from
// closing are ignored because the content is being given up.
void CSafeOutput::Discard()
{
    if (m_stream) {
        std::fclose(m_stream);
        m_stream = nullptr;
    }
    if (m_fd >= 0) {
        if (m_fd != 1)
            ::close(m_fd);
        m_fd = -1;
    }
    if (m_temp.empty())
        return;
    ClearPending(m_temp);
    ::unlink(m_temp.c_str());
    m_temp.clear();
}

std::string CSafeOutput::NameTheOutput(std::string message) const
{
    // File writers are given the temporary's path and may name it in their messages; each
    // occurrence is turned back into OUT as typed. This works only while m_temp is still set.
    if (!m_temp.empty())
        for (size_t at; (at = message.find(m_temp)) != std::string::npos;)
            message.replace(at, m_temp.size(), m_out);
    return message;
}

bool SaveTraceInto(CSafeOutput& output, CVarnoltDoc& doc, int32_t version, std::string& error)
{
    if (output.InPlace()) {
        // A pipe or a device cannot be written at an offset: the file is
        // made whole in memory, its version known, then written.
        const std::string bytes = WriteTraceBytes(doc, version);
        if (!output.Write(bytes.data(), bytes.size(), error)) {
            output.Discard();
            return false;
        }
        return output.Commit(error);
    }
    const TraceFileResult w = FileCommands::Save(doc, output.TempPath(), {}, version);
    if (!w.Ok()) {
        // In qtr's words, as every other output failure.
        error = w.SystemError ? output.Name() + ": cannot write: " + SystemReason(w.SystemError)
                              : output.NameTheOutput(w.Message.empty() ? output.Path() + ": cannot write" : w.Message);
        // Comes after the message is built, because Discard empties m_temp, which NameTheOutput
        // searches for.
        output.Discard();
        return false;
    }
    return output.Commit(error);
}

// Takes the same two ways as SaveTraceInto, for rows held in a store. The output must have been
// begun, and on failure it is already discarded on return.
bool SaveStoreInto(CSafeOutput& output, const CTraceStore& store, int32_t version, std::string& error)
{
    if (output.InPlace()) {
        const std::string bytes = WriteStoreTraceBytes(store, version);
        if (!output.Write(bytes.data(), bytes.size(), error)) {
            output.Discard();
            return false;
        }
        return output.Commit(error);
    }
    const TraceFileResult w = WriteStoreTraceFile(store, output.TempPath(), {}, version);
    if (!w.Ok()) {
        error = w.SystemError ? output.Name() + ": cannot write: " + SystemReason(w.SystemError)
                              : output.NameTheOutput(w.Message.empty() ? output.Path() + ": cannot write" : w.Message);
        output.Discard();
        return false;
    }
    return output.Commit(error);
}

int SaveTrace(CVarnoltDoc& doc, const std::string& out, int32_t version)
{
    CSafeOutput output(out);
    std::string error;
    if (!output.Begin(error)) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        // Before anything is written the fault may lie in the OUT given or in the system, so the
        // output chooses the status; later failures are kExitFailed.
        return output.FailureStatus();
    }
    if (!SaveTraceInto(output, doc, version, error)) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        return kExitFailed;
    }
    return kExitOk;
}

// Does no more than read the array and call unlink, which POSIX allows inside a signal handler.
void RemovePendingTempFile()
{
    if (g_pending[0] != '\0')
        ::unlink(g_pending);
}

namespace {

extern "C" void RemoveTempAndEnd(int signal)
{
    RemovePendingTempFile();
    // With the default action restored, raising the signal again ends the process by that signal,
    // so its parent sees the real cause and not an ordinary exit.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

void RemoveTempFileOnSignals()
{
    OnStopRequests(RemoveTempAndEnd);
}

}  // namespace qtr

namespace qtr {

// Compares the files themselves, not their names: "t.qtr", "./t.qtr" and a hard link to it count
// as the same. An OUT that does not exist yet gives false, and so does a failed lookup.
bool IsSameFile(const std::string& in, const std::string& out)
{
    if (in.empty() || out.empty() || out == "-")
        return false;
    std::error_code ec;
    const bool same = std::filesystem::equivalent(std::filesystem::u8path(in), std::filesystem::u8path(out), ec);
    return !ec && same;
}

// Only reports the refusal and returns the usage status; the comparison is IsSameFile's, and it
// has to come before the output is committed.
int RefuseOwnInput(const std::string& command, const std::string& out)
{
    return UsageError(command, "OUT is the input file itself (" + out +
                                   "): the output would destroy what it is "
                                   "made of; write it to another file");
}

}  // namespace qtr
