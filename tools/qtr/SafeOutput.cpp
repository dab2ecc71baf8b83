#include "SafeOutput.h"

#include "Command.h"

#include <filesystem>

#include "base/SystemCalls.h"

#include <cerrno>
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

void SetPending(const std::string& path)
{
    if (path.size() < sizeof g_pending) {
        std::memcpy(g_pending, path.c_str(), path.size() + 1);
    } else {
        g_pending[0] = '\0';
    }
}

void ClearPending(const std::string& path)
{
    if (path == g_pending)
        g_pending[0] = '\0';
}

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
    case ENOSPC: return "disk full";
    case EROFS: return "read-only file system";
    case ENAMETOOLONG: return "name too long";
    case ELOOP: return "too many symbolic links";
    case EIO: return "input/output error";
    default: break;
    }
    std::string s = std::strerror(err);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

CSafeOutput::CSafeOutput(std::string out) : m_out(std::move(out)) {}

CSafeOutput::~CSafeOutput()
{
    if (!m_committed)
        Discard();
}

bool CSafeOutput::Begin(std::string& error)
{
    Discard();
    m_committed = false;
    if (m_out.empty() || m_out.back() == '/') {
        error = (m_out.empty() ? std::string("''") : m_out) + ": cannot write: not a file name";
        return false;
    }
    struct stat st {};
    unsigned mode = 0;
    if (::stat(m_out.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error = m_out + ": cannot write: is a folder";
            return false;
        }
        mode = static_cast<unsigned>(st.st_mode) & 07777u;  // an OUT replaced keeps its permissions
    }
    const std::string folder = FolderOf(m_out);
    if (::stat(folder.c_str(), &st) != 0) {
        const int err = errno;
        error = m_out + ": cannot write: folder " + folder + ": " + SystemReason(err);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = m_out + ": cannot write: " + folder + " is not a folder";
        return false;
    }
    std::string temp = folder + "/." + NameOf(m_out) + ".tmp-XXXXXX";
    const int fd = CreateTempFile(temp);
    if (fd < 0) {
        const int err = errno;
        error = m_out + ": cannot write: " + SystemReason(err);
        return false;
    }
    if (mode == 0) {
        // As a new file gets it: 0666 less the umask.
        mode = NewFileMode();
    }
    SetFileMode(fd, mode);
    ::close(fd);
    m_temp = temp;
    SetPending(m_temp);
    return true;
}

bool CSafeOutput::Commit(std::string& error)
{
    if (m_temp.empty()) {
        error = m_out + ": cannot write: nothing was written";
        return false;
    }
    if (const int err = RenameOver(m_temp, m_out); err != 0) {
        error = m_out + ": cannot write: " + SystemReason(err);
        Discard();
        return false;
    }
    ClearPending(m_temp);
    m_temp.clear();
    m_committed = true;
    return true;
}

void CSafeOutput::Discard()
{
    if (m_temp.empty())
        return;
    ClearPending(m_temp);
    ::unlink(m_temp.c_str());
    m_temp.clear();
}

bool WriteThroughTemp(const std::string& out,
                      const std::function<bool(const std::string& tempPath, std::string& error)>& write,
                      std::string& error)
{
    CSafeOutput output(out);
    if (!output.Begin(error))
        return false;
    if (!write(output.TempPath(), error)) {
        // The writer's message names the file it wrote: the user knows OUT.
        for (size_t at; (at = error.find(output.TempPath())) != std::string::npos;)
            error.replace(at, output.TempPath().size(), out);
        output.Discard();
        return false;
    }
    return output.Commit(error);
}

void RemovePendingTempFile()
{
    if (g_pending[0] != '\0')
        ::unlink(g_pending);
}

}  // namespace qtr

namespace qtr {

bool IsSameFile(const std::string& in, const std::string& out)
{
    if (in.empty() || out.empty() || out == "-")
        return false;
    std::error_code ec;
    const bool same = std::filesystem::equivalent(std::filesystem::u8path(in), std::filesystem::u8path(out), ec);
    return !ec && same;
}

int RefuseOwnInput(const std::string& command, const std::string& out)
{
    return UsageError(command, "OUT is the input file itself (" + out + "): the output would destroy what it is "
                               "made of; write it to another file");
}

}  // namespace qtr
