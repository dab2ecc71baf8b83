// The one rule by which every qtr command writes its output OUT:
// - a regular file, or a name where nothing is yet, is written to a
//   temporary file beside it that is renamed to OUT only when everything
//   was written: a failed or interrupted run leaves no OUT (and an existing
//   OUT unchanged);
// - a symbolic link is followed, and its target is replaced the same way;
// - a FIFO, a character device or '-' (standard output) is written in
//   place: no temporary file, nothing replaced, a failed write is a failure;
// - anything else (a folder, a block device, a socket) is refused before
//   anything is read or written (exit status 2).
#pragma once

#include "ExitStatus.h"

#include <cstdint>
#include <cstdio>
#include <string>

class CTraceStore;
class CVarnoltDoc;

namespace qtr {

// The reason of a system error in a few words: "not found",
// "permission denied", "is a folder", ...
std::string SystemReason(int err);

class CSafeOutput {
public:
    explicit CSafeOutput(std::string out);
    ~CSafeOutput();  // removes the temporary file unless committed
    CSafeOutput(const CSafeOutput&) = delete;
    CSafeOutput& operator=(const CSafeOutput&) = delete;

    // Looks at OUT and prepares it: for a file its folder is checked and the
    // temporary file created. On failure `error` says why, naming OUT, and
    // FailureStatus() is the exit status for it.
    bool Begin(std::string& error);
    int FailureStatus() const { return m_refused ? kExitUsage : kExitFailed; }

    // Whether OUT is written in place (standard output, a FIFO, a character
    // device) rather than through a temporary file.
    bool InPlace() const { return m_kind != Kind::File; }
    // The temporary file of a file output (valid after Begin).
    const std::string& TempPath() const { return m_temp; }
    // OUT as given, and as messages name it ("standard output" for '-').
    const std::string& Path() const { return m_out; }
    std::string Name() const;

    // Appends bytes to the output (in place, or to the temporary file).
    bool Write(const void* data, size_t len, std::string& error);
    // A stdio stream on the output for writers that take one; Commit or
    // Discard closes it.
    std::FILE* Stream(std::string& error);
    // Ends the output: everything written is checked to its last byte and a
    // temporary file renamed to OUT.
    bool Commit(std::string& error);
    // Removes the temporary file now (an output in place keeps what it got).
    void Discard();

    // Where a helper program is to write the output: the temporary file of
    // a file output, the FIFO or device itself, "-" for standard output. It
    // opens that path for writing without creating or truncating anything
    // but the temporary file.
    std::string HelperPath() const
    {
        return m_kind == Kind::Stdout ? std::string("-") : m_kind == Kind::Stream ? m_target : m_temp;
    }

    // In a writer's message, the temporary file's name replaced by OUT's.
    std::string NameTheOutput(std::string message) const;

private:
    enum class Kind { File, Stream, Stdout };
    bool OpenInPlace(std::string& error);
    std::string Fail(int err) const;

    std::string m_out;
    std::string m_target;  // OUT with its links followed
    std::string m_temp;
    Kind m_kind = Kind::File;
    bool m_refused = false;
    bool m_committed = false;
    int m_fd = -1;
    std::FILE* m_stream = nullptr;
};

// Saves doc as a trace file (the version as CVarnoltDoc::SaveFile picks it)
// into a begun output and commits it. False with `error` naming OUT.
bool SaveTraceInto(CSafeOutput& output, CVarnoltDoc& doc, int32_t version, std::string& error);

// The same for the items of a trace store, written as they lie.
bool SaveStoreInto(CSafeOutput& output, const CTraceStore& store, int32_t version, std::string& error);

// The whole of a trace save: Begin, SaveTraceInto; the failure printed as
// "qtr: MESSAGE". The exit status.
int SaveTrace(CVarnoltDoc& doc, const std::string& out, int32_t version = 0);

// Whether out names the same file as in (the same file by another name or
// link included): no command writes over one of its own inputs.
bool IsSameFile(const std::string& in, const std::string& out);
// The usage error for that (exit status 2): "qtr COMMAND: OUT is FILE
// itself (name): ...".
int RefuseOwnInput(const std::string& command, const std::string& out);

// For a signal handler: removes the temporary file of the output being
// written, if any (async-signal-safe). Only the most recent CSafeOutput that
// began and is not yet finished is known here.
void RemovePendingTempFile();

// Interrupt, termination and hang-up requests remove the temporary file of
// the output being written, then end qtr as the signal would.
void RemoveTempFileOnSignals();

}  // namespace qtr
