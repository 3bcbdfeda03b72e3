// Dynamic scheduling of independent items over threads: each thread takes the next
// block of items from a shared counter until none is left, so that a thread slowed
// by harder items (or by losing its core for a while) leaves the rest to the others
// instead of making them wait at the end, as a static split would. Only for items
// whose results do not depend on which thread computes them (one pixel's fit): the
// assignment of blocks to threads varies from run to run, the results do not.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace quandrel::engine::detail {

// Largest block handed out at once: about 2-3 ms of per-pixel fits, so that the
// counter is touched rarely while the last blocks still even out the threads' ends.
constexpr std::size_t kMaxBlock = 32;
// Blocks per thread at least, when there are few items.
constexpr std::size_t kBlocksPerThread = 8;

/// Block size for `count` items on `threads` threads: at most kMaxBlock, and small
/// enough that each thread gets about kBlocksPerThread blocks; at least 1.
inline std::size_t block_size(std::size_t count, std::size_t threads) {
    const std::size_t per = count / (kBlocksPerThread * std::max<std::size_t>(threads, 1));
    return std::clamp<std::size_t>(per, 1, kMaxBlock);
}

// Runs body(first, last, thread) over blocks [first, last) of [0, count) of at most
// `block` items, taken in increasing order by `threads` threads (thread 0 is the
// caller's), thread in [0, threads): per-thread state indexed by it is never shared.
// After an exception no further block is started; the first one is rethrown once
// every thread has ended.
template <class Body>
void run_blocks(std::size_t count, std::size_t threads, std::size_t block, Body body) {
    block = std::max<std::size_t>(block, 1);
    if (threads <= 1) {
        for (std::size_t first = 0; first < count; first += block) body(first, std::min(count, first + block), 0);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::exception_ptr> errors(threads);
    const auto work = [&](std::size_t thread) {
        try {
            while (!failed.load(std::memory_order_relaxed)) {
                const std::size_t first = next.fetch_add(block, std::memory_order_relaxed);
                if (first >= count) break;
                body(first, std::min(count, first + block), thread);
            }
        } catch (...) {
            errors[thread] = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    try {
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work, t);
    } catch (...) {
        // A thread that could not start: stop the others, wait for them, then report.
        failed.store(true, std::memory_order_relaxed);
        for (auto& t : pool) t.join();
        throw;
    }
    work(0);
    for (auto& t : pool) t.join();
    for (auto& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

}  // namespace quandrel::engine::detail
