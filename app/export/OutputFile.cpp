/*
 * Writes an output under a hidden random name and moves it into place at the end. Open creates the
 * file, the caller writes through the stream, and Commit closes and renames. A non-empty m_temp
 * means a temporary file still has to be removed, so Commit clears it only after the rename
 * succeeds.
 */
#include "export/OutputFile.h"

#include "base/SystemCalls.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

bool COutputFile::Open(const std::string& path, std::string& why)
{
    // A file still open from an earlier Open is dropped first, even if this call then fails.
    Discard();
    if (path.empty()) {
        why = "no file name";
        return false;
    }
    std::error_code ec;
    const fs::path target = PathFromUtf8(path);
    if (fs::is_directory(target, ec)) {
        why = "is a folder";
        return false;
    }
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".part-%08x", static_cast<unsigned>(rd()));
        // Staying in the target's folder keeps the final rename within one file system.
        const fs::path temp = dir / PathFromUtf8("." + PathToUtf8(target.filename()) + suffix);
        errno = 0;
        // "x": fails when the name exists, so another writer's file is never reused.
        m_file = OpenStdioFile(PathToUtf8(temp), "wbx");
        if (m_file) {
            m_path = path;
            m_temp = PathToUtf8(temp);
            return true;
        }
        // Only a name collision is worth another random suffix; other errors would come back.
        if (errno != EEXIST)
            break;
    }
    why = std::string("cannot create a file in its folder: ") + std::strerror(errno ? errno : EIO);
    return false;
}

bool COutputFile::Commit(std::string& why)
{
    if (!m_file) {
        why = "not open";
        return false;
    }
    errno = 0;
    const bool closed = std::fclose(m_file) == 0;
    // fclose ends the stream even when it fails, so the pointer is cleared before Discard could
    // close it again.
    m_file = nullptr;
    if (!closed) {
        why = std::string("cannot write: ") + std::strerror(errno ? errno : EIO);
        Discard();
        return false;
    }
    std::error_code ec;
    fs::rename(PathFromUtf8(m_temp), PathFromUtf8(m_path), ec);
    if (ec) {
        why = "cannot replace the file: " + ec.message();
        Discard();
        return false;
    }
    m_temp.clear();
    m_path.clear();
    return true;
}

void COutputFile::Discard()
{
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    if (!m_temp.empty()) {
        std::error_code ec;
        // The error is ignored, since Discard also runs from the destructor and must not throw for
        // a failed removal.
        fs::remove(PathFromUtf8(m_temp), ec);
        m_temp.clear();
    }
    m_path.clear();
}
