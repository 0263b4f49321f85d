#include "app/heap_settings.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

// A sanitizer's own allocator replaces glibc's, whose settings these tests check.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcAllocator = false;
#else
constexpr bool kGlibcAllocator = true;
#endif

class HeapSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kGlibcAllocator) GTEST_SKIP() << "a sanitizer's allocator is in use";
  }
};

// Keeps the compiler from dropping an allocation whose memory is never read.
void escape(void* p) {
  asm volatile("" : : "g"(p) : "memory");
}

std::size_t mapped_bytes() {
  return mallinfo2().hblkhd;
}

std::size_t arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return 0;
  malloc_info(0, out);
  std::fclose(out);
  std::size_t count = 0;
  const std::string_view info{text, size};
  for (auto at = info.find("<heap nr="); at != std::string_view::npos;
       at = info.find("<heap nr=", at + 1)) {
    ++count;
  }
  std::free(text);
  return count;
}

// glibc by default raises both thresholds the first time a mapped block is freed (here a large
// one, as a big message would be): connection buffers would then stay in the heap once freed.
// Checked in a process of its own (a death test of the thread-safe style runs the program again
// for this test alone): in a heap that earlier tests left with free blocks, a buffer may be cut
// from one of them instead.
TEST_F(HeapSettings, ConnectionBuffersAreMappedAndUnmappedAfterALargeBlockWasFreed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!fix_heap_settings()) std::_Exit(2);
        void* large = std::malloc(8 << 20);
        escape(large);
        std::free(large);
        for (int round = 0; round < 3; ++round) {
          const std::size_t before = mapped_bytes();
          void* buffer = std::malloc(kHeapMmapThreshold);
          escape(buffer);
          const std::size_t held = mapped_bytes();
          std::free(buffer);
          if (held - before < kHeapMmapThreshold) std::_Exit(3);  // from the heap
          if (mapped_bytes() != before) std::_Exit(4);            // kept mapped
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(HeapSettings, FreedSpaceAtTheTopOfTheHeapGoesBack) {
  ASSERT_TRUE(fix_heap_settings());
  void* large = std::malloc(8 << 20);
  escape(large);
  std::free(large);
  // 1 MiB in blocks too large for the per-thread cache, which would hold some back unmerged.
  std::vector<void*> blocks(256);
  for (void*& block : blocks) {
    block = std::malloc(4096);
    escape(block);
  }
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
  EXPECT_LT(mallinfo2().keepcost, 2 * kHeapTrimThreshold);
}

// A failover starts the next connection's thread while the last one's still runs.
TEST_F(HeapSettings, OverlappingThreadsAddNoArena) {
  ASSERT_TRUE(fix_heap_settings());
  const std::size_t before = arena_count();
  ASSERT_GE(before, 1U);
  constexpr int kThreads = 3;
  std::barrier all_allocated{kThreads};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&all_allocated] {
      void* p = std::malloc(256);
      escape(p);
      all_allocated.arrive_and_wait();
      std::free(p);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(arena_count(), before);
}

}  // namespace
}  // namespace kestrune
