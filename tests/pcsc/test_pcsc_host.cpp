// The capture host driven as a bridge copy drives it, over the fast test
// driver: calls reach the real driver through the reader's device stack, the
// filter records them with the request layout a Windows reader driver sees,
// presence polls become one wait per card change, and the sockets list the
// readers and report their arrival and removal.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BridgeHost.h"
#include "WireClient.h"

extern "C" {
#include "protocol.h"
#include "qw_wire.h"
}

namespace {

struct Fixture {
    void* host = nullptr;
    void* ifd = nullptr;
    const QwbHostApi* api = nullptr;
    QwbRealDriver real{};
    std::string dir;
};

template <typename F>
void Sym(void* h, const char* name, F& out)
{
    out = reinterpret_cast<F>(dlsym(h, name));
}

Fixture& F()
{
    static Fixture* f = [] {
        auto* x = new Fixture;
        const char* hostLib = std::getenv("QW_HOST_LIB");
        const char* fastLib = std::getenv("QW_FAST_IFD");
        if (!hostLib || !fastLib)
            return x;
        x->host = dlopen(hostLib, RTLD_NOW | RTLD_LOCAL);
        x->ifd = dlopen(fastLib, RTLD_NOW | RTLD_LOCAL);
        if (!x->host || !x->ifd)
            return x;
        QwbGetHostApiFn get = nullptr;
        Sym(x->host, QWB_HOST_ENTRY, get);
        x->api = get ? get() : nullptr;
        Sym(x->ifd, "IFDHCreateChannelByName", x->real.CreateChannelByName);
        Sym(x->ifd, "IFDHCreateChannel", x->real.CreateChannel);
        Sym(x->ifd, "IFDHCloseChannel", x->real.CloseChannel);
        Sym(x->ifd, "IFDHGetCapabilities", x->real.GetCapabilities);
        Sym(x->ifd, "IFDHSetCapabilities", x->real.SetCapabilities);
        Sym(x->ifd, "IFDHSetProtocolParameters", x->real.SetProtocolParameters);
        Sym(x->ifd, "IFDHPowerICC", x->real.PowerICC);
        Sym(x->ifd, "IFDHTransmitToICC", x->real.TransmitToICC);
        Sym(x->ifd, "IFDHControl", x->real.Control);
        Sym(x->ifd, "IFDHICCPresence", x->real.ICCPresence);
        char tmpl[] = "/tmp/qw-host-XXXXXX";
        if (mkdtemp(tmpl))
            x->dir = std::string(tmpl) + "/qw";
        return x;
    }();
    return *f;
}

void* Open(qw_dword lun)
{
    Fixture& f = F();
    QwbChannelInfo ci{};
    ci.driverName = "fast";
    ci.driverPath = "fast";
    ci.socketDir = f.dir.c_str();
    ci.group = "";
    ci.deviceName = "fast:0";
    ci.lun = lun;
    f.real.CreateChannelByName(lun, const_cast<char*>("fast:0"));
    return f.api->OpenChannel(&f.real, &ci);
}

std::vector<uint8_t> Hex(const char* s)
{
    std::vector<uint8_t> v;
    for (; s[0] && s[1]; s += 2) {
        char b[3] = {s[0], s[1], 0};
        v.push_back(static_cast<uint8_t>(std::strtoul(b, nullptr, 16)));
    }
    return v;
}

std::string ToHex(const uint8_t* p, size_t n)
{
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

struct Record {
    uint32_t code, readerId, status;
    std::string in, out;
};

// The program's side: registration, start, reads and stop on the control
// socket.
class CControl {
public:
    bool Open()
    {
        int r = dev.Open(qw::WireSocketPath(F().dir, QW_SOCK_CONTROL));
        if (r != qw::kWireOk)
            ADD_FAILURE() << "control socket: " << qw::WireResultText(r) << " status " << std::hex
                          << dev.CreateStatus();
        return r == qw::kWireOk;
    }
    uint32_t Ioctl(uint32_t code, const std::vector<uint8_t>& in, uint32_t outLen, std::vector<uint8_t>& out)
    {
        uint32_t status = 0xFFFFFFFF;
        EXPECT_EQ(dev.Ioctl(code, in.data(), static_cast<uint32_t>(in.size()), outLen, status, out), qw::kWireOk);
        return status;
    }
    void Register(const std::string& instance, uint32_t id)
    {
        std::vector<uint16_t> w(instance.begin(), instance.end());
        std::vector<uint8_t> block(2 * w.size() + 6);
        ASSERT_EQ(qw_build_registration(block.data(), block.size(), w.data(), w.size(), id), block.size());
        std::vector<uint8_t> out;
        EXPECT_EQ(Ioctl(IOCTL_MONITOR_REGISTER_READER, block, 4, out), 0u);
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(qw_get_u32(out.data()), QW_RESULT_DONE);
    }
    void Start()
    {
        std::vector<uint8_t> out;
        EXPECT_EQ(Ioctl(IOCTL_MONITOR_START, {}, 4, out), 0u);
    }
    // Stops and returns every record up to the end marker.
    std::vector<Record> StopAndDrain()
    {
        CControl other;
        EXPECT_TRUE(other.Open());
        std::vector<uint8_t> out;
        EXPECT_EQ(other.Ioctl(IOCTL_MONITOR_STOP, {}, 4, out), 0u);
        std::vector<Record> recs;
        for (;;) {
            uint32_t status = 0;
            std::vector<uint8_t> buf;
            if (dev.Read(QW_READ_BUFFER_BYTES, status, buf) != qw::kWireOk)
                break;
            qw_record_view v{};
            if (qw_parse_record(buf.data(), buf.size(), &v) != QW_PARSE_OK) {
                ADD_FAILURE() << "bad record of " << buf.size() << " bytes";
                break;
            }
            if (v.code == MARKER_END_OF_CAPTURE)
                break;
            recs.push_back({v.code, v.reader_id, v.status, ToHex(v.in, v.in_len), ToHex(v.out, v.out_len)});
        }
        return recs;
    }
    qw::CWireDevice dev;
};

// Closes a channel however the test ends.
struct Channel {
    explicit Channel(qw_dword l) : lun(l), ch(Open(l)) {}
    ~Channel()
    {
        if (ch)
            F().api->CloseChannel(ch);
        F().real.CloseChannel(lun);
    }
    void Close()
    {
        F().api->CloseChannel(ch);
        ch = nullptr;
    }
    qw_dword lun;
    void* ch;
};

// The socket folder goes when the tests end (the host itself stays loaded).
class CleanUp : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (!F().dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(std::filesystem::path(F().dir).parent_path(), ec);
        }
    }
};
::testing::Environment* const g_cleanUp = ::testing::AddGlobalTestEnvironment(new CleanUp);

class Host : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!F().api)
            GTEST_SKIP() << "host or fast test driver not built";
    }
};

TEST_F(Host, CallsReachTheRealDriverAndAreRecordedAsAWindowsReaderSeesThem)
{
    Fixture& f = F();
    Channel c(0x00010000);
    void* ch = c.ch;
    ASSERT_NE(ch, nullptr);
    const std::string instance = "PCSC\\FAST\\00010000";

    CControl ctl;
    ASSERT_TRUE(ctl.Open());
    ctl.Register(instance, 7);
    ctl.Start();

    qw_rc rc = -1;
    // power up: the ATR
    qw_uchar atr[33];
    qw_dword atrLen = sizeof atr;
    ASSERT_TRUE(f.api->PowerICC(ch, QW_IFD_POWER_UP, atr, &atrLen, &rc));
    EXPECT_EQ(rc, QW_IFD_SUCCESS);
    EXPECT_EQ(ToHex(atr, atrLen), "3B80800101");
    // protocol T=1 (pcscd gives the SCARD_PROTOCOL_T1 value, 2)
    ASSERT_TRUE(f.api->SetProtocolParameters(ch, 2, 1, 0, 0, 0, &rc));
    EXPECT_EQ(rc, QW_IFD_SUCCESS);
    // transmit on T=1 (pcscd's protocol 1) and on T=0 (0)
    for (qw_dword proto : {1ul, 0ul}) {
        auto apdu = Hex("00A4040003112233");
        qw_uchar rx[64];
        qw_dword rxLen = sizeof rx;
        QwIoHeader send{proto, 8}, recv{};
        ASSERT_TRUE(
            f.api->TransmitToICC(ch, send, apdu.data(), static_cast<qw_dword>(apdu.size()), rx, &rxLen, &recv, &rc));
        EXPECT_EQ(rc, QW_IFD_SUCCESS);
        EXPECT_EQ(ToHex(rx, rxLen), "1122339000");
    }
    // an attribute, a refused attribute, a control request, power-down
    qw_uchar value[64];
    qw_dword len = sizeof value;
    ASSERT_TRUE(f.api->GetCapabilities(ch, 0x00010100, &len, value, &rc));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(value), len), "Varnolt");
    len = sizeof value;
    ASSERT_TRUE(f.api->GetCapabilities(ch, 0x00012345, &len, value, &rc));
    EXPECT_EQ(rc, QW_IFD_ERROR_TAG);
    auto ctlIn = Hex("0102");
    qw_dword returned = 0;
    ASSERT_TRUE(f.api->Control(ch, 0x42000D48, ctlIn.data(), 2, value, sizeof value, &returned, &rc));
    EXPECT_EQ(returned, 2u);
    atrLen = sizeof atr;
    ASSERT_TRUE(f.api->PowerICC(ch, QW_IFD_POWER_DOWN, atr, &atrLen, &rc));
    EXPECT_EQ(rc, QW_IFD_SUCCESS);

    auto recs = ctl.StopAndDrain();
    struct Want {
        uint32_t code;
        const char* in;
        const char* out;
        uint32_t status;
    } want[] = {
        {0x00310004, "01000000", "3B80800101", 0},
        {0x00310030, "02000000", "02000000", 0},
        {0x00310014, "020000000800000000A4040003112233", "02000000080000001122339000", 0},
        {0x00310014, "010000000800000000A4040003112233", "01000000080000001122339000", 0},
        {0x00310008, "00010100", "5661726E6F6C74", 0},
        {0x00310008, "45230100", "", 0xC00000BB},
        {0x42000D48, "0102", "0102", 0},
        {0x00310004, "00000000", "", 0},
    };
    ASSERT_EQ(recs.size(), std::size(want));
    for (size_t i = 0; i < recs.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recs[i].code, want[i].code);
        EXPECT_EQ(recs[i].readerId, 7u);
        EXPECT_EQ(recs[i].in, want[i].in);
        EXPECT_EQ(recs[i].out, want[i].out);
        EXPECT_EQ(recs[i].status, want[i].status);
    }
}

// The bridge's driver stamps its records as the driver does everywhere:
// once asked, each record of the reader carries its time block.
TEST_F(Host, RecordsCarryTheTimeBlockOnceAsked)
{
    Fixture& f = F();
    Channel c(0x00030000);
    void* ch = c.ch;
    ASSERT_NE(ch, nullptr);
    CControl ctl;
    ASSERT_TRUE(ctl.Open());
    ctl.Register("PCSC\\FAST\\00030000", 5);
    std::vector<uint8_t> word;
    EXPECT_EQ(ctl.Ioctl(IOCTL_MONITOR_TIMING, {}, 4, word), 0u);
    ASSERT_EQ(word.size(), 4u);
    EXPECT_EQ(qw_get_u32(word.data()), QW_RESULT_DONE);
    ctl.Start();
    qw_rc rc = -1;
    qw_uchar atr[33];
    qw_dword atrLen = sizeof atr;
    ASSERT_TRUE(f.api->PowerICC(ch, QW_IFD_POWER_UP, atr, &atrLen, &rc));
    auto apdu = Hex("00A4040003112233");
    qw_uchar rx[64];
    qw_dword rxLen = sizeof rx;
    QwIoHeader send{1, 8}, recv{};
    ASSERT_TRUE(
        f.api->TransmitToICC(ch, send, apdu.data(), static_cast<qw_dword>(apdu.size()), rx, &rxLen, &recv, &rc));

    CControl other;
    ASSERT_TRUE(other.Open());
    std::vector<uint8_t> out;
    EXPECT_EQ(other.Ioctl(IOCTL_MONITOR_STOP, {}, 4, out), 0u);
    std::vector<std::pair<uint32_t, uint64_t>> timed;  // code, completion
    for (;;) {
        uint32_t status = 0;
        std::vector<uint8_t> buf;
        ASSERT_EQ(ctl.dev.Read(QW_READ_BUFFER_BYTES, status, buf), qw::kWireOk);
        qw_record_view v{};
        ASSERT_NE(qw_parse_record(buf.data(), buf.size(), &v), QW_PARSE_SHORT);
        uint64_t when = 0, took = 0;
        const int has = qw_parse_time_block(buf.data(), buf.size(), &v, &when, &took);
        if (v.code == MARKER_END_OF_CAPTURE) {
            EXPECT_EQ(buf.size(), 20u);
            break;
        }
        EXPECT_EQ(has, 1) << std::hex << v.code;
        EXPECT_EQ(buf.size(), 36u + v.in_len + v.out_len);
        EXPECT_LT(took, 50000000u);
        timed.emplace_back(v.code, when);
    }
    ASSERT_GE(timed.size(), 2u);
    EXPECT_EQ(timed.front().first, 0x00310004u);
    EXPECT_EQ(timed.back().first, 0x00310014u);
    for (size_t i = 1; i < timed.size(); ++i)
        EXPECT_GE(timed[i].second, timed[i - 1].second);
}

TEST_F(Host, PresencePollsBecomeOneRecordPerCardChange)
{
    Fixture& f = F();
    Channel c(0x00020000);
    void* ch = c.ch;
    ASSERT_NE(ch, nullptr);
    CControl ctl;
    ASSERT_TRUE(ctl.Open());
    ctl.Register("PCSC\\FAST\\00020000", 9);
    // The wait of the card that is in was sent before the start and is not
    // captured (as on Windows); the changes after the start are.
    f.api->PresenceResult(ch, QW_IFD_ICC_PRESENT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctl.Start();
    const qw_rc polls[] = {QW_IFD_ICC_PRESENT,     QW_IFD_ICC_PRESENT,         QW_IFD_ICC_NOT_PRESENT,
                           QW_IFD_ICC_NOT_PRESENT, QW_IFD_COMMUNICATION_ERROR, QW_IFD_ICC_NOT_PRESENT,
                           QW_IFD_ICC_PRESENT,     QW_IFD_ICC_PRESENT,         QW_IFD_ICC_NOT_PRESENT};
    for (qw_rc p : polls) {
        f.api->PresenceResult(ch, p);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto recs = ctl.StopAndDrain();
    // the first removal ends the uncaptured wait; then one record per change
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].code, 0x00310028u);  // IS_PRESENT completed: card inserted
    EXPECT_EQ(recs[1].code, 0x0031002Cu);  // IS_ABSENT completed: card removed
    for (const auto& r : recs) {
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.readerId, 9u);
    }
    // Closing with a wait pending returns at once.
    auto t0 = std::chrono::steady_clock::now();
    c.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(Host, ReadersAreListedAndTheirArrivalAndRemovalReported)
{
    Fixture& f = F();
    Channel first(0x00030000);
    ASSERT_NE(first.ch, nullptr);
    qw::CWireWatch watch;
    ASSERT_EQ(watch.Open(f.dir), qw::kWireOk);
    // a reader that appears later
    Channel later(0x00040000);
    ASSERT_NE(later.ch, nullptr);
    qw::WireEvent ev;
    ASSERT_EQ(watch.Next(ev, 5000), qw::kWireOk);
    EXPECT_TRUE(ev.Arrival);
    EXPECT_EQ(ev.InstanceId, "PCSC\\FAST\\00040000");
    std::vector<qw::WireReader> readers;
    ASSERT_EQ(qw::WireListReaders(f.dir, readers), qw::kWireOk);
    ASSERT_EQ(readers.size(), 2u);
    EXPECT_EQ(readers[0].InstanceId, "PCSC\\FAST\\00030000");
    EXPECT_EQ(readers[1].InstanceId, "PCSC\\FAST\\00040000");
    EXPECT_EQ(readers[1].Description, "Fast Test Reader");
    EXPECT_EQ(readers[1].Manufacturer, "Varnolt");
    EXPECT_EQ(readers[1].Service, "fast");
    // the same channel twice is refused (the bridge then calls the driver itself)
    EXPECT_EQ(Open(0x00040000), nullptr);

    later.Close();
    ASSERT_EQ(watch.Next(ev, 5000), qw::kWireOk);
    EXPECT_FALSE(ev.Arrival);
    EXPECT_EQ(ev.InstanceId, "PCSC\\FAST\\00040000");
    first.Close();
    ASSERT_EQ(qw::WireListReaders(f.dir, readers), qw::kWireOk);
    EXPECT_TRUE(readers.empty());
}

TEST_F(Host, TheDriverDescribesTheReaderForTheProgram)
{
    Channel c(0x00050000);
    ASSERT_NE(c.ch, nullptr);
    CControl ctl;
    ASSERT_TRUE(ctl.Open());
    std::string instance = "PCSC\\FAST\\00050000";
    std::vector<uint8_t> in;
    for (char c : instance) {
        in.push_back(static_cast<uint8_t>(c));
        in.push_back(0);
    }
    in.push_back(0);
    in.push_back(0);
    std::vector<uint8_t> out;
    EXPECT_EQ(ctl.Ioctl(IOCTL_MONITOR_VENDOR_NAME, in, 260, out), 0u);
    EXPECT_EQ(std::string(out.begin(), out.end()), "Varnolt");
    EXPECT_EQ(ctl.Ioctl(IOCTL_MONITOR_IFD_TYPE, in, 260, out), 0u);
    EXPECT_EQ(std::string(out.begin(), out.end()), "Fast Test Reader");
    EXPECT_EQ(ctl.Ioctl(IOCTL_MONITOR_DEVICE_UNIT, in, 260, out), 0u);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(qw_get_u32(out.data()), 5u);  // the driver's own answer
}

}  // namespace
