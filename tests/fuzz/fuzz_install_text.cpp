// The installer's texts: the reader.conf rewriter, the Info.plist lookup and
// the install record. Every input goes through all three.
//   - A rewrite whose wrap leaves every driver alone is the identity; one
//     that wraps every driver changes nothing but LIBPATH values (putting
//     the values back gives the text again).
//   - A found executable lies between the <string> and </string> that
//     follow the key.
//   - A record that parses formats to a text that parses to the same
//     entries, and formatting is stable.
#include "FuzzCheck.h"

#include "PcscInstallText.h"

#include <string>
#include <vector>

namespace {

bool Blank(char c)
{
    return c == ' ' || c == '\t';
}

// Whether the line holding `pos` of `text` starts with the LIBPATH key.
bool InLibpathLine(const std::string& text, size_t pos)
{
    const size_t nl = pos == 0 ? std::string::npos : text.rfind('\n', pos - 1);
    size_t i = nl == std::string::npos ? 0 : nl + 1;
    while (i < text.size() && Blank(text[i]))
        i++;
    return text.compare(i, 7, "LIBPATH") == 0 && i + 7 < text.size() && Blank(text[i + 7]);
}

void CheckRewrite(const std::string& text)
{
    bool changed = true;
    const std::string same = qwpcsc::RewriteReaderConf(
        text, [](const std::string&) { return std::string(); }, changed);
    FUZZ_CHECK(same == text && !changed, "a wrap that leaves every driver alone changes nothing");

    // A byte the text lacks brackets the number of each wrapped value.
    bool present[256] = {};
    for (unsigned char c : text)
        present[c] = true;
    int mark = -1;
    for (int c = 1; c < 256 && mark < 0; ++c)
        if (!present[c] && c != '\n' && c != ' ' && c != '\t' && c != '\r' && c != '#' && !(c >= '0' && c <= '9'))
            mark = c;
    if (mark < 0)
        return;
    const char m = static_cast<char>(mark);
    std::vector<std::string> values;
    const std::string wrapped = qwpcsc::RewriteReaderConf(
        text,
        [&](const std::string& v) {
            FUZZ_CHECK(!v.empty(), "only a value is wrapped");
            FUZZ_CHECK(v.find_first_of(" \t\r\n#") == std::string::npos, "a value is one word");
            values.push_back(v);
            return m + std::to_string(values.size() - 1) + m;
        },
        changed);
    FUZZ_CHECK(changed == !values.empty(), "changed says whether a value was wrapped");
    std::string back;
    for (size_t i = 0; i < wrapped.size(); ++i) {
        if (wrapped[i] != m) {
            back += wrapped[i];
            continue;
        }
        const size_t close = wrapped.find(m, i + 1);
        FUZZ_CHECK(close != std::string::npos, "a wrapped value is whole");
        const size_t n = std::stoul(wrapped.substr(i + 1, close - i - 1));
        FUZZ_CHECK(n < values.size(), "a wrapped value is one of those wrapped");
        FUZZ_CHECK(InLibpathLine(wrapped, i), "a wrapped value is on a LIBPATH line");
        back += values[n];
        i = close;
    }
    FUZZ_CHECK(back == text, "the rewrite changes only LIBPATH values");
}

void CheckPlist(const std::string& text)
{
    size_t begin = 0, end = 0;
    if (!qwpcsc::FindBundleExecutable(text, begin, end))
        return;
    static const std::string open = "<string>", close = "</string>", key = "<key>CFBundleExecutable</key>";
    FUZZ_CHECK(begin >= open.size() && begin < end && end + close.size() <= text.size(), "the span is inside the text");
    FUZZ_CHECK(text.compare(begin - open.size(), open.size(), open) == 0, "the span follows <string>");
    FUZZ_CHECK(text.compare(end, close.size(), close) == 0, "the span ends at </string>");
    FUZZ_CHECK(text.substr(begin, end - begin).find(close) == std::string::npos, "the span is one value");
    const size_t k = text.find(key);
    FUZZ_CHECK(k != std::string::npos && k + key.size() <= begin - open.size(), "the span follows the key");
}

void CheckManifest(const std::string& text)
{
    qwpcsc::Manifest m;
    std::string err;
    if (!qwpcsc::ParseManifest(text, m, err)) {
        FUZZ_CHECK(!err.empty(), "a refused record says why");
        return;
    }
    const std::string formatted = qwpcsc::FormatManifest(m);
    qwpcsc::Manifest again;
    FUZZ_CHECK(qwpcsc::ParseManifest(formatted, again, err), "a formatted record parses");
    FUZZ_CHECK(again.entries.size() == m.entries.size(), "a formatted record keeps its entries");
    for (size_t i = 0; i < m.entries.size(); ++i)
        FUZZ_CHECK(again.entries[i].kind == m.entries[i].kind && again.entries[i].fields == m.entries[i].fields,
                   "a formatted record parses to the same entries");
    FUZZ_CHECK(qwpcsc::FormatManifest(again) == formatted, "formatting a record is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckRewrite(text);
    CheckPlist(text);
    CheckManifest(text);
    return 0;
}
