// Trace items made of fuzz input, for the targets that take a list of items:
// records of u8 kind, u8 in length, u8 out length, u32 status, then the bytes.
// The kind picks the request (mostly transmits); with its top bit set the
// record takes all bytes that are left.
#pragma once

#include "store/TraceItem.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace fuzz {

inline uint32_t Get32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

struct ItemStream {
    std::vector<std::unique_ptr<CTraceItem>> owned;
    std::vector<CTraceItem*> items;

    ItemStream(const uint8_t* data, size_t size, size_t maxItems = 64)
    {
        static const uint32_t kCodes[] = {0x00310014, 0x00310014, 0x00310014, 0x00310014, 0x00310004, 0x00310008,
                                          0x0031000C, 0x00310030, 0x00310028, 0x0031002C, 0x00310018, 0x00310038};
        size_t pos = 0;
        while (pos + 7 <= size && items.size() < maxItems) {
            const uint8_t kind = data[pos];
            size_t inLen = data[pos + 1], outLen = data[pos + 2];
            const uint32_t status = Get32(data + pos + 3);
            pos += 7;
            if (kind & 0x80) {
                inLen = (size - pos) / 2;
                outLen = size - pos - inLen;
            }
            if (inLen > size - pos)
                inLen = size - pos;
            if (outLen > size - pos - inLen)
                outLen = size - pos - inLen;
            auto item = std::make_unique<CTraceItem>();
            item->ItemId = static_cast<uint32_t>(items.size());
            item->CmdId = (kind & 0x40) ? status : kCodes[kind % (sizeof kCodes / sizeof kCodes[0])];
            item->Status = (kind & 0x20) ? status : 0;
            item->ReaderId = kind & 1;
            item->SetDataIn(data + pos, static_cast<uint32_t>(inLen));
            item->SetDataOut(data + pos + inLen, static_cast<uint32_t>(outLen));
            item->TimeInsert = LocalTime{2026, 12, 5, 18, 13, 45, 7, static_cast<uint16_t>(items.size())};
            pos += inLen + outLen;
            items.push_back(item.get());
            owned.push_back(std::move(item));
        }
    }
};

}  // namespace fuzz
