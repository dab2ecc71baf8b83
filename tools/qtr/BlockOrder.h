// Work over many rows on a few threads, its texts written in row order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace qtr {

// Runs make(from, to, text) over [0, n) in blocks on a few threads and hands
// each block's text to put, in order, from the calling thread; at most a few
// blocks wait at any time. make must be safe to run on several threads at
// once (it reads what it shares).
void ForEachBlockInOrder(size_t n, const std::function<void(size_t, size_t, std::string&)>& make,
                         const std::function<void(const std::string&)>& put);

}  // namespace qtr
