// The trace seen from above: card sessions with their application contexts,
// secure channels and outcomes (the sessions tree), and the statistics of a
// trace (counts, durations, requests per second).
//
// Both are built in one pass over the rows of the command list, in list
// order, by CAnalysisBuilder. The builder takes rows one at a time, so a
// window can feed it the rows of a recording as they arrive and a worker
// thread can feed it a large trace in chunks with progress. GUI-free; a
// builder is used by one thread at a time, a finished CTraceAnalysis is a
// value that may be read from any thread.
#pragma once

#include "decode/AidNames.h"
#include "text/Instructions.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class CFilter;
class IDecodeList;
struct CTraceItem;
struct ReaderInfo;

inline constexpr uint32_t kNoNode = 0xFFFFFFFFu;

// ---- the sessions tree ---------------------------------------------------------

enum class SessionNodeKind : uint8_t {
    Trace = 0,      // the root: one per analysis
    Reader,         // the rows of one reader
    Session,        // a card session: power-up (or first request) to power-down or removal
    Application,    // an application context: a SELECT to the next one on its channel
    SecureChannel,  // a GlobalPlatform secure channel (INITIALIZE UPDATE + EXTERNAL AUTHENTICATE)
    Verification,   // one PIN verification (VERIFY)
    Failure,        // one failed exchange
};

// "trace", "reader", "session", "application", "secure_channel",
// "verification", "failure": the kind as written in JSON.
const char* SessionNodeKindName(SessionNodeKind kind);

// How a card session began and ended.
enum class SessionStart : uint8_t { ColdReset, WarmReset, Insertion, FirstRequest };
enum class SessionEnd : uint8_t { Open, PowerDown, Removal, NoCard, NextPowerUp };

enum class VerifyResult : uint8_t { Passed, Failed, Blocked, Query, Other };

struct CSessionNode {
    SessionNodeKind Kind = SessionNodeKind::Trace;
    uint32_t Parent = kNoNode;
    std::vector<uint32_t> Children;
    uint32_t ReaderId = 0;

    // The rows the node holds: the first and the last (list positions) with
    // their item numbers, and how many there are.
    size_t FirstRow = 0, LastRow = 0;
    uint32_t FirstItem = 0, LastItem = 0;
    uint64_t RowCount = 0;

    // Timing (100 ns units, since 1601): the earliest start (completion
    // minus duration) and the latest completion of its rows; only when
    // every row of it carries timing.
    bool HasTiming = true;
    uint64_t Start = 0, End = 0;

    // Session: how it began and ended, the ATR, the protocol (1 T=0, 2 T=1,
    // ... as in SCARD_IO_REQUEST; 0 unknown).
    SessionStart Began = SessionStart::FirstRequest;
    SessionEnd Ended = SessionEnd::Open;
    std::vector<uint8_t> Atr;
    uint32_t Protocol = 0;

    // Application: the logical channel, what was selected (the AID or DF
    // name with SelectByName; else the file id or path), its known name,
    // whether the card accepted it and the SELECT's status word.
    int Channel = 0;
    bool SelectByName = false;
    std::vector<uint8_t> Target;
    AidName Known{nullptr, AidFamily::Unknown};
    bool Selected = true;
    uint16_t Sw = 0;  // Application: SELECT; Verification, Failure: the answer (when HasSw)
    bool HasSw = false;

    // Secure channel: SCP02 or SCP03 (0 unknown), the key version, the
    // security level of EXTERNAL AUTHENTICATE (-1 when it was not sent),
    // whether it was accepted, and how many commands after it were sent
    // with the class byte's secure messaging bits.
    int Scp = 0;
    int KeyVersion = -1;
    int SecurityLevel = -1;
    bool Authenticated = false;
    uint64_t Secured = 0;

    // Verification and failure: the request, the command's class,
    // instruction and P2 (the key reference), the completion status.
    uint32_t Request = 0;
    uint32_t Status = 0;
    bool HasApdu = false;
    uint8_t Cla = 0, Ins = 0, P2 = 0;
    VerifyResult Verify = VerifyResult::Other;
    int TriesLeft = -1;
    AidFamily Family = AidFamily::Unknown;  // of the application it was sent to
};

// The tree: Nodes[0] is the root; RowNode gives, for each row fed (by the
// row's index among the rows fed), the innermost session, application or
// secure channel node that holds it, or the reader node.
struct CSessionTree {
    std::vector<CSessionNode> Nodes;
    std::vector<size_t> Rows;       // the row of the list for each fed row
    std::vector<uint32_t> RowNode;  // parallel to Rows
    // Whether node a is node b or lies inside it.
    bool Inside(uint32_t a, uint32_t b) const;
    // The rows of the list that a node holds, in order.
    std::vector<size_t> NodeRows(uint32_t node) const;
};

// One line about a node, without its rows: "card session: cold reset,
// ATR 3B 02 14 50, T=1, ended by power down".
std::string SessionNodeText(const CSessionNode& node);

// ---- statistics ----------------------------------------------------------------------

struct CDurationSummary {
    uint64_t Count = 0;
    // In 100 ns units. Median and p95 by nearest rank: the value at rank
    // ceil(p * count) of the sorted durations.
    uint64_t Min = 0, Median = 0, P95 = 0, Max = 0;
};

struct CInsStats {
    // The family of its class byte (ClassFamily: interindustry, proprietary,
    // SIM or reader; an INS means something else in each), named by
    // CmdFamilyName.
    CmdFamily Family = CmdFamily::Interindustry;
    uint8_t Ins = 0;
    uint8_t Cla = 0;  // the class of its first command (for naming)
    uint64_t Count = 0;
    CDurationSummary Duration;  // Count 0 without timing
};

struct CRateSeries {
    uint32_t ReaderId = 0;
    // (second since the trace's first second, requests in that second),
    // ascending, seconds without requests left out.
    std::vector<std::pair<int64_t, uint32_t>> PerSecond;
    uint32_t Peak = 0;
};

// Histogram of the transmit durations: bins with the upper edges below
// (100 ns units) and one more bin for everything above the last edge.
inline constexpr int kDurationBins = 19;
// The upper edge of bin i (i < kDurationBins - 1), in 100 ns units:
// 10 us, 20 us, 50 us, 100 us ... 5 s.
uint64_t DurationBinEdge(int i);

enum class Outcome : uint8_t { Ok = 0, Failed, VerifyPassed, VerifyFailed, VerifyBlocked, VerifyQuery };
inline constexpr int kOutcomes = 6;
// "ok", "failed", "pin_passed", "pin_failed", "pin_blocked", "pin_query"
const char* OutcomeName(Outcome outcome);

struct CTraceStats {
    uint64_t Rows = 0;
    uint64_t Transmits = 0;
    bool HasTiming = false;  // some row carries timing
    uint64_t Sessions = 0, Applications = 0, SecureChannels = 0;

    std::map<uint32_t, uint64_t> Readers;           // reader id -> rows
    std::map<uint32_t, uint64_t> Requests;          // request code -> rows
    std::map<uint32_t, uint64_t> Statuses;          // completion status -> rows
    std::vector<CInsStats> Ins;                     // by count (most first), then family and INS
    std::vector<std::pair<uint16_t, uint64_t>> Sw;  // by count (most first), then SW
    uint64_t Outcomes[kOutcomes] = {};
    CDurationSummary Durations;  // of every transmit with timing
    uint64_t DurationHistogram[kDurationBins] = {};
    // The requests per second: the first second (local time of the first
    // row, in seconds since 1601) and a series per reader, by reader id.
    int64_t FirstSecond = 0;
    std::vector<CRateSeries> Rate;
};

struct CTraceAnalysis {
    CSessionTree Sessions;
    CTraceStats Stats;
};

// ---- building -----------------------------------------------------------------------

class CAnalysisBuilder {
public:
    CAnalysisBuilder();
    ~CAnalysisBuilder();
    CAnalysisBuilder(const CAnalysisBuilder&) = delete;
    CAnalysisBuilder& operator=(const CAnalysisBuilder&) = delete;

    // Takes one row: the item at `row` of the list (its neighbours are used
    // for the failure rule). Rows are fed in list order; rows left out (by a
    // filter) are simply not fed.
    void Feed(const IDecodeList& list, size_t row);
    // Rows fed so far.
    size_t FedRows() const;
    // The analysis of the rows fed so far; the builder can go on taking rows.
    CTraceAnalysis Result() const;
    // The same without a copy; the builder is empty afterwards.
    CTraceAnalysis Take();
    // Room for that many more rows (a hint).
    void Reserve(size_t rows);

    struct State;

private:
    State* m_state;
};

// The rows of a list (those a filter keeps, all without one) at once.
// reader gives an item's reader for the filter (may be empty). progress
// (may be empty) is called now and then with the rows done and the total; it
// returns false to stop early (the result then holds the rows done).
using AnalysisReaderLookup = std::function<const ReaderInfo*(uint32_t readerId)>;
using AnalysisProgress = std::function<bool(size_t done, size_t total)>;
CTraceAnalysis AnalyseList(const IDecodeList& list, const CFilter* filter = nullptr,
                           const AnalysisReaderLookup& reader = {}, const AnalysisProgress& progress = {});

// The failure rule of the whole program (what `failed` means in filters),
// applied to a row of the list.
bool RowFailed(const IDecodeList& list, size_t row);
