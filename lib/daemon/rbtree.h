// Red-black tree with one lock, over opaque items ordered by a compare
// routine that each call supplies.
//
// Found nodes: rb_find and rb_insert return a node after releasing the lock.
// The node stays valid only while no other thread can delete it; callers that
// race with deletion must hold their own lock around find-and-use, or use
// rb_find_copy, which copies the item out under the tree's lock.
#pragma once

#include <cstddef>

#include "lib/daemon/threads.h"

namespace ostrel {

constexpr int RB_BLACK = 1;
constexpr int RB_RED = 2;

struct RB_NODE {
  void* item;
  RB_NODE* lesser;
  RB_NODE* greater;
  int colour;
};

struct RB_TREE {
  RB_NODE header;
  RB_NODE sentinel;
  MUTEX mutex;
};

// Negative when the node's item orders before the key, 0 equal, positive after.
using rb_compare_fn = int (*)(const void* node_item, const void* key_item);

RB_TREE* rb_create();
RB_NODE* rb_insert(void* item, RB_TREE** tree, rb_compare_fn compare);
RB_NODE* rb_find(const void* key, RB_TREE** tree, rb_compare_fn compare);
// Copies the found item through copy_fn under the tree's lock; returns false
// when absent.
bool rb_find_copy(const void* key, RB_TREE** tree, rb_compare_fn compare,
                  void (*copy_fn)(const void* item, void* out), void* out);
RB_NODE* rb_delete(const void* key, RB_TREE** tree, rb_compare_fn compare);
void rb_walk(RB_TREE* tree, void (*visit_fn)(RB_NODE* node, int visit, int depth));
void rb_destroy(RB_TREE** tree, void (*release)(void* item));
bool rb_empty(RB_TREE** tree);

}  // namespace ostrel
