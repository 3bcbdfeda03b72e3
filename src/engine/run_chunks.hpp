// The static partition of a range over threads shared by the engine and the
// distribution solver: each range's results depend only on count and chunks.
#pragma once

#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace quandrel::engine::detail {

// Runs body(first, last, chunk) over a static partition of [0, count) into
// `chunks` contiguous ranges, one thread each; the first exception is rethrown.
template <class Body>
void run_chunks(std::size_t count, std::size_t chunks, Body body) {
    if (chunks <= 1) {
        body(std::size_t{0}, count, std::size_t{0});
        return;
    }
    std::vector<std::thread> threads;
    std::vector<std::exception_ptr> errors(chunks);
    threads.reserve(chunks);
    try {
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::size_t first = count * c / chunks;
            const std::size_t last = count * (c + 1) / chunks;
            threads.emplace_back([&, first, last, c] {
                try {
                    body(first, last, c);
                } catch (...) {
                    errors[c] = std::current_exception();
                }
            });
        }
    } catch (...) {
        // A thread that could not start: wait for the others, then report.
        for (auto& t : threads) t.join();
        throw;
    }
    for (auto& t : threads) t.join();
    for (auto& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

}  // namespace quandrel::engine::detail
