// The state of a find or a filter that goes on beside the event loop (see
// CCmdListView::StartFind): the rows it walks, copies of their readers, its
// threads and its result. For the command list's own sources.
#pragma once

#include "views/CmdListView.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "decode/Decode.h"
#include "filter/Filter.h"
#include "store/ReaderInfo.h"
#include "store/TraceItem.h"

// The threads a walk over rows rows uses.
inline size_t WalkThreads(size_t rows)
{
    return rows < 50000 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
}

struct CCmdListView::CSearch {
    enum class Kind { Find, Filter };
    Kind kind = Kind::Find;
    uint64_t generation = 0;
    uint64_t edits = 0;  // the model's edits when the rows were taken
    CRowRefs rows;
    // The readers of the rows, copied: a reader may go away on the
    // user-interface thread while the threads run.
    std::vector<std::pair<uint32_t, std::optional<ReaderInfo>>> readers;
    mutable std::atomic<bool> unknownReader{false};
    std::atomic<bool> cancel{false};
    std::atomic<int64_t> done{0};  // rows looked at
    std::thread thread;

    // Find: the pattern, where it started, and the first step that matched.
    std::optional<CFindPattern> pattern;
    bool forward = true;
    int current = -1;
    std::atomic<int64_t> first{INT64_MAX};

    // Filter: the filter and the rows it keeps, in list order.
    std::shared_ptr<const CFilter> filter;
    std::vector<CItemRef> kept;

    ~CSearch()
    {
        cancel.store(true, std::memory_order_relaxed);
        if (thread.joinable())
            thread.join();
    }

    // The reader of an id among those taken; an id that was not taken is
    // noted (the search is then done again on the user-interface thread, so
    // that its result is the one the list's own walk gives).
    const ReaderInfo* ReaderOf(uint32_t id) const
    {
        for (const auto& [readerId, reader] : readers)
            if (readerId == id)
                return reader ? &*reader : nullptr;
        unknownReader.store(true, std::memory_order_relaxed);
        return nullptr;
    }

    // The readers of the ids the list's rows carry (the list notes them as
    // rows come), copied: no walk over the rows here.
    void TakeReaders(const CCmdListModel& model, const std::vector<uint32_t>& ids)
    {
        for (uint32_t id : ids) {
            const ReaderInfo* r = model.ReaderById(id);
            readers.emplace_back(id, r ? std::optional<ReaderInfo>(*r) : std::nullopt);
        }
    }

    // Step k (1 to n) of a find looks at this row.
    int RowAt(int64_t k) const
    {
        const int64_t n = static_cast<int64_t>(rows.size());
        const int64_t r = forward ? current + k : current - k;
        return static_cast<int>(((r % n) + n) % n);
    }

    void Run()
    {
        const size_t n = rows.size();
        const size_t threads = WalkThreads(n);
        std::vector<std::vector<CItemRef>> parts(kind == Kind::Filter ? threads : 0);
        auto walk = [this, n, threads, &parts](size_t part) {
            const size_t begin = n * part / threads, end = n * (part + 1) / threads;
            constexpr size_t kStride = 4096;  // rows between looks at cancel and progress
            const CDecodeRowRefs list(rows);
            CStoreItemView view;
            for (size_t chunk = begin; chunk < end; chunk += kStride) {
                if (cancel.load(std::memory_order_relaxed))
                    return;
                const size_t stop = std::min(end, chunk + kStride);
                for (size_t i = chunk; i < stop; ++i) {
                    if (kind == Kind::Find) {
                        const int64_t k = static_cast<int64_t>(i) + 1;
                        if (k >= first.load(std::memory_order_relaxed))
                            return;  // an earlier step matched
                        const CTraceItem* item = rows[static_cast<size_t>(RowAt(k))].Peek(view);
                        if (item != nullptr && pattern->Matches(*item, ReaderOf(item->ReaderId))) {
                            int64_t seen = first.load();
                            while (k < seen && !first.compare_exchange_weak(seen, k)) {}
                            return;
                        }
                    } else {
                        const CTraceItem* item = rows[i].Peek(view);
                        if (item != nullptr && filter->Matches(list, i, ReaderOf(item->ReaderId)))
                            parts[part].push_back(rows[i]);
                        list.Release();
                    }
                }
                done.fetch_add(static_cast<int64_t>(stop - chunk), std::memory_order_relaxed);
            }
        };
        std::vector<std::thread> workers;
        for (size_t part = 1; part < threads; ++part)
            workers.emplace_back(walk, part);
        walk(0);
        for (auto& w : workers)
            w.join();
        for (const auto& part : parts)
            kept.insert(kept.end(), part.begin(), part.end());
    }
};
