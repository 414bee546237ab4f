#include "platform/os/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using trovane::platform::ResidentMemory;
using trovane::platform::ReturnFreeMemory;

// Many threads allocating at once spread their blocks over many arenas, as
// a crowd of sessions does; once every block is freed, the pages go back.
TEST(ReturnFreeMemory, GivesBackWhatABurstOfThreadsFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps freed blocks on its own terms (in
  // quarantine, in its own arenas): the C library's trim has none to give.
  GTEST_SKIP() << "the sanitizer's allocator is not the C library's";
#endif
  ReturnFreeMemory();
  const std::size_t idle = ResidentMemory();
  ASSERT_GT(idle, 0u);
  constexpr int kThreads = 32;
  constexpr std::size_t kBlocks = 4096;
  constexpr std::size_t kBlock = 1024;  // far below the size malloc maps on its own
  std::vector<std::vector<char*>> blocks(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&blocks, t] {
      for (std::size_t i = 0; i < kBlocks; ++i) {
        char* p = static_cast<char*>(std::malloc(kBlock));
        std::memset(p, 1, kBlock);
        blocks[t].push_back(p);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::size_t burst = ResidentMemory();
  ASSERT_GT(burst, idle + kThreads * kBlocks * kBlock / 2) << "the burst did not show";
  for (auto& list : blocks) {
    for (char* p : list) std::free(p);
  }
  ReturnFreeMemory();
  const std::size_t after = ResidentMemory();
  EXPECT_LT(after, idle + (burst - idle) / 4)
      << "idle " << idle << ", burst " << burst << ", after " << after;
}

}  // namespace
