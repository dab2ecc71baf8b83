// The few C library calls whose form differs between the program's two
// systems. platform/posix/core and platform/win32/core implement them; the
// build compiles the one of its system into the core.
#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

// Paths inside the program are UTF-8, as every other text. These give the
// system's path of one and back (portable: char8_t paths are UTF-8 on every
// system).
inline std::filesystem::path PathFromUtf8(const std::string& utf8)
{
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string PathToUtf8(const std::filesystem::path& path)
{
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

// The command line's arguments after the program's name, in UTF-8 (on
// Windows from the wide command line, so that no name outside the 8-bit
// code page is lost).
std::vector<std::string> ProgramArguments(int argc, char** argv);

// std::fopen of a UTF-8 path.
std::FILE* OpenStdioFile(const std::string& utf8Path, const char* mode);

// The local calendar time of secs; false when the system cannot convert it.
bool ToLocalTime(std::time_t secs, std::tm& out);

// The same in UTC.
bool ToUtcTime(std::time_t secs, std::tm& out);

// A file (UTF-8 path) opened for reading bytes (no text conversion, not inherited by
// child processes): a descriptor for read/fstat/close, -1 with errno set.
int OpenFileForReading(const char* path);

// The same for writing: created or truncated.
int OpenFileForWriting(const char* path);

// pwrite: len bytes at offset, the file position left alone. The bytes
// written, -1 with errno set.
long long WriteFileAt(int fd, const void* data, unsigned len, long long offset);

// mkostemp of a path ending in XXXXXX (not inherited): the descriptor, -1
// with errno set.
int CreateTempFile(std::string& pathTemplate);

// The permissions a new file gets (0666 less the umask where there is one)
// and setting them on an open file (nothing where files have none).
unsigned NewFileMode();
void SetFileMode(int fd, unsigned mode);

// rename that replaces an existing target: 0, or an errno value.
int RenameOver(const std::string& from, const std::string& to);

// Whether err (an errno value) says that a disk quota is exhausted.
bool IsQuotaError(int err);

// Standard output and error pass the program's bytes on unchanged (no line
// end conversion), so that what a command prints is the same everywhere.
void SetBinaryStdio();

// handler runs on an interrupt (Ctrl+C) or termination request; blocking
// calls are not restarted where the system restarts them.
void OnStopRequests(void (*handler)(int));

// What an output path names once its symbolic links are followed.
enum class EOutputKind {
    NewFile,      // nothing there yet
    RegularFile,  // an existing file
    Stream,       // a FIFO or a character device: written in place
    Folder,
    BlockDevice,
    Socket,
    Other,
};

struct OutputTarget {
    EOutputKind Kind = EOutputKind::NewFile;
    std::string Path;   // where to write: the path with its links followed
    unsigned Mode = 0;  // the permissions of an existing file
    int Error = 0;      // an errno value when the path cannot be looked at
};

// Looks at path (UTF-8) as an output: a chain of symbolic links is followed
// to its end (a link to nothing names a new file at its target).
OutputTarget ExamineOutput(const std::string& path);

// Opens an existing FIFO or character device for writing in place (never
// creating nor truncating anything): a descriptor, -1 with errno set.
int OpenStreamForWriting(const char* path);

// The path of the running program (UTF-8); empty when the system cannot
// tell.
std::string ProgramPath();

// Runs program (a path, UTF-8) with args, the standard streams shared, and
// waits for it: its exit status, or -1 with a reason in error when it could
// not be started or did not end by itself.
int RunProgram(const std::string& program, const std::vector<std::string>& args, std::string& error);

// A new file (UTF-8 path) for appending bytes, readable and writable by its
// owner only, not inherited; fails with EEXIST when the path exists: the
// descriptor, -1 with errno set.
int CreateNewFile(const char* path);

// A mark that a live process uses a file: taken on a descriptor of it (a
// shared advisory lock; it goes when the descriptor is closed or the process
// ends, however it ends; several may hold it at once) and looked for by path.
// MarkFileInUse: 0, or an errno value. IsFileInUse: whether a descriptor
// (of any process, this one too) holds the mark now.
int MarkFileInUse(int fd);
bool IsFileInUse(const char* path);

// fdatasync: the file's data on the disk. 0, or an errno value.
int SyncFileData(int fd);

// ftruncate: 0, or an errno value.
int TruncateFile(int fd, unsigned long long size);

// size bytes of an open file mapped read-only into memory: the address, or
// nullptr with errno set (a size of 0 maps nothing and fails with EINVAL).
// The mapping stays valid after the descriptor is closed; UnmapFile frees it.
const void* MapFileForReading(int fd, unsigned long long size);
void UnmapFile(const void* address, unsigned long long size);
// A file that grows (a journal being written) mapped read-only with room
// for reserve bytes: what is written later shows in the mapping, and only
// bytes the file holds may be read. nullptr with errno set where this cannot
// be had (ENOSYS); UnmapFile(address, reserve) frees it.
const void* MapGrowingFile(int fd, unsigned long long reserve);

// The C library's heap set to merge a small block with its free neighbours
// as it is freed. By default the GNU C library keeps small freed blocks
// aside and merges them all in one go at the next large free or allocation:
// after a long trace's items were let go, that one call (on whatever thread
// makes it, the window's often) walks millions of blocks. Called once at
// the program's start; nothing where the heap has no such pile.
void MergeFreedBlocksAtOnce();
