// Runs quenwickd in a temporary directory for a test and stops it by pid.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/prctl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace hosttest {

inline std::string MakeTempDir(const char* stem)
{
    std::string t = std::string("/tmp/") + stem + "-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    const char* d = mkdtemp(buf.data());
    return d ? d : "";
}

inline void RemoveTree(const std::string& dir)
{
    if (!dir.empty() && dir.rfind("/tmp/", 0) == 0) {
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A quenwickd child: started with Start, stopped with Stop (SIGTERM, then
// SIGKILL after a grace time). Its stderr goes to a file in the base dir.
class HostProcess {
public:
    HostProcess() : base_(MakeTempDir("qwd-test")) { dir_ = base_ + "/run"; }
    ~HostProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        RemoveTree(base_);
    }
    const std::string& dir() const { return dir_; }
    const std::string& base() const { return base_; }
    std::string log() const { return ReadFile(base_ + "/stderr.txt"); }
    pid_t pid() const { return pid_; }

    // Starts `quenwickd --dir DIR args...` and waits for "ready". Returns
    // false (with the child reaped) if it exits or stays silent.
    bool Start(const std::vector<std::string>& args = {}, const std::string& dir = std::string())
    {
        if (!dir.empty())
            dir_ = dir;
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            // The host ends with us, even if we crash.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            int err = ::open((base_ + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(out[1], 1);
            if (err >= 0)
                ::dup2(err, 2);
            std::vector<std::string> all = {QUENWICKD_PATH, "--dir", dir_};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (got.find("ready\n") == std::string::npos) {
            pollfd p{out[0], POLLIN, 0};
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0 || ::poll(&p, 1, left) <= 0)
                break;
            char buf[256];
            ssize_t r = ::read(out[0], buf, sizeof buf);
            if (r <= 0)
                break;
            got.append(buf, static_cast<size_t>(r));
        }
        ::close(out[0]);
        if (got.find("ready\n") == std::string::npos) {
            exitStatus_ = Stop();
            return false;
        }
        return true;
    }

    // SIGTERM and wait; returns the exit status (128 + signal when killed,
    // -1 when it had to be killed after the grace time).
    int Stop(int graceSeconds = 20)
    {
        if (pid_ <= 0)
            return exitStatus_;
        ::kill(pid_, SIGTERM);
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(graceSeconds);
        for (;;) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_)
                break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return exitStatus_ = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exitStatus_;
    }
    int exitStatus() const { return exitStatus_; }

private:
    std::string base_, dir_;
    pid_t pid_ = -1;
    int exitStatus_ = -1;
};

// Runs a command line, returns its exit status and stdout (stderr joined).
inline int RunCommand(const std::string& cmd, std::string& output)
{
    output.clear();
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        output.append(buf, n);
    int st = ::pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace hosttest
