/*
 * Finds the separate rendering program near the running one and runs it to its end.
 * RunRenderHelper gets the path from FindRenderHelper, puts the helper's own word before the
 * arguments, and passes a nonnegative exit status through unchanged, so callers see the helper's
 * codes and the local kExitFailed alike.
 */
#include "RenderHelper.h"

#include "ExitStatus.h"

#include "base/SystemCalls.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace qtr {

namespace {

#ifdef _WIN32
constexpr const char* kHelperName = "qtr-render.exe";
#else
constexpr const char* kHelperName = "qtr-render";
#endif

bool IsProgramFile(const std::filesystem::path& p)
{
    // The overload with an error code makes a missing or unreachable path plain false instead of
    // an exception.
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

std::string FindRenderHelper(std::string& error)
{
    const std::string self = ProgramPath();
    if (self.empty()) {
        error = std::string("cannot find ") + kHelperName + ": the path of qtr is unknown";
        return std::string();
    }
    const std::filesystem::path dir = PathFromUtf8(self).parent_path();
    const std::filesystem::path beside = dir / kHelperName;
    // The dots are folded by text alone: from /opt/bin this gives /opt/lib/varnolt, which is also
    // how the error message shows it.
    const std::filesystem::path installed = (dir / ".." / "lib" / "varnolt" / kHelperName).lexically_normal();
    for (const auto& p : {beside, installed})
        if (IsProgramFile(p))
            return PathToUtf8(p);
    error = std::string("cannot find ") + kHelperName + " (looked for " + PathToUtf8(beside) + " and " +
            PathToUtf8(installed) + ")";
    return std::string();
}

int RunRenderHelper(const std::string& command, const std::string& word, const std::vector<std::string>& args)
{
    std::string error;
    const std::string helper = FindRenderHelper(error);
    if (helper.empty()) {
        std::fprintf(stderr, "qtr %s: %s; it is part of the window's build\n", command.c_str(), error.c_str());
        return kExitFailed;
    }
    std::vector<std::string> all{word};
    all.insert(all.end(), args.begin(), args.end());
    // Text still buffered here would otherwise come out after the helper's own messages.
    std::fflush(stdout);
    std::fflush(stderr);
    const int rc = RunProgram(helper, all, error);
    if (rc < 0) {
        std::fprintf(stderr, "qtr %s: %s\n", command.c_str(), error.c_str());
        return kExitFailed;
    }
    return rc;
}

}  // namespace qtr
