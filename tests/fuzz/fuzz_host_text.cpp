// quenwickd's text sockets in process, served by the host's own handlers on
// a socket pair: any bytes as a peer would send them, then the peer stops.
//   - Admin: every line gets exactly the answer a model of the reader table
//     predicts ("OK", "OK <N>", "ERROR <text>", LIST's READER lines and END),
//     one per line, in order; a subscriber of the devices socket sees one
//     ARRIVAL or REMOVAL per reader added or removed.
//   - Devices: LIST answers the readers and END, WATCH answers OK and
//     subscribes (no line after it is answered), anything else is
//     "ERROR unknown request".
//   - The verifier finds nothing and the host comes down with nothing left.
//
// Input: byte 0 picks the socket (bit 0: devices, else admin); the rest is
// what the peer sends. A line of more than 4 KiB ends a connection; the
// input is taken up to such a line.
#include "FuzzHost.h"

#include <cstring>
#include <map>
#include <vector>

namespace {

std::string InstanceId(unsigned slot)
{
    char id[64];
    std::snprintf(id, sizeof id, "ROOT\\SMARTCARDREADER\\%04u", slot);
    return id;
}

// The lines a peer sends, as the host reads them, and the stream cut at a
// line too long to be read.
std::vector<std::string> Lines(const uint8_t* p, size_t n, size_t& used)
{
    std::vector<std::string> lines;
    size_t at = 0;
    used = 0;
    while (at < n) {
        const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(p + at, '\n', n - at));
        const size_t len = nl ? static_cast<size_t>(nl - (p + at)) : n - at;
        if (len > 4096)
            break;
        used = nl ? at + len + 1 : n;
        if (!nl)
            break;  // never ended: never answered
        std::string line(reinterpret_cast<const char*>(p + at), len);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        at += len + 1;
    }
    return lines;
}

std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> w;
    size_t i = 0;
    static const char* const kSpace = " \t\n\v\f\r";
    while ((i = line.find_first_not_of(kSpace, i)) != std::string::npos) {
        const size_t e = line.find_first_of(kSpace, i);
        w.push_back(line.substr(i, e == std::string::npos ? std::string::npos : e - i));
        i = e;
    }
    return w;
}

bool Slot(const std::string& s, unsigned& slot)
{
    if (s.empty() || s.size() > 4 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    slot = static_cast<unsigned>(std::stoul(s));
    return true;
}

// The reader table as the admin commands change it: slot -> card in.
struct Model {
    std::map<unsigned, bool> readers{{0, true}};
    std::string events;

    std::string Answer(const std::string& line)
    {
        const std::vector<std::string> w = Words(line);
        if (w.empty())
            return "ERROR empty command\n";
        const std::string& cmd = w[0];
        unsigned slot = 0;
        if (cmd == "PING" && w.size() == 1)
            return "OK\n";
        if (cmd == "LIST" && w.size() == 1) {
            std::string out;
            for (const auto& [s, card] : readers)
                out += "READER\t" + std::to_string(s) + "\t" + InstanceId(s) + "\t" + (card ? "card" : "empty") + "\n";
            return out + "END\n";
        }
        if (cmd == "ADD" && (w.size() == 1 || (w.size() == 2 && (w[1] == "card" || w[1] == "empty")))) {
            while (readers.count(slot))
                slot++;
            if (slot >= qwhost::kMaxReaders)
                return "ERROR too many readers\n";
            readers[slot] = w.size() == 1 || w[1] == "card";
            events += "ARRIVAL\t" + InstanceId(slot) + "\n";
            return "OK " + std::to_string(slot) + "\n";
        }
        if (cmd == "REMOVE" && (w.size() == 2 || (w.size() == 3 && w[2] == "surprise"))) {
            if (!Slot(w[1], slot))
                return "ERROR bad reader number\n";
            if (!readers.erase(slot))
                return "ERROR no reader " + std::to_string(slot) + "\n";
            events += "REMOVAL\t" + InstanceId(slot) + "\n";
            return "OK\n";
        }
        if ((cmd == "INSERT" || cmd == "EXTRACT") && w.size() == 2) {
            if (!Slot(w[1], slot))
                return "ERROR bad reader number\n";
            auto it = readers.find(slot);
            if (it == readers.end())
                return "ERROR no reader " + std::to_string(slot) + "\n";
            const bool insert = cmd == "INSERT";
            if (insert && it->second)
                return "ERROR a card is already in reader " + std::to_string(slot) + "\n";
            if (!insert && !it->second)
                return "ERROR no card in reader " + std::to_string(slot) + "\n";
            it->second = insert;
            return "OK\n";
        }
        return "ERROR unknown command (PING, LIST, ADD [card|empty], REMOVE N [surprise], INSERT N, "
               "EXTRACT N)\n";
    }
};

std::string DevicesAnswers(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines) {
        if (line == "LIST") {
            out += "READER\t" + InstanceId(0) + "\tVirtual Smart Card Reader\tVarnolt\tvreader\nEND\n";
        } else if (line == "WATCH") {
            return out + "OK\n";
        } else {
            out += "ERROR unknown request\n";
        }
    }
    return out;
}

// All a descriptor sends until it closes its end.
std::string ReadAll(int fd)
{
    std::string got;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

// Serves one socket pair's far end on a thread, as the host's listener
// would, and closes it when the handler returns.
struct Served {
    int peer = -1;
    std::thread thread;
    template <typename F>
    explicit Served(F serve)
    {
        int sv[2];
        FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "a socket pair");
        peer = sv[1];
        thread = std::thread([serve, fd = sv[0]] {
            serve(fd);
            ::close(fd);
        });
    }
    ~Served()
    {
        if (peer >= 0)
            ::shutdown(peer, SHUT_RDWR);
        thread.join();
        ::close(peer);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool devices = data[0] & 1;
    size_t used = 0;
    const std::vector<std::string> lines = Lines(data + 1, size - 1, used);
    fuzzhost::CFuzzHost host;
    if (devices) {
        Served conn([&host](int fd) { host->ServeDevices(fd); });
        fuzzhost::CSender sender(conn.peer, data + 1, used, true);
        const std::string got = ReadAll(conn.peer);
        FUZZ_CHECK(got == DevicesAnswers(lines), "the devices socket answers each line as documented");
        return 0;
    }
    // A subscriber first, so that it sees every change the commands make.
    Served watcher([&host](int fd) { host->ServeDevices(fd); });
    FUZZ_CHECK(::send(watcher.peer, "WATCH\n", 6, MSG_NOSIGNAL) == 6, "the subscription is sent");
    uint8_t ok[3];
    FUZZ_CHECK(fuzzhost::ReadExact(watcher.peer, ok, 3, 5000) == 1 && std::memcmp(ok, "OK\n", 3) == 0,
               "WATCH answers OK");
    Model model;
    std::string want;
    for (const std::string& line : lines)
        want += model.Answer(line);
    {
        Served conn([&host](int fd) { host->ServeAdmin(fd); });
        fuzzhost::CSender sender(conn.peer, data + 1, used, true);
        const std::string got = ReadAll(conn.peer);
        if (got != want) {
            std::fprintf(stderr, "admin answered:\n%s\nexpected:\n%s\n", got.c_str(), want.c_str());
            FUZZ_CHECK(false, "every admin line gets the answer the reader table predicts");
        }
    }
    std::string events;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(watcher.peer, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        events.append(buf, static_cast<size_t>(n));
    }
    FUZZ_CHECK(events == model.events, "a subscriber sees one event per reader added or removed");
    return 0;
}
