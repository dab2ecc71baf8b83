// SystemCalls.h on Windows (compiled into the core): the C runtime's forms.
#include "base/SystemCalls.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#include <shellapi.h>

namespace {

// Measures first, then fills a string of exactly that size. The length is passed explicitly, so no
// terminator is counted. Empty input or a failed conversion gives an empty string.
std::wstring Wide(const std::string& utf8)
{
    // MultiByteToWideChar treats a length of 0 as an error, so the empty string is answered here.
    if (utf8.empty())
        return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

// The length -1 makes the count include the terminator: L"ab" gives n = 3 and the result is cut to
// 2. n is 1 for an empty string and 0 on failure, and both return empty.
std::string Utf8(const wchar_t* wide)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return std::string();
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, s.data(), n, nullptr, nullptr);
    s.resize(static_cast<size_t>(n - 1));
    return s;
}

}  // namespace

// Rebuilds the arguments from the UTF-16 command line, so that names outside the ANSI code page
// survive. Index 0, the program's name, is left out on both paths.
std::vector<std::string> ProgramArguments(int argc, char** argv)
{
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> args;
    if (!wide || n != argc) {
        // Not the command line the C runtime split: its own arguments.
        if (wide)
            LocalFree(wide);
        for (int i = 1; i < argc; ++i)
            args.emplace_back(argv[i]);
        return args;
    }
    for (int i = 1; i < n; ++i)
        args.push_back(Utf8(wide[i]));
    // One LocalFree releases the pointer array and its strings together, so it must follow the
    // last Utf8 copy.
    LocalFree(wide);
    return args;
}

std::FILE* OpenStdioFile(const std::string& utf8Path, const char* mode)
{
    const std::string m = mode;
    // The mode is widened character by character, which is right for ASCII mode letters only; the
    // path needs the real conversion.
    return ::_wfopen(Wide(utf8Path).c_str(), std::wstring(m.begin(), m.end()).c_str());
}

bool ToLocalTime(std::time_t secs, std::tm& out)
{
    return localtime_s(&out, &secs) == 0;
}

bool ToUtcTime(std::time_t secs, std::tm& out)
{
    return gmtime_s(&out, &secs) == 0;
}

int OpenFileForReading(const char* path)
{
    return ::_wopen(Wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int OpenFileForWriting(const char* path)
{
    return ::_wopen(Wide(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
}

// Emulates a positioned write by moving the descriptor's own position and putting it back, so
// nothing else may use fd during the call. Returns the count written, or -1.
long long WriteFileAt(int fd, const void* data, unsigned len, long long offset)
{
    const long long at = ::_lseeki64(fd, 0, SEEK_CUR);
    if (at < 0 || ::_lseeki64(fd, offset, SEEK_SET) < 0)
        return -1;
    const int put = ::_write(fd, data, len);
    // The seek that restores the position can overwrite errno, so the write's value is kept across
    // it.
    const int err = errno;
    ::_lseeki64(fd, at, SEEK_SET);
    errno = err;
    return put;
}

int CreateTempFile(std::string& pathTemplate)
{
    // _mktemp_s picks a free name; _O_EXCL makes sure it is still ours.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // _mktemp_s overwrites the X's in place, so each attempt starts from a fresh copy. The
        // caller's template changes only once a file has been created.
        std::string name = pathTemplate;
        if (::_mktemp_s(name.data(), name.size() + 1) != 0)
            return -1;
        const int fd = ::_wopen(Wide(name).c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                                _S_IREAD | _S_IWRITE);
        // Only EEXIST, a name taken in the meantime, leads to another attempt; any other error
        // ends the loop with -1.
        if (fd >= 0 || errno != EEXIST) {
            if (fd >= 0)
                pathTemplate = name;
            return fd;
        }
    }
    return -1;
}

unsigned NewFileMode()
{
    return 0666u;
}

void SetFileMode(int, unsigned) {}

// Returns 0 or an errno value directly, not -1. Copying is not allowed to the system, so a move to
// another volume fails and comes back as EIO.
int RenameOver(const std::string& from, const std::string& to)
{
    if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return 0;
    const DWORD e = GetLastError();
    return e == ERROR_ACCESS_DENIED ? EACCES : e == ERROR_PATH_NOT_FOUND || e == ERROR_FILE_NOT_FOUND ? ENOENT : EIO;
}

bool IsQuotaError(int)
{
    // The C runtime reports an exhausted quota as ENOSPC.
    return false;
}

void SetBinaryStdio()
{
    // Flushed before the switch, so that text already buffered still gets the line end translation
    // it was written under.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

void OnStopRequests(void (*handler)(int))
{
    // Ctrl+C and Ctrl+Break of the console reach SIGINT and SIGBREAK.
    std::signal(SIGINT, handler);
    // The C runtime resets a signal to its default action before it calls the handler, so a second
    // request ends the program unless the handler registers itself again.
    std::signal(SIGBREAK, handler);
    std::signal(SIGTERM, handler);
}

OutputTarget ExamineOutput(const std::string& path)
{
    OutputTarget t;
    t.Path = path;
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = GetLastError();
        // A missing file or parent folder is an ordinary new file. Other failures also end up as
        // NewFile, but with Error set, so callers have to look at Error as well as Kind.
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
            t.Error = e == ERROR_ACCESS_DENIED ? EACCES : EIO;
        t.Kind = EOutputKind::NewFile;
        return t;
    }
    t.Kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EOutputKind::Folder : EOutputKind::RegularFile;
    t.Mode = 0666u;
    return t;
}

int OpenStreamForWriting(const char* path)
{
    // Neither _O_CREAT nor _O_TRUNC: the path must exist already, and its content is not cut.
    return ::_wopen(Wide(path).c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
}

std::string ProgramPath()
{
    std::wstring buf(1024, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            return std::string();
        // A result equal to the buffer size means the path was truncated; only a smaller one is
        // complete. The buffer doubles from 1024 up to 32768 characters, after which the result is
        // empty.
        if (n < buf.size()) {
            buf.resize(n);
            return Utf8(buf.c_str());
        }
        if (buf.size() >= 32768)
            return std::string();
        buf.resize(buf.size() * 2);
    }
}

namespace {

// One argument as CommandLineToArgvW reads it back: quoted when it holds a
// space, a tab or a quote (or is empty), backslashes before a quote doubled.
void AppendQuoted(std::wstring& line, const std::wstring& arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes are held back until the next character is known. One before a quote becomes
        // 1 * 2 + 1 = 3, two for itself and one to escape the quote; before another character the
        // count stays.
        line.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        line += c;
    }
    // Trailing backslashes are doubled, or the last one would escape the closing quote.
    line.append(slashes * 2, L'\\');
    line += L'"';
}

}  // namespace

// Waits without a time limit and returns the exit code. error is written only on failure, which
// tells a failed start from a program that itself exits with 0xFFFFFFFF, also -1 here.
int RunProgram(const std::string& program, const std::vector<std::string>& args, std::string& error)
{
    const std::wstring exe = Wide(program);
    std::wstring line;
    AppendQuoted(line, exe);
    for (const std::string& a : args) {
        line += L' ';
        AppendQuoted(line, Wide(a));
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The path is given apart from the command line, so spaces in it are not ambiguous and PATH is
    // not searched. CreateProcessW may write to the command line, hence the mutable buffer.
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        error = "cannot start " + program + " (error " + std::to_string(GetLastError()) + ")";
        return -1;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    const BOOL got = GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (!got) {
        error = "cannot read the exit status of " + program;
        return -1;
    }
    return static_cast<int>(code);
}

int CreateNewFile(const char* path)
{
    return ::_wopen(Wide(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
}

namespace {
// The byte locked as the in-use mark: far beyond any data, so that
// readers of the file are never kept from its bytes.
OVERLAPPED InUseMark()
{
    OVERLAPPED ov{};
    ov.Offset = 0xFFFFFFF0u;
    ov.OffsetHigh = 0x7FFFFFFFu;
    return ov;
}
}  // namespace

// The lock lasts as long as the open file, so the mark goes away when fd is closed or the process
// ends. Returns 0 or an errno value.
int MarkFileInUse(int fd)
{
    const auto file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    OVERLAPPED ov = InUseMark();
    if (file == INVALID_HANDLE_VALUE)
        return EBADF;
    // Shared; waits only while IsFileInUse holds it exclusively for an instant.
    return LockFileEx(file, 0, 0, 1, 0, &ov) ? 0 : EACCES;
}

bool IsFileInUse(const char* path)
{
    const int fd = ::_wopen(Wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0)
        return false;
    const auto file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    OVERLAPPED ov = InUseMark();
    // An exclusive lock cannot coexist with the shared one of MarkFileInUse, so being refused at
    // once means in use. A file that cannot be opened counts as not in use.
    const bool free = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov) != 0;
    if (free) {
        ov = InUseMark();
        UnlockFileEx(file, 0, 1, 0, &ov);
    }
    ::_close(fd);
    return !free;
}

int SyncFileData(int fd)
{
    return ::_commit(fd) == 0 ? 0 : errno;
}

int TruncateFile(int fd, unsigned long long size)
{
    return ::_chsize_s(fd, static_cast<long long>(size));
}

const void* MapFileForReading(int fd, unsigned long long size)
{
    // A view size of 0 would ask for the whole file, and an empty file cannot be mapped at all. On
    // a 32-bit build a size above SIZE_MAX would be cut by the cast below.
    if (size == 0 || size > static_cast<unsigned long long>(SIZE_MAX)) {
        errno = size == 0 ? EINVAL : EFBIG;
        return nullptr;
    }
    const auto file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    // Maximum size 0 makes the mapping as long as the file is now, so asking for more than that
    // fails at the view, with ENOMEM.
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping) {
        errno = EACCES;
        return nullptr;
    }
    void* p = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
    CloseHandle(mapping);  // the view keeps the mapping
    if (!p)
        errno = ENOMEM;
    return p;
}

const void* MapGrowingFile(int, unsigned long long)
{
    // A view cannot reach past the end of the file here.
    errno = ENOSYS;
    return nullptr;
}

void UnmapFile(const void* address, unsigned long long)
{
    if (address)
        UnmapViewOfFile(address);
}

void MergeFreedBlocksAtOnce()
{
    // The system's heap merges freed blocks as they are freed.
}
