// The filter expression language: one expression over a trace item and its
// reader, used by the window's filter bar, `qtr rows --filter` and the other
// commands that pick rows. Also the find pattern of Edit > Find and the rule
// of what counts as a failed request. GUI-free; a parsed filter is constant
// and may be used from several threads at once.
//
//   expression := term { "or" term }
//   term       := factor { "and" factor }
//   factor     := "not" factor | "(" expression ")" | "failed"
//               | field operator value
//   operator   := "==" | "!=" | "<" | ">" | "~"
//
// FilterHelpText() describes the fields and values for users.
#pragma once

#include "decode/Failure.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct CTraceItem;
struct ReaderInfo;
class IDecodeList;

// Where and why an expression could not be read. Position is the byte offset
// in the expression (0 for its first character); Column is the same counted
// in characters from 1, for people.
struct FilterError {
    size_t Position = 0;
    size_t Column = 1;
    std::string Message;
    // "column N: message"
    std::string Text() const;
};

// The rows a user marked (the window's marks); the filter's "marked".
class IItemMarks {
public:
    virtual bool IsMarked(const CTraceItem& item) const = 0;

protected:
    ~IItemMarks() = default;
};

class CFilter {
public:
    // An empty filter: matches every item.
    CFilter();
    ~CFilter();
    CFilter(CFilter&&) noexcept;
    CFilter& operator=(CFilter&&) noexcept;
    CFilter(const CFilter&) = delete;
    CFilter& operator=(const CFilter&) = delete;

    // Reads an expression. An empty (or blank) expression gives the empty
    // filter. On an error the filter is empty (it filters nothing out), the
    // error is described and false is returned.
    bool Parse(const std::string& expression, FilterError* error = nullptr);

    bool IsEmpty() const { return m_root == nullptr; }
    // The expression last read whole (empty for the empty filter).
    const std::string& Expression() const { return m_expression; }
    // Whether the item matches; reader is the item's reader (by its
    // ReaderId) or nullptr when it is not known.
    bool Matches(const CTraceItem& item, const ReaderInfo* reader) const;
    // The same for the item at index of a list (in list order), so that
    // `failed` sees whether a 6CXX was retried.
    bool Matches(const IDecodeList& list, size_t index, const ReaderInfo* reader) const;
    // Where "marked" looks (nullptr: no row is marked). Set before the
    // filter is shared; the marks must outlive it.
    void SetMarks(const IItemMarks* marks) { m_marks = marks; }
    // Whether the expression asks for marks (it must be applied again when
    // they change).
    bool UsesMarks() const { return m_usesMarks; }

    struct Node;

private:
    std::unique_ptr<Node> m_root;
    std::string m_expression;
    const IItemMarks* m_marks = nullptr;
    bool m_usesMarks = false;
};

// A hexadecimal byte pattern such as "A4 04 00" or "a40400": pairs of hex
// digits, blanks allowed between pairs, an optional "0x" in front. False for
// anything else (an odd number of digits, other characters, no digits).
bool ParseHexPattern(const std::string& text, std::vector<uint8_t>& bytes);

// What Edit > Find looks for: a text that any cell of the row contains
// (letter case ignored), or, when the text is also a hex pattern, those bytes
// inside the input or the output data.
class CFindPattern {
public:
    explicit CFindPattern(const std::string& text);
    bool IsEmpty() const { return m_lower.empty(); }
    bool Matches(const CTraceItem& item, const ReaderInfo* reader) const;
    // The same for the item at index of a list (in list order), so that
    // `failed` sees whether a 6CXX was retried.
    bool Matches(const IDecodeList& list, size_t index, const ReaderInfo* reader) const;

private:
    std::string m_lower;
    uint32_t m_columns;  // the columns whose texts may hold it
    std::vector<uint8_t> m_bytes;
};

// The language described for users (qtr --help): lines of at most 78
// characters, each ending in a line feed.
const char* FilterHelpText();
