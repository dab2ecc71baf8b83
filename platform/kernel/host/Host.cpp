#include "Host.h"

#include "WireClient.h"

extern "C" {
#include "protocol.h"
#include "qw_wire.h"
#include "vreader.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
}

#include <cstdio>
#include <sstream>
#include <unistd.h>

namespace qwhost {

namespace {

const char *const kDescription = "Virtual Smart Card Reader";
const char *const kManufacturer = "Varnolt";
const char *const kService = "vreader";
const char *const kIfdType = "Virtual Reader";

} // namespace

bool ParseSlot(const std::string &s, unsigned &slot)
{
    if (s.empty() || s.size() > 4 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    slot = static_cast<unsigned>(std::stoul(s));
    return true;
}

struct HostReader {
    unsigned slot = 0;
    std::string instanceId;
    std::string link;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT device = nullptr; // the virtual reader's own device
    unsigned inserted = 0;           // cards inserted so far
    std::unique_ptr<CDeviceServer> server;
};

CHost::CHost() = default;

CHost::~CHost() { Stop(); }

bool CHost::AddReader(bool withCard, unsigned &slot, std::string &error)
{
    // m_lock held
    slot = 0;
    while (m_readers.count(slot))
        slot++;
    if (slot >= kMaxReaders) {
        error = "too many readers";
        return false;
    }
    auto r = std::make_unique<HostReader>();
    r->slot = slot;
    char id[64], link[160];
    std::snprintf(id, sizeof id, "ROOT\\SMARTCARDREADER\\%04u", slot);
    std::snprintf(link, sizeof link, "\\??\\ROOT#SMARTCARDREADER#%04u#{50dd5230-ba8a-11d1-bf5d-0000f805f530}", slot);
    r->instanceId = id;
    r->link = link;
    const char *links[] = {r->link.c_str(), nullptr};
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
    r->server = std::make_unique<CDeviceServer>();
    // Opened by its interface link, not by the device object: a connection
    // accepted just before the reader's removal then finds no device rather
    // than a stale one.
    auto open = [path = r->link](HANDLE *h) { return QwCreateFile(path.c_str(), FILE_READ_DATA | FILE_WRITE_DATA, h); };
    auto pends = [](uint32_t code) { return code == IOCTL_SMARTCARD_IS_PRESENT || code == IOCTL_SMARTCARD_IS_ABSENT; };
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

bool CHost::RemoveReader(unsigned slot, bool surprise, std::string &error)
{
    // m_lock held
    auto it = m_readers.find(slot);
    if (it == m_readers.end()) {
        error = "no reader " + std::to_string(slot);
        return false;
    }
    std::unique_ptr<HostReader> r = std::move(it->second);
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

bool CHost::Card(unsigned slot, bool insert, std::string &error)
{
    // m_lock held
    auto it = m_readers.find(slot);
    if (it == m_readers.end()) {
        error = "no reader " + std::to_string(slot);
        return false;
    }
    HostReader &r = *it->second;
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

std::string CHost::AdminCommand(const std::string &line)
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
    const std::string &cmd = w[0];
    if (cmd == "PING" && w.size() == 1)
        return "OK\n";
    if (cmd == "LIST" && w.size() == 1) {
        std::string out;
        for (auto &[s, r] : m_readers)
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

std::vector<DeviceEntry> CHost::ListDevices()
{
    std::vector<DeviceEntry> out;
    std::lock_guard<std::mutex> g(m_lock);
    for (auto &[slot, r] : m_readers)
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
    for (auto &[slot, r] : m_readers)
        r->server->Stop();
    for (auto &r : m_retired)
        r->server->Stop();
    // Reads waiting on the control device are cancelled with their
    // connections' handles.
    m_control.Stop();
    for (auto &[slot, r] : m_readers) {
        NTSTATUS st = QwPnpRemoveDevice(r->pdo, FALSE);
        if (!NT_SUCCESS(st))
            Log("removing %s: status 0x%08X", r->instanceId.c_str(), static_cast<unsigned>(st));
    }
    m_readers.clear();
    m_retired.clear();
}

void CHost::ServeDevices(int fd) { m_database.Serve(fd); }

size_t CHost::LiveConnections()
{
    size_t n = m_control.LiveConnections() + m_devices.LiveConnections() + m_admin.LiveConnections();
    std::lock_guard<std::mutex> g(m_lock);
    for (auto &[slot, r] : m_readers)
        if (r->server)
            n += r->server->LiveConnections();
    for (auto &r : m_retired)
        if (r->server)
            n += r->server->LiveConnections();
    return n;
}

int CHost::Start(const std::string &dir, unsigned readers, bool withCards)
{
    m_dir = dir;
    std::string error;
    if (!PrepareSocketDir(dir, error)) {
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

    NTSTATUS st = QwLoadDriver("VReader", VReaderDriverEntry, &m_vreader);
    if (!NT_SUCCESS(st)) {
        Log("loading the reader driver failed: 0x%08X", static_cast<unsigned>(st));
        m_vreader = nullptr;
        return 1;
    }
    st = QwLoadDriver("Quenwick", DriverEntry, &m_filter);
    if (!NT_SUCCESS(st)) {
        Log("loading the capture driver failed: 0x%08X", static_cast<unsigned>(st));
        QwUnloadDriver(m_vreader);
        m_vreader = nullptr;
        m_filter = nullptr;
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
    auto openControl = [](HANDLE *h) { return QwCreateFile(QW_OPEN_PATH_A, QW_OPEN_ACCESS, h); };
    ok = ok && m_control.Start(dir + "/" QW_SOCK_CONTROL, "the control socket", openControl, nullptr, error);
    ok = ok && m_devices.Start(
                   dir + "/" QW_SOCK_DEVICES, "the devices socket", [this](int fd) { m_database.Serve(fd); }, error);
    ok = ok && m_admin.Start(
                   dir + "/" QW_SOCK_ADMIN, "the admin socket", [this](int fd) { ServeAdmin(fd); }, error);
    if (!ok) {
        Log("%s", error.c_str());
        return 1;
    }
    return 0;
}

int CHost::Stop()
{
    if (!m_filter)
        return 0;
    int status = 0;
    Shutdown();
    QwPnpRemoveUpperFilter(m_filter);
    NTSTATUS st = QwUnloadDriver(m_filter);
    if (!NT_SUCCESS(st)) {
        Log("unloading the capture driver failed: 0x%08X", static_cast<unsigned>(st));
        status = 1;
    }
    st = QwUnloadDriver(m_vreader);
    if (!NT_SUCCESS(st)) {
        Log("unloading the reader driver failed: 0x%08X", static_cast<unsigned>(st));
        status = 1;
    }
    m_filter = m_vreader = nullptr;
    return status;
}

} // namespace qwhost
