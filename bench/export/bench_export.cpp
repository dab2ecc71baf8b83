// Items per second of each export format over a trace of typical items
// (mostly transmits of SELECT, READ BINARY, VERIFY, GET RESPONSE with short
// answers, some attribute and power requests), written to a file.
//
//   bench_export [ITEMS] [DIR]      (default 1000000 items, the system's temporary folder)
#include "export/Export.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    const long count = argc > 1 ? std::atol(argv[1]) : 1000000;
    const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    // A fixed seed, so that runs with one item count export the same trace.
    std::mt19937 rng(11);

    std::vector<std::unique_ptr<CTraceItem>> items;
    items.reserve(static_cast<size_t>(count));
    uint64_t bytes = 0;
    for (long i = 0; i < count; ++i) {
        auto it = std::make_unique<CTraceItem>();
        it->ItemId = static_cast<uint32_t>(i);
        it->ReaderId = static_cast<uint32_t>(rng() % 2);
        // Items are one millisecond apart: item 61234 gets minute 1, second 1, millisecond 234.
        // The hour is fixed, so the minutes start again at 0 after 3,600,000 items.
        it->TimeInsert = {2026,
                          12,
                          5,
                          18,
                          10,
                          static_cast<uint16_t>(i / 60000 % 60),
                          static_cast<uint16_t>(i / 1000 % 60),
                          static_cast<uint16_t>(i % 1000)};
        std::vector<uint8_t> in = {2, 0, 0, 0, 8, 0, 0, 0}, out = {2, 0, 0, 0, 8, 0, 0, 0};
        // One kind in ten is an attribute request. Kinds 1 to 9 are transmits, picked by the
        // remainder of 4: two kinds each for cases 0, 2 and 3, and three for case 1.
        const unsigned kind = rng() % 10;
        if (kind == 0) {
            it->CmdId = 0x00310008;  // get attribute
            in = {3, 3, 9, 0};
            // Both sides are replaced here, so the 8 leading bytes set above stay with the
            // transmits alone.
            out.assign(20, 0x3B);
        } else {
            it->CmdId = 0x00310014;
            switch (kind % 4) {
            case 0: in.insert(in.end(), {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0, 0, 0, 3, 0x10, 0x10, 0x00}); break;
            case 1: in.insert(in.end(), {0x00, 0xB0, 0x00, 0x00, 0x10}); break;
            case 2:
                in.insert(in.end(), {0x00, 0x20, 0x00, 0x81, 0x08, 0x31, 0x32, 0x33, 0x34, 0xFF, 0xFF, 0xFF, 0xFF});
                break;
            default: in.insert(in.end(), {0x00, 0xC0, 0x00, 0x00, 0x1C}); break;
            }
            // Case 2 is answered by the two closing bytes alone, the others by 0 to 31 random
            // bytes before them. Kind 6 thus gives 8 + 0 + 2 = 10 output bytes.
            const size_t data = kind % 4 == 2 ? 0 : rng() % 32;
            for (size_t k = 0; k < data; ++k)
                out.push_back(static_cast<uint8_t>(rng()));
            out.push_back(0x90);
            out.push_back(0x00);
        }
        it->SetDataIn(in.data(), static_cast<uint32_t>(in.size()));
        it->SetDataOut(out.data(), static_cast<uint32_t>(out.size()));
        bytes += in.size() + out.size();
        items.push_back(std::move(it));
    }

    CExportJob job;
    // The job gets plain pointers while items keeps ownership, so items must stay alive and
    // unchanged until the last export.
    for (const auto& it : items)
        job.Rows.push_back(it.get());
    for (int r = 0; r < 2; ++r) {
        ReaderInfo info;
        // The ids 0 and 1 are the two values drawn for ReaderId above, so each row has its reader.
        info.Id = r;
        info.Product = r ? "Second Reader 1" : "Virtual Smart Card Reader 0";
        job.Readers.push_back(info);
    }

    std::printf("export of %ld items (%.1f MB of trace data) to %s\n", count, bytes / 1e6, dir.string().c_str());
    struct Target {
        EExportFormat Format;
        double ItemsPerSecond;  // 0: none
    };
    const Target targets[] = {{EExportFormat::Pcapng, 1000000},
                              {EExportFormat::Jsonl, 300000},
                              {EExportFormat::Csv, 0},
                              {EExportFormat::Text, 0}};
    int rc = 0;
    // One job serves all eight exports, so both the format and the hiding are set anew before
    // each.
    for (bool hide : {false, true}) {
        for (const Target& t : targets) {
            job.Format = t.Format;
            job.HideSecrets = hide;
            const fs::path out = dir / (std::string("bench_export.") + ExportFormatExtension(t.Format));
            const auto t0 = std::chrono::steady_clock::now();
            const CExportResult r = ExportToFile(job, out.string());
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (!r.Ok()) {
                std::fprintf(stderr, "%s: %s\n", ExportFormatName(t.Format), r.Message.c_str());
                rc = 1;
                // A failed format doesn't stop the others, but the exit status stays 1.
                continue;
            }
            std::error_code ec;
            // The size has to be read before the file is removed. With an error code passed,
            // neither call throws on a file system error.
            const double mb = static_cast<double>(fs::file_size(out, ec)) / 1e6;
            fs::remove(out, ec);
            const double rate = static_cast<double>(count) / s;
            std::printf("%-7s%s %8.3f s %10.0f items/s %8.1f MB/s", ExportFormatName(t.Format),
                        hide ? " hidden" : "       ", s, rate, mb / s);
            // Formats with a target of 0 print no comparison. A rate of 150000 against 300000
            // prints 0.50x, and a missed target leaves the exit status alone.
            if (t.ItemsPerSecond > 0)
                std::printf("   target %.0f items/s: %.2fx", t.ItemsPerSecond, rate / t.ItemsPerSecond);
            std::printf("\n");
        }
    }
    return rc;
}
