// The trace item (one captured request with its completion), the
// message-log line and the local time they carry.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

// The platform's calendar time record: eight unsigned 16-bit fields.
struct LocalTime {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;
    uint16_t wDayOfWeek = 0;
    uint16_t wDay = 0;
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;

    bool operator==(const LocalTime&) const = default;
};

// The local time now (defined in store/LocalTime.cpp).
LocalTime GetLocalTimeNow();

// Frees an item's data buffer, unless the buffer lies in a block that holds
// the data of many items at once (a trace read from a file): such a block is
// freed as a whole by its owner. Buffers from new[] (SetDataIn, make_unique)
// are freed as usual.
struct CDataDeleter {
    CDataDeleter() = default;
    CDataDeleter(const std::default_delete<uint8_t[]>&) {}
    void operator()(uint8_t* p) const;
};
using DataBuffer = std::unique_ptr<uint8_t[], CDataDeleter>;

// Announces and withdraws such a block (store/DataBlocks.cpp). A block is
// withdrawn before its memory is freed.
void RegisterDataBlock(const void* start, size_t size);
void UnregisterDataBlock(const void* start);

// Item number of an item that has not been numbered yet (older trace files).
inline constexpr uint32_t kUnnumberedItem = 0xFFFFFFFFu;

struct CTraceItem {
    uint32_t ItemId = 0;
    uint32_t CmdId = 0;
    uint32_t ReaderId = 0;
    DataBuffer DataIn;  // none when DataInLen is 0
    uint32_t DataInLen = 0;
    DataBuffer DataOut;  // none when DataOutLen is 0
    uint32_t DataOutLen = 0;
    uint32_t Status = 0;
    LocalTime TimeInsert;
    // Timing, when the driver gave it (or the file held it): the completion
    // time in 100 ns units since 1601-01-01 UTC and the duration from the
    // moment the request passed down to its completion, in 100 ns units.
    bool HasTiming = false;
    uint64_t TimeComplete = 0;
    uint64_t Duration = 0;

    void SetTiming(uint64_t complete, uint64_t duration)
    {
        HasTiming = true;
        TimeComplete = complete;
        Duration = duration;
    }

    // Copies len bytes into a buffer of exactly that size (none for 0).
    void SetDataIn(const uint8_t* p, uint32_t len) { Assign(DataIn, DataInLen, p, len); }
    void SetDataOut(const uint8_t* p, uint32_t len) { Assign(DataOut, DataOutLen, p, len); }

private:
    static void Assign(DataBuffer& buf, uint32_t& n, const uint8_t* p, uint32_t len)
    {
        if (len == 0 || p == nullptr) {
            buf.reset();
            n = 0;
            return;
        }
        buf.reset(new uint8_t[len]);
        std::memcpy(buf.get(), p, len);
        n = len;
    }
};

// One line of the message log. Texts inside the program are UTF-8.
struct CMessageLine {
    LocalTime Time;
    std::string Text;
};
