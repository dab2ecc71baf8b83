// quenwickd's host in process for the fuzz targets of its sockets: one host
// per input in a private socket folder, with one reader holding a card; the
// kernel layer's verifier stops the run at its first finding, and after
// each input the host comes down with nothing left over.
#pragma once

#include "FuzzCheck.h"

#include "Host.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace fuzzhost {

inline void OnFinding(const char* msg, void*)
{
    std::fprintf(stderr, "verifier: %s\n", msg);
    std::abort();
}

inline const std::string& Dir()
{
    static const std::string dir = [] {
        std::signal(SIGPIPE, SIG_IGN);
        std::string d = (std::filesystem::temp_directory_path() / "fuzz-host-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(d.data()) != nullptr, "a socket folder can be made");
        return d + "/q";
    }();
    return dir;
}

class CFuzzHost {
public:
    CFuzzHost()
    {
        QwSetVerifierHandler(OnFinding, nullptr);
        FUZZ_CHECK(m_host.Start(Dir(), 1, true) == 0, "the host starts");
    }
    ~CFuzzHost()
    {
        FUZZ_CHECK(m_host.Stop() == 0, "the drivers unload");
        FUZZ_CHECK(QwKernelCheck() == 0, "nothing is left over");
        QwSetVerifierHandler(nullptr, nullptr);
    }
    qwhost::CHost& operator*() { return m_host; }
    qwhost::CHost* operator->() { return &m_host; }

    // Waits until the host has let go of every connection (the peers have
    // all gone); false after `seconds`.
    bool Idle(int seconds = 5)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (m_host.LiveConnections() != 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

private:
    qwhost::CHost m_host;
};

// Sends all of data on fd from a thread of its own (the host may stop
// reading); Join after the descriptor was shut down.
class CSender {
public:
    CSender(int fd, const uint8_t* data, size_t size, bool hangUpWriting)
        : m_thread([=] {
              size_t off = 0;
              while (off < size) {
                  const ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
                  if (n < 0 && errno == EINTR)
                      continue;
                  if (n <= 0)
                      break;
                  off += static_cast<size_t>(n);
              }
              if (hangUpWriting)
                  ::shutdown(fd, SHUT_WR);
          })
    {}
    ~CSender() { Join(); }
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
};

// (libFuzzer's timers interrupt system calls: EINTR is retried throughout.)

// Reads exactly n bytes, waiting at most ms milliseconds for each part.
// 1: read; 0: the peer closed before sending any; 2: the peer closed
// part-way; -1: nothing came in time.
inline int ReadExact(int fd, uint8_t* p, size_t n, int ms)
{
    size_t got = 0;
    while (got < n) {
        pollfd pfd{fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, ms);
        if (r == 0)
            return -1;
        if (r < 0)
            continue;
        const ssize_t k = ::recv(fd, p + got, n - got, 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return got ? 2 : 0;
        got += static_cast<size_t>(k);
    }
    return 1;
}

}  // namespace fuzzhost
