// The command-line tests' way of running the built qtr (QTR_PATH): a fixture
// with a temporary folder of its own, in which qtr runs with its standard
// output and error captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace qtr_test {

struct Result {
    int rc;
    std::string out, err;
};

inline std::string ReadFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// s as one word of the shell.
inline std::string ShellQuote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class QtrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qtr-test-XXXXXX";
        const char* made = mkdtemp(tmpl);
        ASSERT_NE(made, nullptr);
        dir = made;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // A file of dir with this content; its path.
    std::string File(const std::string& name, const std::string& content)
    {
        const std::filesystem::path p = dir / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    static std::string Read(const std::filesystem::path& p) { return ReadFile(p); }
    static std::string Quote(const std::string& s) { return ShellQuote(s); }

    // qtr ARGS..., its output kept in dir/stdout and dir/stderr.
    Result Run(const std::vector<std::string>& args)
    {
        std::string cmd = ShellQuote(QTR_PATH);
        for (const auto& a : args)
            cmd += " " + ShellQuote(a);
        cmd += " >" + ShellQuote((dir / "stdout").string()) + " 2>" + ShellQuote((dir / "stderr").string());
        const int status = std::system(cmd.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(dir / "stdout"), ReadFile(dir / "stderr")};
    }

    std::filesystem::path dir;
};

}  // namespace qtr_test
