// The dynamic scheduler of per-pixel fits (run_blocks): every item exactly once,
// per-thread indices in range, blocks in bounds, and the first error reported after
// the threads have stopped. The suite's name holds "Parallel" so that it runs under
// ThreadSanitizer too (make test-tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/run_blocks.hpp"

namespace {

namespace qd = quandrel::engine::detail;

struct BlocksCase {
    std::size_t count, threads, block;
};

TEST(EngineParallelBlocks, EveryItemIsTakenOnceByAThreadInRange) {
    const BlocksCase cases[] = {
        {0, 1, 4}, {0, 3, 4},    {1, 7, 32},  {5, 2, 1},     {33, 3, 32},
        {100, 7, 3}, {1000, 2, 16}, {1000, 3, 0}, {1001, 7, 32}, {64, 2, 1000},
    };
    for (const BlocksCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count << " threads " << c.threads << " block " << c.block);
        std::vector<std::atomic<int>> seen(c.count);
        std::vector<std::atomic<int>> by_thread(c.threads);
        std::atomic<bool> bad_block{false};
        qd::run_blocks(c.count, c.threads, c.block, [&](std::size_t first, std::size_t last, std::size_t thread) {
            const std::size_t most = c.block == 0 ? 1 : c.block;
            if (!(first < last && last <= c.count && last - first <= most) || thread >= c.threads) {
                bad_block = true;
                return;
            }
            by_thread[thread] += 1;
            for (std::size_t i = first; i < last; ++i) seen[i] += 1;
        });
        EXPECT_FALSE(bad_block.load());
        for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
    }
}

TEST(EngineParallelBlocks, BlockSizeGivesEachThreadSeveralBlocksAndStaysBounded) {
    EXPECT_EQ(qd::block_size(0, 2), 1u);
    EXPECT_EQ(qd::block_size(10, 2), 1u);
    EXPECT_EQ(qd::block_size(160, 2), 10u);
    EXPECT_EQ(qd::block_size(8000, 2), qd::kMaxBlock);
    EXPECT_EQ(qd::block_size(100, 0), 12u);  // threads 0 counts as one
}

TEST(EngineParallelBlocks, FirstErrorIsRethrownAndNoFurtherBlockStarts) {
    for (std::size_t threads : {1u, 2u, 3u, 7u}) {
        SCOPED_TRACE(testing::Message() << "threads " << threads);
        std::atomic<std::size_t> started{0};
        EXPECT_THROW(qd::run_blocks(10000, threads, 1,
                                    [&](std::size_t first, std::size_t, std::size_t) {
                                        started += 1;
                                        if (first == 3) throw std::runtime_error("pixel 3");
                                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                                    }),
                     std::runtime_error);
        // Blocks already taken may finish, but the run stops long before the end.
        EXPECT_LT(started.load(), 10000u);
    }
}

}  // namespace
