// An output file that appears under its name only once it is complete: it is
// written to a temporary file in the same folder and renamed over the name
// by Commit. Destroyed or discarded without Commit, it leaves no file behind
// and the name untouched.
#pragma once

#include <cstdio>
#include <string>

class COutputFile {
public:
    COutputFile() = default;
    COutputFile(const COutputFile&) = delete;
    COutputFile& operator=(const COutputFile&) = delete;
    ~COutputFile() { Discard(); }

    // Creates the temporary file beside path; false with the reason.
    bool Open(const std::string& path, std::string& why);
    FILE* Stream() const { return m_file; }
    const std::string& TempPath() const { return m_temp; }
    // Closes the temporary file and renames it to the path; false with the
    // reason (the temporary file is then removed).
    bool Commit(std::string& why);
    // Closes and removes the temporary file.
    void Discard();

private:
    FILE* m_file = nullptr;
    std::string m_path;
    std::string m_temp;
};
