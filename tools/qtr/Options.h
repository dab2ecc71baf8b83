// The one reading of a qtr command's arguments.
//
// A command declares its options and how it takes its operands; COptions
// reads the words by the same rules for every command:
//  - a word that begins with '-' is an option ("-o", "--filter"); one the
//    command did not declare goes to its Unknown rule (an error unless the
//    command takes such words itself);
//  - an option with a value takes the next word, whatever it begins with; a
//    long option may carry it after '=' instead ("--format=csv");
//  - "--" ends the options: every word after it is an operand;
//  - the first error ends the reading: "qtr COMMAND: WHY", the command's
//    usage lines and where its help is go to stderr (UsageError), and the
//    command returns kExitUsage.
// --help and -h never reach a command: main() answers them first.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace qtr {

// What a rule says about a word: empty when it took the word, else why not
// (the text of the usage error).
using Why = std::string;
using TakeWord = std::function<Why(const std::string& word)>;

class COptions {
public:
    explicit COptions(std::string command) : m_command(std::move(command)) {}

    // A flag: each time it appears, seen runs (and may refuse it).
    COptions& Flag(std::initializer_list<const char*> names, std::function<Why()> seen);
    COptions& Flag(const char* name, bool& on);
    // An option with a value. missing: the error when no word follows (or,
    // with nonEmpty, when the word is empty); take checks and keeps it.
    COptions& Value(std::initializer_list<const char*> names, std::string missing, TakeWord take,
                    bool nonEmpty = false);
    // The operands, in order (what is no option, and every word after "--").
    COptions& Operands(TakeWord take);
    // The first word is an operand of its own, taken before any option is
    // looked at (a command whose FILE comes first): take sees it even when
    // it begins with '-' (after a leading "--", the word after it).
    COptions& First(TakeWord take);
    // A word beginning with '-' that names no declared option; without this
    // rule it is "unknown option 'WORD'". A rule may take the word itself.
    COptions& Unknown(TakeWord take);

    // Reads args; false after the first error was reported.
    bool Parse(const std::vector<std::string>& args) const;
    // A usage error found after Parse (a missing operand): returns kExitUsage.
    int Error(const std::string& why) const;
    const std::string& Command() const { return m_command; }

private:
    struct Option {
        std::vector<std::string> names;
        bool value = false;
        bool nonEmpty = false;
        std::string missing;
        std::function<Why()> flag;
        TakeWord take;
    };
    const Option* Find(const std::string& name) const;
    bool Fail(const Why& why) const;

    std::string m_command;
    std::vector<Option> m_options;
    TakeWord m_operands;
    TakeWord m_first;
    TakeWord m_unknown;
};

// Common rules for a value or an operand.
// Keeps the word in `to` (the last one given wins).
TakeWord Keep(std::string& to);
// Keeps the word in `to`; a second one is the error `once`.
TakeWord KeepOnce(std::optional<std::string>& to, std::string once);
TakeWord KeepOnce(std::string& to, std::string once);
// One operand into `to`: an empty word is the error `empty`, a second word
// the error `second` (a "%s" in these stands for the word).
TakeWord OneOperand(std::string& to, std::string empty, std::string second);
// Every operand into `to`.
TakeWord AllOperands(std::vector<std::string>& to);

// Whether one of the words before a "--" is `flag` (a variant's flag, the
// help flags).
bool HasFlag(const std::vector<std::string>& args, const std::string& flag);

}  // namespace qtr
