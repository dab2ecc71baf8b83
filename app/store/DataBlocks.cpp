// The blocks that hold the data of many trace items at once, so that an
// item's data buffer knows whether it is freed by itself or with its block.
#include "store/TraceItem.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace {

struct Registry {
    std::mutex lock;
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;  // sorted by start
};

Registry& Blocks()
{
    static Registry* r = new Registry;  // lives as long as the process
    return *r;
}

bool InBlock(uintptr_t a, const std::vector<std::pair<uintptr_t, uintptr_t>>& ranges)
{
    auto it = std::upper_bound(ranges.begin(), ranges.end(), std::pair<uintptr_t, uintptr_t>{a, UINTPTR_MAX});
    if (it == ranges.begin())
        return false;
    --it;
    return a >= it->first && a < it->second;
}

}  // namespace

void RegisterDataBlock(const void* start, size_t size)
{
    if (!start || size == 0)
        return;
    Registry& r = Blocks();
    const auto a = reinterpret_cast<uintptr_t>(start);
    const std::pair<uintptr_t, uintptr_t> range{a, a + size};
    std::lock_guard<std::mutex> lock(r.lock);
    r.ranges.insert(std::upper_bound(r.ranges.begin(), r.ranges.end(), range), range);
}

void UnregisterDataBlock(const void* start)
{
    Registry& r = Blocks();
    const auto a = reinterpret_cast<uintptr_t>(start);
    std::lock_guard<std::mutex> lock(r.lock);
    auto it = std::lower_bound(r.ranges.begin(), r.ranges.end(), std::pair<uintptr_t, uintptr_t>{a, 0});
    if (it != r.ranges.end() && it->first == a)
        r.ranges.erase(it);
}

void CDataDeleter::operator()(uint8_t* p) const
{
    if (!p)
        return;
    Registry& r = Blocks();
    {
        std::lock_guard<std::mutex> lock(r.lock);
        if (!r.ranges.empty() && InBlock(reinterpret_cast<uintptr_t>(p), r.ranges))
            return;
    }
    delete[] p;
}
