#include "PlotRender.h"

#include "ExitStatus.h"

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

int RenderPlot(const std::string&, const std::string&, const std::string&, const std::string& out, int, int)
{
    std::fprintf(stderr, "qtr stats: charts are drawn by qtr-render, which this build lacks; %s was not written\n",
                 out.c_str());
    return kExitFailed;
}

}  // namespace qtr
