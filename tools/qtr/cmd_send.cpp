// qtr send: device-control requests to a reader of the host, as an
// application sends them; qtr admin: the host's administration socket.
#include "Command.h"

#ifdef HAVE_VARNOLT_PLATFORM_POSIX

#include "LinkOptions.h"
#include "Options.h"

#include "WireClient.h"

#include "protocol.h"
#include "qw_wire.h"

#include <cctype>
#include <cerrno>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Smart card reader requests (device type 0x31, buffered, any access).
constexpr uint32_t ScardCode(uint32_t fn)
{
    return (0x31u << 16) | (fn << 2);
}
constexpr uint32_t kPower = ScardCode(1);
constexpr uint32_t kGetAttribute = ScardCode(2);
constexpr uint32_t kTransmit = ScardCode(5);
constexpr uint32_t kEject = ScardCode(6);
constexpr uint32_t kIsPresent = ScardCode(10);
constexpr uint32_t kIsAbsent = ScardCode(11);
constexpr uint32_t kSetProtocol = ScardCode(12);
constexpr uint32_t kGetState = ScardCode(14);
constexpr uint32_t kAttrCurrentProtocol = 0x80000201u;
constexpr uint32_t kTransmitOut = 8 + 258;

struct AttrName {
    const char* name;
    uint32_t id;
};
const AttrName kAttrNames[] = {
    {"vendor-name", 0x00010100u}, {"ifd-type", 0x00010101u},         {"ifd-version", 0x00010102u},
    {"ifd-serial", 0x00010103u},  {"channel-id", 0x00020110u},       {"protocol-types", 0x00030120u},
    {"max-ifsd", 0x00030125u},    {"icc-presence", 0x00090300u},     {"atr", 0x00090303u},
    {"device-unit", 0x7FFF0001u}, {"current-protocol", 0x80000201u},
};

bool ParseNumber(const std::string& s, uint32_t& v)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long x = std::strtoull(s.c_str(), &end, 0);
    if (errno || *end || x > 0xFFFFFFFFull || s[0] == '-')
        return false;
    v = static_cast<uint32_t>(x);
    return true;
}

// Hex bytes, with or without spaces; "-" is empty.
bool ParseHex(const std::string& s, std::vector<uint8_t>& out)
{
    out.clear();
    if (s == "-")
        return true;
    int hi = -1;
    for (char ch : s) {
        if (ch == ' ' || ch == ':')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(ch)))
            return false;
        int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::toupper(ch) - 'A' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return hi < 0;
}

std::string Hex(const uint8_t* p, size_t n)
{
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        if (i)
            s += ' ';
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::vector<uint8_t> U32(uint32_t v)
{
    std::vector<uint8_t> b(4);
    qw_put_u32(b.data(), v);
    return b;
}

struct Request {
    std::string label;
    uint32_t code = 0;
    std::vector<uint8_t> in;
    uint32_t outLen = 0;
    bool transmit = false;
};

void PrintAnswer(const Request& r, uint32_t status, const std::vector<uint8_t>& out)
{
    const uint8_t* p = out.data();
    size_t n = out.size();
    if (r.transmit && n >= 8) {  // the SCARD_IO_REQUEST in front of the answer
        p += 8;
        n -= 8;
    }
    std::printf("%s: status 0x%08X, %zu byte%s", r.label.c_str(), status, n, n == 1 ? "" : "s");
    if (n)
        std::printf(": %s", Hex(p, n).c_str());
    bool text = n > 0 && !r.transmit && r.code == kGetAttribute && n != 4;
    for (size_t i = 0; text && i < n; i++)
        text = std::isprint(p[i]) || (p[i] == 0 && i + 1 == n);
    if (text)
        std::printf(" \"%.*s\"", static_cast<int>(p[n - 1] ? n : n - 1), reinterpret_cast<const char*>(p));
    std::printf("\n");
}

int SendUsage(const std::string& why)
{
    return qtr::UsageError("send", why);
}

// Whether a host serves the control device in dir (it answers a connect).
bool HostAnswers(const std::string& dir)
{
    const int fd = qw::WireConnect(qw::WireSocketPath(dir, QW_SOCK_CONTROL));
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// One request word and its arguments, from words[i] on (i moves past
// them): false after a usage error.
bool ParseRequest(const std::vector<std::string>& words, size_t& i, Request& r)
{
    const std::string& w = words[i];
    auto arg = [&](std::string& v) {
        if (i + 1 >= words.size())
            return false;
        v = words[++i];
        return true;
    };
    std::string a;
    if (w == "power" && arg(a)) {
        uint32_t how = a == "cold" ? 1 : a == "warm" ? 2 : a == "down" ? 0 : 99;
        if (how == 99)
            return SendUsage("power takes cold, warm or down"), false;
        r = {"power " + a, kPower, U32(how), 64};
    } else if (w == "protocol" && arg(a)) {
        uint32_t mask = a == "T0" ? 1 : a == "T1" ? 2 : (a == "T0T1" || a == "T0|T1") ? 3 : 0;
        if (!mask)
            return SendUsage("protocol takes T0, T1 or T0T1"), false;
        r = {"protocol " + a, kSetProtocol, U32(mask), 4};
    } else if (w == "transmit" && arg(a)) {
        std::vector<uint8_t> apdu;
        if (!ParseHex(a, apdu) || apdu.empty())
            return SendUsage("bad APDU '" + a + "'"), false;
        r = {"transmit " + Hex(apdu.data(), apdu.size()), kTransmit, apdu, kTransmitOut};
        r.transmit = true;
    } else if (w == "attr" && arg(a)) {
        uint32_t id = 0;
        bool known = false;
        for (const auto& n : kAttrNames)
            if (a == n.name) {
                id = n.id;
                known = true;
            }
        if (!known && !ParseNumber(a, id))
            return SendUsage("bad attribute '" + a + "'"), false;
        char label[32];
        std::snprintf(label, sizeof label, "attr 0x%08X", id);
        r = {label, kGetAttribute, U32(id), 260};
    } else if (w == "present") {
        r = {"present", kIsPresent, {}, 0};
    } else if (w == "absent") {
        r = {"absent", kIsAbsent, {}, 0};
    } else if (w == "eject") {
        r = {"eject", kEject, {}, 0};
    } else if (w == "state") {
        r = {"state", kGetState, {}, 4};
    } else if (w == "ioctl" && i + 3 < words.size()) {
        uint32_t code = 0, outLen = 0;
        std::vector<uint8_t> in;
        if (!ParseNumber(words[i + 1], code) || !ParseHex(words[i + 2], in) || !ParseNumber(words[i + 3], outLen) ||
            outLen > QW_WIRE_MAX_BUFFER || in.size() > QW_WIRE_MAX_BUFFER)
            return SendUsage("bad ioctl request"), false;
        char label[32];
        std::snprintf(label, sizeof label, "ioctl 0x%08X", code);
        r = {label, code, in, outLen};
        i += 3;
    } else {
        return SendUsage("unknown or incomplete request '" + w + "'"), false;
    }
    return true;
}

struct SendOptions {
    std::string dir;
    uint32_t pos = 0;
    bool havePos = false;
    std::vector<Request> requests;
};

// --dir DIR, --reader POS and the request words, every request parsed
// before anything is sent.
bool ParseSendOptions(const std::vector<std::string>& args, SendOptions& o)
{
    std::vector<std::string> words;
    qtr::COptions options("send");
    options.Value({"--dir"}, "--dir needs a value", qtr::Keep(o.dir))
        .Value({"--reader"}, "--reader needs a value",
               [&o](const std::string& v) -> qtr::Why {
                   if (!ParseNumber(v, o.pos) || o.pos > 9999)
                       return "bad reader position '" + v + "'";
                   o.havePos = true;
                   return qtr::Why();
               })
        .Operands(qtr::AllOperands(words))
        .Unknown(qtr::AllOperands(words));  // the requests' own words ("-": no data)
    if (!options.Parse(args))
        return false;
    if (!o.havePos)
        return SendUsage("--reader POS is required"), false;
    if (words.empty())
        return SendUsage("no REQUEST given"), false;
    for (size_t i = 0; i < words.size(); i++) {
        Request r;
        if (!ParseRequest(words, i, r))
            return false;
        o.requests.push_back(std::move(r));
    }
    return true;
}

// The reader's socket in the host's folder: the exit status when it cannot
// be opened (after saying why), else -1.
int OpenReader(qw::CWireDevice& dev, const SendOptions& o)
{
    qtr::LinkOptions link;
    link.dir = o.dir;
    std::string d = qw::WireSocketDir(o.dir);
    if (d.empty()) {
        qtr::ReportNoHost("send", link);
        return qtr::kExitDriverAbsent;
    }
    const int rc = dev.Open(qw::WireReaderSocketPath(d, o.pos));
    if (rc == qw::kWireOk)
        return -1;
    if (rc == qw::kWireConnectFailed) {
        if (!HostAnswers(d)) {
            qtr::ReportNoHost("send", link);
            return qtr::kExitDriverAbsent;
        }
        std::fprintf(stderr, "qtr send: no reader at position %u (%s does not answer; see qtr admin list)\n", o.pos,
                     qw::WireReaderSocketPath(d, o.pos).c_str());
        return qtr::kExitUsage;
    }
    if (rc == qw::kWireCreateFailed)
        std::fprintf(stderr, "qtr send: reader %u: open failed with status 0x%08X\n", o.pos, dev.CreateStatus());
    else
        std::fprintf(stderr, "qtr send: reader %u: %s\n", o.pos, qw::WireResultText(rc));
    return qtr::kExitFailed;
}

// A transmit goes with the SCARD_IO_REQUEST of the protocol in use: the one
// this run set, else the reader's current one.
void AddIoRequest(qw::CWireDevice& dev, uint32_t& protocol, Request& r)
{
    if (protocol == 0) {
        uint32_t st = 0;
        std::vector<uint8_t> out;
        auto id = U32(kAttrCurrentProtocol);
        const int rc = dev.Ioctl(kGetAttribute, id.data(), 4, 4, st, out);
        if (rc == qw::kWireOk && st == 0 && out.size() == 4)
            protocol = qw_get_u32(out.data());
    }
    std::vector<uint8_t> in(8);
    qw_put_u32(in.data(), protocol);
    qw_put_u32(in.data() + 4, 8);
    in.insert(in.end(), r.in.begin(), r.in.end());
    r.in = std::move(in);
}

int RunSend(const std::vector<std::string>& args)
{
    SendOptions o;
    if (!ParseSendOptions(args, o))
        return qtr::kExitUsage;
    qw::CWireDevice dev;
    if (const int rc = OpenReader(dev, o); rc >= 0)
        return rc;
    int exitStatus = 0;
    uint32_t protocol = 0;  // as set by this run's protocol requests
    for (auto& r : o.requests) {
        if (r.transmit)
            AddIoRequest(dev, protocol, r);
        uint32_t status = 0;
        std::vector<uint8_t> out;
        const int rc = dev.Ioctl(r.code, r.in.empty() ? nullptr : r.in.data(), static_cast<uint32_t>(r.in.size()),
                                 r.outLen, status, out);
        if (rc != qw::kWireOk) {
            std::fprintf(stderr, "qtr send: %s: %s\n", r.label.c_str(), qw::WireResultText(rc));
            return qtr::kExitFailed;
        }
        PrintAnswer(r, status, out);
        if (status != 0)
            exitStatus = 1;
        else if (r.code == kSetProtocol && out.size() == 4)
            protocol = qw_get_u32(out.data());
        else if (r.code == kPower)
            protocol = 0;
    }
    return exitStatus;
}

bool IsPosition(const std::string& s)
{
    return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string::npos;
}

// The request words checked in qtr's own words before anything is sent:
// the host's line ("ADD empty"), or "" after a usage error was printed.
std::string AdminLine(std::vector<std::string> words, int& status)
{
    status = qtr::kExitUsage;
    if (words.empty()) {
        qtr::UsageError("admin", "no request given");
        return {};
    }
    std::string verb = words[0];
    for (auto& ch : verb)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const size_t n = words.size();
    const char* why = nullptr;
    if (verb == "list" || verb == "ping") {
        if (n != 1)
            why = "takes no more words";
    } else if (verb == "add") {
        if (n > 2 || (n == 2 && words[1] != "card" && words[1] != "empty"))
            why = "takes card or empty";
    } else if (verb == "remove") {
        if (n < 2 || n > 3 || !IsPosition(words[1]) || (n == 3 && words[2] != "surprise"))
            why = "takes a reader position (see qtr admin list) and optionally surprise";
    } else if (verb == "insert" || verb == "extract") {
        if (n != 2 || !IsPosition(words[1]))
            why = "takes a reader position (see qtr admin list)";
    } else {
        qtr::UsageError("admin", "unknown request '" + words[0] + "' (list, ping, add, remove, insert or extract)");
        return {};
    }
    if (why) {
        qtr::UsageError("admin", verb + " " + why);
        return {};
    }
    std::string line;
    for (auto& ch : verb)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    line = verb;
    for (size_t i = 1; i < n; ++i)
        line += " " + words[i];
    status = qtr::kExitOk;
    return line;
}

int RunAdmin(const std::vector<std::string>& args)
{
    std::string dir;
    std::vector<std::string> words;
    qtr::COptions options("admin");
    options.Value({"--dir"}, "--dir needs a folder", qtr::Keep(dir), true)
        .Operands(qtr::AllOperands(words))
        .Unknown([&words](const std::string& w) -> qtr::Why {
            // After the request word, words of the request ("-" too).
            if (words.empty() && w.size() > 1)
                return "unknown option '" + w + "'";
            words.push_back(w);
            return qtr::Why();
        });
    if (!options.Parse(args))
        return qtr::kExitUsage;
    int usage = 0;
    std::string line = AdminLine(words, usage);
    if (line.empty())
        return usage;
    qtr::LinkOptions link;
    link.dir = dir;
    std::string d = qw::WireSocketDir(dir);
    if (d.empty()) {
        qtr::ReportNoHost("admin", link, QW_SOCK_ADMIN);
        return qtr::kExitDriverAbsent;
    }
    int fd = qw::WireConnect(qw::WireSocketPath(d, QW_SOCK_ADMIN));
    if (fd < 0) {
        qtr::ReportNoHost("admin", link, QW_SOCK_ADMIN);
        return qtr::kExitDriverAbsent;
    }
    line += "\n";
    std::string pending, reply;
    int rc = qw::WireSendAll(fd, line.data(), line.size());
    int status = qtr::kExitFailed;
    bool list = line.rfind("LIST", 0) == 0;
    while (rc == qw::kWireOk) {
        rc = qw::WireReadLine(fd, pending, reply, 30000);
        if (rc != qw::kWireOk)
            break;
        if (list && reply.rfind("READER\t", 0) == 0) {
            std::printf("%s\n", reply.c_str() + 7);
            continue;
        }
        if (list && reply == "END") {
            status = 0;
            break;
        }
        if (reply == "OK" || reply.rfind("OK ", 0) == 0) {
            if (reply.size() > 3)
                std::printf("%s\n", reply.c_str() + 3);
            status = 0;
        } else {
            std::fprintf(stderr, "qtr admin: %s\n", reply.rfind("ERROR ", 0) == 0 ? reply.c_str() + 6 : reply.c_str());
            status = 1;
        }
        break;
    }
    ::close(fd);
    if (rc != qw::kWireOk) {
        std::fprintf(stderr, "qtr admin: %s\n", qw::WireResultText(rc));
        return qtr::kExitFailed;
    }
    return status;
}

qtr::Register sendCmd(
    "send", "send [--dir DIR] --reader POS REQUEST...",
    "sends reader requests to a reader of quenwickd as an application would (power, "
    "protocol, transmit, attr, present, absent, eject, state, ioctl); prints one answer "
    "line per request",
    qtr::Help{.options = std::string("  --reader POS the reader's position (see qtr admin list)\n"
                                     "  REQUEST...   one or more of:\n"
                                     "                 power cold|warm|down   protocol T0|T1|T0T1\n"
                                     "                 transmit HEX   attr ID|NAME   present   absent\n"
                                     "                 eject   state   ioctl CODE HEXIN|- OUTLEN\n"
                                     "               attribute names: vendor-name ifd-type ifd-version\n"
                                     "               ifd-serial channel-id protocol-types max-ifsd\n"
                                     "               icc-presence atr device-unit current-protocol\n"
                                     "               exit 1 when a request completes with a failure status\n") +
                         qtr::kSocketHelp,
              .examples = "qtr send --dir /tmp/qw --reader 0 power cold protocol T1 "
                          "transmit 00A4040007A0000000031010\n"},
    RunSend);
qtr::Register adminCmd(
    "admin", "admin [--dir DIR] list|ping|add [card|empty]|remove POS [surprise]|insert POS|extract POS",
    "adds and removes quenwickd's virtual readers and cards",
    qtr::Help{.options = std::string("  list                   the readers of the host\n"
                                     "  ping                   checks that the host answers\n"
                                     "  add [card|empty]       a new reader, with a card (default) or empty\n"
                                     "  remove POS [surprise]  takes reader POS away (surprise: without\n"
                                     "                         warning)\n"
                                     "  insert POS             puts the card into reader POS\n"
                                     "  extract POS            takes the card out of reader POS\n") +
                         qtr::kSocketHelp,
              .examples = "qtr admin --dir /tmp/qw add empty\n"
                          "qtr admin --dir /tmp/qw insert 1\n"},
    RunAdmin);

}  // namespace

#endif  // HAVE_VARNOLT_PLATFORM_POSIX
