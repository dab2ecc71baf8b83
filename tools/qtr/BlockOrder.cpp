/*
 * Makes texts for blocks of up to 4096 entries on up to four threads and hands them out in block
 * order. Workers call make outside the lock, so it must bear concurrent calls; put runs only on
 * the calling thread. Finished blocks wait in a ring of slots under one mutex, and the count of
 * written blocks holds fast workers back.
 */
#include "BlockOrder.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qtr {

void ForEachBlockInOrder(size_t n, const std::function<void(size_t, size_t, std::string&)>& make,
                         const std::function<void(const std::string&)>& put)
{
    constexpr size_t kBlock = 4096;
    const size_t blocks = (n + kBlock - 1) / kBlock;
    const unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0, which max turns into 1. For n = 5000 there are 2 blocks,
    // so at most 2 workers.
    const size_t workers = std::min<size_t>(blocks, std::max(1u, std::min(hw, 4u)));
    if (workers <= 1) {
        std::string text;
        for (size_t b = 0; b < blocks; ++b) {
            text.clear();
            make(b * kBlock, std::min(n, (b + 1) * kBlock), text);
            put(text);
        }
        return;
    }
    // Block b is made by worker b % workers into slot b % slots.
    const size_t slots = workers * 2;
    std::vector<std::string> slot(slots);
    std::vector<size_t> ready(slots, SIZE_MAX);  // which block a slot holds
    std::mutex m;
    std::condition_variable changed;
    size_t written = 0;  // blocks handed to put
    std::vector<std::thread> threads;
    for (size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            std::string text;
            for (size_t b = w; b < blocks; b += workers) {
                text.clear();
                make(b * kBlock, std::min(n, (b + 1) * kBlock), text);
                std::unique_lock<std::mutex> lock(m);
                // Slot b % slots is free once block b - slots has been put: with 8 slots, block 9
                // waits until written is 2.
                changed.wait(lock, [&] { return b < written + slots; });
                slot[b % slots].swap(text);
                ready[b % slots] = b;
                changed.notify_all();
            }
        });
    }
    for (size_t b = 0; b < blocks; ++b) {
        std::string text;
        {
            std::unique_lock<std::mutex> lock(m);
            changed.wait(lock, [&] { return ready[b % slots] == b; });
            text.swap(slot[b % slots]);
            ready[b % slots] = SIZE_MAX;
        }
        put(text);
        {
            std::lock_guard<std::mutex> lock(m);
            ++written;
        }
        changed.notify_all();
    }
    for (auto& t : threads)
        t.join();
}

}  // namespace qtr
