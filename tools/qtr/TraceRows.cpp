#include "TraceRows.h"

#include "filter/Filter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qtr {

int LoadedTrace::Load(const std::string& file)
{
    path = file;
    auto store = std::make_unique<CTraceStore>();
    if (const int rc = LoadStore(*store, file, result); rc >= 0)
        return rc;
    trace = std::make_unique<CStoreTrace>(std::move(store));
    AddOpenedStoreItems(rows, trace->Items(), static_cast<uint32_t>(trace->Items().Count()));
    return -1;
}

int Finish(const LoadedTrace& t)
{
    std::fflush(stdout);
    if (t.result.Ok())
        return kExitOk;
    return ReportPartial(t.path, t.result);
}

bool ParseRowNumber(const std::string& text, size_t& row)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || errno == ERANGE || v > static_cast<unsigned long long>(SIZE_MAX))
        return false;
    row = static_cast<size_t>(v);
    return true;
}

bool ParseFilterOption(const std::optional<std::string>& expression, CFilter& filter)
{
    if (!expression)
        return true;
    FilterError e;
    if (filter.Parse(*expression, &e))
        return true;
    ReportFilterError(*expression, e);
    return false;
}

}  // namespace qtr
