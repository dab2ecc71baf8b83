// quenwickd as applications and the program meet it: reader sockets, the
// control socket, the devices and admin sockets, access checks, shutdown.
#include "HostProcess.h"
#include "WireClient.h"

#include "protocol.h"
#include "qw_wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <linux/capability.h>
#include <thread>

using hosttest::HostProcess;

namespace {

// The function number sits two bits up and 0x31 fills the upper half, so Scard(5) is 0x00310000 |
// 0x14 = 0x00310014. That is the code the tests send as kTransmit, and Scard(14) gives the
// 0x00310038 that the qtr test spells out by hand.
constexpr uint32_t Scard(uint32_t fn)
{
    return (0x31u << 16) | (fn << 2);
}
constexpr uint32_t kPower = Scard(1), kGetAttr = Scard(2), kSetAttr = Scard(3), kTransmit = Scard(5), kEject = Scard(6),
                   kIsPresent = Scard(10), kIsAbsent = Scard(11), kSetProtocol = Scard(12), kGetState = Scard(14);
// These are statuses the device puts in its reply. They are separate from the return codes of the
// wire client, so a request can travel without error (kWireOk) and still be refused with one of
// these.
constexpr uint32_t kOk = 0, kNoMedia = 0xC0000178u, kBadState = 0xC0000184u, kTooSmall = 0xC0000023u,
                   kCancelled = 0xC0000120u, kDeletePending = 0xC0000056u, kNotSupported = 0xC00000BBu,
                   kInvalidParameter = 0xC000000Du, kAccessDenied = 0xC0000022u;
// The card tests walk through these in order: swallowed before a reset, negotiable after power,
// specific once a protocol is set, and back to swallowed on power down. Absent follows an ejection
// or a removed card.
constexpr uint32_t kStateSwallowed = 3, kStateNegotiable = 5, kStateSpecific = 6, kStateAbsent = 1;

// Gives the four bytes in wire order, lowest byte first, so U32(2) is the same 2, 0, 0, 0 that
// some tests write out by hand at the start of a transmit.
std::vector<uint8_t> U32(uint32_t v)
{
    std::vector<uint8_t> b(4);
    qw_put_u32(b.data(), v);
    return b;
}

// Reads two digits at a time and skips blanks between pairs, so "00 A4" and "00A4" both give the
// bytes 0x00 and 0xA4. A single digit left over at the end is dropped without notice, and a pair
// that starts with no hex digit makes std::stoul throw, which fails the test.
std::vector<uint8_t> Hex(const std::string& s)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            i++;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// The status starts at a value that none of the expected statuses has, so an answer that was never
// filled in cannot pass for kOk.
struct Answer {
    uint32_t status = 0xFFFFFFFF;
    std::vector<uint8_t> data;
};

// Sends one request and waits for its reply. Only the transport is checked here. The device's own
// status is handed back unchecked, because many tests expect a refusal, and a caller that ignores
// the result will not notice one.
Answer Call(qw::CWireDevice& d, uint32_t code, const std::vector<uint8_t>& in, uint32_t outLen)
{
    Answer a;
    int rc = d.Ioctl(code, in.empty() ? nullptr : in.data(), static_cast<uint32_t>(in.size()), outLen, a.status,
                     a.data);
    EXPECT_EQ(rc, qw::kWireOk);
    return a;
}

// TRANSMIT: returns the answer APDU after checking the SCARD_IO_REQUEST.
Answer Transmit(qw::CWireDevice& d, uint32_t protocol, const std::string& apdu, uint32_t outLen = 266)
{
    // The request is the protocol, the header length 8, then the APDU from offset 8. A 7-byte APDU
    // therefore makes 15 input bytes, which is what the capture test finds in the record. The
    // answer carries the same 8-byte header, so outLen must leave room for it: the default 266
    // holds 8 + 256 data bytes + 2 status bytes.
    std::vector<uint8_t> in = U32(protocol);
    auto pci = U32(8);
    in.insert(in.end(), pci.begin(), pci.end());
    auto a = Hex(apdu);
    in.insert(in.end(), a.begin(), a.end());
    Answer r = Call(d, kTransmit, in, outLen);
    // A refused request has no header to check or strip. On success the answer needs at least 10
    // bytes, the header and the two status bytes. The inner size test stays because EXPECT_GE does
    // not stop the function, and a short answer would otherwise be read past its end.
    if (r.status == kOk) {
        EXPECT_GE(r.data.size(), 10u);
        if (r.data.size() >= 8) {
            EXPECT_EQ(qw_get_u32(r.data.data()), protocol);
            EXPECT_EQ(qw_get_u32(r.data.data() + 4), 8u);
            r.data.erase(r.data.begin(), r.data.begin() + 8);
        }
    }
    return r;
}

// The status word is the last two bytes of the answer, whatever data comes before it. Too short an
// answer gives "--", which matches no expected word, so a refused transmit shows up as a failed
// comparison and not as a read out of bounds.
std::string Sw(const Answer& a)
{
    if (a.data.size() < 2)
        return "--";
    char b[8];
    std::snprintf(b, sizeof b, "%02X%02X", a.data[a.data.size() - 2], a.data.back());
    return b;
}

// Accepts exactly four bytes. Any other length gives 0xDEADBEEF, which no test expects, so a
// refused or short answer fails the comparison at the caller.
uint32_t Word(const Answer& a)
{
    return a.data.size() == 4 ? qw_get_u32(a.data.data()) : 0xDEADBEEF;
}

// Uses EXPECT and not ASSERT because a fatal assertion needs a function that returns void. After a
// failed open the test goes on with an unopened device, and its later calls add failures of their
// own.
qw::CWireDevice OpenReader(const HostProcess& h, unsigned slot)
{
    qw::CWireDevice d;
    EXPECT_EQ(d.Open(qw::WireReaderSocketPath(h.dir(), slot)), qw::kWireOk);
    return d;
}

qw::CWireDevice OpenControl(const HostProcess& h)
{
    qw::CWireDevice d;
    EXPECT_EQ(d.Open(qw::WireSocketPath(h.dir(), QW_SOCK_CONTROL)), qw::kWireOk);
    return d;
}

// Makes a new connection for each command and returns the reply with its newlines. LIST is read up
// to its END line, while other commands end after one line. When the connection breaks or a line
// does not come in time, the text gathered so far is returned, so a comparison with the full reply
// fails.
std::string Admin(const HostProcess& h, const std::string& line)
{
    int fd = qw::WireConnect(qw::WireSocketPath(h.dir(), QW_SOCK_ADMIN));
    if (fd < 0)
        return "(no connection)";
    std::string l = line + "\n", pending, reply, all;
    if (qw::WireSendAll(fd, l.data(), l.size()) == qw::kWireOk) {
        while (qw::WireReadLine(fd, pending, reply, 20000) == qw::kWireOk) {
            all += reply + "\n";
            if (line != "LIST" || reply == "END")
                break;
        }
    }
    ::close(fd);
    return all;
}

// Each character is widened to one 16-bit unit, which is right for the plain ASCII ids used here.
// The buffer takes two bytes per character and six more, so the 25 characters of
// ROOT\SMARTCARDREADER\0000 need 56 bytes. The builder must report exactly that size.
std::vector<uint8_t> Registration(const std::string& instanceId, uint32_t id)
{
    std::vector<uint16_t> u(instanceId.begin(), instanceId.end());
    std::vector<uint8_t> b(2 * u.size() + 6);
    EXPECT_EQ(qw_build_registration(b.data(), b.size(), u.data(), u.size(), id), b.size());
    return b;
}

// UTF-16LE text with its terminator, as the attribute requests take it.
std::vector<uint8_t> InstanceName(const std::string& id)
{
    // A zero byte after each character makes the UTF-16LE unit, which holds for ASCII only. The 25
    // characters of a full instance id become 52 bytes with the terminator.
    std::vector<uint8_t> b;
    for (char c : id) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(0);
    }
    b.push_back(0);
    b.push_back(0);
    return b;
}

// Takes the next record from the queue and waits as long as there is none, so a test must know
// that a record or the end marker is coming. The caller supplies buf because the view's out
// pointer is used after the return. Take what is needed from one view before reading the next
// record into the same buffer.
qw_record_view ReadRecord(qw::CWireDevice& ctl, std::vector<uint8_t>& buf)
{
    // Starts at a failure value, so a read that leaves the status alone cannot look like a
    // success.
    uint32_t status = 1;
    EXPECT_EQ(ctl.Read(QW_READ_BUFFER_BYTES, status, buf), qw::kWireOk);
    EXPECT_EQ(status, 0u);
    qw_record_view v{};
    EXPECT_EQ(qw_parse_record(buf.data(), buf.size(), &v), QW_PARSE_OK);
    return v;
}

}  // namespace

// Takes the card in position 1 through its states in order, first with T=1 and then with T=0. Each
// step depends on the state the one before it left, so the requests cannot be reordered freely.
TEST(Quenwickd, CardTrafficUnderBothProtocols)
{
    HostProcess h;
    ASSERT_TRUE(h.Start({"--readers", "2"}));
    auto r = OpenReader(h, 1);

    EXPECT_EQ(Word(Call(r, kGetState, {}, 4)), kStateSwallowed);
    // Nothing may be sent before a reset and a protocol.
    EXPECT_EQ(Transmit(r, 2, "00 A4 00 0C 02 3F 00").status, kBadState);
    // The input is a mask of acceptable protocols, where 3 is 1 | 2 and offers both T=0 and T=1.
    // Without a reset there is nothing to negotiate, so even a valid mask is refused.
    EXPECT_EQ(Call(r, kSetProtocol, U32(3), 4).status, kBadState);
    Answer atr = Call(r, kPower, U32(1), 64);
    ASSERT_EQ(atr.status, kOk);
    ASSERT_GT(atr.data.size(), 2u);
    EXPECT_EQ(atr.data[0], 0x3B);
    EXPECT_EQ(Word(Call(r, kGetState, {}, 4)), kStateNegotiable);
    // Four bytes cannot hold the answer to reset, which is 23 bytes long in the qtr test. The
    // refusal must leave the card usable, since the protocol is chosen next without another
    // successful reset.
    EXPECT_EQ(Call(r, kPower, U32(1), 4).status, kTooSmall);

    // T=1: data in the answer.
    Answer p = Call(r, kSetProtocol, U32(3), 4);
    // Of the two protocols offered by mask 3 the reader picks one and answers with its bit. The 2
    // is T=1, and transmits must name that same value from here on.
    EXPECT_EQ(p.status, kOk);
    EXPECT_EQ(Word(p), 2u);
    EXPECT_EQ(Word(Call(r, kGetState, {}, 4)), kStateSpecific);
    EXPECT_EQ(Transmit(r, 1, "00 A4 00 0C 02 3F 00").status, kBadState);  // wrong protocol
    Answer sel = Transmit(r, 2, "00 A4 04 00 07 A0 00 00 09 99 01 01 00");
    EXPECT_EQ(Sw(sel), "9000");
    EXPECT_EQ(sel.data[0], 0x6F);
    EXPECT_EQ(Sw(Transmit(r, 2, "00 B0 81 00 04")), "9000");
    // The command asks for 8 bytes, so 8 + 2 status bytes remain once Transmit has removed the
    // header.
    EXPECT_EQ(Transmit(r, 2, "00 84 00 00 08").data.size(), 10u);
    // The same answer needs 8 + 8 + 2 = 18 bytes on the wire, more than the 12 offered, so the
    // request is refused and not cut short.
    EXPECT_EQ(Transmit(r, 2, "00 84 00 00 08", 12).status, kTooSmall);
    // Two bytes are less than the four-byte header of any APDU.
    EXPECT_EQ(Transmit(r, 2, "00 A4").status, kInvalidParameter);

    // T=0 after a warm reset: 61 xx and GET RESPONSE.
    ASSERT_EQ(Call(r, kPower, U32(2), 64).data, atr.data);
    // The warm reset above made the protocol open to choice again, so T=0 can now replace T=1. A
    // mask with one bit leaves the reader no choice, and it answers with that bit.
    EXPECT_EQ(Word(Call(r, kSetProtocol, U32(1), 4)), 1u);
    // T=0 cannot return data in the same exchange as the command's own data. The card answers 61
    // 15 instead, meaning 0x15 = 21 bytes are ready. The next command asks for exactly that many
    // and gets 21 + 2 status bytes.
    EXPECT_EQ(Sw(Transmit(r, 1, "00 A4 04 00 07 A0 00 00 09 99 01 01")), "6115");
    Answer resp = Transmit(r, 1, "00 C0 00 00 15");
    EXPECT_EQ(Sw(resp), "9000");
    EXPECT_EQ(resp.data.size(), 0x15u + 2);
    EXPECT_EQ(Sw(Transmit(r, 1, "00 20 00 81 08 31 32 33 34 35 36 FF FF")), "9000");

    // Power down: back to swallowed; eject: card gone.
    EXPECT_EQ(Call(r, kPower, U32(0), 0).status, kOk);
    EXPECT_EQ(Word(Call(r, kGetState, {}, 4)), kStateSwallowed);
    EXPECT_EQ(Call(r, kEject, {}, 0).status, kOk);
    EXPECT_EQ(Word(Call(r, kGetState, {}, 4)), kStateAbsent);
    // With the card gone both a reset and a second ejection report missing media, while the state
    // request still works and says absent. The reader itself stays in service.
    EXPECT_EQ(Call(r, kPower, U32(1), 64).status, kNoMedia);
    EXPECT_EQ(Call(r, kEject, {}, 0).status, kNoMedia);
    EXPECT_EQ(Call(r, 0x00310FFCu, {}, 0).status, 0xC0000010u);  // unknown request

    // The other reader is untouched.
    auto r0 = OpenReader(h, 0);
    EXPECT_EQ(Word(Call(r0, kGetState, {}, 4)), kStateSwallowed);
    r.Close();
    r0.Close();
    EXPECT_EQ(h.Stop(), 0) << h.log();
}

// Uses the last of three readers, so that the unit number it reports (2) cannot be mistaken for a
// default of zero.
TEST(Quenwickd, Attributes)
{
    HostProcess h;
    ASSERT_TRUE(h.Start({"--readers", "3"}));
    auto r = OpenReader(h, 2);
    auto text = [](const Answer& a) { return std::string(a.data.begin(), a.data.end()); };
    EXPECT_EQ(text(Call(r, kGetAttr, U32(0x00010100), 260)), "Varnolt");
    EXPECT_EQ(text(Call(r, kGetAttr, U32(0x00010101), 260)), "Virtual Reader");
    EXPECT_EQ(Word(Call(r, kGetAttr, U32(0x7FFF0001), 260)), 2u);
    EXPECT_EQ(Word(Call(r, kGetAttr, U32(0x00030120), 260)), 3u);
    // No protocol is chosen yet, so the answer is 0. The same attribute gives 2 after T=1 is set
    // below.
    EXPECT_EQ(Word(Call(r, kGetAttr, U32(0x80000201), 260)), 0u);
    EXPECT_EQ(Call(r, kGetAttr, U32(0x00090303), 260).status, kBadState);  // ATR before a reset
    Answer atr = Call(r, kPower, U32(1), 64);
    EXPECT_EQ(Call(r, kGetAttr, U32(0x00090303), 260).data, atr.data);
    Call(r, kSetProtocol, U32(2), 4);
    EXPECT_EQ(Word(Call(r, kGetAttr, U32(0x80000201), 260)), 2u);
    // The name takes 7 bytes and only 3 are offered. As with transmits, the answer is refused and
    // not truncated.
    EXPECT_EQ(Call(r, kGetAttr, U32(0x00010100), 3).status, kTooSmall);
    EXPECT_EQ(Call(r, kGetAttr, U32(0x12345678), 260).status, kNotSupported);
    // The attribute id must be a full four bytes, and two are not enough to name one.
    EXPECT_EQ(Call(r, kGetAttr, {1, 0}, 260).status, kInvalidParameter);
    // Settable: the IFSD, within range.
    std::vector<uint8_t> set = U32(0x80000208);
    auto v = U32(32);
    // A set request is the four-byte attribute id followed by its value, so the value's lowest
    // byte is at index 4. Writing 0xFF there later turns 32 into 255, which is out of range, and
    // leaves the id as it was.
    set.insert(set.end(), v.begin(), v.end());
    EXPECT_EQ(Call(r, kSetAttr, set, 0).status, kOk);
    EXPECT_EQ(Word(Call(r, kGetAttr, U32(0x80000208), 260)), 32u);
    set[4] = 0xFF;
    EXPECT_EQ(Call(r, kSetAttr, set, 0).status, kInvalidParameter);
    // This request stops after the id and has no value to set.
    EXPECT_EQ(Call(r, kSetAttr, U32(0x00010100), 0).status, kInvalidParameter);
    r.Close();
    EXPECT_EQ(h.Stop(), 0) << h.log();
}

// Shows for each way a wait can end that it first stays open and then completes. A single handle,
// r, stays open beside the waits to ask for the state and to eject the card.
TEST(Quenwickd, PresenceWaitsCompleteOnInsertRemoveAndCancel)
{
    HostProcess h;
    ASSERT_TRUE(h.Start({"--readers", "1", "--empty"}));
    auto r = OpenReader(h, 0);
    EXPECT_EQ(Call(r, kIsAbsent, {}, 0).status, kOk);  // already absent: at once

    // The wait is opened and sent here, so that it is in the host before
    // what is to end it (a thread of its own that opened it could come
    // after a removal); its answer is waited for on a thread of its own.
    auto waitFor = [&](uint32_t code) {
        // Shared ownership keeps the connection open until the thread that receives the reply is
        // done with it, long after this lambda has returned.
        auto d = std::make_shared<qw::CWireDevice>(OpenReader(h, 0));
        EXPECT_EQ(d->SendIoctl(code, nullptr, 0, 0), qw::kWireOk);
        // The launch policy matters. A deferred task would not run until asked for its result, and
        // wait_for would then report deferred and not the timeout that shows the wait is pending.
        return std::async(std::launch::async, [d] {
            uint32_t status = 0, information = 0;
            EXPECT_EQ(d->ReceiveReply(nullptr, 0, status, information), qw::kWireOk);
            return status;
        });
    };
    auto present = waitFor(kIsPresent);
    // Still waiting after 200 ms shows that the request is held and not answered at once. Without
    // this check the test would also pass if the host completed the wait before the card came.
    EXPECT_EQ(present.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(Admin(h, "INSERT 0"), "OK\n");
    ASSERT_EQ(present.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(present.get(), kOk);
    // A refused insertion must name its reason and leave the card already there in place, since
    // the next wait relies on its presence.
    EXPECT_EQ(Admin(h, "INSERT 0"), "ERROR a card is already in reader 0\n");

    auto absent = waitFor(kIsAbsent);
    EXPECT_EQ(absent.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(Admin(h, "EXTRACT 0"), "OK\n");
    ASSERT_EQ(absent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(absent.get(), kOk);
    EXPECT_EQ(Admin(h, "EXTRACT 0"), "ERROR no card in reader 0\n");

    // An ejection ends the absence waits of other handles.
    EXPECT_EQ(Admin(h, "INSERT 0"), "OK\n");
    auto ejected = waitFor(kIsAbsent);
    EXPECT_EQ(ejected.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(Call(r, kEject, {}, 0).status, kOk);
    ASSERT_EQ(ejected.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(ejected.get(), kOk);

    // A client that hangs up while its wait pends: the wait is cancelled,
    // and the host goes on serving.
    for (int i = 0; i < 3; i++) {
        qw::CWireDevice d = OpenReader(h, 0);
        ASSERT_EQ(d.SendIoctl(kIsPresent, nullptr, 0, 0), qw::kWireOk);
        // Gives the host time to take up the request, so that the hang-up meets a wait in progress
        // and not one still on its way.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        d.Close();
    }
    EXPECT_EQ(Word(Call(r, kGetState, {}, 4)), kStateAbsent);

    // Removing the reader ends a wait in progress.
    auto orphan = waitFor(kIsPresent);
    EXPECT_EQ(orphan.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(Admin(h, "REMOVE 0"), "OK\n");
    ASSERT_EQ(orphan.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    uint32_t st = orphan.get();
    // Either status is accepted, because the removal can cancel the wait or fail it as a request
    // to a device that is going away.
    EXPECT_TRUE(st == kCancelled || st == kDeletePending) << std::hex << st;
    // The open handle stays, but does nothing.
    EXPECT_NE(Call(r, kGetState, {}, 4).status, kOk);
    r.Close();
    EXPECT_EQ(h.Stop(), 0) << h.log();
}

// Follows the list of readers through removal and addition from three sides: the events sent to a
// watcher, the admin listing and the new reader's own socket.
TEST(Quenwickd, DevicesDatabaseAndEvents)
{
    HostProcess h;
    ASSERT_TRUE(h.Start({"--readers", "2"}));
    std::vector<qw::WireReader> list;
    ASSERT_EQ(qw::WireListReaders(h.dir(), list), qw::kWireOk);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].InstanceId, "ROOT\\SMARTCARDREADER\\0000");
    EXPECT_EQ(list[1].InstanceId, "ROOT\\SMARTCARDREADER\\0001");
    EXPECT_EQ(list[0].Description, "Virtual Smart Card Reader");
    EXPECT_EQ(list[0].Manufacturer, "Varnolt");
    EXPECT_EQ(list[0].Service, "vreader");

    qw::CWireWatch watch;
    // The watch must be open before the first change, or the removal would not be among the events
    // it gets.
    ASSERT_EQ(watch.Open(h.dir()), qw::kWireOk);
    EXPECT_EQ(Admin(h, "REMOVE 0"), "OK\n");
    EXPECT_EQ(Admin(h, "ADD empty"), "OK 0\n");  // the lowest free position
    EXPECT_EQ(Admin(h, "ADD"), "OK 2\n");
    qw::WireEvent e;
    // One removal and two arrivals, in the order of the commands. Position 0 is free again after
    // the removal, so the first ADD takes it. With 0 and 1 then in use, the second ADD gets 2.
    const std::pair<bool, const char*> expect[] = {{false, "ROOT\\SMARTCARDREADER\\0000"},
                                                   {true, "ROOT\\SMARTCARDREADER\\0000"},
                                                   {true, "ROOT\\SMARTCARDREADER\\0002"}};
    for (auto& [arrival, id] : expect) {
        ASSERT_EQ(watch.Next(e, 10000), qw::kWireOk);
        EXPECT_EQ(e.Arrival, arrival);
        EXPECT_EQ(e.InstanceId, id);
    }
    // Position 0 shows as empty because its new reader was added with "empty", although the reader
    // it replaced had a card. The fields are separated by tabs.
    EXPECT_EQ(Admin(h, "LIST"), "READER\t0\tROOT\\SMARTCARDREADER\\0000\tempty\n"
                                "READER\t1\tROOT\\SMARTCARDREADER\\0001\tcard\n"
                                "READER\t2\tROOT\\SMARTCARDREADER\\0002\tcard\n"
                                "END\n");
    // The new reader's socket serves.
    auto r2 = OpenReader(h, 2);
    EXPECT_EQ(Word(Call(r2, kGetAttr, U32(0x7FFF0001), 4)), 2u);
    r2.Close();
    // Bad admin commands get an error, never a crash.
    for (const char* bad : {"REMOVE 9", "REMOVE x", "INSERT", "FOO", "ADD many", "REMOVE 99999"})
        EXPECT_EQ(Admin(h, bad).rfind("ERROR ", 0), 0u) << bad;
    watch.Close();
    EXPECT_EQ(h.Stop(), 0) << h.log();
}

// Records one of two readers and compares the records with the traffic just sent. The order is
// fixed: register, start, send traffic, stop, then read, so that the queue already holds the end
// marker and the reads do not wait.
TEST(Quenwickd, CaptureThroughTheControlSocket)
{
    HostProcess h;
    ASSERT_TRUE(h.Start({"--readers", "2"}));
    auto ctl = OpenControl(h);
    Answer ver = Call(ctl, IOCTL_MONITOR_VERSION, {}, QW_VERSION_OUT_BYTES);
    ASSERT_EQ(ver.status, kOk);
    ASSERT_EQ(ver.data.size(), QW_VERSION_BYTES);
    EXPECT_EQ(ver.data[0], '1');
    EXPECT_EQ(ver.data[2], '.');

    auto name = InstanceName("ROOT\\SMARTCARDREADER\\0001");
    Answer vendor = Call(ctl, IOCTL_MONITOR_VENDOR_NAME, name, QW_DESCRIBE_OUT_BYTES);
    EXPECT_EQ(vendor.status, kOk);
    EXPECT_EQ(std::string(vendor.data.begin(), vendor.data.end()), "Varnolt");
    Answer unit = Call(ctl, IOCTL_MONITOR_DEVICE_UNIT, name, QW_DESCRIBE_OUT_BYTES);
    EXPECT_EQ(Word(unit), 1u);

    // The id is given in lower case, though the host lists it in upper case, so the match must
    // ignore case. The 7 is the caller's own number for this reader and comes back as reader_id in
    // its records.
    Answer reg = Call(ctl, IOCTL_MONITOR_REGISTER_READER, Registration("root\\smartcardreader\\0001", 7), 4);
    EXPECT_EQ(reg.status, kOk);
    EXPECT_EQ(Word(reg), 0u);
    EXPECT_EQ(Word(Call(ctl, IOCTL_MONITOR_START, {}, 4)), 0u);

    auto r1 = OpenReader(h, 1);
    auto r0 = OpenReader(h, 0);
    Call(r0, kPower, U32(1), 64);  // not registered: not captured
    Answer atr = Call(r1, kPower, U32(1), 64);
    Call(r1, kSetProtocol, U32(2), 4);
    Answer sel = Transmit(r1, 2, "00 A4 00 0C 02 2F 00");
    EXPECT_EQ(Sw(sel), "9000");
    // Stopping places the end marker behind the records already queued. It does not discard them,
    // so they can be read afterwards.
    EXPECT_EQ(Word(Call(ctl, IOCTL_MONITOR_STOP, {}, 4)), 0u);

    std::vector<uint8_t> buf;
    qw_record_view v = ReadRecord(ctl, buf);
    EXPECT_EQ(v.code, kPower);
    EXPECT_EQ(v.reader_id, 7u);
    // The record must hold the very bytes the application got from its reset, which ties the
    // capture to the real answer.
    EXPECT_EQ(std::vector<uint8_t>(v.out, v.out + v.out_len), atr.data);
    v = ReadRecord(ctl, buf);
    EXPECT_EQ(v.code, kSetProtocol);
    v = ReadRecord(ctl, buf);
    EXPECT_EQ(v.code, kTransmit);
    // The captured buffers include the 8-byte header that Transmit strips: 8 + 7 bytes of APDU
    // went in and 8 + 2 status bytes came out. The status word therefore begins at out[8].
    EXPECT_EQ(v.in_len, 8u + 7u);
    ASSERT_EQ(v.out_len, 8u + 2u);
    EXPECT_EQ(v.status, 0u);
    EXPECT_EQ(v.out[8], 0x90);
    v = ReadRecord(ctl, buf);
    EXPECT_EQ(v.code, MARKER_END_OF_CAPTURE);
    EXPECT_EQ(v.reader_id, QW_NO_READER_ID);

    // A read with nothing queued waits until a stop from another handle.
    auto blocked = std::async(std::launch::async, [&] {
        std::vector<uint8_t> b;
        return ReadRecord(ctl, b).code;
    });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    auto ctl2 = OpenControl(h);
    Call(ctl2, IOCTL_MONITOR_STOP, {}, 4);
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), MARKER_END_OF_CAPTURE);
    ctl.Close();
    ctl2.Close();
    r0.Close();
    r1.Close();
    EXPECT_EQ(h.Stop(), 0) << h.log();
}

// Builds up one pending or idle connection of each kind and then stops the host while they are
// open. The clients are closed only when the test ends, after the host has gone.
TEST(Quenwickd, ShutdownWithBusyConnectionsIsCleanAndLeakFree)
{
    HostProcess h;
    ASSERT_TRUE(h.Start({"--readers", "2", "--empty"}));
    // Left behind: a read waiting on the control device, a presence wait,
    // records still queued, idle handles of every kind.
    auto ctl = OpenControl(h);
    Call(ctl, IOCTL_MONITOR_REGISTER_READER, Registration("ROOT\\SMARTCARDREADER\\0000", 1), 4);
    Call(ctl, IOCTL_MONITOR_START, {}, 4);
    auto r0 = OpenReader(h, 0);
    for (int i = 0; i < 5; i++)
        Call(r0, kGetState, {}, 4);
    auto reader = OpenControl(h);
    auto waiter = OpenReader(h, 1);
    ASSERT_EQ(waiter.SendIoctl(kIsPresent, nullptr, 0, 0), qw::kWireOk);
    auto idle = OpenControl(h);
    qw::CWireWatch watch;
    ASSERT_EQ(watch.Open(h.dir()), qw::kWireOk);
    Call(ctl, IOCTL_MONITOR_STOP, {}, 4);
    std::vector<uint8_t> buf;
    // The five state requests and the end marker make six records. Reading exactly six empties the
    // queue, so the read sent next has to wait.
    for (int i = 0; i < 6; i++)
        ReadRecord(reader, buf);
    ASSERT_EQ(reader.SendRead(QW_READ_BUFFER_BYTES), qw::kWireOk);  // waits: nothing queued
    Call(ctl, IOCTL_MONITOR_START, {}, 4);                          // nobody registered: captures nothing
    // Lets the read and the presence wait settle in the host, so that the shutdown finds them
    // pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(h.Stop(), 0) << h.log();
    // The limit is shorter than the 20 seconds Stop allows before it kills the process. A host
    // that hangs on an open connection therefore fails here, and one that has to be killed fails
    // the exit status as well, since Stop then returns -1.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(h.log().find("verifier"), std::string::npos) << h.log();
    // The sockets are gone with it.
    EXPECT_NE(access(qw::WireSocketPath(h.dir(), QW_SOCK_CONTROL).c_str(), F_OK), 0);
}

// Each host has its own base directory, so their logs stay apart even when two are pointed at the
// same serving directory.
TEST(Quenwickd, RefusesUnusableDirectoriesAndASecondHost)
{
    HostProcess first;
    ASSERT_TRUE(first.Start({"--readers", "0"}));
    HostProcess second;
    // Start sees the pipe close without "ready", and it reaps the child through Stop, which is
    // where the exit status checked next comes from. The first host must still be running at this
    // point.
    EXPECT_FALSE(second.Start({}, first.dir()));
    EXPECT_EQ(second.exitStatus(), 2);
    EXPECT_NE(second.log().find("already serves"), std::string::npos) << second.log();

    HostProcess file;
    std::string path = file.base() + "/plain";
    // Creates an empty regular file where the host expects a directory. Closing the descriptor at
    // once doubles as the check that the file could be created.
    ASSERT_EQ(::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    EXPECT_FALSE(file.Start({}, path));
    EXPECT_EQ(file.exitStatus(), 2);

    // A directory open to others is made owner-only.
    HostProcess loose;
    std::string dir = loose.base() + "/loose";
    // The umask can take bits away from the mode given to mkdir, so the mode is set again with
    // chmod. Otherwise the directory might already be closed to others and the test would prove
    // nothing.
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    ::chmod(dir.c_str(), 0777);
    ASSERT_TRUE(loose.Start({"--readers", "0"}, dir));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(qw::WireSocketPath(dir, QW_SOCK_CONTROL).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(loose.Stop(), 0);
    EXPECT_EQ(first.Stop(), 0);
}

namespace {

// In a child: become uid 65534, keeping (when asked) the right to pass file
// permissions, so that only the host's own peer check stands in the way.
// Returns the create status seen, or errno of a failed connect + 1000000.
long ConnectAsOtherUser(const std::string& path, bool keepDacOverride)
{
    // The pipe brings the result back because it can be a status or an errno, and neither fits
    // into an exit code of 8 bits.
    int pipefd[2];
    if (::pipe(pipefd) != 0)
        return -1;
    // The change of user happens in a child since it cannot be undone, and the test process still
    // needs its own rights for the checks that follow.
    pid_t pid = ::fork();
    if (pid == 0) {
        // Stays at -2 when the change of user or of capabilities fails, so the caller can tell a
        // system that does not permit this from a refusal by the host.
        long result = -2;
        if (keepDacOverride)
            ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
        // Groups go first, then the group id, then the user id, because the right to change groups
        // is lost with the user id. Leftover groups could also grant access that an ordinary other
        // user would not have.
        if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
            ::setresuid(65534, 65534, 65534) == 0) {
            bool capsOk = true;
            if (keepDacOverride) {
                // Leaving uid 0 clears the effective capabilities even with PR_SET_KEEPCAPS, which
                // saves only the permitted ones. The current sets are therefore read and the one
                // capability is made effective again. Version 3 of the header uses two data
                // blocks, and CAP_DAC_OVERRIDE is in the first.
                __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
                __user_cap_data_struct data[2]{};
                capsOk = ::syscall(SYS_capget, &hdr, data) == 0;
                data[0].effective |= 1u << CAP_DAC_OVERRIDE;
                capsOk = capsOk && ::syscall(SYS_capset, &hdr, data) == 0;
            }
            if (capsOk) {
                int fd = qw::WireConnect(path);
                if (fd < 0) {
                    // The offset keeps connect errors apart from statuses sent by the host:
                    // EACCES, 13 on Linux, becomes 1000013.
                    result = 1000000 + errno;
                } else {
                    uint8_t b[4];
                    // The host sends a four-byte status as soon as a client connects, even when it
                    // refuses the client. MSG_WAITALL waits for the four bytes together, and -3
                    // marks a connection that closed before they came.
                    result = ::recv(fd, b, 4, MSG_WAITALL) == 4 ? static_cast<long>(qw_get_u32(b)) : -3;
                    ::close(fd);
                }
            }
        }
        // The child must leave through _exit. If it returned, it would go on running the test as a
        // second copy, and the destructor of its HostProcess copy would kill the host that the
        // parent is still using.
        if (::write(pipefd[1], &result, sizeof result) != sizeof result)
            ::_exit(1);
        ::_exit(0);
    }
    ::close(pipefd[1]);
    // A child that dies without writing a full result leaves the read short, which is reported as
    // -1 and matches no expected value.
    long result = -1;
    if (::read(pipefd[0], &result, sizeof result) != sizeof result)
        result = -1;
    ::close(pipefd[0]);
    ::waitpid(pid, nullptr, 0);
    return result;
}

}  // namespace

TEST(Quenwickd, RefusesPeersOfOtherUsers)
{
    // Only root can switch to another user id, so the test is skipped for ordinary users and does
    // not count as failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    HostProcess h;
    ASSERT_TRUE(h.Start({"--readers", "1"}));
    const std::string control = qw::WireSocketPath(h.dir(), QW_SOCK_CONTROL);
    // Without privileges the directory's mode stops the other user.
    EXPECT_EQ(ConnectAsOtherUser(control, false), 1000000 + EACCES);
    // Past the file permissions, the peer check refuses and logs.
    long st = ConnectAsOtherUser(control, true);
    // The helper returns -2 when it could not set up the other user, for example in a container
    // that withholds the capability. In that case nothing about the host has been tested.
    if (st == -2)
        GTEST_SKIP() << "cannot keep CAP_DAC_OVERRIDE here";
    EXPECT_EQ(st, static_cast<long>(kAccessDenied));
    EXPECT_EQ(ConnectAsOtherUser(qw::WireReaderSocketPath(h.dir(), 0), true), static_cast<long>(kAccessDenied));
    // The refusal must name the socket and the uid, so that the log tells who was turned away.
    EXPECT_NE(h.log().find("refused a connection on the control socket from uid 65534"), std::string::npos) << h.log();
    // The host's own user is served as before.
    auto ctl = OpenControl(h);
    EXPECT_EQ(Call(ctl, IOCTL_MONITOR_VERSION, {}, 16).status, kOk);
    ctl.Close();
    EXPECT_EQ(h.Stop(), 0) << h.log();
}

// Runs the real qtr program against a host and checks both its text and its exit status: 0 for
// success, 1 when the host refuses a request, 2 for a usage error and 4 when there is no host to
// reach.
TEST(Quenwickd, QtrSendAndAdmin)
{
    HostProcess h;
    ASSERT_TRUE(h.Start({"--readers", "1"}));
    const std::string qtr = std::string(QTR_PATH) + " ";
    const std::string dir = " --dir " + h.dir();
    std::string out;
    // The steps run in the order given, within one qtr process, and each depends on the one
    // before. The final state is 6 (kStateSpecific) only because power and protocol came first.
    ASSERT_EQ(hosttest::RunCommand(qtr + "send" + dir +
                                       " --reader 0 power cold protocol T1 transmit 00A404000"
                                       "7A0000009990101 attr vendor-name attr 0x7FFF0001 state",
                                   out),
              0)
        << out;
    EXPECT_NE(out.find("power cold: status 0x00000000, 23 bytes: 3B 9F"), std::string::npos) << out;
    EXPECT_NE(out.find("protocol T1: status 0x00000000, 4 bytes: 02 00 00 00"), std::string::npos) << out;
    // Two bytes are shown, the status word alone, so qtr has taken off the 8-byte header of the
    // answer.
    EXPECT_NE(out.find("transmit 00 A4 04 00 07 A0 00 00 09 99 01 01: status 0x00000000, 2 bytes: 90 00"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("attr 0x00010100: status 0x00000000, 7 bytes: 56 61 72 6E 6F 6C 74 \"Varnolt\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("state: status 0x00000000, 4 bytes: 06 00 00 00"), std::string::npos) << out;

    // This is the state request, Scard(14), sent by number with no input and room for 2 bytes. The
    // state takes 4, so the host refuses it as too small.
    EXPECT_EQ(hosttest::RunCommand(qtr + "send" + dir + " --reader 0 ioctl 0x00310038 - 2", out), 1);
    EXPECT_NE(out.find("ioctl 0x00310038: status 0xC0000023, 0 bytes"), std::string::npos) << out;
    EXPECT_EQ(hosttest::RunCommand(qtr + "send" + dir + " --reader 0 transmit 0G", out), 2);
    // No such reader: a usage error naming the position; no host at all: driver absent.
    EXPECT_EQ(hosttest::RunCommand(qtr + "send" + dir + " --reader 5 state", out), 2);
    EXPECT_NE(out.find("no reader at position 5"), std::string::npos) << out;
    EXPECT_EQ(hosttest::RunCommand(qtr + "send --dir " + h.dir() + "/none --reader 0 state", out), 4);
    EXPECT_NE(out.find("cannot connect to the host's socket " + h.dir() + "/none/QuenwickFilt.sock"), std::string::npos)
        << out;
    EXPECT_NE(out.find("quenwickd --dir " + h.dir() + "/none"), std::string::npos) << out;
    EXPECT_EQ(hosttest::RunCommand(qtr + "admin --dir " + h.dir() + "/none list", out), 4);
    EXPECT_NE(out.find("/none/admin.sock"), std::string::npos) << out;

    EXPECT_EQ(hosttest::RunCommand(qtr + "admin" + dir + " extract 0", out), 0) << out;
    EXPECT_EQ(hosttest::RunCommand(qtr + "send" + dir + " --reader 0 power cold", out), 1);
    EXPECT_NE(out.find("status 0xC0000178"), std::string::npos) << out;
    EXPECT_EQ(hosttest::RunCommand(qtr + "admin" + dir + " add", out), 0);
    // The card was taken out of reader 0 but the reader is still there, so position 0 is not free
    // and the new one gets 1.
    EXPECT_EQ(out, "1\n");
    EXPECT_EQ(hosttest::RunCommand(qtr + "admin" + dir + " list", out), 0);
    EXPECT_EQ(out, "0\tROOT\\SMARTCARDREADER\\0000\tempty\n1\tROOT\\SMARTCARDREADER\\0001\tcard\n");
    EXPECT_EQ(hosttest::RunCommand(qtr + "admin" + dir + " remove 7", out), 1);
    EXPECT_NE(out.find("no reader 7"), std::string::npos) << out;
    // QUENWICK_DIR stands for --dir.
    EXPECT_EQ(hosttest::RunCommand("QUENWICK_DIR=" + h.dir() + " " + qtr + "send --reader 1 state", out), 0) << out;
    // Requests qtr admin does not know are usage errors in its own words,
    // told before anything reaches the host.
    const std::pair<const char*, const char*> bad[] = {
        {"frobnicate", "unknown request 'frobnicate' (list, ping, add, remove, insert or extract)"},
        {"add maybe", "add takes card or empty"},
        {"remove x", "remove takes a reader position"},
        {"insert", "insert takes a reader position"},
        {"list all", "list takes no more words"},
    };
    for (const auto& [words, says] : bad) {
        EXPECT_EQ(hosttest::RunCommand(qtr + "admin" + dir + " " + words, out), 2) << words;
        EXPECT_NE(out.find(std::string("qtr admin: ") + says), std::string::npos) << out;
        EXPECT_NE(out.find("usage: qtr admin"), std::string::npos) << out;
        // Text of this form must not show up, which would mean that the wording of another program
        // had come through in place of qtr's own.
        EXPECT_EQ(out.find("PING, LIST"), std::string::npos) << out;
    }
    EXPECT_EQ(h.Stop(), 0) << h.log();
}

// quenwickd's help names every option on standard output within 79
// columns; --version; usage errors on stderr with status 2.
TEST(Quenwickd, HelpVersionAndUsageErrors)
{
    const std::string d = QUENWICKD_PATH;
    std::string out;
    // RunCommand joins standard error to the output. The inner redirection inside the parentheses
    // throws standard error away first, so what remains is standard output alone, and help printed
    // to the wrong stream fails the test.
    ASSERT_EQ(hosttest::RunCommand("(" + d + " --help 2>/dev/null)", out), 0);
    EXPECT_TRUE(out.starts_with("usage: quenwickd")) << out;
    for (const char* option : {"--dir DIR", "--readers N", "--empty", "--debug", "--card-delay-ms MS", "--help",
                               "--version", "QUENWICK_DIR", "example:", "exit status:"})
        EXPECT_NE(out.find(option), std::string::npos) << option;
    // Walks from newline to newline. The length nl - at leaves out the newline itself, so a line
    // of exactly 79 characters passes and one of 80 fails, with its text in the message.
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        EXPECT_LE(nl - at, 79u) << out.substr(at, nl - at);
    ASSERT_EQ(hosttest::RunCommand("(" + d + " --version 2>/dev/null)", out), 0);
    EXPECT_EQ(out, "quenwickd 1.07 (Varnolt 1.07)\ncapture protocol: driver version 1.5.0.0\n");
    const std::pair<const char*, const char*> bad[] = {
        {"--bogus", "quenwickd: unknown option '--bogus'"},
        {"--readers x", "quenwickd: --readers takes a count from 0 to"},
        {"--readers", "quenwickd: --readers needs a value"},
        {"--card-delay-ms -1", "quenwickd: --card-delay-ms takes milliseconds"},
    };
    for (const auto& [args, says] : bad) {
        // The other way round from the help check: standard output is thrown away, so the message
        // must have come on standard error.
        EXPECT_EQ(hosttest::RunCommand("(" + d + " " + args + " >/dev/null)", out), 2) << args;
        EXPECT_TRUE(out.starts_with(says)) << out;
        EXPECT_NE(out.find("Try 'quenwickd --help'"), std::string::npos) << out;
    }
}

#ifdef PCSC_INSTALL_PATH
// varnolt-pcsc-install speaks as qtr does: help on stdout, usage errors 2.
TEST(Quenwickd, PcscInstallHelpAndStatuses)
{
    // The same redirections as in the test above separate the two streams, once for help and
    // version and once for the errors.
    const std::string i = PCSC_INSTALL_PATH;
    std::string out;
    ASSERT_EQ(hosttest::RunCommand("(" + i + " --help 2>/dev/null)", out), 0);
    EXPECT_TRUE(out.starts_with("usage: varnolt-pcsc-install register|unregister")) << out;
    EXPECT_NE(out.find("  4  no reader driver could be wrapped"), std::string::npos) << out;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        EXPECT_LE(nl - at, 79u) << out.substr(at, nl - at);
    ASSERT_EQ(hosttest::RunCommand("(" + i + " register --help 2>/dev/null)", out), 0);
    ASSERT_EQ(hosttest::RunCommand("(" + i + " --version 2>/dev/null)", out), 0);
    EXPECT_EQ(out, "varnolt-pcsc-install 1.07 (Varnolt 1.07)\n");
    // Usage errors are refused before anything is looked at.
    for (const char* args : {"", "frobnicate", "register --bogus", "register --root"}) {
        // The list starts with an empty string, so running the program without a command must also
        // be refused with status 2.
        EXPECT_EQ(hosttest::RunCommand("(" + i + " " + args + " >/dev/null)", out), 2) << args;
        EXPECT_NE(out.find("Try 'varnolt-pcsc-install --help'"), std::string::npos) << out;
    }
}
#endif

TEST(Quenwickd, PipelinedRequestsAnswerInOrderAndABlockedReadHoldsNothingBack)
{
    HostProcess h;
    ASSERT_TRUE(h.Start({"--readers", "1"}));
    auto ctl = OpenControl(h);
    Call(ctl, IOCTL_MONITOR_REGISTER_READER, Registration("ROOT\\SMARTCARDREADER\\0000", 9), 4);
    Call(ctl, IOCTL_MONITOR_START, {}, 4);
    auto r = OpenReader(h, 0);
    Call(r, kPower, U32(1), 64);
    Call(r, kSetProtocol, U32(2), 4);
    EXPECT_EQ(Sw(Transmit(r, 2, "00 A4 04 0C 07 A0 00 00 09 99 01 01")), "9000");
    // Many transmits sent before any answer is read: answered in order.
    const int n = 200;
    for (int i = 0; i < n; i++) {
        // Each request asks for a different length, from 1 byte for i = 0 to 200 bytes for i =
        // 199. The size of an answer thus tells which request it belongs to, and a swapped pair
        // would be noticed.
        std::vector<uint8_t> in = {2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0xB0, 0x82, 0x00, static_cast<uint8_t>(1 + i % 200)};
        ASSERT_EQ(r.SendIoctl(kTransmit, in.data(), static_cast<uint32_t>(in.size()), 266), qw::kWireOk);
    }
    for (int i = 0; i < n; i++) {
        uint8_t out[266];
        uint32_t st = 1, info = 0;
        ASSERT_EQ(r.ReceiveReply(out, sizeof out, st, info), qw::kWireOk);
        ASSERT_EQ(st, 0u);
        // Header, data and status word: the first answer has 8 + 1 + 2 = 11 bytes and the last has
        // 8 + 200 + 2 = 210.
        ASSERT_EQ(info, 8u + (1 + i % 200) + 2) << i;
    }
    // Reads for every record plus one more: the records arrive while the
    // last read still waits; a stop from another handle releases it.
    const int before = 3;  // power, protocol, select
    // Sends 3 + 200 + 1 = 204 reads at once. The queue holds 203 records, so the last read finds
    // nothing and waits.
    ASSERT_EQ(ctl.SendReads(before + n + 1, QW_READ_BUFFER_BYTES), qw::kWireOk);
    for (int i = 0; i < before + n; i++) {
        uint8_t rec[QW_READ_BUFFER_BYTES];
        uint32_t st = 1, info = 0;
        ASSERT_EQ(ctl.ReceiveReply(rec, sizeof rec, st, info), qw::kWireOk);
        qw_record_view v{};
        ASSERT_EQ(qw_parse_record(rec, info, &v), QW_PARSE_OK);
        EXPECT_EQ(v.reader_id, 9u);
        if (i >= before) {
            ASSERT_EQ(v.code, kTransmit);
            // The first three records are the power, protocol and select requests, so the index is
            // moved back by 3 to find the length that the transmit asked for.
            EXPECT_EQ(v.out_len, 8u + (1 + (i - before) % 200) + 2) << i;
        }
    }
    auto last = std::async(std::launch::async, [&] {
        uint8_t rec[QW_READ_BUFFER_BYTES];
        uint32_t st = 1, info = 0;
        EXPECT_EQ(ctl.ReceiveReply(rec, sizeof rec, st, info), qw::kWireOk);
        // The first four bytes of a record are compared with the end marker's code. With fewer
        // than four bytes there is no code to read, and 0 makes the check below fail.
        return info >= 4 ? qw_get_u32(rec) : 0u;
    });
    EXPECT_EQ(last.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    auto ctl2 = OpenControl(h);
    Call(ctl2, IOCTL_MONITOR_STOP, {}, 4);
    ASSERT_EQ(last.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(last.get(), MARKER_END_OF_CAPTURE);
    ctl.Close();
    ctl2.Close();
    r.Close();
    EXPECT_EQ(h.Stop(), 0) << h.log();
}

TEST(Quenwickd, MalformedRequestsEndTheConnectionWithAnError)
{
    HostProcess h;
    ASSERT_TRUE(h.Start({"--readers", "1"}));
    // Each case is wrong in its request header alone. The announced input is never sent, so the
    // host must refuse on the header and must not wait for the rest.
    struct Case {
        const char* name;
        uint32_t op, code, inLen, outLen;
    } cases[] = {
        {"unknown operation", 7, 0, 0, 4},
        {"input too large", QW_OP_IOCTL, IOCTL_MONITOR_VERSION, QW_WIRE_MAX_BUFFER + 1, 4},
        {"output too large", QW_OP_IOCTL, IOCTL_MONITOR_VERSION, 0, 0xFFFFFFFFu},
        {"read with input", QW_OP_READ, 0, 4, 1024},
    };
    for (const char* sock : {QW_SOCK_CONTROL, "reader-0.sock"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(sock) + ": " + c.name);
            int fd = qw::WireConnect(qw::WireSocketPath(h.dir(), sock));
            ASSERT_GE(fd, 0);
            uint8_t b[16];
            // The status of the connection comes first and must be taken off the socket, or it
            // would be mistaken for the start of the reply.
            ASSERT_EQ(::recv(fd, b, 4, MSG_WAITALL), 4);
            EXPECT_EQ(qw_get_u32(b), 0u);
            // The header is four words: operation at 0, code at 4, input length at 8 and output
            // length at 12, which makes the 16 bytes sent below.
            qw_put_u32(b, c.op);
            qw_put_u32(b + 4, c.code);
            qw_put_u32(b + 8, c.inLen);
            qw_put_u32(b + 12, c.outLen);
            ASSERT_EQ(::send(fd, b, 16, MSG_NOSIGNAL), 16);
            // A reply begins with the status and the number of bytes that follow. Here that number
            // is 0, so the next thing to arrive is the end of the connection, which recv reports
            // as 0.
            ASSERT_EQ(::recv(fd, b, 8, MSG_WAITALL), 8);
            EXPECT_EQ(qw_get_u32(b), kInvalidParameter);
            EXPECT_EQ(qw_get_u32(b + 4), 0u);
            EXPECT_EQ(::recv(fd, b, 1, 0), 0);  // then the host hangs up
            ::close(fd);
        }
    }
    // A client that vanishes in the middle of a request changes nothing.
    int fd = qw::WireConnect(qw::WireSocketPath(h.dir(), QW_SOCK_CONTROL));
    // Only 12 of the header's 16 bytes are sent, so the host is left waiting for the output length
    // when the connection closes.
    uint8_t b[12];
    ASSERT_EQ(::recv(fd, b, 4, MSG_WAITALL), 4);
    qw_put_u32(b, QW_OP_IOCTL);
    qw_put_u32(b + 4, IOCTL_MONITOR_VERSION);
    qw_put_u32(b + 8, 100);
    ASSERT_EQ(::send(fd, b, 12, MSG_NOSIGNAL), 12);
    ::close(fd);
    auto ctl = OpenControl(h);
    EXPECT_EQ(Call(ctl, IOCTL_MONITOR_VERSION, {}, 16).status, kOk);
    ctl.Close();
    EXPECT_EQ(h.Stop(), 0) << h.log();
}

// Three applications send at full speed while one reader is removed and another takes its
// position. The test then compares, for each reader, the requests counted by its application with
// the records counted by a monitor thread.
TEST(Quenwickd, ConcurrentTrafficWithARemovalIsCapturedOnceEach)
{
    HostProcess h;
    ASSERT_TRUE(h.Start({"--readers", "3"}));
    auto ctl = OpenControl(h);
    for (uint32_t slot = 0; slot < 3; slot++) {
        char id[40];
        std::snprintf(id, sizeof id, "ROOT\\SMARTCARDREADER\\%04u", slot);
        Call(ctl, IOCTL_MONITOR_REGISTER_READER, Registration(id, 100 + slot), 4);
    }
    Call(ctl, IOCTL_MONITOR_START, {}, 4);

    // The reader of records counts per reader id until the end marker.
    std::map<uint32_t, long> seen;
    std::atomic<bool> bad{false};
    std::thread monitor([&] {
        // The monitor has its own connection because its reads block, while ctl must stay free to
        // send the stop.
        auto rec = OpenControl(h);
        for (;;) {
            std::vector<uint8_t> buf;
            uint32_t st = 1;
            if (rec.Read(QW_READ_BUFFER_BYTES, st, buf) != qw::kWireOk || st != 0) {
                bad = true;
                return;
            }
            qw_record_view v{};
            if (qw_parse_record(buf.data(), buf.size(), &v) != QW_PARSE_OK) {
                bad = true;
                return;
            }
            if (v.code == MARKER_END_OF_CAPTURE)
                return;
            // This marker is placed by the host and answers no request of the applications, so
            // counting it would upset the comparison with sent.
            if (v.code != MARKER_READER_CLOSED)
                seen[v.reader_id]++;
        }
    });
    const int perThread = 2000;
    std::atomic<long> sent[3] = {0, 0, 0};
    // The readers are opened here: a thread of their own could come to the
    // open only after the removal.
    std::vector<qw::CWireDevice> readers;
    // All three are added before a thread starts. Growing the vector later would move its elements
    // and leave the threads with dangling references.
    for (unsigned slot = 0; slot < 3; slot++)
        readers.push_back(OpenReader(h, slot));
    std::vector<std::thread> apps;
    for (unsigned slot = 0; slot < 3; slot++) {
        // The position is captured by value because the loop variable changes and ends while the
        // threads are still running. The rest is shared by reference and outlives them, as they
        // are joined below.
        apps.emplace_back([&, slot] {
            qw::CWireDevice& r = readers[slot];
            Call(r, kPower, U32(1), 64);
            sent[slot]++;
            Call(r, kSetProtocol, U32(2), 4);
            sent[slot]++;
            for (int i = 0; i < perThread; i++) {
                uint32_t st = 0;
                std::vector<uint8_t> out;
                std::vector<uint8_t> in = {2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0x84, 0x00, 0x00, 0x08};
                if (r.Ioctl(kTransmit, in.data(), static_cast<uint32_t>(in.size()), 266, st, out) != qw::kWireOk)
                    return;
                // Counted once the reply has come, whatever its status, so the answer that reports
                // the removal is counted too. That request need not have reached the driver, which
                // is why reader 102 is compared with "at most" and not "equal".
                sent[slot]++;
                if (st == kDeletePending)
                    return;
            }
        });
    }
    // The removal comes while every reader's traffic flows.
    const auto flowing = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Three completed requests mean power, protocol and at least one transmit. The deadline keeps
    // a stalled reader from hanging the test.
    while ((sent[0] < 3 || sent[1] < 3 || sent[2] < 3) && std::chrono::steady_clock::now() < flowing)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(Admin(h, "REMOVE 2 surprise"), "OK\n");
    EXPECT_EQ(Admin(h, "ADD"), "OK 2\n");
    for (auto& t : apps)
        t.join();
    for (auto& r : readers)
        r.Close();
    // Sent after the applications have finished, so that the end marker comes behind their last
    // records and the monitor does not leave early.
    Call(ctl, IOCTL_MONITOR_STOP, {}, 4);
    monitor.join();
    EXPECT_FALSE(bad);
    EXPECT_EQ(seen[100], sent[0].load());
    EXPECT_EQ(seen[101], sent[1].load());
    // The removed reader: what reached its driver before the removal, and
    // nothing of the reader that took its place (never registered).
    EXPECT_LE(seen[102], sent[2].load());
    RecordProperty("removed_reader_requests", static_cast<int>(sent[2].load()));
    // No records may have come under an id other than 100, 101 and 102.
    EXPECT_EQ(seen.size(), seen.count(102) ? 3u : 2u);
    ctl.Close();
    EXPECT_EQ(h.Stop(), 0) << h.log();
}

// A reader of records that dies while its read waits (qtr record killed)
// takes nothing from the next recording: its hang-up cancels the read.
TEST(Quenwickd, HangUpOfAWaitingReaderCancelsItsRead)
{
    HostProcess h;
    ASSERT_TRUE(h.Start({"--readers", "1"}));
    // Both kinds of read are tried, since each can be left waiting by a client that dies.
    for (uint32_t op : {QW_OP_READ, QW_OP_READ_AHEAD}) {
        SCOPED_TRACE(op);
        int fd = qw::WireConnect(qw::WireSocketPath(h.dir(), QW_SOCK_CONTROL));
        ASSERT_GE(fd, 0);
        uint8_t created[4];
        ASSERT_EQ(::recv(fd, created, sizeof created, MSG_WAITALL), 4);
        ASSERT_EQ(qw_get_u32(created), 0u);
        // The unused fields stay zero. The input length in particular must be 0, because a read
        // that announces input is refused as malformed.
        uint8_t req[QW_WIRE_REQUEST_BYTES] = {};
        qw_put_u32(req, op);
        qw_put_u32(req + 12, QW_READ_BUFFER_BYTES);
        ASSERT_EQ(qw::WireSendAll(fd, req, sizeof req), qw::kWireOk);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the read waits in the device
        ::close(fd);                                                  // as a SIGKILL of its process does
        // The host sees the hang-up on a thread of its own, maybe only
        // later; the start below cancels the read of the dead peer itself.

        auto ctl = OpenControl(h);
        Call(ctl, IOCTL_MONITOR_REGISTER_READER, Registration("ROOT\\SMARTCARDREADER\\0000", 3), 4);
        Call(ctl, IOCTL_MONITOR_START, {}, 4);
        auto r0 = OpenReader(h, 0);
        Call(r0, kPower, U32(1), 64);
        Call(ctl, IOCTL_MONITOR_STOP, {}, 4);
        std::vector<uint8_t> buf;
        // The reset must be the first record the new client gets. Had the dead client's read still
        // been in line, it would have taken this record and the end marker would come first.
        EXPECT_EQ(ReadRecord(ctl, buf).code, kPower);
        EXPECT_EQ(ReadRecord(ctl, buf).code, MARKER_END_OF_CAPTURE);
        r0.Close();
        ctl.Close();
    }
    EXPECT_EQ(h.Stop(), 0) << h.log();
}

// The control device lives with the readers: with every reader removed the
// driver is not found (as on Windows, where the filter loads only with a
// reader), a reader added brings it back, and the host still stops clean.
TEST(Quenwickd, NoReaderNoDriverAndAReaderBringsItBack)
{
    HostProcess h;
    ASSERT_TRUE(h.Start({"--readers", "2"}));
    const std::string qtr = std::string(QTR_PATH) + " ";
    const std::string dir = " --dir " + h.dir();
    std::string out;
    ASSERT_EQ(hosttest::RunCommand(qtr + "version" + dir, out), 0) << out;
    EXPECT_NE(out.find("Varnolt driver found ! (Version: 1.5.0.0)"), std::string::npos) << out;
    // A recorder's handle open while the readers go: its wait fails.
    auto ctl = OpenControl(h);
    // The reader is registered and the recording started, so the wait below belongs to a live
    // recording when its device goes away.
    Call(ctl, IOCTL_MONITOR_REGISTER_READER, Registration("ROOT\\SMARTCARDREADER\\0000", 3), 4);
    Call(ctl, IOCTL_MONITOR_START_OWNED, {}, 4);
    // Only the request is sent here. Its reply is collected after the removals, which lets the
    // main thread remove the readers while the read waits.
    ASSERT_EQ(ctl.SendRead(QW_READ_BUFFER_BYTES), qw::kWireOk);

    for (const char* slot : {"0", "1"}) {
        ASSERT_EQ(hosttest::RunCommand(qtr + "admin" + dir + " remove " + slot, out), 0) << out;
    }
    uint8_t buf[QW_READ_BUFFER_BYTES];
    uint32_t status = 0, information = 0;
    // The transport must still work: the wait ends with an ordinary reply that carries a failure
    // status and no data, and the connection is not simply dropped.
    ASSERT_EQ(ctl.ReceiveReply(buf, sizeof buf, status, information), qw::kWireOk);
    EXPECT_EQ(status, 0xC0000056u);  // STATUS_DELETE_PENDING
    EXPECT_EQ(information, 0u);
    ctl.Close();

    for (const char* cmd : {"version", "readers --live"}) {
        // The host is running and reachable, yet the exit status is 4, the same as with no host at
        // all. The message about the missing reader is what tells the two apart.
        EXPECT_EQ(hosttest::RunCommand(qtr + cmd + dir, out), 4) << cmd << "\n" << out;
        EXPECT_TRUE(out.starts_with("Varnolt driver not found !\n")) << cmd << "\n" << out;
        EXPECT_NE(out.find("has no reader, and the driver comes with the first one"), std::string::npos) << out;
    }
    ASSERT_EQ(hosttest::RunCommand(qtr + "admin" + dir + " add", out), 0) << out;
    ASSERT_EQ(hosttest::RunCommand(qtr + "version" + dir, out), 0) << out;
    EXPECT_NE(out.find("Varnolt driver found ! (Version: 1.5.0.0)"), std::string::npos) << out;
    // Capture works with the driver loaded again.
    auto again = OpenControl(h);
    // The name is given without a position this time, and the registration still takes in reader
    // 0, whose record comes back with id 9.
    Call(again, IOCTL_MONITOR_REGISTER_READER, Registration("ROOT\\SMARTCARDREADER", 9), 4);
    Call(again, IOCTL_MONITOR_START, {}, 4);
    auto r = OpenReader(h, 0);
    Call(r, kPower, U32(1), 64);
    Call(again, IOCTL_MONITOR_STOP, {}, 4);
    std::vector<uint8_t> rec;
    qw_record_view v = ReadRecord(again, rec);
    EXPECT_EQ(v.code, kPower);
    EXPECT_EQ(v.reader_id, 9u);
    EXPECT_EQ(ReadRecord(again, rec).code, MARKER_END_OF_CAPTURE);
    r.Close();
    again.Close();
    EXPECT_EQ(h.Stop(), 0) << h.log();
}
