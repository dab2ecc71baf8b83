/*
 * Turns the results of a trace analysis into output strings: text, JSON and CSV for the
 * statistics, text and JSON for the session tree, and a filter expression for a single tree node.
 * The tree writers start at node 0, take its children as the readers and recurse through child
 * indices, appending to one shared output string. SessionNodeLine builds the one-line description
 * of a node, and both the text and the JSON tree use it, so a change of wording there shows up in
 * both. Reader names come from a callback that may be empty; without one, or when it returns an
 * empty string, the reader is shown by number alone. The functions keep no state between calls.
 */
#include "analysis/AnalysisText.h"

#include "decode/Decode.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

// Writes two upper-case digits per byte, high nibble first. With spaced set, a blank goes between
// bytes but not before the first: 3B 9F gives "3B 9F", otherwise "3B9F". An empty vector gives an
// empty string.
std::string Hex(const std::vector<uint8_t>& b, bool spaced)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (spaced && i > 0)
            s += ' ';
        s += kDigits[b[i] >> 4];
        s += kDigits[b[i] & 15];
    }
    return s;
}

// Pads to eight digits and adds no prefix, so 0x312A becomes "0000312A". RequestName puts "0x" in
// front itself, while the JSON and CSV code columns use the bare digits.
std::string Hex32(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08" PRIX32, v);
    return buf;
}

std::string Num(uint64_t v)
{
    return std::to_string(v);
}

// A JSON string: quotes, backslash and control characters escaped, byte
// sequences that are not UTF-8 replaced by U+FFFD.
void AppendJson(std::string& out, const std::string& s)
{
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // The lead byte fixes the sequence length. C0 and C1 could start nothing but overlong
        // forms, and F5 and above would pass U+10FFFF, so these get 0, as does a stray
        // continuation byte.
        size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        // The length check has to come before the loop below: it keeps p[i + k] inside the string
        // when a sequence is cut off at the end.
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k)
            ok = (p[i + k] & 0xC0) == 0x80;
        if (ok && len == 3) {
            // The low six bits are left out because the limits tested lie on multiples of 64. E0
            // 9F BF gives 0x7C0 and is refused as overlong; ED A0 80 gives 0xD800 and is refused
            // as a surrogate; E2 82 AC gives 0x2080 and passes.
            const unsigned v = (c & 0x0F) << 12 | (p[i + 1] & 0x3F) << 6;
            ok = v >= 0x800 && (v < 0xD800 || v > 0xDFFF);
        }
        if (ok && len == 4) {
            // Here the lead byte and the first continuation byte are enough, as the limits are
            // multiples of 0x1000. F0 8F gives 0xF000, which is overlong; F4 90 gives 0x110000,
            // which is past the last code point.
            const unsigned v = (c & 0x07) << 18 | (p[i + 1] & 0x3F) << 12;
            ok = v >= 0x10000 && v <= 0x10FFFF;
        }
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            // Moving on by one byte, not by len, lets the scan pick up again at a valid character
            // right after the bad one. A cut-off E2 82 therefore yields two replacement
            // characters, one per byte.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    out += '"';
}

std::string Json(const std::string& s)
{
    std::string out;
    AppendJson(out, s);
    return out;
}

// The "null" returned for a null pointer is the bare JSON literal, without quotes, so a reader of
// the output can tell an unknown name from an empty one.
std::string JsonOrNull(const char* s)
{
    return s != nullptr ? Json(s) : "null";
}

// A CSV cell: quoted when it holds a comma, a quote or a line break; a cell
// that a spreadsheet would take for a formula gets a ' in front.
std::string Csv(const std::string& s)
{
    // The apostrophe is added before the test for quoting, so both rules can apply to one cell:
    // =a,b comes out as "'=a,b" with the double quotes around it.
    std::string v = s;
    if (!v.empty() && (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@' || v[0] == '\t' || v[0] == '\r'))
        v.insert(v.begin(), '\'');
    if (v.find_first_of(",\"\r\n") == std::string::npos)
        return v;
    std::string q = "\"";
    for (char c : v) {
        // A quote inside a quoted cell is written twice, so a"b becomes "a""b".
        if (c == '"')
            q += '"';
        q += c;
    }
    return q + "\"";
}

// A code without a known name falls back to its hex value, so the result can be shown or used as a
// JSON string without a null check.
std::string RequestName(uint32_t code)
{
    const char* n = RequestCodeName(code);
    return n != nullptr ? std::string(n) : "0x" + Hex32(code);
}

// These words go into the JSON as values, so changing one affects whoever parses the output;
// StartText holds the wording for people. The switch has no default, which lets a compiler that
// warns about unhandled enumerators point out a new one. A value outside the enumerators yields
// "?".
const char* StartName(SessionStart s)
{
    switch (s) {
    case SessionStart::ColdReset: return "cold_reset";
    case SessionStart::WarmReset: return "warm_reset";
    case SessionStart::Insertion: return "insertion";
    case SessionStart::FirstRequest: return "first_request";
    }
    return "?";
}

const char* StartText(SessionStart s)
{
    switch (s) {
    case SessionStart::ColdReset: return "cold reset";
    case SessionStart::WarmReset: return "warm reset";
    case SessionStart::Insertion: return "card inserted";
    case SessionStart::FirstRequest: return "no power-up seen";
    }
    return "?";
}

// The JSON counterpart of EndText: a new SessionEnd value needs an entry in both, or the reports
// show "?" for it.
const char* EndName(SessionEnd e)
{
    switch (e) {
    case SessionEnd::Open: return "open";
    case SessionEnd::PowerDown: return "power_down";
    case SessionEnd::Removal: return "removal";
    case SessionEnd::NoCard: return "no_card";
    case SessionEnd::NextPowerUp: return "next_power_up";
    }
    return "?";
}

const char* EndText(SessionEnd e)
{
    switch (e) {
    case SessionEnd::Open: return "still open at the end";
    case SessionEnd::PowerDown: return "ended by power down";
    case SessionEnd::Removal: return "ended by the card's removal";
    case SessionEnd::NoCard: return "ended: no card";
    case SessionEnd::NextPowerUp: return "ended by the next power-up";
    }
    return "?";
}

// Used for the JSON "result" field; the text form is built inside SessionNodeLine, because it also
// has to carry the number of tries left.
const char* VerifyName(VerifyResult v)
{
    switch (v) {
    case VerifyResult::Passed: return "passed";
    case VerifyResult::Failed: return "failed";
    case VerifyResult::Blocked: return "blocked";
    case VerifyResult::Query: return "query";
    case VerifyResult::Other: return "other";
    }
    return "?";
}

// Splits the status word into its two bytes, so 0x6A82 becomes 6A and 82, and puts the four digits
// in front of the meaning. When the node has an APDU, class and instruction go along too, so the
// meaning can depend on the command.
std::string SwWords(const CSessionNode& n)
{
    const uint8_t sw1 = static_cast<uint8_t>(n.Sw >> 8), sw2 = static_cast<uint8_t>(n.Sw);
    return SwText(n.Sw) + " " + (n.HasApdu ? SwMeaning(sw1, sw2, n.Cla, n.Ins) : SwMeaning(sw1, sw2));
}

// A selection that is not by name is told apart by length alone: up to two bytes count as a file,
// longer targets as a path. An empty target thus reports "file", which agrees with the "file MF"
// that SessionNodeLine writes.
std::string InsNameOf(uint8_t cla, uint8_t ins)
{
    const char* name = InsName(cla, ins);
    if (name != nullptr)
        return name;
    char buf[16];
    std::snprintf(buf, sizeof buf, "INS %02X", ins);
    return buf;
}

std::string SelectKind(const CSessionNode& n)
{
    if (n.SelectByName)
        return "name";
    return n.Target.size() <= 2 ? "file" : "path";
}

std::string ReaderLine(const CSessionNode& n, const AnalysisReaderName& name)
{
    std::string s = "reader " + Num(n.ReaderId);
    // The callback is tested before the call because calling an empty std::function throws.
    const std::string nm = name ? name(n.ReaderId) : std::string();
    if (!nm.empty())
        s += " \"" + nm + "\"";
    return s;
}

// Appends one node and, by recursion, its subtree as an object. It writes no comma or line break
// after the closing brace; the caller adds these, since it alone knows whether a sibling follows.
// index must be valid in t.Nodes, and the child links must not form a cycle or the recursion would
// not end.
void AppendNodeJson(std::string& out, const CSessionTree& t, uint32_t index, const AnalysisReaderName& name, int depth)
{
    const CSessionNode& n = t.Nodes[index];
    const std::string pad(static_cast<size_t>(depth) * 2, ' ');
    out += pad + "{\"kind\": " + Json(SessionNodeKindName(n.Kind));
    out += ", \"text\": " + Json(SessionNodeLine(n, name));
    out += ", \"first\": {\"row\": " + Num(n.FirstRow) + ", \"item\": " + Num(n.FirstItem) + "}";
    out += ", \"last\": {\"row\": " + Num(n.LastRow) + ", \"item\": " + Num(n.LastItem) + "}";
    out += ", \"rows\": " + Num(n.RowCount);
    // Without timing or rows there is no span to subtract, and null keeps that apart from a real
    // duration of 0.000.
    out += ", \"duration_ms\": " + (n.HasTiming && n.RowCount > 0 ? DurationMs(n.End - n.Start) : "null");
    switch (n.Kind) {
    case SessionNodeKind::Reader: {
        const std::string nm = name ? name(n.ReaderId) : std::string();
        out += ", \"reader\": " + Num(n.ReaderId) + ", \"name\": " + (nm.empty() ? "null" : Json(nm));
        break;
    }
    case SessionNodeKind::Session: {
        out += ", \"start\": " + Json(StartName(n.Began)) + ", \"end\": " + Json(EndName(n.Ended));
        out += ", \"atr\": " + (n.Atr.empty() ? "null" : Json(Hex(n.Atr, false)));
        // Two cases end up as null here: protocol 0, and a protocol for which ProtocolName has no
        // name. The text line still prints the number in the second case.
        out += ", \"protocol\": " + JsonOrNull(n.Protocol != 0 ? ProtocolName(n.Protocol) : nullptr);
        break;
    }
    case SessionNodeKind::Application:
        out += ", \"channel\": " + Num(static_cast<uint64_t>(n.Channel));
        out += ", \"select\": " + Json(SelectKind(n)) + ", \"target\": " + Json(Hex(n.Target, false));
        out += ", \"name\": " + JsonOrNull(n.Known.Name);
        out += std::string(", \"selected\": ") + (n.Selected ? "true" : "false");
        out += ", \"sw\": " + (n.HasSw ? Json(SwText(n.Sw)) : "null");
        break;
    case SessionNodeKind::SecureChannel:
        out += ", \"channel\": " + Num(static_cast<uint64_t>(n.Channel));
        out += ", \"scp\": " + (n.Scp != 0 ? Json("SCP0" + Num(static_cast<uint64_t>(n.Scp))) : "null");
        // Negative values of KeyVersion and SecurityLevel mean "not known" and must be caught
        // before the cast, which would make them huge. The JSON holds these as decimal numbers
        // while the text uses hex: key version 0x20 is 32 here and "20" there.
        out += ", \"key_version\": " + (n.KeyVersion >= 0 ? Num(static_cast<uint64_t>(n.KeyVersion)) : "null");
        out += ", \"security_level\": " + (n.SecurityLevel >= 0 ? Num(static_cast<uint64_t>(n.SecurityLevel)) : "null");
        out += ", \"level\": " + (n.SecurityLevel >= 0 ? Json(SecurityLevelText(n.SecurityLevel)) : "null");
        out += std::string(", \"authenticated\": ") + (n.Authenticated ? "true" : "false");
        out += ", \"secured\": " + Num(n.Secured);
        break;
    case SessionNodeKind::Verification: {
        char ref[8];
        std::snprintf(ref, sizeof ref, "%02X", n.P2);
        out += ", \"reference\": " + Json(ref);
        out += ", \"reference_name\": " + JsonOrNull(PinReferenceName(n.Family, n.P2));
        out += ", \"result\": " + Json(VerifyName(n.Verify));
        out += ", \"tries_left\": " + (n.TriesLeft >= 0 ? Num(static_cast<uint64_t>(n.TriesLeft)) : "null");
        out += ", \"sw\": " + (n.HasSw ? Json(SwText(n.Sw)) : "null");
        break;
    }
    case SessionNodeKind::Failure:
        out += ", \"request\": " + Json(RequestName(n.Request));
        out += ", \"status\": " + Json(NtStatusName(n.Status));
        out += ", \"ins\": " + (n.HasApdu ? Json(InsNameOf(n.Cla, n.Ins)) : "null");
        out += ", \"sw\": " + (n.HasSw ? Json(SwText(n.Sw)) : "null");
        break;
    case SessionNodeKind::Trace: break;
    }
    out += ", \"children\": [";
    // A leaf is closed on the same line; otherwise each child starts on its own line and the
    // closing bracket is indented like the node itself.
    if (n.Children.empty()) {
        out += "]}";
        return;
    }
    out += "\n";
    for (size_t i = 0; i < n.Children.size(); ++i) {
        AppendNodeJson(out, t, n.Children[i], name, depth + 1);
        out += i + 1 < n.Children.size() ? ",\n" : "\n";
    }
    out += pad + "]}";
}

// Walks the tree depth first, so a node's line is followed directly by those of its descendants,
// each level indented by two more blanks.
void AppendNodeText(std::string& out, const CSessionTree& t, uint32_t index, const AnalysisReaderName& name, int depth)
{
    const CSessionNode& n = t.Nodes[index];
    out.append(static_cast<size_t>(depth) * 2, ' ');
    out += SessionNodeLine(n, name);
    out += ": ";
    out += SessionNodeSpan(n);
    out += '\n';
    for (uint32_t c : n.Children)
        AppendNodeText(out, t, c, name, depth + 1);
}

std::string ReaderName(const AnalysisReaderName& name, uint32_t id)
{
    return name ? name(id) : std::string();
}

}  // namespace

// Takes 100 ns units, 10000 to the millisecond, and uses integers throughout, so the decimal point
// doesn't depend on the locale. Digits beyond the microsecond are cut off, not rounded: 12345
// units give 1 and 2345 / 10 = 234, hence "1.234". The result has no unit, so it can also stand as
// a JSON number.
std::string DurationMs(uint64_t units)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%03" PRIu64, units / 10000, (units % 10000) / 10);
    return buf;
}

std::string SwText(uint16_t sw)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", sw);
    return buf;
}

std::string InsLabel(const CInsStats& ins)
{
    return InsNameOf(ins.Cla, ins.Ins);
}

// Gives the upper edge of a bin in the largest unit that leaves at least 1: an edge of 5000 units
// is "500 us", 20000 is "2 ms". The division drops any remainder, so edges should be whole numbers
// of the unit chosen.
std::string DurationBinText(int bin)
{
    // The last bin is open upwards and has no edge of its own to ask for. Its label is a fixed
    // text, so it must be kept in step with the edge of the bin before it.
    if (bin >= kDurationBins - 1)
        return "> 5 s";
    const uint64_t e = DurationBinEdge(bin);  // 100 ns units
    if (e < 10000)
        return Num(e / 10) + " us";
    if (e < 10000000)
        return Num(e / 10000) + " ms";
    return Num(e / 10000000) + " s";
}

// Lists the names of the set bits, so 0x03 gives "C-MAC, C-DECRYPTION". Callers check for a
// negative level first, as that stands for an unknown one.
std::string SecurityLevelText(int level)
{
    // GlobalPlatform Card v2.3 (GPC_SPE_034), 11.8.2.1 (EXTERNAL AUTHENTICATE
    // P1): b1 C-MAC, b2 C-DECRYPTION, b5 R-MAC, b6 R-ENCRYPTION.
    if (level == 0)
        return "no secure messaging";
    std::string s;
    auto add = [&s](const char* t) {
        if (!s.empty())
            s += ", ";
        s += t;
    };
    if (level & 0x01)
        add("C-MAC");
    if (level & 0x02)
        add("C-DECRYPTION");
    if (level & 0x10)
        add("R-MAC");
    if (level & 0x20)
        add("R-ENCRYPTION");
    // 0x33 is the sum of the four masks tested above; a bit outside it is still reported instead
    // of being dropped silently.
    if (level & ~0x33)
        add("other bits");
    return s;
}

std::string SessionNodeText(const CSessionNode& n)
{
    return SessionNodeLine(n, {});
}

// Builds the description without indentation, row span or line break, which AppendNodeText adds.
// The name callback matters for reader nodes alone.
std::string SessionNodeLine(const CSessionNode& n, const AnalysisReaderName& name)
{
    std::string s;
    switch (n.Kind) {
    case SessionNodeKind::Trace: return "trace";
    case SessionNodeKind::Reader: return ReaderLine(n, name);
    case SessionNodeKind::Session:
        s = std::string("card session (") + StartText(n.Began) + ")";
        if (!n.Atr.empty())
            s += ", ATR " + Hex(n.Atr, true);
        if (n.Protocol != 0) {
            const char* p = ProtocolName(n.Protocol);
            s += ", ";
            // An unnamed protocol is shown by number so that the information isn't lost.
            s += p != nullptr ? p : "protocol " + Num(n.Protocol);
        }
        s += ", ";
        s += EndText(n.Ended);
        return s;
    case SessionNodeKind::Application:
        if (n.SelectByName) {
            s = "application ";
            if (n.Known.Name != nullptr)
                s += std::string(n.Known.Name) + " (" + Hex(n.Target, false) + ")";
            else
                s += n.Target.empty() ? std::string("(no AID)") : Hex(n.Target, false);
        } else {
            s = n.Target.size() <= 2 ? "file " : "path ";
            s += n.Target.empty() ? std::string("MF") : Hex(n.Target, false);
        }
        s += ", channel " + Num(static_cast<uint64_t>(n.Channel));
        // The status word explains a refusal best; when no answer was recorded, the status of the
        // request is given instead.
        if (!n.Selected)
            s += n.HasSw ? ", not selected: " + SwWords(n) : ", not selected: " + NtStatusName(n.Status);
        return s;
    case SessionNodeKind::SecureChannel:
        s = "secure channel";
        if (n.Scp != 0)
            s += " SCP0" + Num(static_cast<uint64_t>(n.Scp));
        if (n.KeyVersion >= 0) {
            char kv[16];
            // The mask limits the value to two hex digits, whatever the width of the field.
            std::snprintf(kv, sizeof kv, "%02X", static_cast<unsigned>(n.KeyVersion & 0xFF));
            s += std::string(", key version ") + kv;
        }
        if (n.SecurityLevel >= 0) {
            char lv[16];
            std::snprintf(lv, sizeof lv, "%02X", static_cast<unsigned>(n.SecurityLevel & 0xFF));
            s += std::string(", security level ") + lv + " (" + SecurityLevelText(n.SecurityLevel) + ")";
        }
        // The order of these tests matters. A channel that isn't authenticated but has a security
        // level is reported as such; without a level, a status word other than 90xx means it was
        // refused earlier; what remains is a channel where no EXTERNAL AUTHENTICATE was seen.
        if (n.Authenticated)
            s += ", " + Num(n.Secured) + (n.Secured == 1 ? " command" : " commands") + " secured";
        else if (n.SecurityLevel >= 0)
            s += n.HasSw ? ", not authenticated: " + SwWords(n) : ", not authenticated";
        else if (n.HasSw && (n.Sw >> 8) != 0x90)
            s += ", refused: " + SwWords(n);
        else
            s += ", no EXTERNAL AUTHENTICATE";
        return s;
    case SessionNodeKind::Verification: {
        char ref[8];
        std::snprintf(ref, sizeof ref, "%02X", n.P2);
        s = std::string("PIN verification, reference ") + ref;
        if (const char* r = PinReferenceName(n.Family, n.P2))
            s += std::string(" (") + r + ")";
        s += ": ";
        switch (n.Verify) {
        case VerifyResult::Passed: s += "passed"; break;
        case VerifyResult::Failed:
            s += n.TriesLeft >= 0 ? "failed, " + Num(static_cast<uint64_t>(n.TriesLeft)) +
                                        (n.TriesLeft == 1 ? " try left" : " tries left")
                                  : std::string("failed");
            break;
        case VerifyResult::Blocked: s += "blocked"; break;
        // A query without a count of remaining tries is reported as already verified, whereas a
        // failure without one just says "failed".
        case VerifyResult::Query:
            s += n.TriesLeft >= 0 ? "state asked, " + Num(static_cast<uint64_t>(n.TriesLeft)) +
                                        (n.TriesLeft == 1 ? " try left" : " tries left")
                                  : std::string("state asked, verified");
            break;
        case VerifyResult::Other:
            // The status word counts only if the request itself succeeded with status 0; otherwise
            // the request status is the more basic cause. Failure nodes follow the same rule.
            s += n.HasSw && n.Status == 0 ? "answer " + SwWords(n) : NtStatusName(n.Status);
            break;
        }
        return s;
    }
    case SessionNodeKind::Failure:
        s = "failed: ";
        s += n.HasApdu ? InsNameOf(n.Cla, n.Ins) : RequestName(n.Request);
        s += " -> ";
        s += n.Status == 0 && n.HasSw ? SwWords(n) : NtStatusName(n.Status);
        return s;
    }
    return s;
}

std::string SessionNodeSpan(const CSessionNode& n)
{
    // A node without rows has no meaningful first or last item, so it gets a fixed text.
    if (n.RowCount == 0)
        return "no rows";
    char buf[160];
    int len;
    if (n.RowCount == 1)
        len = std::snprintf(buf, sizeof buf, "item %" PRIu32 " (row %zu)", n.FirstItem, n.FirstRow);
    else
        len = std::snprintf(buf, sizeof buf, "items %" PRIu32 "-%" PRIu32 " (rows %zu-%zu), %" PRIu64 " rows",
                            n.FirstItem, n.LastItem, n.FirstRow, n.LastRow, n.RowCount);
    // snprintf returns the length the full text would have had, or a negative value on error.
    // Clamping it to 0..159 keeps the string constructor inside buf in both cases.
    std::string s(buf, static_cast<size_t>(std::max(0, std::min(len, static_cast<int>(sizeof buf) - 1))));
    if (n.HasTiming) {
        s += ", ";
        s += DurationMs(n.End - n.Start);
        s += " ms";
    }
    return s;
}

// Writes a summary line from the root, then the readers at depth 0, so the root itself doesn't
// appear as a node. The tree must hold at least the root node, as Nodes[0] is read without a
// check.
std::string SessionsText(const CTraceAnalysis& a, const AnalysisReaderName& name)
{
    const CSessionTree& t = a.Sessions;
    std::string out;
    // An estimate of 120 characters per node to save reallocations; longer output still works.
    out.reserve(t.Nodes.size() * 120);
    const CSessionNode& root = t.Nodes[0];
    out += "trace: " + Num(root.RowCount) + (root.RowCount == 1 ? " row, " : " rows, ") + Num(root.Children.size()) +
           (root.Children.size() == 1 ? " reader, " : " readers, ") + Num(a.Stats.Sessions) +
           (a.Stats.Sessions == 1 ? " card session\n" : " card sessions\n");
    for (uint32_t c : root.Children)
        AppendNodeText(out, t, c, name, 0);
    return out;
}

// Wraps the reader nodes in an object with the totals. Like SessionsText it needs a root at index
// 0. Readers start at depth 1 to sit inside the "readers" array.
std::string SessionsJson(const CTraceAnalysis& a, const AnalysisReaderName& name)
{
    const CSessionTree& t = a.Sessions;
    const CSessionNode& root = t.Nodes[0];
    std::string out = "{\"rows\": " + Num(root.RowCount);
    out += std::string(", \"timing\": ") + (a.Stats.HasTiming ? "true" : "false");
    out += ", \"sessions\": " + Num(a.Stats.Sessions);
    out += ", \"readers\": [";
    if (root.Children.empty()) {
        out += "]}\n";
        return out;
    }
    out += "\n";
    for (size_t i = 0; i < root.Children.size(); ++i) {
        AppendNodeJson(out, t, root.Children[i], name, 1);
        out += i + 1 < root.Children.size() ? ",\n" : "\n";
    }
    out += "]}\n";
    return out;
}

// ---- statistics ----------------------------------------------------------------------

namespace {

// A text that fills or exceeds the column still gets one blank, so it can't run into the next
// column, though the rest of that line shifts to the right.
std::string Padded(const std::string& s, size_t width)
{
    return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

// The result has four cells whether or not anything was measured: with a count of 0 the three
// separators alone stand for four empty cells, which keeps CSV rows at the same number of columns.
std::string DurationCells(const CDurationSummary& d, const char* sep)
{
    if (d.Count == 0)
        return std::string(sep) + sep + sep + sep;
    return DurationMs(d.Min) + sep + DurationMs(d.Median) + sep + DurationMs(d.P95) + sep + DurationMs(d.Max);
}

std::string DurationJson(const CDurationSummary& d)
{
    // With nothing measured the whole object becomes null, so zeros can't be mistaken for real
    // minimum or maximum values.
    if (d.Count == 0)
        return "null";
    return "{\"count\": " + Num(d.Count) + ", \"min_ms\": " + DurationMs(d.Min) +
           ", \"median_ms\": " + DurationMs(d.Median) + ", \"p95_ms\": " + DurationMs(d.P95) +
           ", \"max_ms\": " + DurationMs(d.Max) + "}";
}

std::string SwMeaningText(uint16_t sw)
{
    return SwMeaning(static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw));
}

}  // namespace

// Writes the sections in a fixed order, with names padded to align the counts. Histogram bins that
// are empty are skipped here, while StatsJson and StatsCsv keep them.
std::string StatsText(const CTraceStats& s, const AnalysisReaderName& name)
{
    std::string out;
    out += "rows: " + Num(s.Rows) + ", transmits: " + Num(s.Transmits) + ", timing: " + (s.HasTiming ? "yes" : "no") +
           "\n";
    out += "card sessions: " + Num(s.Sessions) + ", application contexts: " + Num(s.Applications) +
           ", secure channels: " + Num(s.SecureChannels) + "\n";
    out += "\nreaders:\n";
    for (const auto& [id, n] : s.Readers) {
        const std::string nm = ReaderName(name, id);
        out += "  " + Padded(Num(id) + (nm.empty() ? "" : " \"" + nm + "\""), 40) + Num(n) + "\n";
    }
    out += "\nrequests:\n";
    for (const auto& [code, n] : s.Requests)
        out += "  " + Padded(RequestName(code), 40) + Num(n) + "\n";
    out += "\nstatuses:\n";
    for (const auto& [st, n] : s.Statuses)
        out += "  " + Padded(NtStatusName(st), 40) + Num(n) + "\n";
    out += "\noutcomes:\n";
    for (int i = 0; i < kOutcomes; ++i)
        out += "  " + Padded(OutcomeName(static_cast<Outcome>(i)), 40) + Num(s.Outcomes[i]) + "\n";
    out += "\ninstructions:\n";
    // The header spacing mirrors the widths used below: 15, 5 and 24 for the names, 7 for the
    // count, then 8, 10, 8 and 8 with a blank before each. Change both together.
    if (s.HasTiming)
        out += "  family         INS  name                      count   min ms  median ms   p95 ms   max ms\n";
    else
        out += "  family         INS  name                      count\n";
    for (const CInsStats& i : s.Ins) {
        char ins[8];
        std::snprintf(ins, sizeof ins, "%02X", i.Ins);
        std::string line = "  " + Padded(CmdFamilyName(i.Family), 15) + Padded(ins, 5) + Padded(InsLabel(i), 24);
        char cnt[32];
        std::snprintf(cnt, sizeof cnt, "%7" PRIu64, i.Count);
        line += cnt;
        // An instruction without measured durations ends after its count, even when the trace has
        // timing.
        if (s.HasTiming && i.Duration.Count > 0) {
            char d[96];
            std::snprintf(d, sizeof d, " %8s %10s %8s %8s", DurationMs(i.Duration.Min).c_str(),
                          DurationMs(i.Duration.Median).c_str(), DurationMs(i.Duration.P95).c_str(),
                          DurationMs(i.Duration.Max).c_str());
            line += d;
        }
        out += line + "\n";
    }
    out += "\nstatus words:\n";
    for (const auto& [sw, n] : s.Sw) {
        char cnt[32];
        std::snprintf(cnt, sizeof cnt, "%7" PRIu64, n);
        out += "  " + SwText(sw) + " " + cnt + "  " + SwMeaningText(sw) + "\n";
    }
    if (s.Durations.Count > 0) {
        out += "\ndurations of transmits: " + Num(s.Durations.Count) + ", min " + DurationMs(s.Durations.Min) +
               " ms, median " + DurationMs(s.Durations.Median) + " ms, p95 " + DurationMs(s.Durations.P95) +
               " ms, max " + DurationMs(s.Durations.Max) + " ms\n";
        for (int b = 0; b < kDurationBins; ++b) {
            if (s.DurationHistogram[b] == 0)
                continue;
            // The label of the last bin already contains its ">", so it must not get "<=" as well.
            const std::string edge = b == kDurationBins - 1 ? DurationBinText(b) : "<= " + DurationBinText(b);
            out += "  " + Padded(edge, 12) + Num(s.DurationHistogram[b]) + "\n";
        }
    }
    out += "\nrequests per second:\n";
    for (const CRateSeries& r : s.Rate) {
        uint64_t total = 0;
        for (const auto& p : r.PerSecond)
            total += p.second;
        // Taking front and back as the first and last second relies on PerSecond being in
        // ascending order. For an empty series both are 0, so the divisor below is 1 and not 0.
        const int64_t first = r.PerSecond.empty() ? 0 : r.PerSecond.front().first;
        const int64_t last = r.PerSecond.empty() ? 0 : r.PerSecond.back().first;
        const std::string nm = ReaderName(name, r.ReaderId);
        char line[160];
        // The mean is taken over the whole span, silent seconds included: 6 requests in second 10
        // and 2 in second 13 give 8 / 4 = 2.0 per second.
        std::snprintf(line, sizeof line, "seconds %" PRId64 "-%" PRId64 ", peak %u/s, mean %.1f/s\n", first, last,
                      r.Peak, static_cast<double>(total) / static_cast<double>(last - first + 1));
        out += "  " + Padded("reader " + Num(r.ReaderId) + (nm.empty() ? "" : " \"" + nm + "\"") + ":", 30) + line;
    }
    return out;
}

// Produces a single object. Codes and statuses are given twice, as eight hex digits and as a name,
// so a consumer can match on the digits when a name is unknown.
std::string StatsJson(const CTraceStats& s, const AnalysisReaderName& name)
{
    std::string out = "{";
    out += "\"rows\": " + Num(s.Rows) + ", \"transmits\": " + Num(s.Transmits);
    out += std::string(", \"timing\": ") + (s.HasTiming ? "true" : "false");
    out += ", \"sessions\": " + Num(s.Sessions) + ", \"applications\": " + Num(s.Applications) +
           ", \"secure_channels\": " + Num(s.SecureChannels);
    out += ",\n \"readers\": [";
    // This flag decides whether a comma goes before an element. It is shared by the lists that
    // follow and has to be set back to true before each one, or that list would begin with a
    // comma.
    bool first = true;
    for (const auto& [id, n] : s.Readers) {
        const std::string nm = ReaderName(name, id);
        out += std::string(first ? "" : ", ") + "{\"reader\": " + Num(id) +
               ", \"name\": " + (nm.empty() ? "null" : Json(nm)) + ", \"count\": " + Num(n) + "}";
        first = false;
    }
    out += "],\n \"requests\": [";
    first = true;
    for (const auto& [code, n] : s.Requests) {
        out += std::string(first ? "" : ", ") + "{\"code\": " + Json(Hex32(code)) +
               ", \"name\": " + Json(RequestName(code)) + ", \"count\": " + Num(n) + "}";
        first = false;
    }
    out += "],\n \"statuses\": [";
    first = true;
    for (const auto& [st, n] : s.Statuses) {
        out += std::string(first ? "" : ", ") + "{\"status\": " + Json(Hex32(st)) +
               ", \"name\": " + Json(NtStatusName(st)) + ", \"count\": " + Num(n) + "}";
        first = false;
    }
    out += "],\n \"outcomes\": {";
    for (int i = 0; i < kOutcomes; ++i)
        out += std::string(i ? ", " : "") + Json(OutcomeName(static_cast<Outcome>(i))) + ": " + Num(s.Outcomes[i]);
    out += "},\n \"instructions\": [";
    first = true;
    for (const CInsStats& i : s.Ins) {
        char ins[8];
        std::snprintf(ins, sizeof ins, "%02X", i.Ins);
        out += std::string(first ? "\n  " : ",\n  ") + "{\"family\": " + Json(CmdFamilyName(i.Family)) +
               ", \"ins\": " + Json(ins) + ", \"name\": " + Json(InsLabel(i)) + ", \"count\": " + Num(i.Count) +
               ", \"duration\": " + DurationJson(i.Duration) + "}";
        first = false;
    }
    out += "],\n \"status_words\": [";
    first = true;
    for (const auto& [sw, n] : s.Sw) {
        out += std::string(first ? "" : ", ") + "{\"sw\": " + Json(SwText(sw)) +
               ", \"meaning\": " + Json(SwMeaningText(sw)) + ", \"count\": " + Num(n) + "}";
        first = false;
    }
    out += "],\n \"durations\": " + DurationJson(s.Durations);
    out += ",\n \"histogram\": [";
    for (int b = 0; b < kDurationBins; ++b) {
        // One entry per bin, empty ones included, so the position in the array equals the bin
        // number. The last bin has no upper limit and gets null.
        out += std::string(b ? ", " : "") +
               "{\"up_to_ms\": " + (b == kDurationBins - 1 ? std::string("null") : DurationMs(DurationBinEdge(b))) +
               ", \"count\": " + Num(s.DurationHistogram[b]) + "}";
    }
    out += "],\n \"rate\": {\"first_second\": " + std::to_string(s.FirstSecond) + ", \"readers\": [";
    first = true;
    for (const CRateSeries& r : s.Rate) {
        out += std::string(first ? "\n  " : ",\n  ") + "{\"reader\": " + Num(r.ReaderId) +
               ", \"peak\": " + Num(r.Peak) + ", \"per_second\": [";
        // Each entry is a pair of second and count. The second goes through std::to_string because
        // Num takes an unsigned value and would lose a minus sign.
        for (size_t k = 0; k < r.PerSecond.size(); ++k)
            out += std::string(k ? ", " : "") + "[" + std::to_string(r.PerSecond[k].first) + ", " +
                   Num(r.PerSecond[k].second) + "]";
        out += "]}";
        first = false;
    }
    out += "]}}\n";
    return out;
}

// Puts the different statistics into one table with eight columns; the first column says which
// statistic a row belongs to, and the meaning of key and name depends on it.
std::string StatsCsv(const CTraceStats& s, const AnalysisReaderName& name)
{
    std::string out = "table,key,name,count,min_ms,median_ms,p95_ms,max_ms\r\n";
    // The default ",,," makes four empty duration cells after the comma that follows the count.
    // table and durations bypass Csv: the first is a fixed word, and the second already contains
    // separators that quoting would turn into a single cell.
    auto row = [&out](const std::string& table, const std::string& key, const std::string& nm, uint64_t count,
                      const std::string& durations = ",,,") {
        out += table + "," + Csv(key) + "," + Csv(nm) + "," + Num(count) + "," + durations + "\r\n";
    };
    row("summary", "rows", "", s.Rows);
    row("summary", "transmits", "", s.Transmits);
    row("summary", "sessions", "", s.Sessions);
    row("summary", "applications", "", s.Applications);
    row("summary", "secure_channels", "", s.SecureChannels);
    for (const auto& [id, n] : s.Readers)
        row("reader", Num(id), ReaderName(name, id), n);
    for (const auto& [code, n] : s.Requests)
        row("request", Hex32(code), RequestName(code), n);
    for (const auto& [st, n] : s.Statuses)
        row("status", Hex32(st), NtStatusName(st), n);
    for (int i = 0; i < kOutcomes; ++i)
        row("outcome", OutcomeName(static_cast<Outcome>(i)), "", s.Outcomes[i]);
    for (const CInsStats& i : s.Ins) {
        char ins[8];
        std::snprintf(ins, sizeof ins, "%02X", i.Ins);
        row("ins", std::string(CmdFamilyName(i.Family)) + " " + ins, InsLabel(i), i.Count,
            DurationCells(i.Duration, ","));
    }
    for (const auto& [sw, n] : s.Sw)
        row("sw", SwText(sw), SwMeaningText(sw), n);
    if (s.Durations.Count > 0)
        row("durations", "transmit", "", s.Durations.Count, DurationCells(s.Durations, ","));
    for (int b = 0; b < kDurationBins; ++b)
        row("histogram",
            b == kDurationBins - 1 ? ">" + DurationMs(DurationBinEdge(b - 1)) : DurationMs(DurationBinEdge(b)),
            DurationBinText(b), s.DurationHistogram[b]);
    // For rate rows the key is the reader number and the name column holds the second, giving one
    // row per reader and second listed.
    for (const CRateSeries& r : s.Rate)
        for (const auto& p : r.PerSecond)
            row("rate", Num(r.ReaderId), std::to_string(p.first), p.second);
    return out;
}

// Builds a filter that selects the items of a node. The trace node and nodes without rows give an
// empty string, so the caller must treat that as "no filter".
std::string NodeFilterExpression(const CSessionNode& n)
{
    if (n.Kind == SessionNodeKind::Trace || n.RowCount == 0)
        return {};
    std::string e = "reader == " + Num(n.ReaderId);
    switch (n.Kind) {
    case SessionNodeKind::Reader: return e;
    case SessionNodeKind::Verification:
    // These nodes are pinned to their first item, so neither a range nor a channel is needed.
    case SessionNodeKind::Failure: return e + " and item == " + Num(n.FirstItem);
    default: break;
    }
    // The bounds are exclusive, so items 10 to 20 become "item > 9 and item < 21". For a first
    // item of 0 the lower bound is left out, since 0 - 1 would wrap around to the largest unsigned
    // value and match nothing.
    if (n.FirstItem > 0)
        e += " and item > " + Num(n.FirstItem - 1);
    // Widened to 64 bits before adding 1, so that the largest 32-bit item number doesn't wrap to
    // 0.
    e += " and item < " + Num(static_cast<uint64_t>(n.LastItem) + 1);
    // Commands on other logical channels can lie between the first and last item, so the range
    // alone would take in too much. A card session spans its channels and gets no such condition.
    if (n.Kind == SessionNodeKind::Application || n.Kind == SessionNodeKind::SecureChannel)
        e += " and channel == " + Num(static_cast<uint64_t>(n.Channel));
    return e;
}
