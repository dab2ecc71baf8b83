#include "PlotRender.h"

#include "ExitStatus.h"
#include "RenderHelper.h"
#include "SafeOutput.h"
#include "TraceLoad.h"

#include "store/TraceStore.h"

#include <cctype>
#include <cstdio>

namespace qtr {

std::optional<std::string> PlotFormatOf(const std::string& path)
{
    std::string lower;
    for (char c : path)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto ends = [&lower](const char* e) {
        const std::string s(e);
        return lower.size() > s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".png"))
        return std::string("png");
    if (ends(".svg"))
        return std::string("svg");
    return std::nullopt;
}

int RenderPlot(const std::string& file, const std::string& filter, const std::string& kind, const std::string& out,
               int width, int height)
{
    // The file is checked here, so that its errors read as those of the
    // other commands; the helper reads it again for the chart.
    {
        CTraceStore store;
        TraceFileResult r;
        if (const int rc = LoadStore(store, file, r, true); rc >= 0)
            return rc;
        // A trace that was not read whole is not drawn (as it is not printed).
        if (!r.Ok())
            return ReportPartialNotWritten(file, r, out);
    }
    CSafeOutput output(out);
    std::string error;
    if (!output.Begin(error)) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        return kExitFailed;
    }
    std::vector<std::string> args = {kind, file, output.TempPath(), "--format", *PlotFormatOf(out), "--as", out};
    if (!filter.empty()) {
        args.push_back("--filter");
        args.push_back(filter);
    }
    if (width > 0 && height > 0) {
        args.push_back("--size");
        args.push_back(std::to_string(width) + "x" + std::to_string(height));
    }
    const int rc = RunRenderHelper("stats", "plot", args);
    if (rc != kExitOk)
        return rc == kExitPartial || rc == kExitUsage ? rc : kExitFailed;
    if (!output.Commit(error)) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace qtr
