// The decode tree of one trace item: request, status, then the request's
// own sections, then the pairing with its neighbours.
#include "decode/Decode.h"
#include "decode/DecodeParams.h"
#include "decode/DecodeTelecom.h"
#include "decode/DecodeTiming.h"
#include "decode/DecodeUtil.h"

#include "store/TraceItem.h"

#include <array>
#include <cstring>
#include <utility>

using dec::ByteCount;
using dec::Cat;
using dec::Dec;
using dec::Hex;
using dec::Hex2;
using dec::HexBytes;

namespace {

// Nodes left over when a tree was rebuilt in place, kept with their memory
// (strings, child vectors) for the next trees of this thread instead of
// being freed and allocated again.
thread_local std::vector<CDecodeNode> t_spare;
constexpr size_t kMaxSpare = 4096;

// The children of destroyed trees, whole: a new tree takes one as its
// root's children and rebuilds it in place, as DecodeItemInto does.
constexpr size_t kMaxSpareTrees = 8;
thread_local bool t_spareTreesGone = false;  // (trivial: readable in any destructor)
thread_local bool t_freeing = false;         // nodes dropped for good: not kept
struct SpareTrees {
    std::vector<std::vector<CDecodeNode>> Trees;
    ~SpareTrees() { t_spareTreesGone = true; }  // the nodes freed now stay freed
};
thread_local SpareTrees t_spareTrees;

std::vector<CDecodeNode> TakeSpareTree()
{
    std::vector<CDecodeNode> v;
    if (!t_spareTreesGone && !t_spareTrees.Trees.empty()) {
        v = std::move(t_spareTrees.Trees.back());
        t_spareTrees.Trees.pop_back();
    }
    return v;
}

}  // namespace

CDecodeNode::~CDecodeNode()
{
    if (Children.empty() || t_spareTreesGone || t_freeing)
        return;
    std::vector<std::vector<CDecodeNode>>& trees = t_spareTrees.Trees;
    if (trees.size() < kMaxSpareTrees) {
        if (trees.capacity() == 0)
            trees.reserve(kMaxSpareTrees);
        trees.push_back(std::move(Children));
    }
}

CDecodeNode& CDecodeNode::NewChild()
{
    // Nodes with children have a handful of them: one allocation for most.
    if (Children.capacity() == 0)
        Children.reserve(8);
    if (t_spare.empty())
        return Children.emplace_back();
    CDecodeNode& c = Children.emplace_back(std::move(t_spare.back()));
    t_spare.pop_back();
    return c;
}

CDecodeNode& CDecodeNode::AddNode(CDecodeNode&& node)
{
    CDecodeNode* c;
    if (InUse < Children.size()) {
        c = &Children[InUse];
        *c = std::move(node);
    } else {
        c = &Children.emplace_back(std::move(node));
    }
    ++InUse;
    return *c;
}

namespace {

constexpr DecodeBuffer kIn = DecodeBuffer::DataIn;
constexpr DecodeBuffer kOut = DecodeBuffer::DataOut;

// How far pairing looks along the list for a partner, and how many items a
// joined exchange takes at most.
constexpr size_t kPairScan = 8;
constexpr size_t kJoinMax = 64;

const uint8_t* In(const CTraceItem& item)
{
    return item.DataIn ? item.DataIn.get() : nullptr;
}
uint32_t InLen(const CTraceItem& item)
{
    return item.DataIn ? item.DataInLen : 0;
}
const uint8_t* Out(const CTraceItem& item)
{
    return item.DataOut ? item.DataOut.get() : nullptr;
}
uint32_t OutLen(const CTraceItem& item)
{
    return item.DataOut ? item.DataOutLen : 0;
}

std::string ItemNumber(const CTraceItem& item)
{
    return item.ItemId == kUnnumberedItem ? std::string("unnumbered") : Dec(item.ItemId);
}

std::string Hex8(uint32_t v)
{
    std::string s = "0x";
    dec::AppendHex(s, v, 8);
    return s;
}

// The texts of the request and status sections for one request code and
// status, kept for the next item with the same ones (most items of a trace
// share them).
struct RequestTexts {
    bool Valid = false;
    uint32_t CmdId = 0, Status = 0;
    std::string Request, Code, StatusName, Meaning;
    bool HasMeaning = false;
};

const RequestTexts& RequestTextsOf(uint32_t cmdId, uint32_t status)
{
    thread_local RequestTexts t;
    if (t.Valid && t.CmdId == cmdId && t.Status == status)
        return t;
    t.Valid = true;
    t.CmdId = cmdId;
    t.Status = status;
    dec::TextBuf code;
    code << "0x";
    code.Hex(cmdId, 8);
    t.Code.assign(code.View());
    const char* name = RequestCodeName(cmdId);
    t.Request.assign(name ? std::string_view(name) : (dec::TextBuf() << "unknown request " << code.View()).View());
    const NtStatusDef* d = FindNtStatus(status);
    t.HasMeaning = d != nullptr;
    if (d) {
        t.StatusName.assign(d->Name);
        t.Meaning.assign(d->Meaning);
    } else {
        t.StatusName = NtStatusName(status);
        t.Meaning.clear();
    }
    return t;
}

void AppendRequest(CDecodeNode& root, const CTraceItem& item)
{
    const RequestTexts& t = RequestTextsOf(item.CmdId, item.Status);
    root.Add("Request", t.Request).Add("Code", t.Code);
    CDecodeNode& status = root.Add("Status", t.StatusName);
    if (t.HasMeaning)
        status.Add("Meaning", t.Meaning);
}

// Bytes left over after what a section decoded.
void AppendRest(CDecodeNode& parent, const char* label, const uint8_t* p, uint32_t from, uint32_t n, DecodeBuffer buf)
{
    if (p && from < n)
        parent.Add(label, HexBytes(p + from, n - from), buf, from, n - from);
}

// ---- transmit -----------------------------------------------------------------

void AppendHeader(CDecodeNode& root, const char* label, const uint8_t* p, uint32_t n, DecodeBuffer buf, IoHeaderInfo& h)
{
    h = ParseIoHeader(p, n);
    if (!h.Present) {
        root.Add(label, dec::TextBuf() << "missing (" << dec::TextBuf().Bytes(n).View() << ", 8 needed)", buf, 0, n,
                 DecodeRole::Header);
        return;
    }
    const char* proto = ProtocolName(h.Protocol);
    const std::string_view pv = proto ? proto : "unknown protocol";
    CDecodeNode& node = root.Add(label, dec::TextBuf() << pv << ", " << dec::TextBuf().Bytes(h.BodyOffset).View(), buf,
                                 0, h.BodyOffset, DecodeRole::Header);
    dec::TextBuf pt;
    pt << pv;
    if (proto)
        pt << " (" << dec::TextBuf().Dec(h.Protocol).View() << ')';
    else
        pt << " 0x" << dec::TextBuf().Hex(h.Protocol, 8).View();
    node.Add("Protocol", pt, buf, 0, 4, DecodeRole::Header);
    dec::TextBuf hl;
    hl.Dec(h.HeaderLength);
    if (h.HeaderLength != h.BodyOffset)
        hl << " (not usable: the data is taken from offset 8)";
    else if (h.HeaderLength > 8)
        hl << " (" << dec::TextBuf().Bytes(h.HeaderLength - 8).View() << " of protocol information)";
    node.Add("Header length", hl, buf, 4, 4, DecodeRole::Header);
    if (h.BodyOffset > 8)
        node.Add("Protocol information", HexBytes(p + 8, h.BodyOffset - 8), buf, 8, h.BodyOffset - 8,
                 DecodeRole::Header);
}

void AppendLeText(std::string& s, const ApduInfo& a)
{
    AppendDecimal(s, a.Ne);
    if (a.LeSize > 1 && a.Le == 0)
        s += " (extended, coded 0000: maximum)";
    else if (a.LeSize > 1)
        s += " (extended)";
    else if (a.Le == 0)
        s += " (coded 00: maximum)";
}

// The command data of the SIM's and the UICC's own commands: the file a
// SELECT names, the toolkit's envelopes and terminal responses, the
// challenges of RUN GSM ALGORITHM and AUTHENTICATE.
void AppendTelecomCommandData(CDecodeNode& data, const ApduInfo& a, const uint8_t* d)
{
    const bool sim = a.Cla == 0xA0;
    const bool uicc = ClaIsUiccProprietary(a.Cla);
    if (a.Ins == 0xA4 && a.DataLength == 2 && a.Cla != 0xFF) {
        if (const char* name = dec::TelecomFileName(static_cast<uint32_t>(d[0]) << 8 | d[1])) {
            data.Value += " (";
            data.Value += name;
            data.Value += ')';
        }
        return;
    }
    if (!sim && !uicc && !(ClaIsInterindustry(a.Cla) && a.Ins == 0x88))
        return;
    switch (a.Ins) {
    case 0xC2:  // ENVELOPE
        if (sim || uicc)
            dec::AppendCatTemplate(data, d, a.DataLength, kIn, a.DataOffset);
        break;
    case 0x14:  // TERMINAL RESPONSE
        if (sim || uicc)
            dec::AppendCompTlvs(data, d, a.DataLength, kIn, a.DataOffset, a.DataOffset);
        break;
    case 0x88:  // RUN GSM ALGORITHM, AUTHENTICATE
        dec::AppendAuthenticate(data, a, d, a.DataLength, true, kIn, a.DataOffset);
        break;
    default: break;
    }
}

void AppendCommandData(CDecodeNode& cmd, const ApduInfo& a, const uint8_t* in, int depth)
{
    const uint8_t* d = in + a.DataOffset;
    // The user is looking at their own trace: PINs and keys are shown (the
    // label says "(secret)"); exports that hide them mask these bytes.
    CDecodeNode& data = cmd.Add(dec::CommandDataLabel(a), {}, kIn, a.DataOffset, a.DataLength, DecodeRole::CommandData);
    dec::AppendHexBytes(data.Value, d, a.DataLength);
    if (a.Ins == 0xA4 && a.Cla != 0xFF && a.P1 == 0x04) {
        std::string text;
        if (dec::PrintableText(d, a.DataLength, text))
            data.Value += " \"" + text + "\"";
    }
    if (dec::CommandDataIsTlv(a))
        dec::AppendTlvTree(data, d, a.DataLength, kIn, a.DataOffset, depth + 2);
    AppendTelecomCommandData(data, a, d);
    if (a.Cla == 0xFF && a.Ins == 0x86 && a.DataLength == 5) {
        data.Add("Version", Hex2(d[0]), kIn, a.DataOffset, 1);
        data.Add("Block", Dec(static_cast<uint32_t>(d[1]) << 8 | d[2]), kIn, a.DataOffset + 1, 2);
        data.Add("Key type",
                 Hex2(d[3]) + (d[3] == 0x60   ? ": MIFARE key A"
                               : d[3] == 0x61 ? ": MIFARE key B"
                                              : ""),
                 kIn, a.DataOffset + 3, 1);
        data.Add("Key number", Dec(d[4]), kIn, a.DataOffset + 4, 1);
    }
}

// ClaText of every class byte, made once.
std::string_view ClaTextOf(uint8_t cla)
{
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t(256);
        for (int c = 0; c < 256; ++c)
            t[static_cast<size_t>(c)] = ClaText(static_cast<uint8_t>(c));
        return t;
    }();
    return texts[cla];
}

// The command node of an APDU parsed from the item's input.
void AppendCommand(CDecodeNode& root, const CTraceItem& item, const ApduInfo& a)
{
    const uint8_t* in = In(item);
    const char* insName = InsName(a.Cla, a.Ins, a.P1);
    const std::string_view ins = insName ? insName : std::string_view();
    // Values are put together on the stack (no temporaries).
    dec::TextBuf cv;
    if (a.Case == ApduCase::Malformed)
        cv << "malformed: " << a.Malformed;
    else
        cv << ApduCaseName(a.Case);
    cv << ", " << (insName ? ins : "unknown instruction");
    CDecodeNode& cmd = root.Add("Command", cv, kIn, a.Offset, a.Length, DecodeRole::Command);
    dec::TextBuf clv;
    clv.Hex(a.Cla, 2) << ": ";
    clv << ClaTextOf(a.Cla);
    cmd.Add("CLA", clv, kIn, a.Offset, 1, DecodeRole::Command);
    dec::TextBuf iv;
    iv.Hex(a.Ins, 2) << ": " << (insName ? ins : "unknown");
    cmd.Add("INS", iv, kIn, a.Offset + 1, 1, DecodeRole::Command);
    dec::AppendParams(cmd, a, in + a.Offset);
    if (a.HasLc) {
        dec::TextBuf lc;
        lc.Dec(a.Lc);
        if (a.LcSize == 3)
            lc << " (extended)";
        cmd.Add("Lc", lc, kIn, a.LcOffset, a.LcSize, DecodeRole::Command);
        AppendCommandData(cmd, a, in, 0);
    } else if (a.Case == ApduCase::Malformed && a.Length > 4) {
        cmd.Add("Length field", HexBytes(in + a.Offset + 4, a.Length - 4), kIn, a.Offset + 4, a.Length - 4,
                DecodeRole::Command);
    }
    if (a.HasLe)
        AppendLeText(cmd.Add("Le", {}, kIn, a.LeOffset, a.LeSize, DecodeRole::Command).Value, a);
    if (a.Case == ApduCase::Malformed) {
        const uint32_t used = a.HasLc ? a.DataOffset + a.DataLength : a.Offset + 4;
        if (a.HasLc && used < a.Offset + a.Length && !a.HasLe)
            cmd.Add("Trailing bytes", HexBytes(in + used, a.Offset + a.Length - used), kIn, used,
                    a.Offset + a.Length - used, DecodeRole::Command);
    }
    if (a.Ins == 0x20 && a.Cla != 0xFF && !a.HasLc && a.P1 == 0x00)
        cmd.Add("Purpose", "retry counter query");
    if (CommandCarriesSecret(a.Cla, a.Ins) && a.DataLength > 0)
        cmd.Add("Secret", "the command data carry a PIN or key");
}

// Response data shown as a BER-TLV tree when it is one, else as bytes.
// What a response's data is known to be beyond its command: the file it was
// read from (0: none known).
struct ResponseContext {
    uint32_t File = 0;
    uint8_t P2 = 0;
};

// The answers of the SIM's and the UICC's own commands; false when the data
// is not one of them (then it is tried as BER-TLV).
bool AppendTelecomResponse(CDecodeNode& data, const uint8_t* d, uint32_t n, DecodeBuffer buf, uint32_t at, uint8_t cla,
                           int ins, const ResponseContext& ctx)
{
    const bool sim = cla == 0xA0;
    if (ctx.File != 0 && (ins == 0xB0 || ins == 0xB2)) {
        if (const char* name = dec::TelecomFileName(ctx.File))
            data.Add("File", Hex(ctx.File, 4) + " " + name);
        if (dec::AppendFileContents(data, ctx.File, d, n, buf, at))
            return true;
    }
    if ((sim || ClaIsUiccProprietary(cla)) && ins == 0x12)  // FETCH: a proactive command
        return dec::AppendCatTemplate(data, d, n, buf, at);
    if (sim && (ins == 0xA4 || ins == 0xF2 || ins == 0xC0))
        return dec::AppendGsmResponse(data, d, n, buf, at);
    if (ins == 0x88 && (sim || ClaIsInterindustry(cla))) {
        ApduInfo a;
        a.Cla = cla;
        a.Ins = 0x88;
        a.P2 = sim ? 0 : (d[0] == 0xDB || d[0] == 0xDC) ? 0x81 : ctx.P2;
        return dec::AppendAuthenticate(data, a, d, n, false, buf, at);
    }
    return false;
}

void AppendResponseData(CDecodeNode& parent, const char* label, const uint8_t* d, uint32_t n, DecodeBuffer buf,
                        uint32_t at, uint8_t cla, int ins, const ResponseContext& ctx = {})
{
    CDecodeNode& data = parent.Add(label, {}, buf, at, n, DecodeRole::ResponseData);
    dec::AppendByteCount(data.Value, n);
    data.Value += ": ";
    dec::AppendHexBytes(data.Value, d, n, 32);
    if (n == 0)
        return;
    if (AppendTelecomResponse(data, d, n, buf, at, cla, ins, ctx))
        return;
    // Challenges, UIDs and memory contents of class FF are no TLV.
    if (ins == 0x84 || cla == 0xFF)
        return;
    dec::AppendTlvTree(data, d, n, buf, at, 2);
}

// The meaning of a status word (for the class and instruction it answers),
// kept for the next answers with the same ones: a trace repeats a few.
void AppendSwMeaningKept(std::string& out, uint8_t sw1, uint8_t sw2, uint8_t cla, int ins)
{
    struct Kept {
        uint64_t Key = ~uint64_t{0};
        std::string Text;
    };
    thread_local std::array<Kept, 64> kept;
    const uint64_t key = uint64_t{sw1} << 32 | uint64_t{sw2} << 24 | uint64_t{cla} << 16 |
                         static_cast<uint32_t>(ins + 1);
    Kept& k = kept[(sw1 * 31u + sw2 * 7u + cla * 3u + static_cast<uint32_t>(ins + 1)) % kept.size()];
    if (k.Key != key) {
        k.Key = key;
        k.Text.clear();
        dec::AppendSwMeaning(k.Text, sw1, sw2, cla, ins);
    }
    out += k.Text;
}

void AppendResponse(CDecodeNode& root, const CTraceItem& item, const ApduInfo* a, int originIns,
                    const ResponseContext& ctx)
{
    const uint8_t* out = Out(item);
    const uint32_t n = OutLen(item);
    IoHeaderInfo h;
    AppendHeader(root, "Receive header", out, n, kOut, h);
    if (!h.Present)
        return;
    ResponseInfo r;
    if (!ParseTransmitResponse(item, r)) {
        root.Add("Response", "none (" + ByteCount(n - h.BodyOffset) + " after the header, 2 needed)", kOut,
                 h.BodyOffset, n - h.BodyOffset, DecodeRole::ResponseData);
        return;
    }
    const uint8_t cla = a && a->Case != ApduCase::None ? a->Cla : 0;
    const int ins = a && a->Case != ApduCase::None ? a->Ins : -1;
    // A GET RESPONSE's data is the answer of the command before it.
    const int dataIns = originIns >= 0 ? originIns : ins;
    CDecodeNode& resp = root.Add("Response", {}, kOut, r.DataOffset, r.DataLength + 2);
    dec::AppendHex(resp.Value, static_cast<uint32_t>(r.Sw1) << 8 | r.Sw2, 4);
    resp.Value += ": ";
    AppendSwMeaningKept(resp.Value, r.Sw1, r.Sw2, cla, ins);
    if (r.DataLength > 0)
        AppendResponseData(resp, "Data", out + r.DataOffset, r.DataLength, kOut, r.DataOffset, cla, dataIns, ctx);
    CDecodeNode& sw = resp.Add("SW", {}, kOut, r.SwOffset, 2, DecodeRole::StatusWord);
    dec::AppendHex2(sw.Value, r.Sw1);
    sw.Value += ' ';
    dec::AppendHex2(sw.Value, r.Sw2);
}

// ---- pairing --------------------------------------------------------------------

struct Exchange {
    const CTraceItem* Item = nullptr;
    ApduInfo Apdu;
    ResponseInfo Resp;
    bool HasApdu = false;
    bool HasResp = false;
};

bool ReadExchange(const CTraceItem* item, Exchange& e)
{
    e = Exchange{};
    if (item == nullptr || item->CmdId != kIoctlSmartcardTransmit)
        return false;
    e.Item = item;
    e.HasApdu = ParseTransmitApdu(*item, e.Apdu);
    e.HasResp = ParseTransmitResponse(*item, e.Resp);
    return true;
}

// The next (step +1) or previous (-1) transmit of the same reader within
// kPairScan rows; its list index in `at`.
bool Neighbour(const IDecodeList& list, size_t index, int step, Exchange& e, size_t& at)
{
    const CTraceItem* self = list.GetDecodeItem(index);
    for (size_t k = 1; k <= kPairScan; ++k) {
        if (step < 0 && k > index)
            return false;
        const size_t j = step > 0 ? index + k : index - k;
        const CTraceItem* it = list.GetDecodeItem(j);
        if (it == nullptr)
            return false;
        if (it->ReaderId != self->ReaderId || it->CmdId != kIoctlSmartcardTransmit)
            continue;
        at = j;
        return ReadExchange(it, e);
    }
    return false;
}

// The answer waits for a GET RESPONSE: 61XX, or 9FXX of the SIM classes.
bool AsksGetResponse(const Exchange& e)
{
    return e.HasResp && SwAsksGetResponse(e.Resp.Sw1, e.HasApdu ? e.Apdu.Cla : 0x00);
}

bool SameChannel(uint8_t a, uint8_t b)
{
    return ClaChannel(a) == ClaChannel(b);
}

bool IsGetResponse(const Exchange& e)
{
    return e.HasApdu && e.Apdu.Case != ApduCase::Malformed && e.Apdu.Ins == 0xC0 && e.Apdu.Cla != 0xFF;
}

// The 6CXX retry: the same command with Le = XX.
bool IsRetryOf(const Exchange& retry, const Exchange& first)
{
    if (!retry.HasApdu || !first.HasApdu || !first.HasResp || first.Resp.Sw1 != 0x6C)
        return false;
    const ApduInfo& a = retry.Apdu;
    const ApduInfo& b = first.Apdu;
    return a.Cla == b.Cla && a.Ins == b.Ins && a.P1 == b.P1 && a.P2 == b.P2 && a.HasLe &&
           (a.Le & 0xFF) == first.Resp.Sw2;
}

const uint8_t* RespData(const Exchange& e)
{
    return e.Item->DataOut.get() + e.Resp.DataOffset;
}

void AppendJoined(CDecodeNode& node, const std::vector<uint8_t>& joined, uint8_t sw1, uint8_t sw2, uint8_t cla, int ins)
{
    CDecodeNode& j = node.Add("Joined response", Hex2(sw1) + Hex2(sw2) + ": " + SwMeaning(sw1, sw2, cla, ins));
    AppendResponseData(j, "Data", joined.data(), static_cast<uint32_t>(joined.size()), DecodeBuffer::None, 0, cla, ins);
}

// The item's answer continues in later items (61XX, 6CXX): the items that
// continue it and the joined answer.
void AppendContinuation(CDecodeNode& ex, const IDecodeList& list, size_t index, const Exchange& self)
{
    const uint8_t cla = self.Apdu.Cla;
    std::vector<uint8_t> joined;
    Exchange cur = self;
    size_t curAt = index;
    std::string parts;
    bool ok = false;
    uint8_t sw1 = 0, sw2 = 0;
    for (size_t k = 0; k < kJoinMax; ++k) {
        Exchange next;
        size_t nextAt = 0;
        if (!Neighbour(list, curAt, +1, next, nextAt))
            break;
        const bool getResp = AsksGetResponse(cur) && IsGetResponse(next) && SameChannel(next.Apdu.Cla, cla);
        const bool retry = cur.Resp.Sw1 == 0x6C && IsRetryOf(next, cur);
        if (!getResp && !retry)
            break;
        if (AsksGetResponse(cur) && cur.Resp.DataLength > 0)
            joined.insert(joined.end(), RespData(cur), RespData(cur) + cur.Resp.DataLength);
        if (!parts.empty())
            parts += ", ";
        parts += ItemNumber(*next.Item);
        ok = true;
        if (!next.HasResp)
            break;
        sw1 = next.Resp.Sw1;
        sw2 = next.Resp.Sw2;
        if (AsksGetResponse(next) || sw1 == 0x6C) {
            cur = next;
            curAt = nextAt;
            continue;
        }
        joined.insert(joined.end(), RespData(next), RespData(next) + next.Resp.DataLength);
        break;
    }
    if (!ok)
        return;
    ex.Add(AsksGetResponse(self) ? "Continued by" : "Repeated by",
           (AsksGetResponse(self) ? "GET RESPONSE in item "
                                  : "the same command with Le " + Dec(self.Resp.Sw2) + " in item ") +
               parts);
    if (sw1 != 0 || sw2 != 0)
        AppendJoined(ex, joined, sw1, sw2, cla, self.Apdu.Ins);
}

// The item starts a chained command: its parts and their joined data.
void AppendChainStart(CDecodeNode& ex, const IDecodeList& list, size_t index, const Exchange& self)
{
    std::vector<uint8_t> data(In(*self.Item) + self.Apdu.DataOffset,
                              In(*self.Item) + self.Apdu.DataOffset + self.Apdu.DataLength);
    std::string parts = ItemNumber(*self.Item);
    size_t at = index;
    bool complete = false;
    for (size_t k = 0; k < kJoinMax; ++k) {
        Exchange next;
        size_t nextAt = 0;
        if (!Neighbour(list, at, +1, next, nextAt) || !next.HasApdu || next.Apdu.Ins != self.Apdu.Ins)
            break;
        const uint8_t* nd = In(*next.Item) + next.Apdu.DataOffset;
        data.insert(data.end(), nd, nd + next.Apdu.DataLength);
        parts += ", " + ItemNumber(*next.Item);
        at = nextAt;
        if (!ClaChaining(next.Apdu.Cla)) {
            complete = true;
            break;
        }
    }
    CDecodeNode& ch = ex.Add("Chained command", (complete ? "items " : "incomplete, items ") + parts);
    CDecodeNode& jd = ch.Add("Joined data", ByteCount(data.size()) + ": " + HexBytes(data.data(), data.size(), 32));
    ApduInfo joinedInfo = self.Apdu;
    if (dec::CommandDataIsTlv(joinedInfo))
        dec::AppendTlvTree(jd, data.data(), static_cast<uint32_t>(data.size()), DecodeBuffer::None, 0, 3);
}

void AppendPairing(CDecodeNode& root, const IDecodeList& list, size_t index)
{
    Exchange self;
    if (!ReadExchange(list.GetDecodeItem(index), self) || !self.HasApdu)
        return;
    // Built in place; taken back when nothing pairs.
    CDecodeNode& ex = root.Add("Exchange");
    const uint8_t cla = self.Apdu.Cla;

    // This item answers an earlier one: a GET RESPONSE after 61XX, or the
    // retry after 6CXX.
    Exchange prev;
    size_t prevAt = 0;
    const bool havePrev = Neighbour(list, index, -1, prev, prevAt);
    if (havePrev && prev.HasResp && prev.HasApdu) {
        if (IsGetResponse(self) && AsksGetResponse(prev) && SameChannel(prev.Apdu.Cla, cla))
            ex.Add("Continues", "GET RESPONSE for the answer of item " + ItemNumber(*prev.Item));
        else if (IsRetryOf(self, prev))
            ex.Add("Continues", "repeats item " + ItemNumber(*prev.Item) + " with the exact Le " + Dec(prev.Resp.Sw2));
    }
    // This item is a later part of a chained command.
    const bool laterPart = havePrev && prev.HasApdu && ClaChaining(prev.Apdu.Cla) && prev.Apdu.Ins == self.Apdu.Ins;
    if (laterPart) {
        // Walk back to the first part.
        size_t firstAt = prevAt;
        const CTraceItem* first = prev.Item;
        for (size_t k = 0; k < kJoinMax; ++k) {
            Exchange p;
            size_t pAt = 0;
            if (!Neighbour(list, firstAt, -1, p, pAt) || !p.HasApdu || !ClaChaining(p.Apdu.Cla) ||
                p.Apdu.Ins != self.Apdu.Ins)
                break;
            firstAt = pAt;
            first = p.Item;
        }
        ex.Add("Chained", "part of the chained command that starts at item " + ItemNumber(*first));
    }
    if (self.HasResp && (AsksGetResponse(self) || self.Resp.Sw1 == 0x6C))
        AppendContinuation(ex, list, index, self);
    // This item starts a chained command: CLA b5 set and the previous part
    // (if any) not chaining.
    if (ClaChaining(cla) && !laterPart)
        AppendChainStart(ex, list, index, self);
    if (ex.InUse == 0)
        --root.InUse;
    else
        ex.Value.assign("one exchange with neighbouring items");
}

// The instruction whose answer a GET RESPONSE fetches (-1: none, or this
// is no GET RESPONSE).
int OriginIns(const IDecodeList& list, size_t index, const ApduInfo& a)
{
    if (a.Ins != 0xC0 || a.Cla == 0xFF)
        return -1;
    Exchange prev;
    size_t at = 0;
    if (!Neighbour(list, index, -1, prev, at) || !prev.HasApdu || !AsksGetResponse(prev))
        return -1;
    return prev.Apdu.Ins;
}

// How far back the file a READ names is looked for.
constexpr size_t kSelectScan = 32;

// The file a READ BINARY / READ RECORD reads: its short file identifier in
// P1 of READ BINARY (EF ICCID 02, EF IMSI 07 of the USIM, EF DIR 1E), else
// the file the last SELECT of the same reader chose by its identifier.
ResponseContext Context(const IDecodeList& list, size_t index, const ApduInfo& a)
{
    ResponseContext ctx;
    ctx.P2 = a.P2;
    if (a.Cla == 0xFF || (a.Ins != 0xB0 && a.Ins != 0xB2))
        return ctx;
    if (a.Ins == 0xB0 && (a.P1 & 0xE0) == 0x80 && a.Cla != 0xA0) {
        const uint8_t sfi = a.P1 & 0x1F;
        ctx.File = sfi == 0x02 ? 0x2FE2 : sfi == 0x07 ? 0x6F07 : sfi == 0x1E ? 0x2F00 : 0;
        return ctx;
    }
    const CTraceItem* self = list.GetDecodeItem(index);
    for (size_t k = 1; k <= kSelectScan && k <= index; ++k) {
        const CTraceItem* it = list.GetDecodeItem(index - k);
        if (it == nullptr || it->ReaderId != self->ReaderId || it->CmdId != kIoctlSmartcardTransmit)
            continue;
        ApduInfo s;
        if (!ParseTransmitApdu(*it, s))
            continue;
        // Reads and their GET RESPONSEs lie between the SELECT and this
        // read; any other command ends the search (the file is not known).
        if (s.Ins == 0xB0 || s.Ins == 0xB2 || s.Ins == 0xC0)
            continue;
        if (s.Ins != 0xA4 || s.Cla == 0xFF)
            break;
        // By identifier (P1 00) or by path (08, 09: the last identifier).
        if (s.DataLength >= 2 && (s.P1 == 0x00 || s.P1 == 0x08 || s.P1 == 0x09 || s.Cla == 0xA0)) {
            const uint8_t* d = it->DataIn.get() + s.DataOffset + s.DataLength - 2;
            ctx.File = static_cast<uint32_t>(d[0]) << 8 | d[1];
        }
        break;
    }
    return ctx;
}

void AppendTransmit(CDecodeNode& root, const CTraceItem& item, const IDecodeList* list, size_t index)
{
    IoHeaderInfo h;
    AppendHeader(root, "Send header", In(item), InLen(item), kIn, h);
    ApduInfo a;
    bool haveApdu = false;
    if (h.Present) {
        haveApdu = ParseApdu(In(item) + h.BodyOffset, InLen(item) - h.BodyOffset, a, h.BodyOffset);
        if (haveApdu)
            AppendCommand(root, item, a);
        else
            root.Add("Command", "none (" + ByteCount(InLen(item) - h.BodyOffset) + " after the header, 4 needed)", kIn,
                     h.BodyOffset, InLen(item) - h.BodyOffset, DecodeRole::Command);
    }
    if (OutLen(item) > 0)
        AppendResponse(root, item, haveApdu ? &a : nullptr, list && haveApdu ? OriginIns(*list, index, a) : -1,
                       list && haveApdu ? Context(*list, index, a) : ResponseContext{});
    else
        root.Add("Response", "none (no output)");
    if (list)
        AppendPairing(root, *list, index);
}

// ---- other requests ----------------------------------------------------------------

// UTF-16LE text as UTF-8 (surrogate pairs joined, bad ones and control
// characters as U+FFFD), up to a NUL, at most 1024 characters.
std::string Utf16Text(const uint8_t* v, uint32_t n)
{
    std::string s;
    for (uint32_t i = 0; i + 1 < n; i += 2) {
        if (i >= 2048) {
            s += "...";
            break;
        }
        uint32_t c = v[i] | static_cast<uint32_t>(v[i + 1]) << 8;
        if (c == 0)
            break;
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < n) {
            const uint32_t lo = v[i + 2] | static_cast<uint32_t>(v[i + 3]) << 8;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            } else {
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x20)
            c = 0xFFFD;
        if (c < 0x80) {
            s.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            s.push_back(static_cast<char>(0xC0 | c >> 6));
            s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            s.push_back(static_cast<char>(0xE0 | c >> 12));
            s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            s.push_back(static_cast<char>(0xF0 | c >> 18));
            s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return s;
}

// The attributes whose value is a text: the ASCII ones when printable, the
// UTF-16 names. False for other attributes (and unprintable ASCII).
bool AppendAttributeText(CDecodeNode& parent, uint32_t attr, const uint8_t* v, uint32_t n, DecodeBuffer buf,
                         uint32_t at)
{
    std::string text;
    switch (attr) {
    case 0x00010100:
    case 0x00010101:
    case 0x00010103:
    case 0x7FFF0003:
    case 0x7FFF0004:
    case 0x0007A005:
        if (!dec::PrintableText(v, n, text))
            return false;
        break;
    case 0x7FFF0005:
    case 0x7FFF0006: text = Utf16Text(v, n); break;
    default: return false;
    }
    parent.Add("Value", "\"" + text + "\"", buf, at, n, DecodeRole::Value);
    return true;
}

// A reader attribute's value of up to 4 bytes (a little-endian word) in
// words.
std::string AttributeWordText(uint32_t attr, uint32_t w)
{
    switch (attr) {
    case 0x00010102: return Dec(w >> 24) + "." + Dec((w >> 16) & 0xFF) + "." + Dec(w & 0xFFFF) + " (major.minor.build)";
    case 0x00020110: {
        const uint32_t type = w >> 16;
        const char* t = type == 0x01            ? "serial"
                        : type == 0x02          ? "parallel"
                        : type == 0x04          ? "PS/2 keyboard"
                        : type == 0x08          ? "SCSI"
                        : type == 0x10          ? "IDE"
                        : type == 0x20          ? "USB"
                        : (type & 0xF0) == 0xF0 ? "vendor-defined"
                                                : "unknown";
        return std::string(t) + " channel " + Dec(w & 0xFFFF);
    }
    case 0x00030120:
    case 0x00030126:
    case 0x00080201: return ProtocolMaskText(w);
    case 0x00030121:
    case 0x00030122:
    case 0x00080202: return Dec(w) + " kHz";
    case 0x00030123:
    case 0x00030124: return Dec(w) + " bps";
    case 0x00040131:
    case 0x7FFF0002: return w ? "yes" : "no";
    case 0x00060150: {
        std::string s = w == 0 ? "no special characteristics" : "";
        if (w & 1)
            s += "swallowing ";
        if (w & 2)
            s += "ejection ";
        if (w & 4)
            s += "capture ";
        if (!s.empty() && s.back() == ' ')
            s.pop_back();
        return s;
    }
    case 0x00090300:
        return w == 0   ? "no card"
               : w == 1 ? "card present, not swallowed"
               : w == 2 ? "card present and swallowed"
               : w == 4 ? "card confiscated"
                        : Dec(w);
    case 0x00090301: return w ? "contacts active" : "contacts inactive";
    default: return Dec(w);
    }
}

// A reader attribute's value (PC/SC part 3 section 3.1.2 / winsmcrd.h): a
// text, the ATR, a word, the card type, else the bytes.
void AppendAttributeValue(CDecodeNode& parent, uint32_t attr, const uint8_t* v, uint32_t n, DecodeBuffer buf,
                          uint32_t at)
{
    if (n == 0) {
        parent.Add("Value", "none");
        return;
    }
    if (AppendAttributeText(parent, attr, v, n, buf, at))
        return;
    if (attr == 0x00090303) {
        CDecodeNode& atr = parent.Add("ATR", HexBytes(v, n), buf, at, n, DecodeRole::Value);
        dec::AppendAtr(atr, v, n, buf, at);
        return;
    }
    if (n == 4 || (n < 4 && attr != 0x00090304)) {
        uint32_t w = 0;
        for (uint32_t i = n; i > 0; --i)
            w = w << 8 | v[i - 1];
        parent.Add("Value", AttributeWordText(attr, w), buf, at, n, DecodeRole::Value);
        return;
    }
    if (attr == 0x00090304) {
        static const char* const kType[] = {"unknown",
                                            "ISO/IEC 7816 asynchronous",
                                            "ISO/IEC 7816 synchronous",
                                            "ISO/IEC 7816-10 synchronous type 1",
                                            "ISO/IEC 7816-10 synchronous type 2",
                                            "ISO/IEC 14443 type A",
                                            "ISO/IEC 14443 type B",
                                            "ISO/IEC 15693"};
        parent.Add("Value", v[0] < 8 ? kType[v[0]] : Dec(v[0]), buf, at, 1, DecodeRole::Value);
        if (n > 1)
            parent.Add("Rest", HexBytes(v + 1, n - 1), buf, at + 1, n - 1);
        return;
    }
    parent.Add("Value", HexBytes(v, n), buf, at, n, DecodeRole::Value);
}

void AppendAttribute(CDecodeNode& root, const CTraceItem& item, bool set)
{
    const uint8_t* in = In(item);
    const uint32_t n = InLen(item);
    if (n < 4) {
        root.Add("Attribute", "missing (" + ByteCount(n) + " of input, 4 needed)", kIn, 0, n);
        return;
    }
    const uint32_t attr = dec::GetU32(in);
    const char* name = AttributeName(attr);
    CDecodeNode& node = root.Add("Attribute", name ? std::string_view(name) : std::string_view(), kIn, 0, 4,
                                 DecodeRole::Value);
    if (name == nullptr)
        node.Value = "unknown attribute " + Hex8(attr);
    node.Add("Id", Hex8(attr) + " (class " + Hex(attr >> 16, 4) + ", tag " + Hex(attr & 0xFFFF, 4) + ")", kIn, 0, 4);
    if (set) {
        AppendAttributeValue(root, attr, in + 4, n - 4, kIn, 4);
        if (OutLen(item))
            AppendRest(root, "Output", Out(item), 0, OutLen(item), kOut);
    } else {
        AppendRest(root, "Extra input", in, 4, n, kIn);
        if (OutLen(item) == 0)
            root.Add("Value", "none (no output)");
        else
            AppendAttributeValue(root, attr, Out(item), OutLen(item), kOut, 0);
    }
}

void AppendPower(CDecodeNode& root, const CTraceItem& item)
{
    const uint8_t* in = In(item);
    const uint32_t n = InLen(item);
    if (n < 4) {
        root.Add("Power", "missing (" + ByteCount(n) + " of input, 4 needed)", kIn, 0, n);
    } else {
        const uint32_t w = dec::GetU32(in);
        root.Add("Power",
                 w == 0   ? "SCARD_POWER_DOWN (power down)"
                 : w == 1 ? "SCARD_COLD_RESET (cold reset)"
                 : w == 2 ? "SCARD_WARM_RESET (warm reset)"
                          : "unknown operation " + Dec(w),
                 kIn, 0, 4, DecodeRole::Value);
        AppendRest(root, "Extra input", in, 4, n, kIn);
    }
    if (OutLen(item) > 0) {
        CDecodeNode& atr = root.Add("ATR", HexBytes(Out(item), OutLen(item)), kOut, 0, OutLen(item), DecodeRole::Value);
        dec::AppendAtr(atr, Out(item), OutLen(item), kOut, 0);
    }
}

void AppendDwordRequest(CDecodeNode& root, const CTraceItem& item, const char* inLabel, const char* outLabel, int kind)
{
    auto text = [kind](uint32_t w) -> std::string {
        if (kind == 0)
            return ProtocolMaskText(w);
        if (kind == 1) {
            static const char* const kState[] = {"SCARD_UNKNOWN",   "SCARD_ABSENT",  "SCARD_PRESENT",
                                                 "SCARD_SWALLOWED", "SCARD_POWERED", "SCARD_NEGOTIABLE",
                                                 "SCARD_SPECIFIC"};
            return w < 7 ? kState[w] : "unknown state " + Dec(w);
        }
        return NtStatusName(w);
    };
    if (inLabel) {
        if (InLen(item) >= 4) {
            root.Add(inLabel, text(dec::GetU32(In(item))), kIn, 0, 4, DecodeRole::Value);
            AppendRest(root, "Extra input", In(item), 4, InLen(item), kIn);
        } else {
            root.Add(inLabel, "missing (" + ByteCount(InLen(item)) + " of input, 4 needed)", kIn, 0, InLen(item));
        }
    } else {
        AppendRest(root, "Input", In(item), 0, InLen(item), kIn);
    }
    if (OutLen(item) >= 4) {
        root.Add(outLabel, text(dec::GetU32(Out(item))), kOut, 0, 4, DecodeRole::Value);
        AppendRest(root, "Extra output", Out(item), 4, OutLen(item), kOut);
    } else {
        AppendRest(root, "Output", Out(item), 0, OutLen(item), kOut);
    }
}

void AppendSimple(CDecodeNode& root, const CTraceItem& item, const char* what)
{
    root.Add("Action", what);
    AppendRest(root, "Input", In(item), 0, InLen(item), kIn);
    AppendRest(root, "Output", Out(item), 0, OutLen(item), kOut);
}

// The sections of one item. Sections of later kinds go at the end.
void AppendSections(CDecodeNode& root, const CTraceItem& item, const IDecodeList* list, size_t index)
{
    AppendRequest(root, item);
    switch (item.CmdId) {
    case 0x00310014: AppendTransmit(root, item, list, index); break;
    case 0x00310008: AppendAttribute(root, item, false); break;
    case 0x0031000C: AppendAttribute(root, item, true); break;
    case 0x00310004: AppendPower(root, item); break;
    case 0x00310030: AppendDwordRequest(root, item, "Protocols asked", "Protocol selected", 0); break;
    case 0x00310038: AppendDwordRequest(root, item, nullptr, "State", 1); break;
    case 0x0031003C: AppendDwordRequest(root, item, nullptr, "Last error", 2); break;
    case 0x00310028:
        AppendSimple(root, item,
                     item.Status == 0            ? "wait for a card: a card is present"
                     : item.Status == 0xC0000120 ? "wait for a card: cancelled"
                                                 : "wait for a card");
        break;
    case 0x0031002C:
        AppendSimple(root, item,
                     item.Status == 0            ? "wait for the card's removal: no card is present"
                     : item.Status == 0xC0000120 ? "wait for the card's removal: cancelled"
                                                 : "wait for the card's removal");
        break;
    case 0x00310018: AppendSimple(root, item, "eject the card"); break;
    case 0x0031001C: AppendSimple(root, item, "swallow the card"); break;
    case 0x00310010: AppendSimple(root, item, "confiscate the card"); break;
    default:
        AppendRest(root, "Input", In(item), 0, InLen(item), kIn);
        AppendRest(root, "Output", Out(item), 0, OutLen(item), kOut);
        break;
    }
    dec::AppendTiming(root, item, list, index);
}

// Drops the nodes left over from a previous tree (into the spare nodes,
// their memory kept).
void Trim(CDecodeNode& node)
{
    while (node.Children.size() > node.InUse) {
        if (t_spare.size() < kMaxSpare) {
            t_spare.push_back(std::move(node.Children.back()));
            node.Children.pop_back();
        } else {
            t_freeing = true;
            node.Children.pop_back();
            t_freeing = false;
        }
    }
    for (CDecodeNode& c : node.Children)
        if (!c.Children.empty())
            Trim(c);
}

void DecodeInto(CDecodeNode& root, const CTraceItem& item, const IDecodeList* list, size_t index)
{
    root.Label.assign("Item");
    if (item.ItemId == kUnnumberedItem) {
        root.Value.assign("unnumbered");
    } else {
        root.Value.clear();
        AppendDecimal(root.Value, item.ItemId);
    }
    root.Buffer = DecodeBuffer::None;
    root.Role = DecodeRole::None;
    root.Offset = root.Length = 0;
    root.InUse = 0;
    AppendSections(root, item, list, index);
    Trim(root);
}

CDecodeNode DecodeImpl(const CTraceItem& item, const IDecodeList* list, size_t index)
{
    CDecodeNode root;
    root.Children = TakeSpareTree();
    if (root.Children.capacity() == 0)
        root.Children.reserve(8);
    DecodeInto(root, item, list, index);
    return root;
}

// Whether any of the 8 bytes of w is a control character (below 20 or 7F).
inline bool HasControl(uint64_t w)
{
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    const uint64_t below20 = (w - kOnes * 0x20) & ~w & kHigh;  // bytes < 20 (of those below 80)
    const uint64_t del = w ^ (kOnes * 0x7F);
    const uint64_t is7f = (del - kOnes) & ~del & kHigh;
    return (below20 | is7f) != 0;
}

inline bool IsControl(char c)
{
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

// Copies s to d; nodes hold text from outside (attribute texts, card
// data): line breaks and other control characters print as blanks. Copied
// and looked at 8 bytes at a time (the last word overlapping the one
// before), short texts byte by byte.
char* PutClean(char* d, const std::string& s)
{
    const size_t n = s.size();
    const char* p = s.data();
    bool bad = false;
    if (n >= 8) {
        uint64_t w;
        for (size_t i = 0; i + 8 <= n; i += 8) {
            std::memcpy(&w, p + i, 8);
            std::memcpy(d + i, &w, 8);
            bad |= HasControl(w);
        }
        std::memcpy(&w, p + n - 8, 8);
        std::memcpy(d + n - 8, &w, 8);
        bad |= HasControl(w);
    } else {
        for (size_t i = 0; i < n; ++i) {
            d[i] = p[i];
            bad |= IsControl(p[i]);
        }
    }
    if (bad)
        for (size_t k = 0; k < n; ++k)
            if (IsControl(d[k]))
                d[k] = ' ';
    return d + n;
}

// Children below this level are not written (the tree's depth is bounded
// when it is built; this bounds the text of any tree).
constexpr int kMaxTextLevel = kMaxDecodeDepth + 2;

// The length of a node's lines ("label: value\n" indented).
size_t TextSize(const CDecodeNode& node, int level)
{
    size_t n = static_cast<size_t>(level) * 2 + node.Label.size() + node.Value.size() + 3;
    if (level < kMaxTextLevel)
        for (const CDecodeNode& c : node.Children)
            n += TextSize(c, level + 1);
    return n;
}

// Writes the node's lines at d (TextSize bytes); returns their end.
char* PutText(char* d, const CDecodeNode& node, int level)
{
    const size_t indent = static_cast<size_t>(level) * 2;
    std::memset(d, ' ', indent);
    d = PutClean(d + indent, node.Label);
    *d++ = ':';
    *d++ = ' ';
    d = PutClean(d, node.Value);
    *d++ = '\n';
    if (level < kMaxTextLevel)
        for (const CDecodeNode& c : node.Children)
            d = PutText(d, c, level + 1);
    return d;
}

}  // namespace

CDecodeNode DecodeItem(const IDecodeList& list, size_t index)
{
    const CTraceItem* item = list.GetDecodeItem(index);
    if (item == nullptr) {
        CDecodeNode root;
        root.Label = "Item";
        root.Value = "none";
        return root;
    }
    return DecodeImpl(*item, &list, index);
}

CDecodeNode DecodeItem(const CTraceItem& item)
{
    return DecodeImpl(item, nullptr, 0);
}

void DecodeItemInto(CDecodeNode& root, const IDecodeList& list, size_t index)
{
    if (const CTraceItem* item = list.GetDecodeItem(index)) {
        DecodeInto(root, *item, &list, index);
        return;
    }
    root = CDecodeNode{};
    root.Label = "Item";
    root.Value = "none";
}

void DecodeItemInto(CDecodeNode& root, const CTraceItem& item)
{
    DecodeInto(root, item, nullptr, 0);
}

std::string DecodeTreeText(const CDecodeNode& root)
{
    std::string out;
    AppendDecodeTreeText(out, root);
    return out;
}

void AppendDecodeTreeText(std::string& out, const CDecodeNode& root)
{
    // Measured first, then written in place: one resize per tree.
    size_t n = 0;
    for (const CDecodeNode& c : root.Children)
        n += TextSize(c, 0);
    const size_t at = out.size();
    out.resize(at + n);
    char* d = out.data() + at;
    for (const CDecodeNode& c : root.Children)
        d = PutText(d, c, 0);
}
