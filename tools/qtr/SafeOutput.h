// Outputs written whole or not at all: the data goes to a temporary file
// beside OUT, which is renamed to OUT only when everything was written. A
// failed or interrupted run leaves no OUT (and an existing OUT unchanged).
#pragma once

#include <functional>
#include <string>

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

    // Checks OUT (its folder exists and is writable, OUT is not a folder) and
    // creates the temporary file. On failure `error` says why, naming OUT.
    bool Begin(std::string& error);
    // The temporary file to write (valid after Begin).
    const std::string& TempPath() const { return m_temp; }
    const std::string& Path() const { return m_out; }
    // Renames the temporary file to OUT.
    bool Commit(std::string& error);
    // Removes the temporary file now.
    void Discard();

private:
    std::string m_out;
    std::string m_temp;
    bool m_committed = false;
};

// Whether out names the same file as in (the same file by another name or
// link included): no command writes over one of its own inputs.
bool IsSameFile(const std::string& in, const std::string& out);
// The usage error for that (exit status 2): "qtr COMMAND: OUT is FILE
// itself (name): ...".
int RefuseOwnInput(const std::string& command, const std::string& out);

// Runs write(tempPath, error) on a temporary file beside out and renames it
// to out when write returns true. Returns false with `error` set otherwise
// (write's error, or why out could not be made); out is then untouched.
bool WriteThroughTemp(const std::string& out,
                      const std::function<bool(const std::string& tempPath, std::string& error)>& write,
                      std::string& error);

// For a signal handler: removes the temporary file of the output being
// written, if any (async-signal-safe). Only the most recent CSafeOutput that
// began and is not yet finished is known here.
void RemovePendingTempFile();

}  // namespace qtr
