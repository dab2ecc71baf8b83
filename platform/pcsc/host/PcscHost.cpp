// The capture host inside pcscd: one per process, created on the first
// channel that a bridge copy opens. It loads the Quenwick driver and the
// reader driver on the kernel layer, adds a reader device per channel whose
// stack has the filter on top, serves the control device and the device
// database on Unix sockets as quenwickd does, and carries each call of the
// bridge down its channel's stack.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BridgeHost.h"
#include "PcscHost.h"
#include "Server.h"

extern "C" {
#include "protocol.h"
#include "qw_wire.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
}

namespace qwpcsc {

namespace {

constexpr const char* kDefaultSocketDir = "/run/quenwick";

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "quenwick-host: %s\n", line);
}

void OnVerifier(const char* message, void*)
{
    // Inside pcscd a misuse is reported, never fatal.
    Log("verifier: %s", message);
}

std::string Upper(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c >= 'a' && c <= 'z')
            out += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
            out += c;
        else
            out += '_';
    }
    return out.empty() ? "READER" : out;
}

// Set when the process exits: from then on the host is left alone (the
// kernel layer's objects are being destroyed while pcscd's threads still
// run) and every call goes straight to the real driver.
std::atomic<bool> g_exiting{false};

class CHost {
public:
    void StopServing();
    // Starts the host on first use; false when it cannot run (then the
    // bridge passes every call straight on).
    bool Ensure(const QwbChannelInfo& info);
    CChannel* Open(const QwbRealDriver& real, const QwbChannelInfo& info);
    void Close(CChannel* ch);

private:
    std::vector<qwhost::DeviceEntry> ListDevices();
    void Watch(CChannel* ch);

    std::mutex m_lock;  // start-up, the channel table
    bool m_tried = false, m_ok = false;
    PDRIVER_OBJECT m_filter = nullptr, m_reader = nullptr;
    std::string m_dir;
    std::vector<CChannel*> m_channels;  // in the device database's order
    qwhost::CDeviceDatabase m_database{[this] { return ListDevices(); }};
    qwhost::CDeviceServer m_control;
    qwhost::CListener m_devices;
};

CHost& Host()
{
    // Never destroyed: pcscd's threads may still be inside it at exit.
    static CHost* h = new CHost;
    return *h;
}

void OnExit()
{
    g_exiting = true;
    Host().StopServing();
}

// Stops taking connections and ends the text connections; a control
// connection blocked in a read stays where it is (the process is ending).
void CHost::StopServing()
{
    m_devices.StopAccepting();
    m_devices.ShutdownConnections();
    m_control.StopAccepting();
    // Shut down, the text connections leave recv at once: their threads are
    // joined rather than left running into the exit (bounded, in case one
    // is held up).
    for (int i = 0; i < 200 && m_devices.LiveConnections() > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m_devices.JoinEnded();
}

bool CHost::Ensure(const QwbChannelInfo& info)
{
    if (m_tried)
        return m_ok;
    m_tried = true;
    m_dir = (info.socketDir && info.socketDir[0]) ? info.socketDir : kDefaultSocketDir;
    gid_t gid = static_cast<gid_t>(-1);
    if (info.group && info.group[0]) {
        if (struct group* g = getgrnam(info.group))
            gid = g->gr_gid;
        else
            Log("group %s does not exist; only root is admitted", info.group);
    }
    std::string error;
    if (!qwhost::PrepareSocketDir(m_dir, error)) {
        Log("%s; capture is off", error.c_str());
        return false;
    }
    if (gid != static_cast<gid_t>(-1)) {
        qwhost::SetAdmittedGroup(gid);
        if (chown(m_dir.c_str(), static_cast<uid_t>(-1), gid) != 0 || chmod(m_dir.c_str(), 0750) != 0)
            Log("cannot open %s to group %s: %s", m_dir.c_str(), info.group, std::strerror(errno));
    }
    QwSetVerifierHandler(OnVerifier, nullptr);
    // Registered after the kernel layer's objects exist, so it runs before
    // they are destroyed.
    std::atexit(OnExit);
    NTSTATUS st = QwLoadDriver("PcscReader", PcscReaderEntry, &m_reader);
    if (!NT_SUCCESS(st)) {
        Log("loading the reader driver failed: 0x%08X", static_cast<unsigned>(st));
        return false;
    }
    st = QwLoadDriver("Quenwick", DriverEntry, &m_filter);
    if (!NT_SUCCESS(st)) {
        Log("loading the capture driver failed: 0x%08X", static_cast<unsigned>(st));
        QwUnloadDriver(m_reader);
        m_reader = nullptr;
        return false;
    }
    QwPnpAddUpperFilter(m_filter);
    auto openControl = [](HANDLE* h) { return QwCreateFile(QW_OPEN_PATH_A, QW_OPEN_ACCESS, h); };
    bool ok = m_control.Start(m_dir + "/" QW_SOCK_CONTROL, "the control socket", openControl, nullptr, error) &&
              m_devices.Start(
                  m_dir + "/" QW_SOCK_DEVICES, "the devices socket", [this](int fd) { m_database.Serve(fd); }, error);
    if (!ok) {
        // The drivers stay loaded (cheap); without sockets nobody can
        // capture, so channels are not routed through them.
        Log("%s; capture is off", error.c_str());
        return false;
    }
    m_ok = true;
    return true;
}

CChannel* CHost::Open(const QwbRealDriver& real, const QwbChannelInfo& info)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!Ensure(info))
        return nullptr;
    const std::string name = (info.driverName && info.driverName[0]) ? info.driverName : "reader";
    char lun[16];
    std::snprintf(lun, sizeof lun, "%08lX", static_cast<unsigned long>(info.lun));
    const std::string instance = "PCSC\\" + Upper(name) + "\\" + lun;
    for (CChannel* c : m_channels)
        if (c->InstanceId == instance)
            return nullptr;  // pcscd opened the same channel twice: pass it straight on
    auto ch = std::make_unique<CChannel>(real, info.lun, name, instance);
    // What the reader says of itself, asked directly (no request of an
    // application, so nothing to capture).
    auto text = [&](qw_dword tag) {
        qw_uchar v[128];
        qw_dword len = sizeof v;
        if (real.GetCapabilities(info.lun, tag, &len, v) != QW_IFD_SUCCESS || len > sizeof v)
            return std::string();
        std::string s(reinterpret_cast<const char*>(v), len);
        size_t nul = s.find('\0');
        return nul == std::string::npos ? s : s.substr(0, nul);
    };
    {
        qw_uchar v[4];
        qw_dword len = sizeof v;
        if (real.GetCapabilities(info.lun, 0x7FFF0001, &len, v) == QW_IFD_SUCCESS && len == 4) {
            ch->HasDriverUnit = true;
            ch->DriverUnit = static_cast<unsigned>(v[0]) | static_cast<unsigned>(v[1]) << 8 |
                             static_cast<unsigned>(v[2]) << 16 | static_cast<unsigned>(v[3]) << 24;
        }
    }
    ch->VendorName = text(0x00010100);
    ch->IfdType = text(0x00010101);
    ch->Manufacturer = ch->VendorName;
    ch->Description = ch->IfdType.empty() ? "PC/SC reader (" + name + ")" : ch->IfdType;
    for (unsigned u = 0;; u++) {
        bool used = false;
        for (CChannel* c : m_channels)
            used = used || c->Unit == u;
        if (!used) {
            ch->Unit = u;
            break;
        }
    }

    std::string link = "\\??\\" + instance + "#{50dd5230-ba8a-11d1-bf5d-0000f805f530}";
    for (char& c : link)
        if (&c > &link[3] && c == '\\')
            c = '#';
    const char* links[] = {link.c_str(), nullptr};
    QW_PNP_DEVICE d{};
    d.InstanceId = instance.c_str();
    d.DeviceDescription = ch->Description.c_str();
    d.Manufacturer = ch->Manufacturer.c_str();
    d.Service = name.c_str();
    d.FunctionDriver = m_reader;
    d.InterfaceLinks = links;
    PcscReaderSetAdding(ch.get());
    NTSTATUS st = QwPnpAddDevice(&d, &ch->Pdo);
    PcscReaderSetAdding(nullptr);
    if (!NT_SUCCESS(st) || !ch->Fdo) {
        Log("adding reader %s failed: 0x%08X", instance.c_str(), static_cast<unsigned>(st));
        if (NT_SUCCESS(st))
            QwPnpRemoveDevice(ch->Pdo, FALSE);
        return nullptr;
    }
    st = QwOpenDevice(ch->Pdo, QW_OPEN_ACCESS, &ch->Handle);
    if (!NT_SUCCESS(st)) {
        Log("opening reader %s failed: 0x%08X", instance.c_str(), static_cast<unsigned>(st));
        QwPnpRemoveDevice(ch->Pdo, FALSE);
        return nullptr;
    }
    CChannel* raw = ch.release();
    raw->Watcher = std::thread([this, raw] { Watch(raw); });
    m_channels.push_back(raw);
    m_database.PublishArrival(instance);
    return raw;
}

void CHost::Close(CChannel* ch)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto it = m_channels.begin(); it != m_channels.end(); ++it)
            if (*it == ch) {
                m_channels.erase(it);
                break;
            }
    }
    {
        std::lock_guard<std::mutex> g(ch->WatchLock);
        ch->Closing = true;
    }
    ch->WatchCv.notify_all();
    QwCancelIo(ch->Handle);  // ends the watcher's pending presence request
    if (ch->Watcher.joinable())
        ch->Watcher.join();
    QwCloseHandle(ch->Handle);
    NTSTATUS st = QwPnpRemoveDevice(ch->Pdo, FALSE);
    if (!NT_SUCCESS(st))
        Log("removing reader %s: 0x%08X", ch->InstanceId.c_str(), static_cast<unsigned>(st));
    m_database.PublishRemoval(ch->InstanceId);
    delete ch;
}

// The card presence as the Windows smart card service watches it: one
// IS_ABSENT request while a card is in, one IS_PRESENT while none is, each
// completing when the card state changes. The trace gets one record per
// insertion or removal, not one per poll.
void CChannel_Wait(CChannel* ch, int& state)
{
    std::unique_lock<std::mutex> l(ch->WatchLock);
    ch->WatchCv.wait(l, [&] { return ch->Closing || ch->Presence.load() >= 0; });
    state = ch->Presence.load();
}

void CHost::Watch(CChannel* ch)
{
    int state = -1;
    CChannel_Wait(ch, state);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(ch->WatchLock);
            if (ch->Closing)
                return;
        }
        ULONG code = state == 1 ? kIoctlIsAbsent : kIoctlIsPresent;
        ULONG_PTR bytes = 0;
        NTSTATUS st = QwDeviceIoControl(ch->Handle, code, nullptr, 0, nullptr, 0, &bytes);
        if (!NT_SUCCESS(st)) {
            std::unique_lock<std::mutex> l(ch->WatchLock);
            // cancelled (closing) or refused: wait for the next change
            ch->WatchCv.wait(l, [&] { return ch->Closing || ch->Presence.load() != state; });
            if (ch->Closing)
                return;
        }
        state = code == kIoctlIsAbsent ? 0 : 1;
    }
}

std::vector<qwhost::DeviceEntry> CHost::ListDevices()
{
    std::vector<qwhost::DeviceEntry> out;
    std::lock_guard<std::mutex> g(m_lock);
    for (CChannel* c : m_channels)
        out.push_back({c->InstanceId, c->Description, c->Manufacturer, c->Name});
    return out;
}

// ---- the interface of the bridge ---------------------------------------------

CChannel* Ch(void* p)
{
    return static_cast<CChannel*>(p);
}

// Sends one request down the channel's stack with the bridge's call
// context; true when the real driver was reached (call.rc is its answer).
bool Send(CChannel* ch, CallContext& call, ULONG code, const void* in, ULONG inLen, void* out, ULONG outLen,
          ULONG_PTR& bytes)
{
    if (g_exiting)
        return false;
    CallContext*& slot = CurrentCall();
    CallContext* outer = slot;
    slot = &call;
    bytes = 0;
    QwDeviceIoControl(ch->Handle, code, in, inLen, out, outLen, &bytes);
    slot = outer;
    return call.reached;
}

// A buffer of at least n bytes that this thread keeps for the next call
// (two of them: `which` 0 and 1). Its content is undefined.
qw_uchar* Scratch(int which, size_t n)
{
    thread_local std::vector<qw_uchar> buffers[2];
    std::vector<qw_uchar>& b = buffers[which];
    if (b.size() < n)
        b.resize(n);
    return b.data();
}

void* ApiOpen(const QwbRealDriver* real, const QwbChannelInfo* info)
{
    if (!real || !info || g_exiting)
        return nullptr;
    return Host().Open(*real, *info);
}

void ApiClose(void* ch)
{
    if (ch && !g_exiting)
        Host().Close(Ch(ch));
}

int ApiGetCapabilities(void* p, qw_dword Tag, qw_dword* Length, qw_uchar* Value, qw_rc* rc)
{
    if (!Length || *Length > QW_WIRE_MAX_BUFFER)
        return 0;
    qw_uchar tag[4];
    qw_put_u32(tag, static_cast<ULONG>(Tag));
    std::vector<qw_uchar> out(*Length);
    CallContext call;
    ULONG_PTR bytes = 0;
    if (!Send(Ch(p), call, kIoctlGetAttribute, tag, 4, out.data(), static_cast<ULONG>(out.size()), bytes))
        return 0;
    if (call.rc == QW_IFD_SUCCESS) {
        if (Value && bytes)
            std::memcpy(Value, out.data(), bytes);
        *Length = static_cast<qw_dword>(bytes);
    }
    *rc = call.rc;
    return 1;
}

int ApiSetCapabilities(void* p, qw_dword Tag, qw_dword Length, qw_uchar* Value, qw_rc* rc)
{
    if (Length > QW_WIRE_MAX_BUFFER || (Length && !Value))
        return 0;
    std::vector<qw_uchar> in(4 + Length);
    qw_put_u32(in.data(), static_cast<ULONG>(Tag));
    if (Length)
        std::memcpy(in.data() + 4, Value, Length);
    CallContext call;
    ULONG_PTR bytes = 0;
    if (!Send(Ch(p), call, kIoctlSetAttribute, in.data(), static_cast<ULONG>(in.size()), nullptr, 0, bytes))
        return 0;
    *rc = call.rc;
    return 1;
}

int ApiSetProtocol(void* p, qw_dword Protocol, qw_uchar Flags, qw_uchar PTS1, qw_uchar PTS2, qw_uchar PTS3, qw_rc* rc)
{
    qw_uchar in[4], out[4];
    qw_put_u32(in, static_cast<ULONG>(Protocol));
    CallContext call;
    call.flags = Flags;
    call.pts1 = PTS1;
    call.pts2 = PTS2;
    call.pts3 = PTS3;
    ULONG_PTR bytes = 0;
    if (!Send(Ch(p), call, kIoctlSetProtocol, in, 4, out, 4, bytes))
        return 0;
    *rc = call.rc;
    return 1;
}

int ApiPower(void* p, qw_dword Action, qw_uchar* Atr, qw_dword* AtrLength, qw_rc* rc)
{
    ULONG what;
    if (Action == QW_IFD_POWER_DOWN)
        what = kPowerDown;
    else if (Action == QW_IFD_POWER_UP)
        what = kColdReset;
    else if (Action == QW_IFD_RESET)
        what = kWarmReset;
    else
        return 0;  // not a request of the reader stack: straight on
    if (!AtrLength || *AtrLength > QW_WIRE_MAX_BUFFER)
        return 0;
    qw_uchar in[4];
    qw_put_u32(in, what);
    std::vector<qw_uchar> out(*AtrLength);
    CallContext call;
    ULONG_PTR bytes = 0;
    if (!Send(Ch(p), call, kIoctlPower, in, 4, out.data(), static_cast<ULONG>(out.size()), bytes))
        return 0;
    if (call.rc == QW_IFD_SUCCESS && Action != QW_IFD_POWER_DOWN) {
        if (Atr && bytes)
            std::memcpy(Atr, out.data(), bytes);
        *AtrLength = static_cast<qw_dword>(bytes);
    }
    *rc = call.rc;
    return 1;
}

int ApiTransmit(void* p, QwIoHeader SendPci, qw_uchar* TxBuffer, qw_dword TxLength, qw_uchar* RxBuffer,
                qw_dword* RxLength, QwIoHeader* RecvPci, qw_rc* rc)
{
    if (!RxLength || *RxLength > QW_WIRE_MAX_BUFFER || TxLength > QW_WIRE_MAX_BUFFER || (TxLength && !TxBuffer))
        return 0;
    // pcscd offers its whole 64 KiB receive buffer on every transmit: the
    // buffers are kept per thread instead of being made (and zeroed) anew.
    const size_t inLen = kIoHeaderBytes + TxLength, outLen = kIoHeaderBytes + *RxLength;
    qw_uchar* in = Scratch(0, inLen);
    qw_uchar* out = Scratch(1, outLen);
    // The request carries the protocol as Windows numbers it: T=0 is 1, T=1 is 2.
    qw_put_u32(in, SendPci.Protocol == 1 ? 2u : 1u);
    qw_put_u32(in + 4, kIoHeaderBytes);
    if (TxLength)
        std::memcpy(in + kIoHeaderBytes, TxBuffer, TxLength);
    CallContext call;
    call.recvPci = RecvPci;
    ULONG_PTR bytes = 0;
    if (!Send(Ch(p), call, kIoctlTransmit, in, static_cast<ULONG>(inLen), out, static_cast<ULONG>(outLen), bytes))
        return 0;
    if (call.rc == QW_IFD_SUCCESS) {
        qw_dword n = bytes >= kIoHeaderBytes ? static_cast<qw_dword>(bytes - kIoHeaderBytes) : 0;
        if (RxBuffer && n)
            std::memcpy(RxBuffer, out + kIoHeaderBytes, n);
        *RxLength = n;
    }
    *rc = call.rc;
    return 1;
}

int ApiControl(void* p, qw_dword ControlCode, qw_uchar* TxBuffer, qw_dword TxLength, qw_uchar* RxBuffer,
               qw_dword RxLength, qw_dword* BytesReturned, qw_rc* rc)
{
    if (TxLength > QW_WIRE_MAX_BUFFER || RxLength > QW_WIRE_MAX_BUFFER || (TxLength && !TxBuffer) ||
        ControlCode > 0xFFFFFFFFul)
        return 0;
    std::vector<qw_uchar> out(RxLength);
    CallContext call;
    ULONG_PTR bytes = 0;
    if (!Send(Ch(p), call, static_cast<ULONG>(ControlCode), TxBuffer, TxLength, out.data(), RxLength, bytes))
        return 0;
    if (RxBuffer && bytes)
        std::memcpy(RxBuffer, out.data(), bytes);
    if (BytesReturned)
        *BytesReturned = call.controlReturned;
    *rc = call.rc;
    return 1;
}

void ApiPresence(void* p, qw_rc rc)
{
    if (g_exiting)
        return;
    CChannel* ch = Ch(p);
    int now = rc == QW_IFD_ICC_PRESENT ? 1 : rc == QW_IFD_ICC_NOT_PRESENT ? 0 : -1;
    if (now < 0)
        return;  // a failed poll says nothing about the card
    int was = ch->Presence.exchange(now);
    if (was == now)
        return;
    PcscReaderPresenceChanged(ch, now == 1);
    {
        std::lock_guard<std::mutex> g(ch->WatchLock);
    }
    ch->WatchCv.notify_all();
}

void ApiCardEvent(void*)
{
    // pcscd asks for the presence right after its polling thread wakes; the
    // answer of that poll is what counts.
}

const QwbHostApi kApi = {
    QWB_HOST_API_VERSION, ApiOpen,    ApiClose,    ApiGetCapabilities, ApiSetCapabilities, ApiSetProtocol, ApiPower,
    ApiTransmit,          ApiControl, ApiPresence, ApiCardEvent,
};

}  // namespace

}  // namespace qwpcsc

extern "C" __attribute__((visibility("default"))) const QwbHostApi* QuenwickPcscHostApi(void)
{
    return &qwpcsc::kApi;
}
