// The release thread: what a caller lets go is released on another thread,
// in the order it was handed, and a wait returns once all of it is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/BackgroundRelease.h"

namespace {

// Notes the thread its destructor ran on.
struct Held {
    explicit Held(std::thread::id* where) : where(where) {}
    ~Held() { *where = std::this_thread::get_id(); }
    std::thread::id* where;
};

}  // namespace

TEST(BackgroundRelease, ReleasesOnAnotherThreadInOrderAndWaitsForAll)
{
    std::mutex lock;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::thread::id heldGoneOn;
    std::atomic<bool> go{false};
    // The first release waits until everything is handed: the caller is not
    // held meanwhile.
    ReleaseInBackground([&] {
        while (!go.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> g(lock);
        order.push_back(0);
        threads.push_back(std::this_thread::get_id());
    });
    for (int k = 1; k <= 50; ++k)
        ReleaseInBackground([&, k] {
            std::lock_guard<std::mutex> g(lock);
            order.push_back(k);
            threads.push_back(std::this_thread::get_id());
        });
    // What a release holds goes with it, on the release thread.
    ReleaseInBackground([held = std::make_shared<Held>(&heldGoneOn)] { (void)held; });
    ReleaseInBackground(nullptr);  // nothing to release: ignored
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_TRUE(order.empty());
    }
    go = true;
    WaitForBackgroundReleases();
    ASSERT_EQ(order.size(), 51u);
    for (int k = 0; k <= 50; ++k)
        EXPECT_EQ(order[static_cast<size_t>(k)], k);
    for (std::thread::id t : threads) {
        EXPECT_NE(t, std::this_thread::get_id());
        EXPECT_EQ(t, threads.front());
    }
    EXPECT_EQ(heldGoneOn, threads.front());

    // A wait with nothing handed returns at once.
    WaitForBackgroundReleases();
}
