// Runs a fuzz target's entry point over files and folders of inputs (the
// seed corpus and the kept regression inputs), without libFuzzer: every
// normal test run replays them this way.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Each build links this main with one target, which supplies this function; RunFile ignores its
// return value, so only a crash or an abort inside it marks an input as failing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Weak, so a target without an initializer still links; the address is then null, and main tests
// it before the call.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace fs = std::filesystem;

static bool RunFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: %s: cannot open\n", path.c_str());
        return false;
    }
    // The extra parentheses keep this line from being parsed as a function declaration. An empty
    // file gives a size of 0, which the target must accept.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return true;
}

int main(int argc, char** argv)
{
    if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
        std::printf("usage: %s FILE|FOLDER...\n"
                    "Runs the fuzz target over each file (folders: every regular file in them,\n"
                    "in name order). A folder that does not exist is skipped.\n",
                    argv[0]);
        return argc < 2 ? 2 : 0;
    }
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    size_t count = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg = argv[i];
        // With an error code these checks do not throw; a path that does not exist falls through
        // both branches, uncounted, and leaves ok unchanged.
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            std::vector<fs::path> files;
            for (const auto& e : fs::directory_iterator(arg, ec))
                if (e.is_regular_file() && e.path().filename().string()[0] != '.' && e.path().filename() != "README.md")
                    files.push_back(e.path());
            // Directory iteration has no defined order, so sorting keeps runs comparable.
            std::sort(files.begin(), files.end());
            for (const auto& f : files) {
                // RunFile stands first so that an earlier failure does not short-circuit the
                // remaining files.
                ok = RunFile(f) && ok;
                ++count;
            }
        } else if (fs::exists(arg, ec)) {
            ok = RunFile(arg) && ok;
            ++count;
        }
    }
    std::printf("replay: %zu inputs\n", count);
    return ok ? 0 : 1;
}
