// Walking the records of a read for the benchmarks: one record, or the
// frames of a batched read; and the pause a batched reader makes after a
// small batch (as the program's driver link does).
#pragma once

#include "protocol.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace hostbench {

constexpr size_t kPaceBelow = 32;
constexpr auto kPace = std::chrono::milliseconds(2);

// Calls fn(record, length) for each record; returns how many there were.
template <class Fn>
size_t ForEachRecord(const uint8_t* buf, size_t n, bool batched, Fn fn)
{
    if (!batched) {
        fn(buf, n);
        return 1;
    }
    size_t at = 0, count = 0;
    const uint8_t* rec = nullptr;
    uint32_t len = 0;
    while (qw_next_batch_record(buf, n, &at, &rec, &len) == 1 && len >= 4) {
        fn(rec, len);
        count++;
    }
    return count;
}

}  // namespace hostbench
