#include "lib/daemon/rbtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

struct Item {
  int key;
  int tag;
};

int compare_items(const void* node_item, const void* key_item) {
  int a = static_cast<const Item*>(node_item)->key;
  int b = static_cast<const Item*>(key_item)->key;
  return a < b ? -1 : a > b ? 1 : 0;
}

// Checks order, colours and black heights below `node`; returns the black
// height and appends the keys in order.
int check_subtree(RB_TREE* tree, RB_NODE* node, std::vector<int>* keys) {
  RB_NODE* sentinel = &tree->sentinel;
  if (node == sentinel) return 1;
  EXPECT_TRUE(node->colour == RB_BLACK || node->colour == RB_RED);
  if (node->colour == RB_RED) {
    EXPECT_EQ(node->lesser->colour, RB_BLACK) << "red node with red child, key " << static_cast<Item*>(node->item)->key;
    EXPECT_EQ(node->greater->colour, RB_BLACK) << "red node with red child, key " << static_cast<Item*>(node->item)->key;
  }
  int left = check_subtree(tree, node->lesser, keys);
  keys->push_back(static_cast<Item*>(node->item)->key);
  int right = check_subtree(tree, node->greater, keys);
  EXPECT_EQ(left, right) << "black heights differ at key " << static_cast<Item*>(node->item)->key;
  return left + (node->colour == RB_BLACK ? 1 : 0);
}

// Verifies every red-black invariant and that the tree holds exactly `want`.
void check_tree(RB_TREE* tree, const std::set<int>& want) {
  if (tree == nullptr) {
    EXPECT_TRUE(want.empty());
    return;
  }
  RB_NODE* sentinel = &tree->sentinel;
  EXPECT_EQ(sentinel->colour, RB_BLACK);
  EXPECT_EQ(sentinel->lesser, sentinel);
  EXPECT_EQ(sentinel->greater, sentinel);
  EXPECT_EQ(tree->header.colour, RB_BLACK);
  EXPECT_EQ(tree->header.item, nullptr);
  EXPECT_EQ(tree->header.lesser->colour, RB_BLACK) << "root must be black";
  std::vector<int> keys;
  check_subtree(tree, tree->header.lesser, &keys);
  EXPECT_TRUE(std::equal(keys.begin(), keys.end(), want.begin(), want.end()));
}

struct Visit {
  int key;
  int visit;
  int depth;
};
thread_local std::vector<Visit>* g_visits;
void record_visit(RB_NODE* node, int visit, int depth) {
  g_visits->push_back({static_cast<Item*>(node->item)->key, visit, depth});
}

std::vector<Visit> walk(RB_TREE* tree) {
  std::vector<Visit> visits;
  g_visits = &visits;
  rb_walk(tree, record_visit);
  g_visits = nullptr;
  return visits;
}

TEST(RbTree, RandomInsertsAndDeletesMatchSetOracle) {
  constexpr int kKeys = 400;
  // Two items per key: the second tells a refused duplicate from the first.
  std::vector<Item> first(kKeys), second(kKeys);
  for (int k = 0; k < kKeys; ++k) {
    first[k] = {k, 1};
    second[k] = {k, 2};
  }
  RB_TREE* tree = nullptr;
  std::set<int> oracle;
  std::mt19937 rng(12345);
  for (int step = 0; step < 6000; ++step) {
    int k = static_cast<int>(rng() % kKeys);
    // Insert-heavy at first, delete-heavy later, so the tree grows and shrinks.
    bool insert = (rng() % 100) < (step < 3000 ? 70u : 35u);
    if (insert) {
      bool present = oracle.count(k) != 0;
      RB_NODE* node = rb_insert(&second[k], &tree, compare_items);
      ASSERT_NE(node, nullptr);
      if (present) {
        EXPECT_EQ(node->item, &first[k]) << "duplicate must return the present node";
      } else {
        EXPECT_EQ(node->item, &second[k]);
        // Keep `first` as the item stored in the tree for the next duplicate.
        node->item = &first[k];
        oracle.insert(k);
      }
    } else {
      Item key{k, 0};
      RB_NODE* removed = rb_delete(&key, &tree, compare_items);
      EXPECT_EQ(removed != nullptr, oracle.erase(k) == 1) << "key " << k;
    }
    ASSERT_NO_FATAL_FAILURE(check_tree(tree, oracle)) << "step " << step;
    if (testing::Test::HasFailure()) FAIL() << "step " << step;
    Item probe{static_cast<int>(rng() % kKeys), 0};
    RB_NODE* found = rb_find(&probe, &tree, compare_items);
    EXPECT_EQ(found != nullptr, oracle.count(probe.key) == 1);
    if (found) { EXPECT_EQ(static_cast<Item*>(found->item)->key, probe.key); }
  }
  EXPECT_EQ(rb_empty(&tree), oracle.empty());

  // rb_walk: visits 1 and 3 give the keys in ascending order; an inner node
  // gets 0, 1, 2 in that order, with its children one level deeper.
  std::vector<Visit> visits = walk(tree);
  std::vector<int> in_order;
  for (const Visit& v : visits)
    if (v.visit == 1 || v.visit == 3) in_order.push_back(v.key);
  EXPECT_TRUE(std::equal(in_order.begin(), in_order.end(), oracle.begin(), oracle.end()));
  std::vector<Visit> stack;
  for (const Visit& v : visits) {
    if (v.visit == 0) {
      EXPECT_EQ(v.depth, static_cast<int>(stack.size()));
      stack.push_back(v);
    } else if (v.visit == 3) {
      EXPECT_EQ(v.depth, static_cast<int>(stack.size()));
    } else {
      ASSERT_FALSE(stack.empty());
      EXPECT_EQ(stack.back().key, v.key);
      EXPECT_EQ(v.depth, static_cast<int>(stack.size()) - 1);
      if (v.visit == 2) stack.pop_back();
    }
  }
  EXPECT_TRUE(stack.empty());
  rb_destroy(&tree, nullptr);
  EXPECT_EQ(tree, nullptr);
}

TEST(RbTree, AscendingInsertStaysWithinTwiceMinimumDepth) {
  constexpr int kCount = 1000;
  std::vector<Item> items(kCount);
  RB_TREE* tree = nullptr;
  std::set<int> oracle;
  for (int i = 0; i < kCount; ++i) {
    items[i] = {i + 1, 0};
    ASSERT_EQ(rb_insert(&items[i], &tree, compare_items)->item, &items[i]);
    oracle.insert(i + 1);
  }
  check_tree(tree, oracle);
  int deepest = 0;
  for (const Visit& v : walk(tree)) deepest = std::max(deepest, v.depth);
  int minimum_levels = static_cast<int>(std::ceil(std::log2(kCount + 1)));  // 10
  EXPECT_LE(deepest + 1, 2 * minimum_levels);
  rb_destroy(&tree, nullptr);
}

TEST(RbTree, EmptyAndSingleNodeCases) {
  RB_TREE* tree = nullptr;
  Item a{7, 0};
  EXPECT_TRUE(rb_empty(&tree));
  EXPECT_EQ(rb_find(&a, &tree, compare_items), nullptr);
  EXPECT_EQ(rb_delete(&a, &tree, compare_items), nullptr);
  EXPECT_EQ(tree, nullptr) << "find and delete must not create the tree";
  rb_walk(tree, record_visit);  // no tree: nothing to visit

  ASSERT_NE(rb_insert(&a, &tree, compare_items), nullptr);
  EXPECT_FALSE(rb_empty(&tree));
  std::vector<Visit> visits = walk(tree);
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].visit, 3);
  EXPECT_EQ(visits[0].depth, 0);

  Item absent{8, 0};
  EXPECT_EQ(rb_delete(&absent, &tree, compare_items), nullptr);
  check_tree(tree, {7});
  EXPECT_NE(rb_delete(&a, &tree, compare_items), nullptr);
  EXPECT_TRUE(rb_empty(&tree));
  EXPECT_TRUE(walk(tree).empty());
  rb_destroy(&tree, nullptr);
}

std::vector<int>* g_released;
void release_item(void* item) { g_released->push_back(static_cast<Item*>(item)->key); }

TEST(RbTree, DestroyReleasesEveryItemOnce) {
  std::vector<Item> items;
  for (int i = 0; i < 50; ++i) items.push_back({i, 0});
  RB_TREE* tree = nullptr;
  for (Item& item : items) rb_insert(&item, &tree, compare_items);
  std::vector<int> released;
  g_released = &released;
  rb_destroy(&tree, release_item);
  g_released = nullptr;
  EXPECT_EQ(tree, nullptr);
  std::sort(released.begin(), released.end());
  ASSERT_EQ(released.size(), items.size());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(released[i], i);
  rb_destroy(&tree, release_item);  // no tree: nothing happens
}

void copy_tag(const void* item, void* out) { *static_cast<int*>(out) = static_cast<const Item*>(item)->tag; }

TEST(RbTree, FindCopyCopiesUnderTheLock) {
  Item a{1, 42};
  RB_TREE* tree = nullptr;
  int out = 0;
  EXPECT_FALSE(rb_find_copy(&a, &tree, compare_items, copy_tag, &out));
  rb_insert(&a, &tree, compare_items);
  Item key{1, 0};
  EXPECT_TRUE(rb_find_copy(&key, &tree, compare_items, copy_tag, &out));
  EXPECT_EQ(out, 42);
  Item other{2, 0};
  EXPECT_FALSE(rb_find_copy(&other, &tree, compare_items, copy_tag, &out));
  rb_destroy(&tree, nullptr);
}

// Threads that start together on a tree that does not exist yet must create
// exactly one tree, and concurrent inserts, finds and deletes must leave a
// valid tree with exactly the surviving items.
TEST(RbTree, ConcurrentUseFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 300;
  std::vector<Item> items(kThreads * kPerThread);
  for (size_t i = 0; i < items.size(); ++i) items[i] = {static_cast<int>(i), 0};
  RB_TREE* tree = nullptr;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready++;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        Item* item = &items[t * kPerThread + i];
        EXPECT_EQ(rb_insert(item, &tree, compare_items)->item, item);
        EXPECT_NE(rb_find(item, &tree, compare_items), nullptr);
        // Remove the odd ones again.
        if (i % 2 == 1) { EXPECT_NE(rb_delete(item, &tree, compare_items), nullptr); }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int> want;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; i += 2) want.insert(t * kPerThread + i);
  check_tree(tree, want);
  rb_destroy(&tree, nullptr);
}

}  // namespace
}  // namespace ostrel
