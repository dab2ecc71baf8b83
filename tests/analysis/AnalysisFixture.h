// Traces for the sessions and statistics tests: items built from hex text,
// with timing and local times from one clock.
#pragma once

#include "analysis/Analysis.h"
#include "analysis/AnalysisText.h"
#include "decode/Decode.h"
#include "store/TraceItem.h"

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace analysis_test {

inline std::vector<uint8_t> Bytes(const std::string& hex)
{
    std::vector<uint8_t> v;
    std::istringstream in(hex);
    std::string b;
    while (in >> b)
        v.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
    return v;
}

constexpr uint32_t kPower = 0x00310004;
constexpr uint32_t kSetProtocol = 0x00310030;
constexpr uint32_t kIsPresent = 0x00310028;
constexpr uint32_t kIsAbsent = 0x0031002C;
constexpr uint32_t kNoMedia = 0xC0000178;

struct Trace {
    std::vector<std::unique_ptr<CTraceItem>> owned;
    std::vector<CTraceItem*> items;
    uint32_t nextId = 1;
    uint32_t reader = 1;
    bool timing = true;
    uint32_t protocolWord = 2;  // T=1 in the transmit headers
    // 100 ns units since 1601: 2026-12-18 10:00:00 UTC is 134420616000000000.
    uint64_t clock = 134420616000000000ull;
    uint64_t gap = 1000;  // 100 us between one completion and the next start

    CTraceItem& Add(uint32_t code, const std::vector<uint8_t>& in, const std::vector<uint8_t>& out, uint32_t status = 0,
                    uint64_t durationUs = 1000)
    {
        auto it = std::make_unique<CTraceItem>();
        it->ItemId = nextId++;
        it->CmdId = code;
        it->ReaderId = reader;
        it->Status = status;
        it->SetDataIn(in.data(), static_cast<uint32_t>(in.size()));
        it->SetDataOut(out.data(), static_cast<uint32_t>(out.size()));
        const uint64_t complete = clock + durationUs * 10;
        if (timing)
            it->SetTiming(complete, durationUs * 10);
        // The local time of the completion (the clock runs in UTC here).
        const uint64_t ms = (complete - 134420616000000000ull) / 10000;
        LocalTime t;
        t.wYear = 2026;
        t.wMonth = 12;
        t.wDay = 18;
        t.wHour = static_cast<uint16_t>(10 + ms / 3600000);
        t.wMinute = static_cast<uint16_t>(ms / 60000 % 60);
        t.wSecond = static_cast<uint16_t>(ms / 1000 % 60);
        t.wMilliseconds = static_cast<uint16_t>(ms % 1000);
        it->TimeInsert = t;
        clock = complete + gap;
        items.push_back(it.get());
        owned.push_back(std::move(it));
        return *items.back();
    }
    static std::vector<uint8_t> Word(uint32_t w)
    {
        return {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
    }
    CTraceItem& Power(uint32_t op, const std::string& atr = "", uint32_t status = 0)
    {
        return Add(kPower, Word(op), Bytes(atr), status);
    }
    CTraceItem& Present(uint32_t status = 0) { return Add(kIsPresent, {}, {}, status); }
    CTraceItem& Absent(uint32_t status = 0) { return Add(kIsAbsent, {}, {}, status); }
    CTraceItem& Protocol(uint32_t asked, uint32_t selected) { return Add(kSetProtocol, Word(asked), Word(selected)); }
    // A transmit with the 8-byte request header in front of both directions.
    CTraceItem& Tx(const std::string& apdu, const std::string& answer, uint64_t durationUs = 1000, uint32_t status = 0)
    {
        std::vector<uint8_t> in = Word(protocolWord);
        for (uint8_t b : Word(8))
            in.push_back(b);
        for (uint8_t b : Bytes(apdu))
            in.push_back(b);
        std::vector<uint8_t> out;
        if (!answer.empty()) {
            out = Word(protocolWord);
            for (uint8_t b : Word(8))
                out.push_back(b);
            for (uint8_t b : Bytes(answer))
                out.push_back(b);
        }
        return Add(kIoctlSmartcardTransmit, in, out, status, durationUs);
    }

    CTraceAnalysis Analyse() const
    {
        CDecodeVectorList list(items);
        return AnalyseList(list);
    }
    std::string Text() const { return SessionsText(Analyse(), {}); }
};

// The EMV contact flow: PPSE (answered 61XX, then GET RESPONSE), the
// application, GET PROCESSING OPTIONS, two READ RECORDs, VERIFY with a
// plaintext PIN, GENERATE AC twice (the second refused), power down.
inline void EmvFlow(Trace& t)
{
    t.protocolWord = 1;  // T=0
    t.Power(1, "3B 68 00 00 00 73 C8 40 12 00 90 00");
    t.Protocol(3, 1);
    t.Tx("00 A4 04 00 0E 32 50 41 59 2E 53 59 53 2E 44 44 46 30 31 00", "61 2F", 2000);
    t.Tx("00 C0 00 00 2F", "6F 2D 84 0E 32 50 41 59 2E 53 59 53 2E 44 44 46 30 31 90 00", 1000);
    t.Tx("00 A4 04 00 07 A0 00 00 00 03 10 10 00", "6F 10 84 07 A0 00 00 00 03 10 10 A5 05 50 03 56 49 53 90 00", 3000);
    t.Tx("80 A8 00 00 02 83 00 00", "77 0A 82 02 19 80 94 04 08 01 01 00 90 00", 9000);
    t.Tx("00 B2 01 0C 00", "70 03 5A 01 47 90 00", 4000);
    t.Tx("00 B2 02 0C 00", "70 03 5F 24 00 90 00", 5000);
    t.Tx("00 20 00 80 08 24 12 34 FF FF FF FF FF", "90 00", 30000);
    t.Tx("80 AE 80 00 05 00 00 00 01 00 00", "77 04 9F 27 01 80 90 00", 60000);
    t.Tx("80 AE 40 00 05 00 00 00 01 00 00", "69 85", 20000);
    t.Power(0);
}

}  // namespace analysis_test

namespace analysis_test {

// PIV after a card insertion: SELECT, a wrong PIN (63C2), the right one, a
// VERIFY without data asking the state, GET DATA.
inline void PivFlow(Trace& t)
{
    t.Present();
    t.Tx("00 A4 04 00 09 A0 00 00 03 08 00 00 10 00 00", "61 11");
    t.Tx("00 C0 00 00 11", "61 0F 4F 0B A0 00 00 03 08 00 00 10 00 01 00 90 00");
    t.Tx("00 20 00 80 08 31 32 33 34 35 35 FF FF", "63 C2");
    t.Tx("00 20 00 80 08 31 32 33 34 35 36 FF FF", "90 00");
    t.Tx("00 20 00 80", "90 00");
    t.Tx("00 CB 3F FF 05 5C 03 5F C1 02 00", "53 02 30 00 90 00");
}

// A GlobalPlatform secure channel: SELECT of the issuer security domain,
// INITIALIZE UPDATE (SCP02, key version 20), EXTERNAL AUTHENTICATE at level
// 03 (C-MAC and C-DECRYPTION), two commands with the secure messaging class
// 84 (the second refused), then a second attempt as SCP03 (key version 30)
// whose authentication fails.
inline void GpFlow(Trace& t)
{
    t.Power(1, "3B 02 14 50");
    t.Tx("00 A4 04 00 08 A0 00 00 01 51 00 00 00 00", "6F 10 84 08 A0 00 00 01 51 00 00 00 A5 04 9F 65 01 FF 90 00");
    t.Tx("80 50 20 00 08 11 22 33 44 55 66 77 88 00",
         "00 00 11 22 33 44 55 66 77 88 20 02 00 2A 01 02 03 04 05 06 A1 A2 A3 A4 A5 A6 A7 A8 90 00");
    t.Tx("84 82 03 00 10 B1 B2 B3 B4 B5 B6 B7 B8 C1 C2 C3 C4 C5 C6 C7 C8", "90 00");
    t.Tx("84 F2 80 00 0A 4F 00 C1 C2 C3 C4 C5 C6 C7 C8 00", "E3 05 4F 03 A0 00 00 90 00");
    t.Tx("84 E4 00 00 0D 4F 03 A0 00 01 C1 C2 C3 C4 C5 C6 C7 C8 00", "6A 88");
    t.Tx("80 50 30 00 08 11 22 33 44 55 66 77 88 00",
         "00 00 11 22 33 44 55 66 77 88 30 03 70 01 02 03 04 05 06 07 08 A1 A2 A3 A4 A5 A6 A7 A8 00 00 2B 90 00");
    t.Tx("84 82 33 00 10 B1 B2 B3 B4 B5 B6 B7 B8 C1 C2 C3 C4 C5 C6 C7 C8", "63 00");
    t.Tx("80 CA 00 66 00", "66 00 90 00");
    t.Power(0);
}

// Two logical channels: MANAGE CHANNEL opens 1, OpenPGP on channel 0 and
// USIM on channel 1 with their commands interleaved, channel 1 closed, a
// command on it afterwards.
inline void ChannelFlow(Trace& t)
{
    t.Power(2, "3B 02 14 50");
    t.Tx("00 70 00 00 01", "01 90 00");
    t.Tx("00 A4 04 00 06 D2 76 00 01 24 01 00", "90 00");
    t.Tx("01 A4 04 04 07 A0 00 00 00 87 10 02 00", "62 1E 82 02 78 21 90 00");
    t.Tx("00 20 00 81 06 31 32 33 34 35 36", "90 00");
    t.Tx("01 B0 00 00 00", "98 10 90 00");
    t.Tx("00 CA 00 6E 00", "6E 00 90 00");
    t.Tx("01 70 80 01", "90 00");
    t.Tx("01 B0 00 00 00", "68 81");
    t.Power(0);
}

// A card removed in the middle of a session: the wait for its removal
// ends, the next command finds no card; a card inserted again starts a new
// session with its first request.
inline void RemovalFlow(Trace& t)
{
    t.Power(1, "3B 02 14 50");
    t.Tx("00 A4 04 00 07 A0 00 00 00 04 10 10 00", "90 00");
    t.Tx("00 B2 01 0C 00", "70 00 90 00");
    t.Absent();
    t.Tx("00 B2 02 0C 00", "", 1000, kNoMedia);
    t.Present();
    t.Tx("00 A4 04 00 07 A0 00 00 00 04 10 10 00", "90 00");
}

}  // namespace analysis_test
