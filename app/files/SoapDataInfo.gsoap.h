// Declarations of the two classes of the clipboard text, read by soapcpp2
// (see extra.cmake). This is gSOAP's declaration language, not C++: do not
// include it. The classes come out in soapStub.h / soapH.h of the build tree.
//
// The three simple types are declared extern: their serializers are written
// by hand (SoapTypes.cpp) so that an empty text is written as a start tag
// directly followed by its end tag and an empty number element reads as 0.

#import "stlvector.h"

extern typedef unsigned int xsd__unsignedInt;
extern typedef std::string xsd__string;
extern typedef std::string xsd__time;

// One trace item in text form.
class Varnolt1__DataInfoType {
public:
    xsd__unsignedInt ItemId 1;
    xsd__unsignedInt CmdId 1;
    xsd__unsignedInt ReaderId 1;
    xsd__string DataIn 1;
    xsd__string DataOut 1;
    xsd__unsignedInt Status 1;
    xsd__time TimeInsert 1;
    struct soap* soap;
};

// The items of one clipboard text; the objects are not owned by the list.
class Varnolt1__DataInfoList {
public:
    std::vector<Varnolt1__DataInfoType*> DataInfo 0;
    struct soap* soap;
};
