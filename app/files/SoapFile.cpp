/*
 * Wraps the life of a gSOAP context that reads from and writes to memory instead of a connection.
 * CreateContext gives it two heap streams, SetInputText swaps the input for a cleaned copy of a
 * text, and ReadList or WriteList then runs over them. GetOutputText fetches what was written, and
 * has to be called before ReleaseContext, which deletes the streams.
 */
#include "files/SoapFile.h"

#include "soapH.h"

#include <sstream>

std::string SoapSafeText(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    auto isCont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
    auto inRange = [&](size_t k, unsigned lo, unsigned hi) { return k < n && p[k] >= lo && p[k] <= hi; };
    std::string out;
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        const unsigned c = p[i];
        size_t len = 0;  // length of a well-formed sequence at i, 0 for none
        // Example: in E2 82 41 the third byte is no continuation byte, so len stays 0; E2 and 82
        // become one U+FFFD and the 41 is kept as "A".
        if (c < 0x80)
            len = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            len = isCont(i + 1) ? 2 : 0;
        else if (c >= 0xE0 && c <= 0xEF) {
            // The second byte decides: after E0, values below A0 would be overlong, and after ED,
            // values from A0 on would be surrogates (D800 to DFFF).
            const bool ok1 = c == 0xE0   ? inRange(i + 1, 0xA0, 0xBF)
                             : c == 0xED ? inRange(i + 1, 0x80, 0x9F)
                                         : inRange(i + 1, 0x80, 0xBF);
            len = ok1 && isCont(i + 2) ? 3 : 0;
        } else if (c >= 0xF0 && c <= 0xF4) {
            // In the same way F0 needs at least 90 to not be overlong, and F4 at most 8F to stay
            // within U+10FFFF.
            const bool ok1 = c == 0xF0   ? inRange(i + 1, 0x90, 0xBF)
                             : c == 0xF4 ? inRange(i + 1, 0x80, 0x8F)
                                         : inRange(i + 1, 0x80, 0xBF);
            len = ok1 && isCont(i + 2) && isCont(i + 3) ? 4 : 0;
        }
        if (len > 0) {
            out.append(text, i, len);
            i += len;
            continue;
        }
        // The bad lead byte (or stray continuation byte) goes with the
        // continuation bytes right after it, at most five.
        out += "\xEF\xBF\xBD";
        ++i;
        for (int k = 0; k < 5 && isCont(i); ++k)
            ++i;
    }
    return out;
}

CSoapFile::~CSoapFile() = default;

struct soap* CSoapFile::CreateContext()
{
    struct soap* soap = soap_new();
    if (soap == nullptr)
        return nullptr;
    soap_init(soap);
    // A clipboard text may hold any number of items: the text's own size is
    // the only bound (gSOAP's default stops at 100000 elements).
    soap->maxoccurs = static_cast<size_t>(-1);
    soap->is = new (std::nothrow) std::istringstream();
    soap->os = new (std::nothrow) std::ostringstream();
    // ReleaseContext copes with one stream missing, since deleting a null pointer does nothing.
    if (soap->is == nullptr || soap->os == nullptr) {
        ReleaseContext(soap);
        return nullptr;
    }
    soap_set_namespaces(soap, namespaces);
    return soap;
}

std::string CSoapFile::GetOutputText(struct soap* soap)
{
    if (soap == nullptr || soap->os == nullptr)
        return {};
    auto* os = dynamic_cast<std::ostringstream*>(soap->os);
    return os ? os->str() : std::string();
}

void CSoapFile::SetInputText(const std::string& text, struct soap* soap)
{
    if (soap == nullptr)
        return;
    delete soap->is;
    // Without memory this leaves a null stream, which ReadList answers with SOAP_EOM.
    soap->is = new (std::nothrow) std::istringstream(SoapSafeText(text));
}

void CSoapFile::ReleaseContext(struct soap* soap)
{
    if (soap == nullptr)
        return;
    // The streams were made with new here, so they are deleted here and their pointers cleared
    // while the context still exists. Then the order counts: managed objects, temporary data, the
    // context's state, and the context itself last.
    delete soap->is;
    soap->is = nullptr;
    delete soap->os;
    soap->os = nullptr;
    soap_destroy(soap);
    soap_end(soap);
    soap_done(soap);
    soap_free(soap);
}

int CSoapFile::WriteList(struct soap* soap, const Varnolt1__DataInfoList& list, const char* tag)
{
    if (soap == nullptr || soap->os == nullptr)
        return SOAP_EOM;
    if (soap_begin_send(soap) || list.soap_put(soap, tag, nullptr) || soap_end_send(soap))
        return soap->error;
    return SOAP_OK;
}

int CSoapFile::ReadList(struct soap* soap, Varnolt1__DataInfoList& list, const char* tag)
{
    if (soap == nullptr || soap->is == nullptr)
        return SOAP_EOM;
    // Element names are matched without regard to their namespace.
    soap_set_imode(soap, SOAP_XML_IGNORENS);
    if (soap_begin_recv(soap) || list.soap_get(soap, tag, nullptr) == nullptr) {
        // The error is saved before soap_end_recv can change it; a failure that set none becomes a
        // syntax error, so that it is not returned as 0.
        const int err = soap->error ? soap->error : SOAP_SYNTAX_ERROR;
        soap_end_recv(soap);
        return err;
    }
    soap_end_recv(soap);
    return SOAP_OK;
}
