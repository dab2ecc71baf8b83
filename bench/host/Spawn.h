// Starts quenwickd for a benchmark and stops it by pid.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace hostbench {

// Owns one quenwickd process and its temporary directory from Start until Stop, which the
// destructor also runs.
class Host {
public:
    ~Host() { Stop(); }
    // cpus: the processors quenwickd may run on (when empty, those of the
    // calling thread, which a benchmark may have pinned to one).
    bool Start(unsigned readers, const std::vector<int>& cpus = {})
    {
        char tmpl[] = "/tmp/qwd-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        base_ = tmpl;
        dir_ = base_ + "/run";
        int out[2];
        // Both pipe ends close at exec, but the copy dup2 puts on descriptor 1 does not, so once
        // the parent shuts its own write end, a child that dies gives end of file here.
        if (::pipe2(out, O_CLOEXEC) != 0)
            return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            // The host ends with us, even if we crash.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // Set between fork and exec, so that the caller keeps its own processors while
            // quenwickd and its threads inherit these.
            PlaceOn(cpus);
            ::dup2(out[1], 1);
            std::string n = std::to_string(readers);
            ::execl(QUENWICKD_PATH, QUENWICKD_PATH, "--dir", dir_.c_str(), "--readers", n.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string got;
        // The word may arrive split over several reads, so the text is gathered; the 20 s limit
        // holds for each wait, not for the whole start.
        while (got.find("ready\n") == std::string::npos) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0)
                break;
            char buf[64];
            ssize_t r = ::read(out[0], buf, sizeof buf);
            if (r <= 0)
                break;
            got.append(buf, static_cast<size_t>(r));
        }
        ::close(out[0]);
        return got.find("ready\n") != std::string::npos;
    }
    // Returns quenwickd's exit status.
    int Stop()
    {
        // A second call gives the saved status, and kill never gets -1, which would signal every
        // process we may signal.
        if (pid_ <= 0)
            return status_;
        ::kill(pid_, SIGTERM);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        // As in a shell, death by SIGTERM (15) gives 143; a failed exec gives 127.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::string cmd = "rm -rf '" + base_ + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "cannot remove %s\n", base_.c_str());
        return status_;
    }
    const std::string& dir() const { return dir_; }
    pid_t pid() const { return pid_; }

private:
    static void PlaceOn(const std::vector<int>& cpus)
    {
        if (cpus.empty())
            return;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cpus)
            CPU_SET(c, &set);
        ::sched_setaffinity(0, sizeof set, &set);
    }

    std::string base_, dir_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// For example, 1500 ms gives 1.5.
inline double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

}  // namespace hostbench
