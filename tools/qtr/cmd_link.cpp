// qtr version, qtr readers --live: the driver check and the system reader
// list, through the same driver link and enumeration as the window.
#include "Command.h"
#include "LinkOptions.h"

#include "engine/DriverCom.h"
#include "readers/SCDevice.h"

#include <cstdio>

namespace {

int RunVersion(const std::vector<std::string>& args)
{
    qtr::LinkOptions opt;
    if (!qtr::ParseLinkOptions("version", args, {}, opt))
        return 2;
    if (!opt.rest.empty()) {
        std::fprintf(stderr, "qtr version: unexpected argument '%s'\n", opt.rest[0].c_str());
        return 2;
    }
    if (!qtr::InstallLinkPlatform(opt))
        return 2;
    CDriverCom link;
    std::string version;
    if (link.GetDriverVersion(&version) == kDriverOk) {
        std::printf("Varnolt driver found ! (Version: %s)\n", version.c_str());
        return 0;
    }
    std::printf("Varnolt driver not found !\n");
    return 4;
}

int RunLiveReaders(const std::vector<std::string>& args)
{
    qtr::LinkOptions opt;
    if (!qtr::ParseLinkOptions("readers", args, {"--live"}, opt))
        return 2;
    if (!opt.rest.empty()) {
        std::fprintf(stderr, "qtr readers --live: unexpected argument '%s'\n", opt.rest[0].c_str());
        return 2;
    }
    if (!qtr::InstallLinkPlatform(opt))
        return 2;
    CSCDevice readers;
    if (readers.GetCount() == 0)
        std::fprintf(stderr, "qtr readers --live: no readers present (or the driver is not "
                             "running: see qtr version)\n");
    for (unsigned i = 0; i < readers.GetCount(); ++i) {
        const ReaderInfo* r = readers.GetAt(i);
        auto text = [](const std::optional<std::string>& s) { return s ? s->c_str() : ""; };
        std::printf("%d\t%s\t%s\t%s\t%s\t%s\n", r->Id, text(r->Name), text(r->Product),
                    text(r->Manufacturer), text(r->InstanceId), text(r->Service));
    }
    return 0;
}

qtr::Register g_version("version", "version [--dir DIR]",
                        "checks the capture driver: prints its version line; exit 4 when absent",
                        RunVersion);
qtr::RegisterVariant g_liveReaders(
    "readers", "--live", "readers --live [--dir DIR]",
    "lists the readers present now: Id, Name, Product, Manufacturer, InstanceId, Service",
    RunLiveReaders);

}  // namespace
