// Trace items for the decoder's tests, built from hexadecimal text.
#pragma once

#include "decode/Decode.h"
#include "store/TraceItem.h"

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace decode_test {

// Each byte needs its own token: "02 1F" gives two bytes, but "021F" is one value cut to 0x1F.
// Empty text gives an empty vector.
inline std::vector<uint8_t> Bytes(const std::string& hex)
{
    std::vector<uint8_t> v;
    std::istringstream in(hex);
    std::string b;
    while (in >> b)
        v.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
    return v;
}

inline std::unique_ptr<CTraceItem> Item(uint32_t id, uint32_t code, const std::vector<uint8_t>& in,
                                        const std::vector<uint8_t>& out, uint32_t status = 0, uint32_t reader = 1)
{
    auto it = std::make_unique<CTraceItem>();
    it->ItemId = id;
    it->CmdId = code;
    it->ReaderId = reader;
    it->Status = status;
    it->SetDataIn(in.data(), static_cast<uint32_t>(in.size()));
    it->SetDataOut(out.data(), static_cast<uint32_t>(out.size()));
    return it;
}

// A transmit of T=1 with the 8-byte header in front of both directions.
inline std::unique_ptr<CTraceItem> Transmit(uint32_t id, const std::string& apdu, const std::string& answer,
                                            uint32_t reader = 1)
{
    // Two little-endian 32-bit values, 2 for T=1 and 8 for the header's own length, so a 5-byte
    // APDU makes 13 input bytes.
    std::vector<uint8_t> in = Bytes("02 00 00 00 08 00 00 00 " + apdu);
    // Without an answer the output is empty, not a bare header.
    std::vector<uint8_t> out = answer.empty() ? std::vector<uint8_t>{} : Bytes("02 00 00 00 08 00 00 00 " + answer);
    return Item(id, kIoctlSmartcardTransmit, in, out, 0, reader);
}

// The lines of a decode text with their indentation removed.
inline std::vector<std::string> Lines(const std::string& text, bool trim = true)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        // On a line of only spaces the search gives npos and erase clears it; the empty line is
        // still kept, so later indexes don't shift.
        if (trim)
            l.erase(0, l.find_first_not_of(' '));
        lines.push_back(l);
    }
    return lines;
}

// A list over owned items.
struct Trace {
    // Keeps alive what items points to; growth moves the unique_ptrs, not the objects.
    std::vector<std::unique_ptr<CTraceItem>> owned;
    std::vector<CTraceItem*> items;
    void Add(std::unique_ptr<CTraceItem> it)
    {
        // Taken before the move, which leaves it null.
        items.push_back(it.get());
        owned.push_back(std::move(it));
    }
    // The index counts from 0 in order of adding and is not the ItemId.
    std::string Text(size_t index) const
    {
        CDecodeVectorList list(items);
        return DecodeTreeText(DecodeItem(list, index));
    }
};

}  // namespace decode_test
