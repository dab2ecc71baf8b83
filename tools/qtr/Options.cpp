/*
 * Reads a command's words against a table of rules built beforehand. Flag and Value append to the
 * table, while Operands, First and Unknown each set a single handler. Parse then walks the words
 * once and hands them to their rules; a nonempty Why stops the walk and is reported through
 * UsageError. The factories near the end build the usual rules as lambdas that write into the
 * caller's variables by reference, so those variables must live until Parse returns.
 */
#include "Options.h"

#include "Command.h"

namespace qtr {

namespace {

// text with its first "%s" replaced by word.
Why WithWord(std::string text, const std::string& word)
{
    // The text is not used as a printf format, so a '%' in the user's word stays as typed. A text
    // without "%s" comes back unchanged.
    const size_t at = text.find("%s");
    if (at != std::string::npos)
        text.replace(at, 2, word);
    return text;
}

}  // namespace

COptions& COptions::Flag(std::initializer_list<const char*> names, std::function<Why()> seen)
{
    Option o;
    o.names.assign(names.begin(), names.end());
    o.flag = std::move(seen);
    m_options.push_back(std::move(o));
    return *this;
}

COptions& COptions::Flag(const char* name, bool& on)
{
    return Flag({name}, [&on] {
        on = true;
        return Why();
    });
}

COptions& COptions::Value(std::initializer_list<const char*> names, std::string missing, TakeWord take, bool nonEmpty)
{
    Option o;
    o.names.assign(names.begin(), names.end());
    o.value = true;
    o.nonEmpty = nonEmpty;
    o.missing = std::move(missing);
    o.take = std::move(take);
    m_options.push_back(std::move(o));
    return *this;
}

COptions& COptions::Operands(TakeWord take)
{
    m_operands = std::move(take);
    return *this;
}

COptions& COptions::First(TakeWord take)
{
    m_first = std::move(take);
    return *this;
}

COptions& COptions::Unknown(TakeWord take)
{
    m_unknown = std::move(take);
    return *this;
}

const COptions::Option* COptions::Find(const std::string& name) const
{
    // Searches in order of declaration, so the first of two options sharing a name wins. The
    // pointer returned leads into m_options and holds only until another option is added.
    for (const Option& o : m_options)
        for (const std::string& n : o.names)
            if (n == name)
                return &o;
    return nullptr;
}

bool COptions::Fail(const Why& why) const
{
    UsageError(m_command, why);
    return false;
}

int COptions::Error(const std::string& why) const
{
    return UsageError(m_command, why);
}

bool COptions::Parse(const std::vector<std::string>& args) const
{
    size_t i = 0;
    bool options = true;
    auto operand = [&](const std::string& word) -> Why {
        if (m_operands)
            return m_operands(word);
        return WithWord("unexpected argument '%s'", word);
    };
    // The first word skips the option test, so "-x.qtr" can be the operand. For "-- -x.qtr" the
    // "--" is stepped over, "-x.qtr" goes to m_first, and later words are operands too, because
    // options is now false. When no word is left for it, m_first is not called and Parse can still
    // succeed: the caller checks for a missing operand.
    if (m_first && !args.empty()) {
        if (args[0] == "--") {
            options = false;
            ++i;
        }
        if (i < args.size()) {
            if (const Why why = m_first(args[i]); !why.empty())
                return Fail(why);
            ++i;
        }
    }
    for (; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (!options || word.empty() || word[0] != '-') {
            if (const Why why = operand(word); !why.empty())
                return Fail(why);
            continue;
        }
        if (word == "--") {
            options = false;
            continue;
        }
        // --NAME=VALUE: the value in the same word (long options only).
        const size_t eq = word.rfind("--", 0) == 0 ? word.find('=') : std::string::npos;
        // The whole word is looked up before it is split. "--filter=a=b" is cut at the first '=',
        // which leaves "a=b" as the value. A flag written with a value, such as "--live=1", resets
        // o and is treated as an unknown option under its full text.
        const Option* o = Find(word);
        std::optional<std::string> inWord;
        if (o == nullptr && eq != std::string::npos) {
            o = Find(word.substr(0, eq));
            if (o != nullptr && o->value)
                inWord = word.substr(eq + 1);
            else
                o = nullptr;
        }
        if (o == nullptr) {
            const Why why = m_unknown ? m_unknown(word) : WithWord("unknown option '%s'", word);
            if (!why.empty())
                return Fail(why);
            continue;
        }
        if (!o->value) {
            if (const Why why = o->flag(); !why.empty())
                return Fail(why);
            continue;
        }
        // An unset inWord means no '=' was given; "--format=" sets it to an empty string and so
        // does not consume the next word.
        if (!inWord) {
            if (i + 1 >= args.size())
                return Fail(o->missing);
            inWord = args[++i];
        }
        if (o->nonEmpty && inWord->empty())
            return Fail(o->missing);
        if (const Why why = o->take(*inWord); !why.empty())
            return Fail(why);
    }
    return true;
}

TakeWord Keep(std::string& to)
{
    return [&to](const std::string& word) {
        to = word;
        return Why();
    };
}

TakeWord KeepOnce(std::optional<std::string>& to, std::string once)
{
    // The optional tells an empty first word from none at all, so even after "" a second word is
    // refused.
    return [&to, once = std::move(once)](const std::string& word) {
        if (to)
            return WithWord(once, word);
        to = word;
        return Why();
    };
}

TakeWord KeepOnce(std::string& to, std::string once)
{
    // Here empty means not given yet: a word after "" is still accepted, and a default already in
    // `to` makes the first word an error.
    return [&to, once = std::move(once)](const std::string& word) {
        if (!to.empty())
            return WithWord(once, word);
        to = word;
        return Why();
    };
}

TakeWord OneOperand(std::string& to, std::string empty, std::string second)
{
    return [&to, empty = std::move(empty), second = std::move(second)](const std::string& word) {
        if (to.empty() && !word.empty()) {
            to = word;
            return Why();
        }
        return WithWord(word.empty() ? empty : second, word);
    };
}

TakeWord AllOperands(std::vector<std::string>& to)
{
    return [&to](const std::string& word) {
        to.push_back(word);
        return Why();
    };
}

bool HasFlag(const std::vector<std::string>& args, const std::string& flag)
{
    for (const std::string& a : args) {
        if (a == "--")
            return false;
        if (a == flag)
            return true;
    }
    return false;
}

}  // namespace qtr
