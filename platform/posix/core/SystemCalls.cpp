// SystemCalls.h on Linux (compiled into the core).
#include "base/SystemCalls.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

std::vector<std::string> ProgramArguments(int argc, char** argv)
{
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

std::FILE* OpenStdioFile(const std::string& utf8Path, const char* mode)
{
    return std::fopen(utf8Path.c_str(), mode);
}

bool ToLocalTime(std::time_t secs, std::tm& out)
{
    return localtime_r(&secs, &out) != nullptr;
}

bool ToUtcTime(std::time_t secs, std::tm& out)
{
    return gmtime_r(&secs, &out) != nullptr;
}

int OpenFileForReading(const char* path)
{
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

int OpenFileForWriting(const char* path)
{
    return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

long long WriteFileAt(int fd, const void* data, unsigned len, long long offset)
{
    return ::pwrite(fd, data, len, static_cast<off_t>(offset));
}

int CreateTempFile(std::string& pathTemplate)
{
    return ::mkostemp(pathTemplate.data(), O_CLOEXEC);
}

unsigned NewFileMode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
}

void SetFileMode(int fd, unsigned mode)
{
    (void)::fchmod(fd, static_cast<mode_t>(mode));
}

int RenameOver(const std::string& from, const std::string& to)
{
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool IsQuotaError(int err)
{
    return err == EDQUOT;
}

void SetBinaryStdio() {}

void OnStopRequests(void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

OutputTarget ExamineOutput(const std::string& path)
{
    OutputTarget t;
    t.Path = path;
    // As the system resolves a path: at most 40 links in a row.
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(t.Path.c_str(), &st) != 0) {
            // A missing folder on the way is for the caller's check of
            // the folder to name.
            if (errno != ENOENT && errno != ENOTDIR)
                t.Error = errno;
            t.Kind = EOutputKind::NewFile;
            return t;
        }
        if (S_ISLNK(st.st_mode)) {
            if (links >= 40) {
                t.Error = ELOOP;
                return t;
            }
            std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
            const ssize_t n = ::readlink(t.Path.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<size_t>(n) >= target.size()) {
                t.Error = n < 0 ? errno : ENAMETOOLONG;
                return t;
            }
            target.resize(static_cast<size_t>(n));
            // A link of /proc (/dev/stdout, /dev/fd/N) may name what has no
            // path, such as "pipe:[123]": what it opens is looked at then.
            if (t.Path.rfind("/proc/", 0) == 0 && (target.empty() || target[0] != '/')) {
                struct stat opened {};
                if (::stat(t.Path.c_str(), &opened) != 0) {
                    t.Error = errno;
                    return t;
                }
                t.Kind = S_ISFIFO(opened.st_mode) || S_ISCHR(opened.st_mode) ? EOutputKind::Stream
                         : S_ISSOCK(opened.st_mode)                          ? EOutputKind::Socket
                                                                             : EOutputKind::Other;
                return t;
            }
            if (!target.empty() && target[0] != '/') {
                const size_t slash = t.Path.find_last_of('/');
                if (slash != std::string::npos)
                    target = t.Path.substr(0, slash + 1) + target;
            }
            t.Path = target;
            continue;
        }
        t.Mode = static_cast<unsigned>(st.st_mode) & 07777u;
        if (S_ISREG(st.st_mode))
            t.Kind = EOutputKind::RegularFile;
        else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))
            t.Kind = EOutputKind::Stream;
        else if (S_ISDIR(st.st_mode))
            t.Kind = EOutputKind::Folder;
        else if (S_ISBLK(st.st_mode))
            t.Kind = EOutputKind::BlockDevice;
        else if (S_ISSOCK(st.st_mode))
            t.Kind = EOutputKind::Socket;
        else
            t.Kind = EOutputKind::Other;
        return t;
    }
}

int OpenStreamForWriting(const char* path)
{
    const int fd = ::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        // Replaced by something else since it was looked at.
        ::close(fd);
        errno = EEXIST;
        return -1;
    }
    return fd;
}

extern char** environ;

std::string ProgramPath()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf)
        return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

int RunProgram(const std::string& program, const std::vector<std::string>& args, std::string& error)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        error = "cannot start " + program + ": " + std::strerror(rc);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            error = "cannot wait for " + program + ": " + std::strerror(errno);
            return -1;
        }
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    error = program + " ended by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return -1;
}

int CreateNewFile(const char* path)
{
    return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
}

int MarkFileInUse(int fd)
{
    // Waits only while IsFileInUse holds its exclusive lock for an instant.
    while (::flock(fd, LOCK_SH) != 0)
        if (errno != EINTR)
            return errno;
    return 0;
}

bool IsFileInUse(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool used = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // the lock, if taken, goes with it
    return used;
}

int SyncFileData(int fd)
{
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

int TruncateFile(int fd, unsigned long long size)
{
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

const void* MapFileForReading(int fd, unsigned long long size)
{
    if (size == 0 || size > static_cast<unsigned long long>(SIZE_MAX)) {
        errno = size == 0 ? EINVAL : EFBIG;
        return nullptr;
    }
    void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    // Populated at once: the index is built from every byte right after.
    return p == MAP_FAILED ? nullptr : p;
}

const void* MapGrowingFile(int fd, unsigned long long reserve)
{
    if (sizeof(void*) < 8 || reserve == 0 || reserve > static_cast<unsigned long long>(SIZE_MAX)) {
        errno = ENOSYS;
        return nullptr;
    }
    // Shared: the pages the writer adds to the file are the pages seen here.
    void* p = ::mmap(nullptr, static_cast<size_t>(reserve), PROT_READ, MAP_SHARED | MAP_NORESERVE, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void UnmapFile(const void* address, unsigned long long size)
{
    if (address && size)
        ::munmap(const_cast<void*>(address), static_cast<size_t>(size));
}

void MergeFreedBlocksAtOnce()
{
#if defined(__GLIBC__)
    // No "fast bins": a freed block that the thread's own cache does not
    // keep is merged at once, a few steps per free.
    (void)::mallopt(M_MXFAST, 0);
#endif
}
