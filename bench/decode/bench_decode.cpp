// Items per second of DecodeItem over every row of a trace of 1,000,000
// items (one thread), with a mix of typical exchanges: SELECT by AID
// answered 61XX and its GET RESPONSE with an FCI, READ BINARY with a 6CXX
// retry, VERIFY, GET DATA, READ RECORD with an EMV record, a chained PUT
// DATA, power with an ATR and attribute reads. Also the time to render
// every tree as text (one thread), and `qtr decode FILE > /dev/null` (which
// decodes on a few threads) on a trace file of the same items (the targets:
// DecodeItem 700,000 items/s, qtr decode 500,000 items/s; Release build).
#include "decode/Decode.h"
#include "engine/VarnoltDoc.h"
#include "files/TraceFile.h"

#include "store/TraceItem.h"

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::vector<uint8_t> Bytes(const std::string& hex)
{
    std::vector<uint8_t> v;
    std::istringstream in(hex);
    std::string b;
    while (in >> b)
        v.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
    return v;
}

struct Proto {
    uint32_t Code;
    std::vector<uint8_t> In, Out;
};

std::vector<Proto> Exchanges()
{
    const std::string h = "02 00 00 00 08 00 00 00 ";
    auto tx = [&](const std::string& apdu, const std::string& answer) {
        return Proto{kIoctlSmartcardTransmit, Bytes(h + apdu), Bytes(h + answer)};
    };
    return {
        tx("00 A4 04 00 07 A0 00 00 00 03 10 10 00", "61 1C"),
        tx("00 C0 00 00 1C",
           "6F 1A 84 07 A0 00 00 00 03 10 10 A5 0F 50 04 56 49 53 41 87 01 01 9F 38 03 9F 1A 02 90 00"),
        tx("80 A8 00 00 04 83 02 08 40 00", "77 0A 82 02 19 80 94 04 08 01 01 00 90 00"),
        tx("00 B2 01 0C 00",
           "70 1C 57 10 47 61 73 90 01 01 00 10 D2 21 22 01 17 58 92 88 5F 20 08 43 41 52 44 48 4F 4C 44 90 00"),
        tx("00 B0 00 00 00", "6C 10"),
        tx("00 B0 00 00 10", "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 90 00"),
        tx("00 20 00 80 08 31 32 33 34 FF FF FF FF", "63 C2"),
        tx("80 CA 9F 17 00", "9F 17 01 03 90 00"),
        tx("10 DB 3F FF 04 5C 03 5F C1", "90 00"),
        tx("00 DB 3F FF 03 05 53 00", "90 00"),
        {kIoctlSmartcardPower, Bytes("01 00 00 00"),
         Bytes("3B DF 18 00 81 31 FE 58 80 31 90 52 41 01 64 05 C9 03 AC 73 B7 B1 D4 44")},
        {kIoctlSmartcardGetAttribute, Bytes("00 01 01 00"), Bytes("41 43 4D 45 00")},
        {kIoctlSmartcardGetAttribute, Bytes("03 03 09 00"), Bytes("3B 02 14 50")},
        tx("00 84 00 00 08", "11 22 33 44 55 66 77 88 90 00"),
        tx("FF CA 00 00 00", "04 A2 3B 12 90 00"),
        tx("00 A4 04 00 05 A0 00 00 03 08", "6A 82"),
    };
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t count = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 1000000;
    const std::vector<Proto> protos = Exchanges();
    std::vector<std::unique_ptr<CTraceItem>> owned;
    std::vector<CTraceItem*> items;
    owned.reserve(count);
    items.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const Proto& p = protos[i % protos.size()];
        auto it = std::make_unique<CTraceItem>();
        it->ItemId = static_cast<uint32_t>(i);
        it->CmdId = p.Code;
        it->ReaderId = 1;
        it->SetDataIn(p.In.data(), static_cast<uint32_t>(p.In.size()));
        it->SetDataOut(p.Out.data(), static_cast<uint32_t>(p.Out.size()));
        items.push_back(it.get());
        owned.push_back(std::move(it));
    }
    const CDecodeVectorList list(items);

    size_t nodes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < count; ++i) {
        const CDecodeNode root = DecodeItem(list, i);
        nodes += root.Children.size();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // One tree rebuilt in place for every row, as `qtr decode` does.
    CDecodeNode tree;
    const auto t2 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < count; ++i) {
        DecodeItemInto(tree, list, i);
        nodes += tree.Children.size();
    }
    const double s2 = std::chrono::duration<double>(std::chrono::steady_clock::now() - t2).count();

    size_t chars = 0;
    const auto t1 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < count; ++i) {
        DecodeItemInto(tree, list, i);
        chars += DecodeTreeText(tree).size();
    }
    const double s1 = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();

    const double rate = static_cast<double>(count) / s;
    const double rate2 = static_cast<double>(count) / s2;
    std::printf("decode, a new tree per item (DecodeItem): %zu items in %.3f s: %.0f items/s, %.2f us/item\n", count, s,
                rate, 1e6 * s / static_cast<double>(count));
    std::printf("decode, one tree reused (DecodeItemInto): %zu items in %.3f s: %.0f items/s, %.2f us/item\n", count,
                s2, rate2, 1e6 * s2 / static_cast<double>(count));
    std::printf("target 700000 items/s: new tree %.2f x, reused tree %.2f x\n", rate / 700000.0, rate2 / 700000.0);
    std::printf("decode + text (qtr decode): %.0f items/s, %.0f bytes of text per item\n",
                static_cast<double>(count) / s1, static_cast<double>(chars) / static_cast<double>(count));
    std::printf("(sections: %zu)\n", nodes);
    std::printf("DecodeItem: %.0f items/s, %.2f x the target of 700000\n", rate, rate / 700000.0);

#ifdef QTR_PATH
    // qtr decode of a trace file of the same items, its output thrown away.
    namespace fs = std::filesystem;
    const fs::path file = fs::temp_directory_path() / ("bench-decode-" + std::to_string(::getpid()) + ".qtr");
    {
        CVarnoltDoc doc;
        for (auto& it : owned)
            doc.AppendItem(std::move(it));
        if (!WriteTraceFile(doc, file.string()).Ok()) {
            std::printf("qtr decode: cannot write %s\n", file.string().c_str());
            return 1;
        }
    }
    const std::string cmd = std::string("'") + QTR_PATH + "' decode '" + file.string() + "' > /dev/null";
    const auto t3 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    const double s3 = std::chrono::duration<double>(std::chrono::steady_clock::now() - t3).count();
    // Timings of the file's loading alone: qtr info reads the whole file.
    const std::string info = std::string("'") + QTR_PATH + "' info '" + file.string() + "' > /dev/null";
    const auto t4 = std::chrono::steady_clock::now();
    const int rc4 = std::system(info.c_str());
    const double s4 = std::chrono::duration<double>(std::chrono::steady_clock::now() - t4).count();
    if (const char* keep = std::getenv("BENCH_DECODE_KEEP"))  // a copy of the file, for timing other builds
        fs::copy_file(file, keep, fs::copy_options::overwrite_existing);
    fs::remove(file);
    if (rc4 == 0)
        std::printf("(qtr info of the same file, the loading alone: %.3f s)\n", s4);
    if (rc != 0) {
        std::printf("qtr decode failed (%d)\n", rc);
        return 1;
    }
    const double rate3 = static_cast<double>(count) / s3;
    std::printf("qtr decode FILE > /dev/null: %zu items in %.3f s: %.0f items/s, %.2f x the target of 500000\n", count,
                s3, rate3, rate3 / 500000.0);
#endif
    return 0;
}
