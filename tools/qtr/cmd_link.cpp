// qtr version, qtr readers --live: the driver check and the system reader
// list, through the same driver link and enumeration as the window.
#include "Command.h"
#include "LinkOptions.h"
#include "Options.h"

#include "engine/DriverCom.h"
#include "readers/SCDevice.h"

#include <cstdio>

namespace {

using namespace qtr;

int RunVersion(const std::vector<std::string>& args)
{
    LinkOptions opt;
    COptions options("version");
    AddDirOption(options, opt);
    options.Unknown([](const std::string& word) { return "unexpected argument '" + word + "'"; });
    if (!options.Parse(args))
        return kExitUsage;
    if (!InstallLinkPlatform(opt))
        return kExitFailed;
    CDriverCom link;
    std::string version;
    if (link.GetDriverVersion(&version) == kDriverOk) {
        std::printf("Varnolt driver found ! (Version: %s)\n", version.c_str());
        return kExitOk;
    }
    std::printf("Varnolt driver not found !\n");
    std::fflush(stdout);
    ReportNoHost("version", opt);
    return kExitDriverAbsent;
}

int RunLiveReaders(const std::vector<std::string>& args)
{
    LinkOptions opt;
    bool live = false;
    COptions options("readers");
    AddDirOption(options, opt);
    auto unexpected = [](const std::string& word) { return "unexpected argument '" + word + "' beside --live"; };
    options.Flag("--live", live).Operands(unexpected).Unknown(unexpected);
    if (!options.Parse(args))
        return kExitUsage;
    if (!InstallLinkPlatform(opt))
        return kExitFailed;
    if (!DriverAnswers()) {
        std::fprintf(stderr, "Varnolt driver not found !\n");
        ReportNoHost("readers", opt);
        return kExitDriverAbsent;
    }
    CSCDevice readers;
    if (readers.GetCount() == 0)
        std::fprintf(stderr, "qtr readers --live: no readers present\n");
    for (unsigned i = 0; i < readers.GetCount(); ++i) {
        const ReaderInfo* r = readers.GetAt(i);
        auto text = [](const std::optional<std::string>& s) { return s ? s->c_str() : ""; };
        std::printf("%d\t%s\t%s\t%s\t%s\t%s\n", r->Id, text(r->Name), text(r->Product), text(r->Manufacturer),
                    text(r->InstanceId), text(r->Service));
    }
    return kExitOk;
}

qtr::Register g_version("version", "version [--dir DIR]",
                        "checks the capture driver: prints its version line; exit 4 when absent",
                        qtr::Help{.options = kSocketHelp, .examples = "qtr version --dir /tmp/qw\n"}, RunVersion);
qtr::RegisterVariant g_liveReaders(
    "readers", "--live", "readers --live [--dir DIR]",
    "lists the readers present now: Id, Name, Product, Manufacturer, InstanceId, Service; exit 4 "
    "when no capture host answers",
    qtr::Help{.options = std::string("  --live       the readers of the running system, not of a file\n") + kSocketHelp,
              .examples = "qtr readers --live --dir /tmp/qw\n"},
    RunLiveReaders);

}  // namespace
