// quenwickd: hosts the kernel layer, the Quenwick capture filter and virtual
// smart card readers, and serves their devices on Unix sockets (qw_wire.h).
//
//   quenwickd [--dir DIR] [--readers N] [--empty] [--debug] [--card-delay-ms MS]
//
// --card-delay-ms makes every transmit of the virtual cards take at least
// MS milliseconds (so that timing can be seen and tested).
//
// Runs in the foreground, prints "ready" once every socket listens, and on
// SIGTERM or SIGINT closes every connection, removes the readers, unloads
// the drivers and runs the kernel layer's final check: the exit status is 0
// only if nothing leaked and the verifier found nothing.
#include "Server.h"
#include "WireClient.h"

extern "C" {
#include "protocol.h"
#include "qw_wire.h"
#include "vreader.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
}

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using qwhost::Log;
using qwhost::ReadLine;
using qwhost::SendText;

namespace {

constexpr unsigned kMaxReaders = 64;
const char* const kDescription = "Virtual Smart Card Reader";
const char* const kManufacturer = "Varnolt";
const char* const kService = "vreader";
const char* const kIfdType = "Virtual Reader";

std::atomic<unsigned long> g_verifierFailures{0};

void OnVerifier(const char* message, void*)
{
    g_verifierFailures++;
    Log("verifier: %s", message);
}

void OnDebug(ULONG, ULONG, const char* text, void*)
{
    std::fprintf(stderr, "%s", text);
    size_t n = std::strlen(text);
    if (n == 0 || text[n - 1] != '\n')
        std::fputc('\n', stderr);
}

bool ParseSlot(const std::string& s, unsigned& slot)
{
    if (s.empty() || s.size() > 4 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    slot = static_cast<unsigned>(std::stoul(s));
    return true;
}

struct Reader {
    unsigned slot = 0;
    std::string instanceId;
    std::string link;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT device = nullptr;  // the virtual reader's own device
    unsigned inserted = 0;             // cards inserted so far
    std::unique_ptr<qwhost::CDeviceServer> server;
};

class CHost {
public:
    int Run(const std::string& dir, unsigned readers, bool withCards);

private:
    bool AddReader(bool withCard, unsigned& slot, std::string& error);
    bool RemoveReader(unsigned slot, bool surprise, std::string& error);
    bool Card(unsigned slot, bool insert, std::string& error);
    std::vector<qwhost::DeviceEntry> ListDevices();
    void ServeAdmin(int fd);
    std::string AdminCommand(const std::string& line);
    void Shutdown();

    std::string m_dir;
    PDRIVER_OBJECT m_filter = nullptr;
    PDRIVER_OBJECT m_vreader = nullptr;
    std::mutex m_lock;  // the reader table; held across whole admin operations
    std::map<unsigned, std::unique_ptr<Reader>> m_readers;
    std::vector<std::unique_ptr<Reader>> m_retired;  // removed; servers wait for their peers
    qwhost::CDeviceDatabase m_database{[this] { return ListDevices(); }};
    qwhost::CDeviceServer m_control;
    qwhost::CListener m_devices;
    qwhost::CListener m_admin;
};

bool CHost::AddReader(bool withCard, unsigned& slot, std::string& error)
{
    // m_lock held
    slot = 0;
    while (m_readers.count(slot))
        slot++;
    if (slot >= kMaxReaders) {
        error = "too many readers";
        return false;
    }
    auto r = std::make_unique<Reader>();
    r->slot = slot;
    char id[64], link[160];
    std::snprintf(id, sizeof id, "ROOT\\SMARTCARDREADER\\%04u", slot);
    std::snprintf(link, sizeof link,
                  "\\??\\ROOT#SMARTCARDREADER#%04u#{50dd5230-ba8a-11d1-bf5d-0000f805f530}", slot);
    r->instanceId = id;
    r->link = link;
    const char* links[] = {r->link.c_str(), nullptr};
    QW_PNP_DEVICE dev{};
    dev.InstanceId = r->instanceId.c_str();
    dev.DeviceDescription = kDescription;
    dev.Manufacturer = kManufacturer;
    dev.Service = kService;
    dev.FunctionDriver = m_vreader;
    dev.InterfaceLinks = links;
    dev.InterfaceClass = nullptr;
    NTSTATUS st = QwPnpAddDevice(&dev, &r->pdo);
    if (!NT_SUCCESS(st)) {
        char msg[64];
        std::snprintf(msg, sizeof msg, "adding the reader failed: status 0x%08X", static_cast<unsigned>(st));
        error = msg;
        return false;
    }
    r->device = VReaderFromPdo(m_vreader, r->pdo);
    if (!r->device) {
        QwPnpRemoveDevice(r->pdo, FALSE);
        error = "the reader driver did not build its device";
        return false;
    }
    VReaderConfigure(r->device, slot, nullptr, kIfdType);
    if (withCard)
        VReaderInsertCard(r->device, 10000000u + slot * 1000u + ++r->inserted);
    r->server = std::make_unique<qwhost::CDeviceServer>();
    // Opened by its interface link, not by the device object: a connection
    // accepted just before the reader's removal then finds no device rather
    // than a stale one.
    auto open = [path = r->link](HANDLE* h) {
        return QwCreateFile(path.c_str(), FILE_READ_DATA | FILE_WRITE_DATA, h);
    };
    auto pends = [](uint32_t code) {
        return code == IOCTL_SMARTCARD_IS_PRESENT || code == IOCTL_SMARTCARD_IS_ABSENT;
    };
    if (!r->server->Start(qw::WireReaderSocketPath(m_dir, slot), "a reader socket", open, pends, error)) {
        r->server.reset();
        QwPnpRemoveDevice(r->pdo, FALSE);
        return false;
    }
    const std::string instanceId = r->instanceId;
    m_readers[slot] = std::move(r);
    m_database.PublishArrival(instanceId);
    return true;
}

bool CHost::RemoveReader(unsigned slot, bool surprise, std::string& error)
{
    // m_lock held
    auto it = m_readers.find(slot);
    if (it == m_readers.end()) {
        error = "no reader " + std::to_string(slot);
        return false;
    }
    std::unique_ptr<Reader> r = std::move(it->second);
    m_readers.erase(it);
    r->server->StopAccepting();
    NTSTATUS st = QwPnpRemoveDevice(r->pdo, surprise ? TRUE : FALSE);
    if (!NT_SUCCESS(st))
        Log("removing %s: status 0x%08X", r->instanceId.c_str(), static_cast<unsigned>(st));
    r->device = nullptr;
    m_database.PublishRemoval(r->instanceId);
    m_retired.push_back(std::move(r));
    return true;
}

bool CHost::Card(unsigned slot, bool insert, std::string& error)
{
    // m_lock held
    auto it = m_readers.find(slot);
    if (it == m_readers.end()) {
        error = "no reader " + std::to_string(slot);
        return false;
    }
    Reader& r = *it->second;
    NTSTATUS st = insert ? VReaderInsertCard(r.device, 10000000u + slot * 1000u + r.inserted + 1)
                         : VReaderRemoveCard(r.device);
    if (st == STATUS_DEVICE_BUSY) {
        error = "a card is already in reader " + std::to_string(slot);
        return false;
    }
    if (st == STATUS_NO_MEDIA) {
        error = "no card in reader " + std::to_string(slot);
        return false;
    }
    if (!NT_SUCCESS(st)) {
        error = "failed";
        return false;
    }
    if (insert)
        r.inserted++;
    return true;
}

std::string CHost::AdminCommand(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string t; in >> t;)
        w.push_back(t);
    if (w.empty())
        return "ERROR empty command\n";
    std::string error;
    unsigned slot = 0;
    std::lock_guard<std::mutex> g(m_lock);
    const std::string& cmd = w[0];
    if (cmd == "PING" && w.size() == 1)
        return "OK\n";
    if (cmd == "LIST" && w.size() == 1) {
        std::string out;
        for (auto& [s, r] : m_readers)
            out += "READER\t" + std::to_string(s) + "\t" + r->instanceId + "\t" +
                   (VReaderCardPresent(r->device) ? "card" : "empty") + "\n";
        return out + "END\n";
    }
    if (cmd == "ADD" && (w.size() == 1 || (w.size() == 2 && (w[1] == "card" || w[1] == "empty")))) {
        if (!AddReader(w.size() == 1 || w[1] == "card", slot, error))
            return "ERROR " + error + "\n";
        return "OK " + std::to_string(slot) + "\n";
    }
    if (cmd == "REMOVE" && (w.size() == 2 || (w.size() == 3 && w[2] == "surprise"))) {
        if (!ParseSlot(w[1], slot))
            return "ERROR bad reader number\n";
        if (!RemoveReader(slot, w.size() == 3, error))
            return "ERROR " + error + "\n";
        return "OK\n";
    }
    if ((cmd == "INSERT" || cmd == "EXTRACT") && w.size() == 2) {
        if (!ParseSlot(w[1], slot))
            return "ERROR bad reader number\n";
        if (!Card(slot, cmd == "INSERT", error))
            return "ERROR " + error + "\n";
        return "OK\n";
    }
    return "ERROR unknown command (PING, LIST, ADD [card|empty], REMOVE N [surprise], INSERT N, "
           "EXTRACT N)\n";
}

std::vector<qwhost::DeviceEntry> CHost::ListDevices()
{
    std::vector<qwhost::DeviceEntry> out;
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& [slot, r] : m_readers)
        out.push_back({r->instanceId, kDescription, kManufacturer, kService});
    return out;
}

void CHost::ServeAdmin(int fd)
{
    std::string pending, line;
    while (ReadLine(fd, pending, line))
        if (!SendText(fd, AdminCommand(line)))
            return;
}

void CHost::Shutdown()
{
    m_admin.StopAccepting();
    m_devices.StopAccepting();
    m_admin.ShutdownConnections();
    m_devices.ShutdownConnections();
    m_admin.Join();
    m_devices.Join();

    std::lock_guard<std::mutex> g(m_lock);
    for (auto& [slot, r] : m_readers)
        r->server->Stop();
    for (auto& r : m_retired)
        r->server->Stop();
    // Reads waiting on the control device are cancelled with their
    // connections' handles.
    m_control.Stop();
    for (auto& [slot, r] : m_readers) {
        NTSTATUS st = QwPnpRemoveDevice(r->pdo, FALSE);
        if (!NT_SUCCESS(st))
            Log("removing %s: status 0x%08X", r->instanceId.c_str(), static_cast<unsigned>(st));
    }
    m_readers.clear();
    m_retired.clear();
}

int CHost::Run(const std::string& dir, unsigned readers, bool withCards)
{
    m_dir = dir;
    std::string error;
    if (!qwhost::PrepareSocketDir(dir, error)) {
        Log("%s", error.c_str());
        return 2;
    }
    // Refuse to take over the sockets of a host that still runs there.
    int probe = qw::WireConnect(qw::WireSocketPath(dir, QW_SOCK_CONTROL));
    if (probe >= 0) {
        ::close(probe);
        Log("another host already serves %s", dir.c_str());
        return 2;
    }
    QwSetVerifierHandler(OnVerifier, nullptr);

    NTSTATUS st = QwLoadDriver("VReader", VReaderDriverEntry, &m_vreader);
    if (!NT_SUCCESS(st)) {
        Log("loading the reader driver failed: 0x%08X", static_cast<unsigned>(st));
        return 1;
    }
    st = QwLoadDriver("Quenwick", DriverEntry, &m_filter);
    if (!NT_SUCCESS(st)) {
        Log("loading the capture driver failed: 0x%08X", static_cast<unsigned>(st));
        QwUnloadDriver(m_vreader);
        return 1;
    }
    QwPnpAddUpperFilter(m_filter);

    bool ok = true;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (unsigned i = 0; i < readers && ok; i++) {
            unsigned slot;
            ok = AddReader(withCards, slot, error);
        }
    }
    auto openControl = [](HANDLE* h) { return QwCreateFile(QW_OPEN_PATH_A, QW_OPEN_ACCESS, h); };
    ok = ok && m_control.Start(dir + "/" QW_SOCK_CONTROL, "the control socket", openControl, nullptr, error);
    ok = ok && m_devices.Start(dir + "/" QW_SOCK_DEVICES, "the devices socket",
                               [this](int fd) { m_database.Serve(fd); }, error);
    ok = ok && m_admin.Start(dir + "/" QW_SOCK_ADMIN, "the admin socket",
                             [this](int fd) { ServeAdmin(fd); }, error);
    int status = 0;
    if (!ok) {
        Log("%s", error.c_str());
        status = 1;
    } else {
        std::printf("ready\n");
        std::fflush(stdout);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        int sig = 0;
        sigwait(&set, &sig);
    }

    Shutdown();
    QwPnpRemoveUpperFilter(m_filter);
    st = QwUnloadDriver(m_filter);
    if (!NT_SUCCESS(st)) {
        Log("unloading the capture driver failed: 0x%08X", static_cast<unsigned>(st));
        status = 1;
    }
    st = QwUnloadDriver(m_vreader);
    if (!NT_SUCCESS(st)) {
        Log("unloading the reader driver failed: 0x%08X", static_cast<unsigned>(st));
        status = 1;
    }
    unsigned long problems = QwKernelCheck();
    if (problems || g_verifierFailures.load()) {
        Log("kernel check: %lu problem(s), %lu verifier report(s)", problems, g_verifierFailures.load());
        status = 1;
    }
    return status;
}

int Usage()
{
    std::fprintf(stderr, "usage: quenwickd [--dir DIR] [--readers N] [--empty] [--debug] [--card-delay-ms MS]\n"
                         "  --card-delay-ms MS  every transmit of the virtual cards takes at least MS ms (0-600000)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dir;
    unsigned readers = 1;
    bool withCards = true;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--readers" && i + 1 < argc) {
            std::string n = argv[++i];
            unsigned v = 0;
            if (!ParseSlot(n, v) || v > kMaxReaders)
                return Usage();
            readers = v;
        } else if (a == "--card-delay-ms" && i + 1 < argc) {
            const std::string n = argv[++i];
            char* end = nullptr;
            errno = 0;
            const unsigned long ms = std::strtoul(n.c_str(), &end, 10);
            if (n.empty() || n[0] == '-' || *end != '\0' || errno == ERANGE || ms > 600000)
                return Usage();
            VReaderSetTransmitDelay(static_cast<ULONG>(ms));
        } else if (a == "--empty") {
            withCards = false;
        } else if (a == "--debug") {
            QwSetDebugSink(OnDebug, nullptr);
        } else if (a == "--help" || a == "-h") {
            Usage();
            return 0;
        } else {
            return Usage();
        }
    }
    dir = qw::WireSocketDir(dir);
    // Signals are taken by sigwait in the main thread only.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    CHost host;
    return host.Run(dir, readers, withCards);
}
