// The gSOAP context behind the clipboard text: a context with an in-memory
// input and output stream and the namespace table of the text.
#pragma once

#include <string>

struct soap;
class Varnolt1__DataInfoList;

// The text as gSOAP may read it: every well-formed UTF-8 sequence and every
// ASCII byte as it is; each lead byte that UTF-8 does not allow (F5-FF, C0,
// C1), each overlong or surrogate form and each code point above U+10FFFF is
// replaced, with the continuation bytes that follow it, by U+FFFD. (gSOAP's
// decoder takes the old five- and six-byte forms and overflows on them.)
std::string SoapSafeText(const std::string& text);

class CSoapFile {
public:
    virtual ~CSoapFile();

    // A new context with default modes, an empty input and an empty output
    // stream and the namespace table installed; nullptr when out of memory.
    struct soap* CreateContext();
    // Everything written so far to the context's output stream ("" for none).
    std::string GetOutputText(struct soap* soap);
    // Replaces the context's input stream by one over a copy of text.
    void SetInputText(const std::string& text, struct soap* soap);
    // Deletes both streams, the objects the context made and the context.
    void ReleaseContext(struct soap* soap);

    // Writes list as the root element tag (no envelope). 0 or a gSOAP error.
    int WriteList(struct soap* soap, const Varnolt1__DataInfoList& list, const char* tag);
    // Reads the root element tag from the input stream and appends its items
    // to list; they belong to the context. The items completed before an
    // error stay in the list. 0 or a gSOAP error.
    int ReadList(struct soap* soap, Varnolt1__DataInfoList& list, const char* tag);
};
