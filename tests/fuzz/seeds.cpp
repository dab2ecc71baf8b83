// Writes the seed corpus of every fuzz target: small valid inputs of each
// kind, made from the program's own writers, and a few cut or bent ones.
//   fuzz_seeds OUTDIR      one folder per target under OUTDIR
#include "store/TraceItem.h"
#include "engine/VarnoltDoc.h"
#include "files/EditCommands.h"
#include "files/TraceFile.h"
#include "store/Journal.h"

#include "protocol.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using Seeds = std::map<std::string, std::string>;  // file name -> content

// One request and its reply, independent of any file format. Session() lists them once, and the
// seed makers below encode the same list as trace items, journal records, intake records or
// decoder input.
struct Exchange {
    uint32_t code;
    Bytes in, out;
    uint32_t status;
};

// A transmit's input: the 8-byte request header (protocol, header length)
// and the command APDU.
Bytes Transmit(uint32_t protocol, const Bytes& apdu)
{
    // The vector starts zeroed, so only the low byte of each header word has to be set.
    // Transmit(2, {00 C0 00 00 10}) gives 13 bytes: 02 00 00 00, 08 00 00 00, then the five APDU
    // bytes.
    Bytes b(8 + apdu.size());
    b[0] = static_cast<uint8_t>(protocol);
    b[4] = 8;
    std::copy(apdu.begin(), apdu.end(), b.begin() + 8);
    return b;
}
// Replies carry the same 8-byte header as requests. The protocol is fixed at 2 here, even for
// exchanges whose request was built with 1.
Bytes Answer(const Bytes& data)
{
    return Transmit(2, data);
}

// A session as an application makes it: power, attributes, protocol, the
// card commands of a small file system and PIN check, presence and eject.
std::vector<Exchange> Session()
{
    const uint32_t T = 0x00310014;
    // Order matters in two ways. Replies lead to the next command: 61 10 is followed by a fetch of
    // 0x10 bytes, and 6C 08 by the same read with length 08. ClipboardSeeds also picks the entry
    // at index 4, the SELECT, by position. The entries with empty input or output and with nonzero
    // status exercise those paths in every format that uses the list.
    return {
        {0x00310004, {1, 0, 0, 0}, {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00}, 0},
        {0x00310008, {0x03, 0x03, 0x09, 0x00}, {0x3B, 0x8F, 0x80, 0x01}, 0},
        {0x00310008, {0x00, 0x01, 0x01, 0x00}, {'V', 'e', 'n', 'd', 'o', 'r', 0}, 0},
        {0x00310030, {3, 0, 0, 0}, {2, 0, 0, 0}, 0},
        {T, Transmit(2, {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0, 0, 0, 0x03, 0x10, 0x10, 0x00}),
         Answer({0x6F, 0x0A, 0x84, 0x07, 0xA0, 0, 0, 0, 0x03, 0x10, 0x10, 0xA5, 0x00, 0x61, 0x10}), 0},
        {T, Transmit(2, {0x00, 0xC0, 0x00, 0x00, 0x10}), Answer({0x50, 0x04, 'V', 'I', 'S', 'A', 0x90, 0x00}), 0},
        {T, Transmit(1, {0x00, 0xB0, 0x00, 0x00, 0x00}), Answer({0x6C, 0x08}), 0},
        {T, Transmit(1, {0x00, 0xB0, 0x00, 0x00, 0x08}), Answer({1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00}), 0},
        {T, Transmit(1, {0x00, 0x20, 0x00, 0x80, 0x08, '1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF}),
         Answer({0x63, 0xC2}), 0},
        {T, Transmit(1, {0x00, 0x20, 0x00, 0x80}), Answer({0x63, 0xC2}), 0},
        {T, Transmit(1, {0x10, 0xDA, 0x01, 0x02, 0x02, 0xAA, 0xBB}), Answer({0x90, 0x00}), 0},
        {T, Transmit(1, {0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x08}), Answer({9, 8, 7, 6, 5, 4, 3, 2, 0x90, 0x00}), 0},
        {T, Transmit(1, {0xFF, 0xCA, 0x00, 0x00, 0x00}), Answer({0x04, 0x11, 0x22, 0x33, 0x90, 0x00}), 0},
        {T, Transmit(1, {0x00, 0x70, 0x00, 0x00, 0x01}), Answer({0x6A, 0x81}), 0},
        {T, Transmit(1, {0x00}), {}, 0xC0000184},
        {0x00310028, {}, {}, 0x00000103},
        {0x0031002C, {}, {}, 0xC0000120},
        {0x00310018, {}, {}, 0},
        {0x00310038, {}, {6, 0, 0, 0}, 0},
        {0x00310004, {0, 0, 0, 0}, {}, 0},
        {0x00090000, {1, 2}, {3}, 0xC0000010},
    };
}

// The caller owns the item until it is moved into a document or a list. The number serves as the
// item id and also shifts the time, so pass the position in the session.
std::unique_ptr<CTraceItem> MakeItem(const Exchange& e, uint32_t number, uint32_t reader)
{
    auto item = std::make_unique<CTraceItem>();
    item->ItemId = number;
    item->CmdId = e.code;
    item->ReaderId = reader;
    item->SetDataIn(e.in.data(), static_cast<uint32_t>(e.in.size()));
    item->SetDataOut(e.out.data(), static_cast<uint32_t>(e.out.size()));
    item->Status = e.status;
    // A fixed time instead of the clock makes every run write the same bytes; only the last field
    // varies, as the number modulo 1000.
    item->TimeInsert = LocalTime{2026, 12, 5, 18, 13, 45, 7, static_cast<uint16_t>(number % 1000)};
    return item;
}

// Little-endian builder for the older file versions.
struct B {
    std::string s;
    // Writes the low byte first whatever the machine's byte order, so 150 becomes 96 00 00 00.
    // Like the other methods it returns the builder itself, which lets a whole record be written
    // as one chain.
    B& u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            s += static_cast<char>((v >> (8 * i)) & 0xFF);
        return *this;
    }
    // Adds no length of its own; where the format has one, the caller must write it first with
    // u32.
    B& raw(const Bytes& v)
    {
        s.append(v.begin(), v.end());
        return *this;
    }
    B& wide(const std::string& ascii)
    {
        // The prefix counts bytes, not characters: "R1" gives 4, then 52 00 31 00. Each char
        // becomes the low half of a two-byte unit, so the byte E9 comes out as E9 00.
        u32(static_cast<uint32_t>(ascii.size() * 2));
        for (char c : ascii)
            s += c, s += '\0';
        return *this;
    }
    // A constant 14-byte time, seven 16-bit values with the low byte first, which keeps the old
    // files reproducible.
    B& time() { return raw({4, 0, 7, 0, 0x7D, 0, 0x26, 0, 9, 0, 0x2A, 0, 0xDA, 0x07}); }
};

// Builds a file by hand, field by field, so that layouts other than the one WriteTraceBytes
// produces are covered too. The version decides which fields exist: from 105 an extra word per
// reader, a time per item and a closing message list; from 106 also a name in front of each
// reader. A reader of these files must apply the same thresholds, or every later field shifts.
std::string OldFile(int version)
{
    B b;
    // The reader count of 2 must match the loop below.
    b.u32(static_cast<uint32_t>(version)).u32(2);
    for (int r = 0; r < 2; ++r) {
        // The second name holds a character outside ASCII, so the two-byte text is not plain ASCII
        // throughout.
        if (version >= 106)
            b.wide(r ? "Reader \xE9" : "R1");
        // The number completes the four digits, giving paths that end in 0000 and 0001.
        b.wide("Product").wide("Maker").wide("ROOT\\SMARTCARDREADER\\000" + std::to_string(r)).wide("vreader");
        b.u32(static_cast<uint32_t>(r));
        if (version >= 105)
            b.u32(r);
    }
    const auto session = Session();
    b.u32(static_cast<uint32_t>(session.size()));
    for (const auto& e : session) {
        // Both data blocks have their own length word directly in front of them, so an empty block
        // is still four zero bytes.
        b.u32(e.code).u32(1).u32(e.status).u32(static_cast<uint32_t>(e.in.size())).raw(e.in);
        b.u32(static_cast<uint32_t>(e.out.size())).raw(e.out);
        if (version >= 105)
            b.time();
    }
    // Two messages, each a time, a byte count and the text. The text is one byte per character,
    // unlike the reader fields, so 13 is the length of "Start monitor"; the second message is
    // empty.
    if (version >= 105)
        b.u32(2).time().u32(13).raw({'S', 't', 'a', 'r', 't', ' ', 'm', 'o', 'n', 'i', 't', 'o', 'r'}).time().u32(0);
    return b.s;
}

void TraceFileSeeds(Seeds& seeds)
{
    CVarnoltDoc doc;
    const auto session = Session();
    for (size_t i = 0; i < session.size(); ++i)
        doc.AppendItem(MakeItem(session[i], static_cast<uint32_t>(i), 1));
    // Must be written before the loop below puts timing on items of this same document, or this
    // seed would no longer be an untimed file.
    const std::string v150 = WriteTraceBytes(doc);
    seeds["v150-session.qtr"] = v150;
    seeds["v150-cut.qtr"] = v150.substr(0, v150.size() / 2);
    // The version followed by three zero counts, for readers, items and messages in the order
    // OldFile writes them: the smallest complete file.
    seeds["v150-empty.qtr"] = B().u32(150).u32(0).u32(0).u32(0).s;
    // Version 160: every other item with timing.
    for (size_t i = 0; i < doc.GetItemCount(); i += 2)
        doc.GetItem(i)->SetTiming(134420724000000000ull + i * 1000, 8123456 + i);
    const std::string v160 = WriteTraceBytes(doc);
    seeds["v160-session.qtr"] = v160;
    seeds["v160-cut.qtr"] = v160.substr(0, v160.size() - 30);
    // The versions sit on each side of the thresholds in OldFile: 100 has none of the optional
    // fields, 105 the first group, 106 and 150 all of them.
    for (int v : {100, 105, 106, 150}) {
        const std::string f = OldFile(v);
        seeds["v" + std::to_string(v) + "-readers.qtr"] = f;
        // Seven bytes end the file in different places. From 105 on they take the last message's
        // length word and three bytes of its time; in version 100 they take the last item's two
        // input bytes, its output length and its single output byte.
        seeds["v" + std::to_string(v) + "-cut.qtr"] = f.substr(0, f.size() - 7);
    }
    {
        // Timing on some items: a version 160 file.
        CVarnoltDoc timed;
        for (size_t i = 0; i < session.size(); ++i) {
            auto item = MakeItem(session[i], static_cast<uint32_t>(i), 1);
            // Items 1, 4, 7 and so on stay untimed, so timed and untimed items alternate unevenly
            // within one file.
            if (i % 3 != 1)
                item->SetTiming(134100000000000000ull + i * 12345, 2000 + i * 777);
            timed.AppendItem(std::move(item));
        }
        const std::string v160 = WriteTraceBytes(timed);
        seeds["v160-timed.qtr"] = v160;
        seeds["v160-cut.qtr"] = v160.substr(0, v160.size() - 9);
    }
    // A version with all bits set, to be refused before the rest is read.
    seeds["bad-version.qtr"] = B().u32(0xFFFFFFFF).u32(0).s;
    // Announces more than two billion items with only four bytes behind the count, so memory must
    // not be reserved on the strength of the count alone.
    seeds["huge-count.qtr"] = B().u32(150).u32(0).u32(0x7FFFFFFF).u32(0).s;
}

// Journals as a recording writes them, cut inside a record, with a damaged
// record, and one of an unknown record type.
void JournalSeeds(Seeds& seeds)
{
    // The header comes once, at the front; everything after it is a sequence of records appended
    // to the same string.
    std::string j = EncodeJournalHeader(134100000000000000ull);
    ReaderInfo reader;
    reader.Name = "Reader";
    reader.Product = "Product";
    // The same id that MakeItem gets as reader below, so the items refer to a reader that the
    // journal has already introduced.
    reader.Id = 1;
    j += EncodeJournalRecord(kJournalReader, EncodeJournalReader(reader));
    const auto session = Session();
    for (size_t i = 0; i < session.size(); ++i) {
        auto item = MakeItem(session[i], static_cast<uint32_t>(i), 1);
        if (i % 2)
            item->SetTiming(134100000000000000ull + i, 1000 + i);
        // The record type follows the item's own flag, so odd entries become timed records and
        // even ones plain records, and type and content agree.
        j += EncodeJournalRecord(item->HasTiming ? kJournalTimedItem : kJournalItem, EncodeJournalItem(*item));
    }
    CMessageLine line;
    line.Text = "Stop monitor";
    j += EncodeJournalRecord(kJournalMessage, EncodeJournalMessage(line));
    // The end record is added only to this copy. The shared string stays without one, so the cut,
    // damaged and unknown-type journals also lack a proper end.
    seeds["session.journal"] = j + EncodeJournalRecord(kJournalEnd, "");
    seeds["cut.journal"] = j.substr(0, j.size() - 5);
    std::string bad = j;
    // Flips one bit halfway through and keeps the length, so the record framing before that point
    // is intact.
    bad[bad.size() / 2] ^= 0x10;
    seeds["damaged.journal"] = bad;
    // Goes through the normal encoder, so the record is well formed and only its type is strange.
    seeds["unknown-type.journal"] = j + EncodeJournalRecord(77, "later");
    seeds["header-only.journal"] = EncodeJournalHeader(0);
}

void ClipboardSeeds(Seeds& seeds)
{
    const auto session = Session();
    std::vector<std::unique_ptr<CTraceItem>> items;
    // Plain pointers into the items owned by the list above. They stay valid while that list
    // grows, because growing moves the owning pointers and not the items themselves, but the list
    // must outlive this view.
    std::vector<const CTraceItem*> view;
    for (size_t i = 0; i < session.size(); ++i) {
        items.push_back(MakeItem(session[i], static_cast<uint32_t>(i), 1));
        view.push_back(items.back().get());
    }
    std::string text;
    // A seed is added only when the text could be made; on failure the two files are simply
    // absent.
    if (MakeClipboardText(view, text)) {
        seeds["session.xml"] = text;
        seeds["cut.xml"] = text.substr(0, text.size() / 3);
    }
    std::string one;
    // A selection of a single item, the SELECT, chosen by its position in Session(); inserting an
    // entry before it changes which command this seed holds.
    if (MakeClipboardText({view[4]}, one))
        seeds["one.xml"] = one;
    // FD cannot start a UTF-8 sequence, and the bytes after it are continuation bytes, so the
    // decoder meets an invalid lead byte inside an unfinished tag.
    seeds["bad-utf8.xml"] = std::string("<a b=") + "\xFD\xBF\xBF\xBF\xBF\xBF";
    seeds["not-xml.txt"] = "hello";
}

void IntakeSeeds(Seeds& seeds)
{
    std::string stream;
    // Appends to the stream it captures by reference, so each call extends what the seeds taken
    // later will contain.
    auto add = [&](uint32_t code, uint32_t reader, const Bytes& in, const Bytes& out, uint32_t status) {
        // The buffer gets exactly the size that the format's own helper computes, because the
        // builder writes into it in place.
        std::string rec(qw_record_size(static_cast<uint32_t>(in.size()), static_cast<uint32_t>(out.size())), '\0');
        qw_build_record(reinterpret_cast<uint8_t*>(rec.data()), rec.size(), code, reader, in.data(),
                        static_cast<uint32_t>(in.size()), out.data(), static_cast<uint32_t>(out.size()), status);
        // Every record is preceded by its length in two bytes, low byte first: 300 would be 2C 01.
        // A record must therefore stay below 65536 bytes, which these short exchanges do.
        stream += static_cast<char>(rec.size() & 0xFF);
        stream += static_cast<char>((rec.size() >> 8) & 0xFF);
        stream += rec;
    };
    for (const auto& e : Session())
        add(e.code, 0, e.in, e.out, e.status);
    add(MARKER_READER_CLOSED, 0, {}, {}, 0);
    // Taken before the end marker is appended below, so this stream stops without one, while
    // session-end.rec is the same bytes plus that marker.
    seeds["session.rec"] = stream;
    {
        std::string timedStream;
        for (const auto& e : Session()) {
            // The time block needs room beyond the plain record size, and the length prefix below
            // counts it as well.
            std::string rec(qw_record_size(static_cast<uint32_t>(e.in.size()), static_cast<uint32_t>(e.out.size())) +
                                QW_TIME_BLOCK_BYTES,
                            '\0');
            qw_build_timed_record(reinterpret_cast<uint8_t*>(rec.data()), rec.size(), e.code, 0, e.in.data(),
                                  static_cast<uint32_t>(e.in.size()), e.out.data(), static_cast<uint32_t>(e.out.size()),
                                  e.status, 134100000000000000ull, 12345);
            timedStream += static_cast<char>(rec.size() & 0xFF);
            timedStream += static_cast<char>((rec.size() >> 8) & 0xFF);
            timedStream += rec;
        }
        seeds["timed.rec"] = timedStream;
    }
    add(MARKER_END_OF_CAPTURE, QW_NO_READER_ID, {}, {}, 0);
    seeds["session-end.rec"] = stream;
    // The explicit length of 10 is needed because the text holds zero bytes; without it the string
    // would end after the first byte. The prefix says eight bytes and eight follow, so the framing
    // is right and the record itself is what is too short.
    seeds["short.rec"] = std::string("\x08\x00\x14\x00\x31\x00\x00\x00\x00\x00", 10);
    // Records with their time block.
    std::string timed;
    for (const auto& e : Session()) {
        std::string rec(qw_record_size(static_cast<uint32_t>(e.in.size()), static_cast<uint32_t>(e.out.size())) +
                            QW_TIME_BLOCK_BYTES,
                        '\0');
        qw_build_timed_record(reinterpret_cast<uint8_t*>(rec.data()), rec.size(), e.code, 0, e.in.data(),
                              static_cast<uint32_t>(e.in.size()), e.out.data(), static_cast<uint32_t>(e.out.size()),
                              e.status, 134420724000000000ull, 8123456);
        timed += static_cast<char>(rec.size() & 0xFF);
        timed += static_cast<char>((rec.size() >> 8) & 0xFF);
        timed += rec;
    }
    // The same exchanges as timed.rec; only the two time values differ.
    seeds["session-timed.rec"] = timed;
}

void WireClientSeeds(Seeds& seeds)
{
    auto u32 = [](std::string& s, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            s += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // The first two bytes steer the fuzz target and are not sent: 0 picks the device conversation,
    // and 16 gives a buffer of 16 * 8 = 128 bytes. Everything after them is what the fake host
    // sends.
    std::string dev = {0, 16};
    u32(dev, 0);  // create status
    // Each pass adds two replies, each a status word, a byte count and that many bytes: 4 + 4 + 4
    // = 12 bytes, then 4 + 4 + 20 = 28. The counts must match the data, or all later replies are
    // read out of step.
    for (int i = 0; i < 4; ++i) {
        u32(dev, 0);
        u32(dev, 4);
        u32(dev, 0);  // result word
        u32(dev, 0);
        u32(dev, 20);
        dev += std::string("\x14\x00\x31\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
    }
    seeds["device.bin"] = dev;
    // Only a nonzero create status follows the two steering bytes, so the conversation has nothing
    // to go on with after opening.
    std::string refused = {0, 1};
    u32(refused, 0xC0000022);
    seeds["device-refused.bin"] = refused;
    // The steering bytes are listed as single characters because a zero inside a plain literal
    // would end the string there. A first byte of 1 selects the reader list, and 2 in the next
    // seed selects the event watch.
    seeds["list.bin"] = std::string{'\x01', '\x00'} +
                        "READER\tROOT\\SMARTCARDREADER\\0000\tVirtual reader\tMaker\tvreader\nEND\n";
    seeds["watch.bin"] = std::string{'\x02', '\x00'} + "OK\nARRIVAL\tROOT\\X\\0\nREMOVAL\tROOT\\X\\0\n";
}

void BridgeConfigSeeds(Seeds& seeds)
{
    seeds["full.conf"] =
        "# comment\ndriver=/usr/lib/pcsc/drivers/serial/libifdvpcd.so\nname=vpcd\n"
        "host=/usr/lib/varnolt/pcsc/libquenwick-pcsc-host.so\nsocket_dir=/run/quenwick\ngroup=varnolt\n";
    // Leaves out every key but the driver, and the seed after it adds a key that the full file
    // does not have.
    seeds["driver-only.conf"] = "driver=/usr/lib/x.so\n";
    seeds["unknown-key.conf"] = "driver=/x.so\ncolour=blue\n";
}

void DecoderSeeds(Seeds& seeds)
{
    // The kinds of fuzz_decoder: 0-3 transmit, 4 power, 5 get attribute, ...
    auto rec = [](std::string& s, uint8_t kind, const Bytes& in, const Bytes& out, uint32_t status) {
        // Lengths take one byte each, so callers must keep both blocks at 255 bytes or less;
        // nothing here checks it. The layout is kind, input length, output length, four status
        // bytes, input, output.
        s += static_cast<char>(kind);
        s += static_cast<char>(in.size());
        s += static_cast<char>(out.size());
        for (int i = 0; i < 4; ++i)
            s += static_cast<char>((status >> (8 * i)) & 0xFF);
        s.append(in.begin(), in.end());
        s.append(out.begin(), out.end());
    };
    std::string session;
    for (const auto& e : Session()) {
        uint8_t kind = 0x40 | 0x20;  // code and status from the status word
        std::string one;
        // A longer block would wrap in its one-byte length, 300 becoming 44, and put every
        // following record out of step, so such an exchange is left out.
        if (e.in.size() > 255 || e.out.size() > 255)
            continue;
        one += static_cast<char>(kind);
        one += static_cast<char>(e.in.size());
        one += static_cast<char>(e.out.size());
        // Same layout as the helper above, but this kind carries the control code in the four
        // bytes where the others carry the status.
        for (int i = 0; i < 4; ++i)
            one += static_cast<char>((e.code >> (8 * i)) & 0xFF);
        one.append(e.in.begin(), e.in.end());
        one.append(e.out.begin(), e.out.end());
        session += one;
    }
    seeds["session.bin"] = session;
    std::string extended;
    // A zero after the four header bytes marks the extended form: 00 01 00 asks for 256 bytes. The
    // next record uses 00 00 02 to announce two data bytes, and the third announces five but
    // supplies one.
    rec(extended, 0, Transmit(2, {0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x00}), Answer({0x90, 0x00}), 0);
    rec(extended, 0, Transmit(2, {0x00, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB}), Answer({0x90, 0x00}), 0);
    rec(extended, 0, Transmit(2, {0x00, 0xA4, 0x04, 0x00, 0x05, 0x01}), Answer({0x67, 0x00}), 0);
    seeds["extended-and-malformed.bin"] = extended;
    std::string atr;
    // In an ATR the low half of the second byte counts the historical bytes: FA means ten here,
    // after a chain of interface bytes and before a check byte. The attribute reply below has 02,
    // so just two historical bytes and nothing else.
    rec(atr, 4, {1, 0, 0, 0}, {0x3B, 0xFA, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45, 0x4A,
                               0x43, 0x4F, 0x50, 0x34, 0x31, 0x56, 0x32, 0x32, 0x31, 0x96},
        0);
    rec(atr, 5, {0x03, 0x03, 0x09, 0x00}, {0x3B, 0x02, 0x14, 0x50}, 0);
    seeds["atr.bin"] = atr;
}

void FilterSeeds(Seeds& seeds)
{
    // A separate map, so that only the session is borrowed and the other decoder seeds do not end
    // up in the filter's folder. The reference below points into it and is valid only while it
    // lives.
    Seeds items;
    DecoderSeeds(items);
    const std::string& session = items["session.bin"];
    // Covers names, numbers, byte patterns, text and nesting; the last three are incomplete on
    // purpose and must be reported as errors.
    const char* expressions[] = {
        "ins == VERIFY and sw1 == 0x63",
        "failed",
        "not (code == IOCTL_SMARTCARD_POWER) or len > 10",
        "in ~ \"a4 04 00\" and out ~ 9000",
        "reader ~ Virtual and status != 0",
        "(cla == 0x80 or cla == 0xFF) and not failed",
        "sw == 6982 or sw == 63C2",
        "text ~ \"SELECT\"",
        "code == 0x00310014 and len < 300",
        "ins == ",
        "((((failed)",
        "sw1 >",
    };
    int n = 0;
    // The zero byte separates the expression from the records it is applied to, so an expression
    // cannot contain one.
    for (const char* e : expressions)
        seeds["expr-" + std::to_string(n++) + ".bin"] = std::string(e) + '\0' + session;
}

void ExportSeeds(Seeds& seeds)
{
    // Uses the decoder's seeds unchanged, so a change to that input layout has to suit both
    // targets.
    DecoderSeeds(seeds);
}

void DriverControlSeeds(Seeds& seeds)
{
    // Ops of fuzz_driver_control: 0 register, 1 start, 2 stop, 3 control
    // code, 4 application request, 5 read, 6 reopen, 7 removal.
    const std::string transmit = {4, 0, 5, 0, static_cast<char>(0xB0), 0, 0, 0x10, 64, 0};
    // Each op is followed by its own number of argument bytes, so leaving one out turns the next
    // argument into an op.
    std::string flow = {0, 0, 7, 4, 1, 4};                 // register reader 0 as 7, start
    flow += transmit + transmit;                           // two transmits
    // The read size is two bytes, low byte first: 0, 4 is 1024 and 20, 0 is 20. The small read
    // comes second to meet a short buffer.
    flow += std::string{5, 0, 4} + std::string{5, 20, 0};  // reads of 1024 and 20 bytes
    flow += std::string{2, 4} + std::string{5, 0, 4};      // stop, read the end marker
    seeds["record-flow.bin"] = flow;
    // The cast is needed because 200 does not fit a signed char, which a braced list refuses to
    // narrow.
    std::string codes = {3, 0, 0, 0, 1, 3, 3, 0, 8, 0, 3, (char)200, 0x1C, 0x20, 0x22, 0, 0, 4, 0};
    seeds["codes.bin"] = codes;
    // The removal comes after a request and before a read, so the read, the reopening and the stop
    // all run with that reader gone.
    std::string remove = {0, 1, 9, 4, 1, 4, 4, 1, 0, 8, 0, 7, 1, 5, 0, 4, 6, 0, 2, 4};
    seeds["removal.bin"] = remove;
}

void InstallTextSeeds(Seeds& seeds)
{
    seeds["reader.conf"] = "# a serial reader\nFRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:0x8C7B\n"
                           "LIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so\nCHANNELID 0x8C7B\n";
    // Each line bends one rule: leading blanks with a trailing comment and CRLF, a key without a
    // value, a longer key that merely starts with LIBPATH, and a last line without a newline.
    seeds["reader-blanks.conf"] = "  LIBPATH\t/usr/lib/a.so  # the driver\r\nLIBPATH\nLIBPATHX /b.so\n\tLIBPATH /c.so";
    seeds["Info.plist"] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "\t<key>CFBundleExecutable</key>\n\t<string>libccid.so.1.5.2</string>\n"
        "\t<key>ifdVendorID</key>\n\t<array>\n\t\t<string>0x072F</string>\n\t</array>\n</dict>\n</plist>\n";
    // Has stray text between the key and its string and no surrounding document; the next seed
    // keeps the pair together but leaves the value empty.
    seeds["Info-cut.plist"] = "<key>CFBundleExecutable</key> x <string>a</string>";
    seeds["Info-empty.plist"] = "<key>CFBundleExecutable</key><string></string>";
    // A heading line, then tab-separated entries whose first field decides how many follow. The
    // MODIFIED entry ends in a tab, so its last field is empty but present.
    seeds["manifest"] =
        "QUENWICK-PCSC-INSTALL 1\n"
        "MODIFIED\t/etc/reader.conf.d/vpcd\t0\t0\t644\t/var/lib/varnolt/pcsc/1.orig\t/var/lib/x\t\n"
        "LINK\t/usr/lib/pcsc/drivers/ifd-ccid.bundle/Contents/Linux/libccid.so\tlibccid.so.1\t0\t0\t777\t1\n"
        "CREATED\t/usr/lib/varnolt/pcsc/libquenwick-ifd-vpcd.so\nCREATEDDIR\t/usr/lib/varnolt\nSTATEDIR\t/var/lib/varnolt\n";
    // The heading is valid and only the path is wrong, as it does not start at the root.
    seeds["manifest-bad"] = "QUENWICK-PCSC-INSTALL 1\nCREATED\trelative\n";
}

// Requests of the device sockets (qw_wire.h).
std::string WireRequest(uint32_t op, uint32_t code, const Bytes& in, uint32_t outLen)
{
    // A 16-byte header of four words, low byte first, then the input. The input length is taken
    // from the data itself, so a false length can only be made by cutting the result.
    std::string s;
    for (uint32_t v : {op, code, static_cast<uint32_t>(in.size()), outLen})
        for (int i = 0; i < 4; ++i)
            s += static_cast<char>((v >> (8 * i)) & 0xFF);
    s.append(in.begin(), in.end());
    return s;
}

void HostDeviceSeeds(Seeds& seeds)
{
    // Byte 0: 1 the control socket, 2 reader 0's, 3 both (then the length
    // of the control socket's part in two bytes).
    Bytes reg;
    // The path is widened to two bytes per character, then ended by two zero bytes and followed by
    // 7 as a four-byte number: 25 * 2 + 6 = 56 bytes.
    for (char c : std::string("ROOT\\SMARTCARDREADER\\0000"))
        reg.push_back(static_cast<uint8_t>(c)), reg.push_back(0);
    reg.insert(reg.end(), {0, 0, 7, 0, 0, 0});
    // The reader is registered before monitoring starts; the seeds that reuse this string append
    // their own requests after that.
    std::string control = WireRequest(1, IOCTL_MONITOR_VERSION, {}, 4) +
                          WireRequest(1, IOCTL_MONITOR_VENDOR_NAME, {}, 64) +
                          WireRequest(1, IOCTL_MONITOR_REGISTER_READER, reg, 0) +
                          WireRequest(1, IOCTL_MONITOR_START, {}, 0);
    std::string reader = WireRequest(1, 0x00310004, {1, 0, 0, 0}, 64) +              // cold reset
                         WireRequest(1, 0x00310008, {0x03, 0x03, 0x09, 0x00}, 64) +  // ATR attribute
                         WireRequest(1, 0x00310030, {2, 0, 0, 0}, 4) +               // T=1
                         WireRequest(1, 0x00310014,
                                     Transmit(2, {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0, 0, 0x09, 0x99, 0x01, 0x01}),
                                     300) +
                         WireRequest(1, 0x00310014, Transmit(2, {0x00, 0xB0, 0x00, 0x00, 0x10}), 300) +
                         WireRequest(1, 0x00310038, {}, 4);  // state
    seeds["control.bin"] = "\x01" + control + WireRequest(2, 0, {}, 1024) + WireRequest(3, 0, {}, 1024) +
                           WireRequest(1, IOCTL_MONITOR_STOP, {}, 0);
    seeds["reader.bin"] = "\x02" + reader + WireRequest(1, 0x00310028, {}, 0) + WireRequest(1, 0x0031002C, {}, 0);
    std::string capture = control + WireRequest(2, 0, {}, 2048) + WireRequest(3, 0, {}, 2048) +
                          WireRequest(3, 0, {}, 8);
    const size_t n = capture.size();
    // The length tells where the control part ends and the reader part begins. Here it is 120
    // bytes of control requests plus three bare headers of 16, so 168, written as A8 00.
    seeds["capture.bin"] = std::string{3, static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)} + capture + reader;
    seeds["refused.bin"] = "\x01" + WireRequest(1, IOCTL_MONITOR_VERSION, {}, 4) + WireRequest(9, 0, {}, 0);
    // Asks for an output of 2 MiB with no input, to meet the limit on the requested length rather
    // than on the data sent.
    seeds["too-long.bin"] = "\x02" + WireRequest(1, 0x00310004, {}, 0x200000);
    // The cut applies to the request before the leading byte is added: 16 header bytes and 3 input
    // bytes make 19, so 18 leaves the last announced byte missing.
    seeds["cut.bin"] = "\x01" + WireRequest(1, IOCTL_MONITOR_VERSION, {1, 2, 3}, 4).substr(0, 18);
}

void HostTextSeeds(Seeds& seeds)
{
    // Byte 0: 0 the admin socket, 1 the devices socket.
    seeds["admin.txt"] = std::string("\x00", 1) +
                         "PING\nLIST\nADD\nADD empty\nINSERT 2\nEXTRACT 0\nEXTRACT 0\nLIST\nREMOVE 1\nADD card\n"
                         "REMOVE 2 surprise\nINSERT 0\nLIST\n";
    // Wrong case, missing, extra, negative and oversized arguments, blank lines and CRLF endings.
    // The last command has no newline, so the connection ends inside a line.
    seeds["admin-bad.txt"] =
        std::string("\x00", 1) +
        "\n  \t\nping\nPING x\nADD three\nREMOVE\nREMOVE 12345\nREMOVE -1\nINSERT 0 1\nEXTRACT 9\r\nLIST\r\nADD";
    // The escape ends at L because that is no hex digit; a command starting with A to F directly
    // after it would be swallowed into the number.
    seeds["devices.txt"] = "\x01LIST\nlist\nLIST\r\nLIST \nWATCH\nLIST\n";
}

}  // namespace

int main(int argc, char** argv)
{
    // The count is tested first, so the argument is read only when there is exactly one.
    if (argc != 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
        std::printf("usage: fuzz_seeds OUTDIR\nWrites the seed inputs of every fuzz target, one folder per target.\n");
        return argc == 2 ? 0 : 2;
    }
    // The key becomes the folder name under OUTDIR, so it must match the name by which the
    // target's inputs are looked up. A new target needs an entry here to get seeds.
    const std::map<std::string, std::function<void(Seeds&)>> targets = {
        {"tracefile", TraceFileSeeds},
        {"clipboard", ClipboardSeeds},
        {"journal", JournalSeeds},
        {"intake", IntakeSeeds},
        {"wire_client", WireClientSeeds},
        {"bridge_config", BridgeConfigSeeds},
        {"decoder", DecoderSeeds},
        {"filter", FilterSeeds},
        {"export", ExportSeeds},
        {"driver_control", DriverControlSeeds},
        {"install_text", InstallTextSeeds},
        {"host_device", HostDeviceSeeds},
        {"host_text", HostTextSeeds},
    };
    for (const auto& [name, make] : targets) {
        // Starts empty for each target, so no seed leaks into the next folder.
        Seeds seeds;
        make(seeds);
        const fs::path dir = fs::path(argv[1]) / name;
        std::error_code ec;
        // An existing folder is no error, so the tool can run again over the same place; files of
        // the same name are replaced and others stay.
        fs::create_directories(dir, ec);
        if (ec) {
            std::fprintf(stderr, "fuzz_seeds: %s: %s\n", dir.c_str(), ec.message().c_str());
            return 1;
        }
        for (const auto& [file, content] : seeds) {
            std::ofstream out(dir / file, std::ios::binary | std::ios::trunc);
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
            if (!out) {
                std::fprintf(stderr, "fuzz_seeds: %s: cannot write\n", (dir / file).c_str());
                return 1;
            }
        }
    }
    return 0;
}
