#include "files/SoapFile.h"

#include "soapH.h"

#include <sstream>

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
    soap->is = new (std::nothrow) std::istringstream(text);
}

void CSoapFile::ReleaseContext(struct soap* soap)
{
    if (soap == nullptr)
        return;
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
    soap_set_imode(soap, SOAP_XML_IGNORENS);
    if (soap_begin_recv(soap) || list.soap_get(soap, tag, nullptr) == nullptr) {
        const int err = soap->error ? soap->error : SOAP_SYNTAX_ERROR;
        soap_end_recv(soap);
        return err;
    }
    soap_end_recv(soap);
    return SOAP_OK;
}
