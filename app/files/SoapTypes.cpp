// Hand-written serializers of the three simple types of the clipboard text
// (declared extern in SoapDataInfo.gsoap.h).
//
// Writing: a number is written in decimal; a text is written as start tag,
// escaped text and end tag, also when it is empty (never as <X/>). No id or
// type attribute is ever written.
//
// Reading: a number element holds a decimal number with optional white space
// around it; an empty or nil element reads as 0; anything else (a sign, other
// characters, a value above 4294967295) is an error. Inside a simple element
// only text may appear: a child element is an error. Text found where the
// next sibling element was expected is an error too, so that an item whose
// remaining fields would otherwise be skipped silently is not taken.
//
// The generated serializers are compiled here too, together with the
// namespace table below, so that whatever pulls in the classes also brings
// every symbol the gSOAP runtime asks of the program.
#include "soapC.cpp"

#include <cstdio>
#include <cstring>

namespace {

// Lookahead value of the parser for "</" (gSOAP's internal SOAP_TT).
constexpr soap_wchar kEndTagAhead = static_cast<soap_wchar>(-3);

bool IsXmlBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Starts reading the element `tag`. Returns false when it is not there; text
// standing where an element (or the parent's end tag) belongs turns the
// "no element here" answer into a syntax error.
bool BeginSimple(struct soap* soap, const char* tag)
{
    if (soap_element_begin_in(soap, tag, 1, nullptr) == SOAP_OK)
        return true;
    if (soap->error == SOAP_NO_TAG && soap->ahead != kEndTagAhead && soap->ahead != 0)
        soap->error = SOAP_SYNTAX_ERROR;
    return false;
}

// Reads the text content of the current element up to its end tag. A child
// element inside it is an error. Returns nullptr with soap->error set on error;
// an empty or nil element gives "".
const char* SimpleContent(struct soap* soap)
{
    if (!soap->body)
        return "";
    const char* t = soap_string_in(soap, 3, 0, -1, nullptr);
    if (t == nullptr)
        return nullptr;
    // Mode 3 keeps the text as it stands (white space included) and stops
    // at the next tag instead of taking nested markup as text; only the
    // element's own end tag may follow.
    if (soap_peek_element(soap) == SOAP_OK) {
        soap->error = SOAP_SYNTAX_ERROR;
        return nullptr;
    }
    if (soap->error != SOAP_NO_TAG)
        return nullptr;
    soap->error = SOAP_OK;
    return t;
}

bool ParseUnsigned(const char* s, unsigned int* out)
{
    while (IsXmlBlank(*s))
        ++s;
    unsigned long long v = 0;
    bool digits = false;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + static_cast<unsigned>(*s - '0');
        if (v > 0xFFFFFFFFull)
            return false;
        digits = true;
        ++s;
    }
    while (IsXmlBlank(*s))
        ++s;
    if (*s != '\0')
        return false;
    *out = digits ? static_cast<unsigned int>(v) : 0u;
    return true;
}

// The text escaped for element content: the characters XML reserves as
// entity references, bytes of 128 and above (and control characters other
// than tab, line feed and carriage return) as numeric character references.
int SendEscaped(struct soap* soap, const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c >= 128 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
            char ref[8];
            std::snprintf(ref, sizeof ref, "&#%u;", c);
            out += ref;
        } else
            out += ch;
    }
    return soap_send_raw(soap, out.data(), out.size());
}

int OutText(struct soap* soap, const char* tag, int id, const std::string* s)
{
    if (soap_element_begin_out(soap, tag, id, nullptr) || SendEscaped(soap, *s) || soap_element_end_out(soap, tag))
        return soap->error;
    return SOAP_OK;
}

std::string* InText(struct soap* soap, const char* tag, std::string* s)
{
    if (!BeginSimple(soap, tag))
        return nullptr;
    if (s == nullptr && (s = soap_new_std__string(soap, -1)) == nullptr)
        return nullptr;
    const char* t = SimpleContent(soap);
    if (t == nullptr)
        return nullptr;
    s->assign(t);
    if (soap->body && soap_element_end_in(soap, tag))
        return nullptr;
    return s;
}

}  // namespace

// The namespace table of every context (gSOAP also needs it under this global
// name). The envelope namespace first makes the context work as SOAP 1.1; the
// data-type prefix is declared on the root element but used by no element.
SOAP_NMAC struct Namespace namespaces[] = {
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/", nullptr, nullptr},
    {"Tolvane1", "http://www.tolvane.com/2000/DataType", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

void soap_default_xsd__unsignedInt(struct soap*, unsigned int* p)
{
    *p = 0;
}

int soap_out_xsd__unsignedInt(struct soap* soap, const char* tag, int id, const unsigned int* p, const char*)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u", *p);
    if (soap_element_begin_out(soap, tag, id, nullptr) || soap_send(soap, buf) || soap_element_end_out(soap, tag))
        return soap->error;
    return SOAP_OK;
}

unsigned int* soap_in_xsd__unsignedInt(struct soap* soap, const char* tag, unsigned int* p, const char*)
{
    if (!BeginSimple(soap, tag))
        return nullptr;
    if (p == nullptr && (p = static_cast<unsigned int*>(soap_malloc(soap, sizeof(unsigned int)))) == nullptr)
        return nullptr;
    const char* t = SimpleContent(soap);
    if (t == nullptr)
        return nullptr;
    if (!ParseUnsigned(t, p)) {
        soap->error = SOAP_TYPE;
        return nullptr;
    }
    if (soap->body && soap_element_end_in(soap, tag))
        return nullptr;
    return p;
}

int soap_out_xsd__string(struct soap* soap, const char* tag, int id, const std::string* s, const char*)
{
    return OutText(soap, tag, id, s);
}

std::string* soap_in_xsd__string(struct soap* soap, const char* tag, std::string* s, const char*)
{
    return InText(soap, tag, s);
}

int soap_out_xsd__time(struct soap* soap, const char* tag, int id, const std::string* s, const char*)
{
    return OutText(soap, tag, id, s);
}

std::string* soap_in_xsd__time(struct soap* soap, const char* tag, std::string* s, const char*)
{
    return InText(soap, tag, s);
}
