/*
 * Checks SHA-1 against known digests, and the bounded memo for its eviction order and its
 * behaviour under threads. The memo tests use a tiny capacity so that eviction happens within a
 * few calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/hashing.h"
#include "base/lru_memo.h"

namespace base {
namespace {

TEST(Sha1, MatchesKnownDigestsWholeAndStreamed) {
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1_hex("no-fontconfig"), "c61fa70805834a8b386642d49cf8a708113aa395");
  Sha1 streamed;
  streamed.update("no-");
  // An empty update must leave the running state unchanged.
  streamed.update("");
  streamed.update("fontconfig");
  EXPECT_EQ(streamed.hex_digest(), sha1_hex("no-fontconfig"));
}

TEST(LruMemo, DropsTheLeastRecentlyUsedEntry) {
  LruMemo<int, std::string> memo(2);
  memo.put(1, "one");
  memo.put(2, "two");
  EXPECT_EQ(memo.get(1), "one");  // 2 is now the least recently used
  memo.put(3, "three");
  EXPECT_EQ(memo.get(2), std::nullopt);
  EXPECT_EQ(memo.get(1), "one");
  EXPECT_EQ(memo.get(3), "three");
  EXPECT_EQ(memo.size(), 2u);

  // The counter shows that the second get_or_compute is answered from the memo: two calls, one
  // computation.
  int computed = 0;
  auto compute = [&] {
    ++computed;
    return std::string("four");
  };
  EXPECT_EQ(memo.get_or_compute(4, compute), "four");
  EXPECT_EQ(memo.get_or_compute(4, compute), "four");
  EXPECT_EQ(computed, 1);
  memo.clear();
  EXPECT_EQ(memo.get(4), std::nullopt);
}

TEST(LruMemo, StaysConsistentUnderConcurrentUse) {
  LruMemo<int, int> memo(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&memo, t] {
      for (int i = 0; i < 5000; ++i) {
        // Since 7 and 40 share no factor, each thread walks through all 40 keys. Only 16 fit, so
        // entries are evicted and recomputed throughout.
        const int key = (i * 7 + t) % 40;
        const int value = memo.get_or_compute(key, [key] { return key * 3; });
        // A failed ASSERT here returns from the lambda only, ending this thread's loop but not the
        // test.
        ASSERT_EQ(value, key * 3);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(memo.size(), 16u);
}

}  // namespace
}  // namespace base
