// SystemCalls.h on Windows (compiled into the core): the C runtime's forms.
#include "engine/SystemCalls.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

bool ToLocalTime(std::time_t secs, std::tm& out)
{
    return localtime_s(&out, &secs) == 0;
}

bool ToUtcTime(std::time_t secs, std::tm& out)
{
    return gmtime_s(&out, &secs) == 0;
}

// Paths are in the 8-bit code page, as the command line gives them.
int OpenFileForReading(const char* path)
{
    return ::_open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int OpenFileForWriting(const char* path)
{
    return ::_open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                   _S_IREAD | _S_IWRITE);
}

bool IsQuotaError(int)
{
    // The C runtime reports an exhausted quota as ENOSPC.
    return false;
}

void SetBinaryStdio()
{
    std::fflush(stdout);
    std::fflush(stderr);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

void OnStopRequests(void (*handler)(int))
{
    // Ctrl+C and Ctrl+Break of the console reach SIGINT and SIGBREAK.
    std::signal(SIGINT, handler);
    std::signal(SIGBREAK, handler);
    std::signal(SIGTERM, handler);
}
