/*
 * Turns a list of smart card requests into a tree of card sessions and a set of statistics, in one
 * pass. Feed parses a row, judges whether it failed, then gives it to FeedStats for the counters
 * and to FeedSessions for the tree; transmits with a parsed command go on to FeedTransmit, which
 * picks a step by class and instruction. Both halves share one State, which remembers per reader
 * the open session and per logical channel the current application and secure channel, as node
 * indices. Rows must arrive in ascending list order, because NodeRows bisects them. Result and
 * Take have Summarise sort and condense the raw counters.
 */
#include "analysis/Analysis.h"

#include "decode/Decode.h"
#include "decode/LogicalChannel.h"
#include "filter/Filter.h"
#include "store/TraceItem.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <unordered_map>

namespace {

// Request codes beside those Decode.h names.
constexpr uint32_t kIsAbsent = 0x0031002C;   // wait for the card's removal
constexpr uint32_t kIsPresent = 0x00310028;  // wait for a card
constexpr uint32_t kGetState = 0x00310038;
constexpr uint32_t kGetLastError = 0x0031003C;
// Ends a running session when a request outside the power, wait and state-query group completes
// with it.
constexpr uint32_t kStatusNoMedia = 0xC0000178;
// A request cancelled this way does not open a session, though it is still recorded.
constexpr uint32_t kStatusCancelled = 0xC0000120;
// Attributes (PC/SC part 3): the ATR and the protocol in use.
constexpr uint32_t kAttrAtr = 0x00090303;
constexpr uint32_t kAttrProtocol = 0x00080201;

// Logical channels: 0-3 in the first classes, 4-19 in the further ones.
constexpr int kChannels = 20;

// Reads four bytes as little-endian whatever the host's order: 02 00 00 00 gives 2. The top byte
// is widened to unsigned before its shift, since 0x80 or more moved up by 24 does not fit a signed
// int. The caller checks that four bytes are there.
uint32_t U32(const uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

int ChannelOf(uint8_t cla)
{
    return LogicalChannel(cla);
}
bool SecureMessaging(uint8_t cla)
{
    return ClaSecureMessaging(cla);
}

// The families a class byte can be in (ClassFamily), in the order the
// statistics list instructions of equal count.
constexpr CmdFamily kStatsFamilies[] = {CmdFamily::Interindustry, CmdFamily::Proprietary, CmdFamily::Sim,
                                        CmdFamily::Reader};
constexpr size_t kInsFamilies = std::size(kStatsFamilies);

// The slot is the high part of the key into the per-instruction tables (slot * 256 + INS), so it
// must stay below kInsFamilies; a family missing from the list shares the proprietary slot.
size_t StatsSlot(CmdFamily family)
{
    for (size_t i = 0; i < kInsFamilies; ++i)
        if (kStatsFamilies[i] == family)
            return i;
    return 1;  // proprietary
}

// Warnings (62XX, 63XX) and "more data" (61XX) count as worked, so a SELECT answered with 6283
// still opens its context. The extra SIM codes hold for that family alone, because other classes
// may give the same SW1 another meaning.
bool SwNormal(uint16_t sw, CmdFamily family)
{
    const uint8_t sw1 = static_cast<uint8_t>(sw >> 8);
    if (sw1 == 0x90 || sw1 == 0x61 || sw1 == 0x62 || sw1 == 0x63)
        return true;
    return family == CmdFamily::Sim && (sw1 == 0x9F || sw1 == 0x91 || sw1 == 0x92);
}

// Days from 1601-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFrom1601(int64_t y, unsigned m, unsigned d)
{
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the very end.
    y -= m <= 2;
    // Rounds down for negative years too, where plain division would round towards zero and make
    // yoe negative.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0 here and January month 10. For 1601-01-01: y is 1600, era 4, yoe 0, doy
    // (153 * 10 + 2) / 5 = 306, and the return gives 4 * 146097 + 306 - 719468 + 134774 = 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Days since 1970-01-01, moved to 1601-01-01 (134774 days earlier).
    return era * 146097 + static_cast<int64_t>(doe) - 719468 + 134774;
}

int64_t LocalSecond(const LocalTime& t)
{
    // A month or day out of range becomes 1, so an unset time still gives a defined second and doy
    // cannot run wild.
    const unsigned m = t.wMonth >= 1 && t.wMonth <= 12 ? t.wMonth : 1;
    const unsigned d = t.wDay >= 1 && t.wDay <= 31 ? t.wDay : 1;
    return DaysFrom1601(t.wYear, m, d) * 86400 + t.wHour * 3600 + t.wMinute * 60 + t.wSecond;
}

// Needs a non-empty v and reorders it. With 10 values and p = 0.95 the product is 9.5, so k goes
// from 9 to 10 and the largest value is returned; with 4 values and p = 0.5 it is the second
// smallest, not a mean of the middle two.
uint64_t Rank(std::vector<uint64_t>& v, double p)
{
    // Nearest rank: the value at rank ceil(p * n), counted from 1.
    size_t k = static_cast<size_t>(p * static_cast<double>(v.size()));
    if (static_cast<double>(k) < p * static_cast<double>(v.size()))
        ++k;
    if (k == 0)
        k = 1;
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k - 1), v.end());
    return v[k - 1];
}

// Takes its own copy because Rank shuffles the vector; the caller's durations stay as they were.
// Without durations all figures stay 0.
CDurationSummary SummariseDurations(std::vector<uint64_t> v)
{
    CDurationSummary s;
    s.Count = v.size();
    if (v.empty())
        return s;
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    s.Min = *lo;
    s.Max = *hi;
    s.Median = Rank(v, 0.5);
    s.P95 = Rank(v, 0.95);
    return s;
}

}  // namespace

const char* SessionNodeKindName(SessionNodeKind kind)
{
    switch (kind) {
    case SessionNodeKind::Trace: return "trace";
    case SessionNodeKind::Reader: return "reader";
    case SessionNodeKind::Session: return "session";
    case SessionNodeKind::Application: return "application";
    case SessionNodeKind::SecureChannel: return "secure_channel";
    case SessionNodeKind::Verification: return "verification";
    case SessionNodeKind::Failure: return "failure";
    }
    return "?";
}

const char* OutcomeName(Outcome outcome)
{
    static const char* const kNames[kOutcomes] = {"ok",         "failed",      "pin_passed",
                                                  "pin_failed", "pin_blocked", "pin_query"};
    const int i = static_cast<int>(outcome);
    // The range check covers enum values cast from integers, which would otherwise index past the
    // table.
    return i >= 0 && i < kOutcomes ? kNames[i] : "?";
}

uint64_t DurationBinEdge(int i)
{
    // 1-2-5 steps from 10 us to 5 s, in 100 ns units.
    static const uint64_t kSteps[3] = {1, 2, 5};
    uint64_t decade = 100;  // 10 us
    for (int k = 0; k < i / 3; ++k)
        decade *= 10;
    // For i = 4: one decade up is 1000, times 2 is 2000 units, or 200 us. The last edge in use, i
    // = 17, is 10,000,000 * 5 units, or 5 s.
    return decade * kSteps[i % 3];
}

bool RowFailed(const IDecodeList& list, size_t row)
{
    // The one failure rule, with the rows after this one (a 6CXX retried).
    return IsFailedItem(list, row);
}

// Climbs from a through its parents until it meets b, so a node lies inside itself. The depth
// limit is well above the tree's real depth (trace, reader, session, application, secure channel,
// outcome) and bounds the walk.
bool CSessionTree::Inside(uint32_t a, uint32_t b) const
{
    for (int depth = 0; a != kNoNode && a < Nodes.size() && depth < 16; ++depth) {
        if (a == b)
            return true;
        a = Nodes[a].Parent;
    }
    return false;
}

std::vector<size_t> CSessionTree::NodeRows(uint32_t node) const
{
    std::vector<size_t> rows;
    if (node >= Nodes.size())
        return rows;
    const CSessionNode& n = Nodes[node];
    if (n.RowCount == 0)
        return rows;
    // RowNode names the container of a row, not its outcome, so a search through RowNode would
    // find nothing for these kinds. They hold exactly one row.
    if (n.Kind == SessionNodeKind::Verification || n.Kind == SessionNodeKind::Failure) {
        rows.push_back(n.FirstRow);
        return rows;
    }
    if (node == 0)
        return Rows;
    // First and last row only bound the search: rows of other readers or channels can lie between
    // them, so each candidate is also tested by its node. The bisection relies on Rows being
    // ascending.
    auto it = std::lower_bound(Rows.begin(), Rows.end(), n.FirstRow);
    for (size_t i = static_cast<size_t>(it - Rows.begin()); i < Rows.size() && Rows[i] <= n.LastRow; ++i)
        if (Inside(RowNode[i], node))
            rows.push_back(Rows[i]);
    return rows;
}

// ---- the builder ---------------------------------------------------------------

struct CAnalysisBuilder::State {
    CSessionTree tree;

    // What is open on one reader at this point of the trace. app and sc are indexed by logical
    // channel and hold node indices, with kNoNode for none; they are meaningful only while session
    // is set.
    struct ReaderState {
        uint32_t node = kNoNode;
        uint32_t session = kNoNode;
        // Set by a completed wait for a card and cleared by a completed wait for removal; decides
        // whether a session opened without a reset is marked Insertion or FirstRequest.
        bool inserted = false;
        std::array<uint32_t, kChannels> app;
        std::array<uint32_t, kChannels> sc;
        ReaderState()
        {
            app.fill(kNoNode);
            sc.fill(kNoNode);
        }
    };
    std::unordered_map<uint32_t, ReaderState> readers;
    uint32_t lastReaderId = 0;
    // Shortcut for runs of rows from one reader. The pointer stays valid when readers grows,
    // because an unordered_map does not move its elements on a rehash.
    ReaderState* lastReader = nullptr;

    // Statistics.
    CTraceStats stats;
    // Indexed by family slot * 256 + INS, as are insCla and insDurations; Summarise takes the key
    // apart again the same way.
    std::array<uint64_t, kInsFamilies * 256> insCount{};
    std::array<uint8_t, kInsFamilies * 256> insCla{};
    std::vector<std::vector<uint64_t>> insDurations = std::vector<std::vector<uint64_t>>(kInsFamilies * 256);
    std::vector<uint64_t> swCount = std::vector<uint64_t>(65536);
    std::vector<uint64_t> durations;
    // A flag of its own, because 0 is also a possible value of FirstSecond.
    bool haveFirstSecond = false;
    struct Rate {
        std::vector<std::pair<int64_t, uint32_t>> perSecond;
        // Turns false once a second lies before the one last noted; Summarise then sorts and
        // merges the series.
        bool sorted = true;
    };
    std::map<uint32_t, Rate> rates;
    uint32_t lastRateReader = 0;
    Rate* lastRate = nullptr;

    // The root has to be node 0: reader nodes are hung under index 0 and NodeRows treats that
    // index as the whole trace.
    State()
    {
        CSessionNode root;
        root.Kind = SessionNodeKind::Trace;
        tree.Nodes.push_back(std::move(root));
    }

    // Appending can move all nodes, so any CSessionNode reference taken earlier is invalid after
    // this call. Callers keep the index and look the node up again.
    uint32_t NewNode(SessionNodeKind kind, uint32_t parent, uint32_t readerId)
    {
        const uint32_t index = static_cast<uint32_t>(tree.Nodes.size());
        CSessionNode& n = tree.Nodes.emplace_back();
        n.Kind = kind;
        n.Parent = parent;
        n.ReaderId = readerId;
        tree.Nodes[parent].Children.push_back(index);
        return index;
    }

    // Widens the node's row range and time span by one row. One row without timing turns HasTiming
    // off for good, since a span over only some of the rows would mislead.
    static void Cover(CSessionNode& n, size_t row, const CTraceItem& item)
    {
        if (n.RowCount == 0) {
            n.FirstRow = row;
            n.FirstItem = item.ItemId;
        }
        n.LastRow = row;
        n.LastItem = item.ItemId;
        ++n.RowCount;
        if (!item.HasTiming) {
            n.HasTiming = false;
        } else if (n.HasTiming) {
            // A duration longer than the completion time would wrap around in unsigned arithmetic,
            // so the start is held at 0.
            const uint64_t start = item.TimeComplete >= item.Duration ? item.TimeComplete - item.Duration : 0;
            // RowCount has already been raised, so 1 means the first row: it sets Start outright,
            // as the initial 0 would win every comparison.
            if (n.RowCount == 1 || start < n.Start)
                n.Start = start;
            if (n.RowCount == 1 || item.TimeComplete > n.End)
                n.End = item.TimeComplete;
        }
    }

    // The row belongs to node (and so to the nodes around it).
    void Assign(uint32_t node, size_t row, const CTraceItem& item)
    {
        // Called once per fed row, which keeps Rows and RowNode parallel and makes every ancestor
        // up to the root count the row once.
        tree.Rows.push_back(row);
        tree.RowNode.push_back(node);
        for (uint32_t n = node; n != kNoNode; n = tree.Nodes[n].Parent)
            Cover(tree.Nodes[n], row, item);
    }

    // An outcome of the row (already assigned to its container).
    uint32_t AddOutcome(SessionNodeKind kind, uint32_t parent, size_t row, const CTraceItem& item)
    {
        const uint32_t n = NewNode(kind, parent, item.ReaderId);
        CSessionNode& node = tree.Nodes[n];
        // Covers the outcome node alone. Its ancestors counted this row in Assign, and going
        // through Assign again would count it twice.
        Cover(node, row, item);
        node.Request = item.CmdId;
        node.Status = item.Status;
        return n;
    }

    // Finds the reader's state, making its node under the root on first sight, so readers stand in
    // the tree in order of first appearance.
    ReaderState& Reader(uint32_t id)
    {
        if (lastReader != nullptr && lastReaderId == id)
            return *lastReader;
        auto [it, added] = readers.try_emplace(id);
        if (added)
            it->second.node = NewNode(SessionNodeKind::Reader, 0, id);
        lastReaderId = id;
        lastReader = &it->second;
        return it->second;
    }

    // Marks the open session, if there is one, and forgets every channel's context with it.
    // Callers that still need the session's index must read it beforehand.
    void CloseSession(ReaderState& rs, SessionEnd how)
    {
        if (rs.session != kNoNode)
            tree.Nodes[rs.session].Ended = how;
        rs.session = kNoNode;
        rs.app.fill(kNoNode);
        rs.sc.fill(kNoNode);
    }

    // Replaces rs.session without marking the old one as ended, so a caller must have closed it or
    // checked that there is none.
    uint32_t OpenSession(ReaderState& rs, uint32_t readerId, SessionStart how)
    {
        rs.session = NewNode(SessionNodeKind::Session, rs.node, readerId);
        tree.Nodes[rs.session].Began = how;
        ++stats.Sessions;
        return rs.session;
    }

    void FeedSessions(const CTraceItem& item, size_t row, bool failed, const ApduInfo* apdu, const ResponseInfo* resp);
    void FeedTransmit(ReaderState& rs, const CTraceItem& item, size_t row, bool failed, const ApduInfo& apdu,
                      const ResponseInfo& resp);
    // A transmit's command and answer as its steps look at them.
    struct Command {
        const CTraceItem& item;
        size_t row;
        bool failed;
        // This and resp refer to locals of Feed, so a Command must not be kept beyond the call.
        const ApduInfo& apdu;
        const ResponseInfo& resp;
        CmdFamily family = CmdFamily::Interindustry;
        int ch = 0;                     // the logical channel
        uint16_t sw = 0;                // SW1 SW2, 0 without
        bool answered = false;          // an SW came back with the request's success
        bool normal = false;            // ... and it means the command worked
        const uint8_t* data = nullptr;  // the command data
    };
    // The application context of the channel, else the card session.
    uint32_t ContainerOf(const ReaderState& rs, int ch) const
    {
        return rs.app[ch] != kNoNode ? rs.app[ch] : rs.session;
    }
    uint32_t AddCommandOutcome(SessionNodeKind kind, uint32_t at, const Command& c);
    // The steps of a transmit; those that return bool took the row when true.
    bool FeedSelect(ReaderState& rs, const Command& c);
    void FeedChannelClose(ReaderState& rs, const Command& c);
    void FeedInitializeUpdate(ReaderState& rs, const Command& c);
    bool FeedExternalAuthenticate(ReaderState& rs, const Command& c);
    void FeedVerify(ReaderState& rs, const Command& c, uint32_t at);
    void FeedStats(const CTraceItem& item, bool failed, const ApduInfo* apdu, const ResponseInfo* resp);
    // The statistics' sorted tables and summaries, into a.
    void Summarise(CTraceAnalysis& a) const;
};

// Assigns the row to one container and keeps the session state in step. outcomeParent remembers
// that container, because closing the session clears rs.session before the failure node is added
// at the end. resp is read only along with a non-null apdu.
void CAnalysisBuilder::State::FeedSessions(const CTraceItem& item, size_t row, bool failed, const ApduInfo* apdu,
                                           const ResponseInfo* resp)
{
    ReaderState& rs = Reader(item.ReaderId);
    const uint32_t code = item.CmdId;
    const uint8_t* in = item.DataIn.get();
    const uint8_t* out = item.DataOut.get();
    uint32_t outcomeParent = kNoNode;

    // Operation codes are 0 power down, 1 cold reset and 2 warm reset; a shorter input or another
    // code falls through to the branches below.
    if (code == kIoctlSmartcardPower && item.DataInLen >= 4 && U32(in) <= 2) {
        const uint32_t op = U32(in);
        if (op == 0) {  // power down
            const uint32_t at = rs.session != kNoNode ? rs.session : rs.node;
            Assign(at, row, item);
            outcomeParent = at;
            CloseSession(rs, SessionEnd::PowerDown);
        } else {  // cold or warm reset: a new session
            // Closing first marks the old session and clears its channel contexts, which must not
            // carry over to the reset card. After an earlier power down there is nothing open, so
            // that session keeps its PowerDown mark.
            CloseSession(rs, SessionEnd::NextPowerUp);
            const uint32_t s = OpenSession(rs, item.ReaderId,
                                           op == 1 ? SessionStart::ColdReset : SessionStart::WarmReset);
            if (item.Status == 0 && item.DataOutLen > 0)
                tree.Nodes[s].Atr.assign(out, out + item.DataOutLen);
            Assign(s, row, item);
            outcomeParent = s;
        }
    } else if (code == kIsAbsent && item.Status == 0) {
        // The card went away.
        const uint32_t at = rs.session != kNoNode ? rs.session : rs.node;
        Assign(at, row, item);
        outcomeParent = at;
        CloseSession(rs, SessionEnd::Removal);
        rs.inserted = false;
    } else if (code == kIsPresent || code == kIsAbsent || code == kGetState || code == kGetLastError) {
        // Waits and state queries belong to the reader unless a session runs.
        if (code == kIsPresent && item.Status == 0)
            rs.inserted = true;
        const uint32_t at = rs.session != kNoNode ? rs.session : rs.node;
        Assign(at, row, item);
        outcomeParent = at;
    } else if (item.Status == kStatusNoMedia) {
        // No card (any more): the session is over.
        const uint32_t at = rs.session != kNoNode ? rs.session : rs.node;
        Assign(at, row, item);
        outcomeParent = at;
        if (rs.session != kNoNode)
            CloseSession(rs, SessionEnd::NoCard);
    } else {
        const bool attrQuery = code == kIoctlSmartcardGetAttribute && item.DataInLen >= 4;
        const uint32_t attr = attrQuery ? U32(in) : 0;
        // Only requests that address a card start a session on their own; other requests outside a
        // session stay with the reader.
        const bool opens = code == kIoctlSmartcardTransmit || code == kIoctlSmartcardSetProtocol ||
                           (attrQuery && attr == kAttrAtr);
        // After a completed wait for a card, a first transmit without a reset gives Insertion;
        // without that wait it gives FirstRequest.
        if (rs.session == kNoNode && opens && item.Status != kStatusCancelled)
            OpenSession(rs, item.ReaderId, rs.inserted ? SessionStart::Insertion : SessionStart::FirstRequest);
        if (rs.session != kNoNode) {
            CSessionNode& s = tree.Nodes[rs.session];
            // The answer to setting the protocol overwrites what was known, while the protocol
            // attribute only fills a gap. The ATR attribute likewise leaves an ATR from the reset
            // alone.
            if (item.Status == 0) {
                if (code == kIoctlSmartcardSetProtocol && item.DataOutLen >= 4)
                    s.Protocol = U32(out);
                else if (attrQuery && attr == kAttrAtr && item.DataOutLen > 0 && s.Atr.empty())
                    s.Atr.assign(out, out + item.DataOutLen);
                else if (attrQuery && attr == kAttrProtocol && item.DataOutLen >= 4 && s.Protocol == 0)
                    s.Protocol = U32(out);
            }
            if (code == kIoctlSmartcardTransmit && apdu != nullptr) {
                // The input of a transmit starts with the 8 byte SCARD_IO_REQUEST header, whose
                // first field is the protocol. It is taken only if nothing better is known and
                // ProtocolName has a name for it.
                if (s.Protocol == 0 && item.DataInLen >= 8) {
                    const uint32_t p = U32(in);
                    if (ProtocolName(p) != nullptr)
                        s.Protocol = p;
                }
                FeedTransmit(rs, item, row, failed, *apdu, *resp);
                // FeedTransmit has assigned the row and added its outcome, so the common failure
                // step below must be skipped.
                return;
            }
            Assign(rs.session, row, item);
            outcomeParent = rs.session;
        } else {
            Assign(rs.node, row, item);
            outcomeParent = rs.node;
        }
    }
    if (failed)
        AddOutcome(SessionNodeKind::Failure, outcomeParent, row, item);
}

// Needs an open session. The order of the steps matters: SELECT, channel close and INITIALIZE
// UPDATE change the context themselves, a half-open secure channel is settled next, and what
// remains is an ordinary command in the innermost container.
void CAnalysisBuilder::State::FeedTransmit(ReaderState& rs, const CTraceItem& item, size_t row, bool failed,
                                           const ApduInfo& apdu, const ResponseInfo& resp)
{
    Command c{item, row, failed, apdu, resp};
    c.family = ClassFamily(apdu.Cla);
    c.ch = ChannelOf(apdu.Cla);
    c.sw = resp.HasSw ? static_cast<uint16_t>(resp.Sw1 << 8 | resp.Sw2) : 0;
    c.answered = resp.HasSw && item.Status == 0;
    c.normal = c.answered && SwNormal(c.sw, c.family);
    c.data = item.DataIn.get() + apdu.DataOffset;
    const bool card = c.family != CmdFamily::Reader;
    const uint8_t ins = apdu.Ins;

    // FeedSelect turns down a SELECT of a plain file inside an open context; it then goes on as an
    // ordinary command.
    if (card && ins == 0xA4 && FeedSelect(rs, c))
        return;
    if (card && ins == 0x70 && (apdu.P1 & 0x80) != 0)
        return FeedChannelClose(rs, c);
    if (c.family == CmdFamily::Proprietary && ins == 0x50 && (apdu.Cla & 0xF0) == 0x80)
        return FeedInitializeUpdate(rs, c);
    // A reference on purpose: FeedExternalAuthenticate may clear the entry, and the choice of
    // container below must see that.
    uint32_t& sc = rs.sc[c.ch];
    if (sc != kNoNode && !tree.Nodes[sc].Authenticated && FeedExternalAuthenticate(rs, c))
        return;
    const uint32_t at = sc != kNoNode ? sc : ContainerOf(rs, c.ch);
    // sc can only equal the container when a secure channel is open, and by now that one is
    // authenticated.
    if (at == sc && SecureMessaging(apdu.Cla))
        ++tree.Nodes[sc].Secured;
    Assign(at, row, item);
    // A VERIFY gets a Verification node whatever its result, in place of a Failure node.
    if (card && ins == 0x20)
        return FeedVerify(rs, c, at);
    if (failed)
        AddCommandOutcome(SessionNodeKind::Failure, at, c);
}

// Adds an outcome that also carries the command's header bytes and status word. The row must
// already be assigned to the container.
uint32_t CAnalysisBuilder::State::AddCommandOutcome(SessionNodeKind kind, uint32_t at, const Command& c)
{
    const uint32_t node = AddOutcome(kind, at, c.row, c.item);
    CSessionNode& n = tree.Nodes[node];
    n.HasApdu = true;
    n.Cla = c.apdu.Cla;
    n.Ins = c.apdu.Ins;
    n.P2 = c.apdu.P2;
    n.HasSw = c.resp.HasSw;
    n.Sw = c.sw;
    return node;
}

// Returns false, with nothing changed, when the SELECT does not open a context. Otherwise the row
// goes to a new application node, or to the current one if this repeats its refused SELECT.
bool CAnalysisBuilder::State::FeedSelect(ReaderState& rs, const Command& c)
{
    // SELECT by DF name (an AID) opens an application context; so does a DF
    // by file id or path (the MF 3F00, DFs 7Fxx and 5Fxx); an EF only when
    // nothing is selected yet on the channel.
    const ApduInfo& apdu = c.apdu;
    uint32_t& ctx = rs.app[c.ch];
    const uint8_t p1 = apdu.P1;
    const bool byName = p1 == 0x04;
    bool opens = byName || p1 == 0x01 || p1 == 0x08 || p1 == 0x09;
    // With an application open, 2FE2 is taken as a plain file and 7F10 as a DF. The length is
    // tested first, so empty data is not read.
    if (p1 == 0x00)
        opens = apdu.DataLength != 2 || c.data[0] == 0x3F || c.data[0] == 0x7F || c.data[0] == 0x5F;
    if (ctx == kNoNode)
        opens = true;
    if (!opens)
        return false;
    // Compares the selection kind and the exact data. RowCount 1 means nothing but the SELECT has
    // happened in that context yet.
    const bool sameAsOpen = ctx != kNoNode && tree.Nodes[ctx].RowCount == 1 && tree.Nodes[ctx].SelectByName == byName &&
                            tree.Nodes[ctx].Target.size() == apdu.DataLength &&
                            (apdu.DataLength == 0 ||
                             std::memcmp(tree.Nodes[ctx].Target.data(), c.data, apdu.DataLength) == 0);
    uint32_t node;
    if (sameAsOpen && !tree.Nodes[ctx].Selected) {
        // The same SELECT again (after 6Cxx, or tried twice).
        node = ctx;
    } else {
        // Parented to the session rather than to the previous application, so contexts stand side
        // by side.
        node = NewNode(SessionNodeKind::Application, rs.session, c.item.ReaderId);
        ++stats.Applications;
        CSessionNode& n = tree.Nodes[node];
        n.Channel = c.ch;
        n.SelectByName = byName;
        n.Target.assign(c.data, c.data + apdu.DataLength);
        if (byName)
            n.Known = FindAidName(c.data, apdu.DataLength);
    }
    CSessionNode& n = tree.Nodes[node];
    n.Selected = c.normal;
    n.HasSw = c.resp.HasSw;
    n.Sw = c.sw;
    n.Status = c.item.Status;
    // A refused SELECT keeps its own node, but an earlier application stays current and takes the
    // following commands. Only when nothing was selected does a refused one become the context.
    if (c.normal || ctx == kNoNode || ctx == node) {
        ctx = node;
        rs.sc[c.ch] = kNoNode;  // selecting ends a secure channel
    }
    Assign(node, c.row, c.item);
    return true;
}

void CAnalysisBuilder::State::FeedChannelClose(ReaderState& rs, const Command& c)
{
    // MANAGE CHANNEL close: the channel's context ends with it.
    const uint32_t at = ContainerOf(rs, c.ch);
    Assign(at, c.row, c.item);
    if (c.failed)
        AddOutcome(SessionNodeKind::Failure, at, c.row, c.item);
    // P2 names the channel to close, 0 meaning the one the command came on: P2 = 02 on channel 0
    // clears channel 2.
    const int closed = c.apdu.P2 != 0 ? c.apdu.P2 : c.ch;
    // Channel 0 is never cleared here, and the upper bound keeps a stray P2 from indexing past the
    // arrays.
    if (c.normal && closed > 0 && closed < kChannels) {
        rs.app[static_cast<size_t>(closed)] = kNoNode;
        rs.sc[static_cast<size_t>(closed)] = kNoNode;
    }
}

void CAnalysisBuilder::State::FeedInitializeUpdate(ReaderState& rs, const Command& c)
{
    // INITIALIZE UPDATE: a secure channel is being opened. The answer: key
    // diversification data (10), key version, SCP identifier, ...
    const uint32_t node = NewNode(SessionNodeKind::SecureChannel, ContainerOf(rs, c.ch), c.item.ReaderId);
    ++stats.SecureChannels;
    CSessionNode& n = tree.Nodes[node];
    n.Channel = c.ch;
    // Twelve bytes are needed because index 11 is read; with a shorter answer the version stays -1
    // and the protocol 0.
    if (c.normal && c.resp.DataLength >= 12) {
        const uint8_t* r = c.item.DataOut.get() + c.resp.DataOffset;
        n.KeyVersion = r[10];
        n.Scp = r[11] == 0x02 ? 2 : r[11] == 0x03 ? 3 : 0;
    }
    n.HasSw = c.resp.HasSw;
    n.Sw = c.sw;
    n.HasApdu = true;
    n.Cla = c.apdu.Cla;
    n.Ins = c.apdu.Ins;
    n.Status = c.item.Status;
    // An accepted one replaces whatever secure channel was current on this logical channel. It
    // stays pending, with SecurityLevel -1, until FeedExternalAuthenticate settles it.
    rs.sc[c.ch] = c.normal ? node : kNoNode;
    // A refusal shows in the node itself.
    Assign(node, c.row, c.item);
}

// Called for the next command on a channel whose secure channel is not authenticated yet. True
// means the row was taken; false means the pending channel was dropped and the caller must place
// the row.
bool CAnalysisBuilder::State::FeedExternalAuthenticate(ReaderState& rs, const Command& c)
{
    uint32_t& sc = rs.sc[c.ch];
    CSessionNode& n = tree.Nodes[sc];
    if (c.family != CmdFamily::Proprietary || c.apdu.Ins != 0x82 || n.SecurityLevel >= 0) {
        sc = kNoNode;  // something else came first: no secure channel
        return false;
    }
    // EXTERNAL AUTHENTICATE: P1 is the security level.
    n.SecurityLevel = c.apdu.P1;
    // Stricter than Command::normal: a warning such as 6300 does not open the secure channel.
    n.Authenticated = c.answered && c.sw == 0x9000;
    n.HasSw = c.resp.HasSw;
    n.Sw = c.sw;
    n.Cla = c.apdu.Cla;
    n.Ins = c.apdu.Ins;
    n.Status = c.item.Status;
    // The index is saved because sc is cleared on a refusal, while the row still belongs to this
    // node.
    const uint32_t node = sc;
    if (!n.Authenticated)
        sc = kNoNode;
    // A refusal shows in the node itself.
    Assign(node, c.row, c.item);
    return true;
}

// The caller has already assigned the row to at; this adds the Verification node below it and
// counts the result.
void CAnalysisBuilder::State::FeedVerify(ReaderState& rs, const Command& c, uint32_t at)
{
    // VERIFY: P2 is the reference; no data asks for the state.
    const uint32_t v = AddCommandOutcome(SessionNodeKind::Verification, at, c);
    CSessionNode& n = tree.Nodes[v];
    const uint32_t ctx = rs.app[c.ch];
    n.Family = ctx != kNoNode ? tree.Nodes[ctx].Known.Family : AidFamily::Unknown;
    const bool query = c.apdu.DataLength == 0;
    const bool sim = c.family == CmdFamily::Sim;
    const uint16_t sw = c.sw;
    if (!c.answered)
        n.Verify = VerifyResult::Other;
    else if ((sw & 0xFFF0) == 0x63C0) {
        // The low digit is the number of tries left: 63C2 with data is Failed with 2 left, 63C0
        // with data is Blocked, and 63C3 without data is a Query.
        n.TriesLeft = sw & 0x0F;
        n.Verify = query ? VerifyResult::Query : n.TriesLeft == 0 ? VerifyResult::Blocked : VerifyResult::Failed;
    } else if (sw == 0x9000)
        n.Verify = query ? VerifyResult::Query : VerifyResult::Passed;
    else if (sw == 0x6983 || (sim && sw == 0x9840))
        n.Verify = VerifyResult::Blocked;
    else if (sw == 0x6300 || (sim && sw == 0x9804))
        n.Verify = VerifyResult::Failed;
    else
        n.Verify = VerifyResult::Other;
    // Starting from VerifyFailed makes VerifyResult::Other, such as an unanswered VERIFY, count
    // there too.
    Outcome o = Outcome::VerifyFailed;
    switch (n.Verify) {
    case VerifyResult::Passed: o = Outcome::VerifyPassed; break;
    case VerifyResult::Blocked: o = Outcome::VerifyBlocked; break;
    case VerifyResult::Query: o = Outcome::VerifyQuery; break;
    default: break;
    }
    ++stats.Outcomes[static_cast<int>(o)];
}

// Touches counters only, so it does not depend on the session state. The totals take every row,
// the instruction, status word and duration tables just transmits.
void CAnalysisBuilder::State::FeedStats(const CTraceItem& item, bool failed, const ApduInfo* apdu,
                                        const ResponseInfo* resp)
{
    ++stats.Rows;
    ++stats.Readers[item.ReaderId];
    ++stats.Requests[item.CmdId];
    ++stats.Statuses[item.Status];
    // Every row counts as ok or failed here, and FeedVerify adds a second count for a VERIFY, so
    // the outcomes do not add up to Rows.
    ++stats.Outcomes[static_cast<int>(failed ? Outcome::Failed : Outcome::Ok)];
    if (item.HasTiming)
        stats.HasTiming = true;

    const int64_t second = LocalSecond(item.TimeInsert);
    // Keeps the earliest second seen, not simply that of the first row, so offsets from it cannot
    // be negative.
    if (!haveFirstSecond || second < stats.FirstSecond) {
        stats.FirstSecond = second;
        haveFirstSecond = true;
    }
    if (lastRate == nullptr || lastRateReader != item.ReaderId) {
        lastRate = &rates[item.ReaderId];
        lastRateReader = item.ReaderId;
    }
    auto& per = lastRate->perSecond;
    // Rows mostly arrive in time order, so comparing with the last entry is enough. Seconds 10,
    // 11, 10 leave three entries and an unsorted mark.
    if (!per.empty() && per.back().first == second)
        ++per.back().second;
    else {
        if (!per.empty() && second < per.back().first)
            lastRate->sorted = false;
        per.emplace_back(second, 1);
    }

    if (item.CmdId != kIoctlSmartcardTransmit)
        return;
    ++stats.Transmits;
    if (apdu != nullptr) {
        const size_t key = StatsSlot(ClassFamily(apdu->Cla)) * 256 + apdu->Ins;
        if (insCount[key]++ == 0)
            insCla[key] = apdu->Cla;
        if (item.HasTiming)
            insDurations[key].push_back(item.Duration);
    }
    if (resp != nullptr && resp->HasSw)
        ++swCount[static_cast<size_t>(resp->Sw1) << 8 | resp->Sw2];
    if (item.HasTiming)
        durations.push_back(item.Duration);
}

CAnalysisBuilder::CAnalysisBuilder() : m_state(new State) {}

CAnalysisBuilder::~CAnalysisBuilder()
{
    delete m_state;
}

// A row without an item is passed over and does not count in FedRows. A transmit whose command
// does not parse is still counted and assigned, but reaches the steps with a null apdu.
void CAnalysisBuilder::Feed(const IDecodeList& list, size_t row)
{
    const CTraceItem* item = list.GetDecodeItem(row);
    if (item == nullptr)
        return;
    const bool failed = RowFailed(list, row);
    ApduInfo apdu;
    ResponseInfo resp;
    const bool transmit = item->CmdId == kIoctlSmartcardTransmit;
    const bool hasApdu = transmit && ParseTransmitApdu(*item, apdu) && apdu.Case != ApduCase::None;
    if (transmit)
        ParseTransmitResponse(*item, resp);
    m_state->FeedStats(*item, failed, hasApdu ? &apdu : nullptr, transmit ? &resp : nullptr);
    m_state->FeedSessions(*item, row, failed, hasApdu ? &apdu : nullptr, &resp);
}

size_t CAnalysisBuilder::FedRows() const
{
    return m_state->tree.Rows.size();
}

void CAnalysisBuilder::Reserve(size_t rows)
{
    // Purely a matter of speed: a trace may need more nodes than this, so NewNode can still move
    // them.
    CSessionTree& t = m_state->tree;
    t.Rows.reserve(t.Rows.size() + rows);
    t.RowNode.reserve(t.RowNode.size() + rows);
    // Address space only: the pages are touched as nodes are made.
    t.Nodes.reserve(t.Nodes.size() + rows / 2 + 16);
    m_state->durations.reserve(m_state->durations.size() + rows);
}

CTraceAnalysis CAnalysisBuilder::Result() const
{
    // Copies the tree and leaves the state alone, so it can be called repeatedly while rows are
    // arriving.
    CTraceAnalysis a;
    a.Sessions = m_state->tree;
    m_state->Summarise(a);
    return a;
}

CTraceAnalysis CAnalysisBuilder::Take()
{
    CTraceAnalysis a;
    // The tree can be moved out first because Summarise reads only the counters. The fresh State
    // afterwards brings back the root node, which the moved-from tree no longer has.
    a.Sessions = std::move(m_state->tree);
    m_state->Summarise(a);
    delete m_state;
    m_state = new State;
    return a;
}

// Writes into a alone. The sorted lists and the histogram are empty in the running stats, so
// repeated calls do not add up.
void CAnalysisBuilder::State::Summarise(CTraceAnalysis& a) const
{
    const State* m_state = this;
    a.Stats = m_state->stats;
    CTraceStats& s = a.Stats;

    // Keys run by family, then INS, and the stable sort afterwards keeps that order among equal
    // counts. The status words below are handled alike.
    for (size_t key = 0; key < m_state->insCount.size(); ++key) {
        if (m_state->insCount[key] == 0)
            continue;
        CInsStats is;
        is.Family = kStatsFamilies[key / 256];
        is.Ins = static_cast<uint8_t>(key % 256);
        is.Cla = m_state->insCla[key];
        is.Count = m_state->insCount[key];
        is.Duration = SummariseDurations(m_state->insDurations[key]);
        s.Ins.push_back(is);
    }
    std::stable_sort(s.Ins.begin(), s.Ins.end(),
                     [](const CInsStats& x, const CInsStats& y) { return x.Count > y.Count; });
    for (size_t sw = 0; sw < m_state->swCount.size(); ++sw)
        if (m_state->swCount[sw] != 0)
            s.Sw.emplace_back(static_cast<uint16_t>(sw), m_state->swCount[sw]);
    std::stable_sort(s.Sw.begin(), s.Sw.end(), [](const auto& x, const auto& y) { return x.second > y.second; });

    s.Durations = SummariseDurations(m_state->durations);
    for (uint64_t d : m_state->durations) {
        int bin = 0;
        // An upper edge belongs to its own bin: 100 units go to bin 0, 101 to bin 1. Anything
        // above 5 s stops at bin 18, for which no edge is asked.
        while (bin < kDurationBins - 1 && d > DurationBinEdge(bin))
            ++bin;
        ++s.DurationHistogram[bin];
    }

    for (const auto& [reader, rate] : m_state->rates) {
        CRateSeries series;
        series.ReaderId = reader;
        auto per = rate.perSecond;
        // Sorting brings equal seconds together and merging adds them: (10,1), (11,1), (10,1)
        // become (10,2), (11,1). Without it a second could appear twice and Peak come out too low.
        if (!rate.sorted) {
            std::stable_sort(per.begin(), per.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
            std::vector<std::pair<int64_t, uint32_t>> merged;
            for (const auto& p : per) {
                if (!merged.empty() && merged.back().first == p.first)
                    merged.back().second += p.second;
                else
                    merged.push_back(p);
            }
            per = std::move(merged);
        }
        for (auto& p : per) {
            // Done on the local copy, so the stored series keeps absolute seconds even if
            // FirstSecond moves back later.
            p.first -= s.FirstSecond;
            series.Peak = std::max(series.Peak, p.second);
        }
        series.PerSecond = std::move(per);
        s.Rate.push_back(std::move(series));
    }
}

CTraceAnalysis AnalyseList(const IDecodeList& list, const CFilter* filter, const AnalysisReaderLookup& reader,
                           const AnalysisProgress& progress)
{
    CAnalysisBuilder builder;
    const size_t total = list.GetDecodeCount();
    builder.Reserve(total);
    for (size_t row = 0; row < total; ++row) {
        // Asked at row 0 and then at every 65536th row; on false the loop ends and the rows fed so
        // far form the result.
        if (progress && row % 65536 == 0 && !progress(row, total))
            break;
        if (filter != nullptr && !filter->IsEmpty()) {
            const CTraceItem* item = list.GetDecodeItem(row);
            // The item is used only before Release. Rows the filter drops are not fed, yet their
            // list positions still count, so Rows can have gaps.
            if (item == nullptr || !filter->Matches(*item, reader ? reader(item->ReaderId) : nullptr)) {
                list.Release();
                continue;
            }
        }
        builder.Feed(list, row);
        list.Release();
    }
    if (progress)
        progress(total, total);
    return builder.Take();
}
