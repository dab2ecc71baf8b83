// SystemCalls.h on Linux (compiled into the core).
#include "base/SystemCalls.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

void SetBinaryStdio()
{
}

void OnStopRequests(void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int CreateNewFile(const char* path)
{
    return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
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

void UnmapFile(const void* address, unsigned long long size)
{
    if (address && size)
        ::munmap(const_cast<void*>(address), static_cast<size_t>(size));
}
