#include "LinkOptions.h"

#include <cstdio>
#include <cstring>

#ifdef HAVE_VARNOLT_PLATFORM_POSIX
#include "PosixPlatform.h"
#endif
#ifdef HAVE_VARNOLT_PLATFORM_WIN32
#include "Win32Platform.h"
#endif

namespace qtr {

bool ParseLinkOptions(const char* command, const std::vector<std::string>& args,
                      std::initializer_list<const char*> ignore, LinkOptions& opt)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--dir") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                std::fprintf(stderr, "qtr %s: --dir needs a directory\n", command);
                return false;
            }
            opt.dir = args[++i];
            continue;
        }
        bool skip = false;
        for (const char* f : ignore)
            skip = skip || a == f;
        if (!skip)
            opt.rest.push_back(a);
    }
    return true;
}

bool InstallLinkPlatform(const LinkOptions& opt)
{
#ifdef HAVE_VARNOLT_PLATFORM_POSIX
    InstallPosixPlatform(opt.dir);
    return true;
#elif defined(HAVE_VARNOLT_PLATFORM_WIN32)
    // The control device is "\\.\QuenwickFilt"; there is no host folder.
    if (!opt.dir.empty()) {
        std::fprintf(stderr, "qtr: --dir is for the Linux hosts; this build opens the driver itself\n");
        return false;
    }
    InstallWin32Platform();
    return true;
#else
    (void)opt;
    std::fprintf(stderr, "qtr: this build has no platform services to reach the driver\n");
    return false;
#endif
}

}  // namespace qtr
