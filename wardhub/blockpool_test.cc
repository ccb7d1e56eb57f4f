// The block pools under the connection table: blocks handed out never
// overlap, across many slabs (the large-page ones among them), and a freed
// block is handed out again before new memory is cut; and the table's
// records stay whole when the blocks of dropped ones go to new records.
#include "wardhub/blockpool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "wardhub/conntable.h"
#include "wardhub/whlog.h"

namespace ostrel {
namespace {

struct BLOCK48 {
  unsigned char bytes[48];
};

TEST(BlockPool, BlocksOverManySlabsNeverOverlapAndFreedOnesComeBackFirst) {
  POOL_ALLOCATOR<BLOCK48> pool;
  // Enough for the small slabs and several large ones after them.
  constexpr size_t n = 200000;
  std::vector<BLOCK48*> blocks;
  for (size_t i = 0; i < n; i++) {
    BLOCK48* b = pool.allocate(1);
    memset(b->bytes, static_cast<int>(i % 251), sizeof b->bytes);
    blocks.push_back(b);
  }
  for (size_t i = 0; i < n; i++) {
    BLOCK48 want;
    memset(want.bytes, static_cast<int>(i % 251), sizeof want.bytes);
    ASSERT_EQ(memcmp(blocks[i]->bytes, want.bytes, sizeof want.bytes), 0) << i;
    ASSERT_EQ(reinterpret_cast<uintptr_t>(blocks[i]) % 16, 0u) << i;
  }
  // The last freed is the first handed out; freed blocks are taken before
  // new memory.
  std::set<BLOCK48*> freed;
  for (size_t i = 0; i < n; i += 2) {
    pool.deallocate(blocks[i], 1);
    freed.insert(blocks[i]);
  }
  EXPECT_EQ(pool.allocate(1), blocks[n - 2]);
  for (size_t i = 1; i < freed.size(); i++) ASSERT_TRUE(freed.count(pool.allocate(1))) << i;
  EXPECT_FALSE(freed.count(pool.allocate(1)));
  // Arrays come from the heap, not the pool.
  BLOCK48* array = pool.allocate(3);
  EXPECT_FALSE(freed.count(array));
  pool.deallocate(array, 3);
}

void ignore_line(const char*) {}

TEST(BlockPool, TableRecordsStayWholeWhenDroppedOnesAreReused) {
  conntable_reset();
  wh_log_set_sink(ignore_line);
  std::vector<gwr*> none;
  auto add = [&](uint32_t id) {
    std::string text = std::to_string(id);
    ASSERT_NE(add_connection("gsp", ("source-name-" + text).c_str(),
                             ("destination-name-" + text).c_str(), id, false, 0, nullptr, &none, nullptr, nullptr),
              nullptr);
  };
  std::set<uint32_t> live;
  for (uint32_t id = 70000000; id < 70003000; id++) {
    add(id);
    live.insert(id);
  }
  for (uint32_t id = 70000001; id < 70003000; id += 2) {
    drop_connection(id, 0);
    live.erase(id);
  }
  for (uint32_t id = 80000000; id < 80002000; id++) {
    add(id);
    live.insert(id);
  }
  // Each live id finds its own record with its own fields; the table and
  // the walk by sequence numbers both list exactly the live ones, newest
  // first.
  ASSERT_EQ(connection_table().size(), live.size());
  std::vector<uint32_t> walked;
  unsigned long below = 0;
  while (gwconn* c = connection_before(below)) {
    walked.push_back(c->id);
    below = c->sequence;
  }
  std::vector<uint32_t> listed;
  for (gwconn* c : connection_table()) listed.push_back(c->id);
  EXPECT_EQ(walked, listed);
  EXPECT_EQ(std::set<uint32_t>(listed.begin(), listed.end()), live);
  for (uint32_t id : live) {
    gwconn* c = find_connection(id);
    ASSERT_NE(c, nullptr) << id;
    std::string text = std::to_string(id);
    EXPECT_EQ(c->id, id);
    EXPECT_EQ(c->source, "source-name-" + text);
    EXPECT_EQ(c->destination, "destination-name-" + text);
  }
  for (uint32_t id = 70000001; id < 70003000; id += 2) EXPECT_EQ(find_connection(id), nullptr) << id;
  conntable_reset();
  wh_log_set_sink(nullptr);
}

}  // namespace
}  // namespace ostrel
