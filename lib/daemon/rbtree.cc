// Red-black tree: a header node whose lesser child is the root, a sentinel
// that stands for every empty subtree, and one MUTEX around every operation.
// Insert and delete work bottom-up over an explicit path stack instead of
// parent pointers, so nothing but the new node is allocated.

#include "lib/daemon/rbtree.h"

#include <cstdlib>

namespace ostrel {
namespace {

constexpr int kPathMax = 63;
constexpr int kLesser = 0;
constexpr int kGreater = 1;

RB_NODE*& child(RB_NODE* node, int dir) { return dir == kLesser ? node->lesser : node->greater; }

// Lifts the child of `top` on side `dir` into top's place; returns it. The
// caller links the result into top's former parent.
RB_NODE* rotate_up(RB_NODE* top, int dir) {
  RB_NODE* lifted = child(top, dir);
  child(top, dir) = child(lifted, 1 - dir);
  child(lifted, 1 - dir) = top;
  return lifted;
}

RB_NODE* root_of(RB_TREE* tree) { return tree->header.lesser; }

// The tree pointer is read without the tree's lock (the lock lives inside
// the tree) and written once, when the first insertion creates the tree.
RB_TREE* load_tree(RB_TREE** tree) { return __atomic_load_n(tree, __ATOMIC_ACQUIRE); }

MUTEX* creation_lock() {
  static MUTEX lock{};
  return &lock;
}

// Descends from the root; fills the path (header first) and the direction
// taken from each path node. Returns the node that compares equal to the key,
// or the sentinel when absent; *depth is the number of path entries. Returns
// nullptr when the path would exceed the stack.
RB_NODE* descend(RB_TREE* tree, const void* key, rb_compare_fn compare, RB_NODE** path, int* dirs,
                 int* depth) {
  RB_NODE* sentinel = &tree->sentinel;
  sentinel->item = const_cast<void*>(key);
  int k = 0;
  path[k] = &tree->header;
  dirs[k] = kLesser;
  ++k;
  RB_NODE* node = root_of(tree);
  for (;;) {
    int c = compare(node->item, key);
    if (c == 0) break;
    if (k >= kPathMax) {
      sentinel->item = nullptr;
      return nullptr;
    }
    path[k] = node;
    dirs[k] = c < 0 ? kGreater : kLesser;
    ++k;
    node = child(node, dirs[k - 1]);
  }
  sentinel->item = nullptr;
  *depth = k;
  return node;
}

// The node that compares equal to the key, or nullptr; the tree's mutex is
// held by the caller.
RB_NODE* find_node(RB_TREE* tree, const void* key, rb_compare_fn compare) {
  RB_NODE* sentinel = &tree->sentinel;
  sentinel->item = const_cast<void*>(key);
  RB_NODE* node = root_of(tree);
  for (;;) {
    int c = compare(node->item, key);
    if (c == 0) break;
    node = c < 0 ? node->greater : node->lesser;
  }
  sentinel->item = nullptr;
  return node == sentinel ? nullptr : node;
}

void walk_node(RB_TREE* tree, RB_NODE* node, void (*visit_fn)(RB_NODE*, int, int), int depth) {
  RB_NODE* sentinel = &tree->sentinel;
  if (node->lesser == sentinel && node->greater == sentinel) {
    visit_fn(node, 3, depth);
    return;
  }
  visit_fn(node, 0, depth);
  if (node->lesser != sentinel) walk_node(tree, node->lesser, visit_fn, depth + 1);
  visit_fn(node, 1, depth);
  if (node->greater != sentinel) walk_node(tree, node->greater, visit_fn, depth + 1);
  visit_fn(node, 2, depth);
}

void destroy_node(RB_TREE* tree, RB_NODE* node, void (*release)(void*)) {
  if (node == &tree->sentinel) return;
  destroy_node(tree, node->lesser, release);
  destroy_node(tree, node->greater, release);
  if (release != nullptr && node->item != nullptr) release(node->item);
  free(node);
}

}  // namespace

RB_TREE* rb_create() {
  auto* tree = static_cast<RB_TREE*>(calloc(1, sizeof(RB_TREE)));
  if (tree == nullptr) return nullptr;
  tree->sentinel.colour = RB_BLACK;
  tree->sentinel.lesser = &tree->sentinel;
  tree->sentinel.greater = &tree->sentinel;
  tree->header.colour = RB_BLACK;
  tree->header.lesser = &tree->sentinel;
  tree->header.greater = &tree->sentinel;
  return tree;
}

RB_NODE* rb_insert(void* item, RB_TREE** treep, rb_compare_fn compare) {
  RB_TREE* tree = load_tree(treep);
  if (tree == nullptr) {
    mutex_lock(creation_lock());
    tree = *treep;
    if (tree == nullptr) {
      tree = rb_create();
      if (tree != nullptr) __atomic_store_n(treep, tree, __ATOMIC_RELEASE);
    }
    mutex_unlock(creation_lock());
    if (tree == nullptr) return nullptr;
  }

  RB_NODE* path[kPathMax];
  int dirs[kPathMax];
  int k = 0;
  mutex_lock(&tree->mutex);
  RB_NODE* found = descend(tree, item, compare, path, dirs, &k);
  if (found == nullptr) {
    mutex_unlock(&tree->mutex);
    return nullptr;
  }
  RB_NODE* sentinel = &tree->sentinel;
  if (found != sentinel) {
    mutex_unlock(&tree->mutex);
    return found;
  }
  auto* node = static_cast<RB_NODE*>(calloc(1, sizeof(RB_NODE)));
  if (node == nullptr) {
    mutex_unlock(&tree->mutex);
    return nullptr;
  }
  node->item = item;
  node->colour = RB_RED;
  node->lesser = sentinel;
  node->greater = sentinel;
  child(path[k - 1], dirs[k - 1]) = node;

  // path[i] is the parent of the node being fixed; the header is black, so
  // the loop ends at the root at the latest.
  int i = k - 1;
  while (path[i]->colour == RB_RED) {
    RB_NODE* parent = path[i];
    RB_NODE* grand = path[i - 1];
    int pdir = dirs[i - 1];
    RB_NODE* uncle = child(grand, 1 - pdir);
    if (uncle->colour == RB_RED) {
      parent->colour = RB_BLACK;
      uncle->colour = RB_BLACK;
      grand->colour = RB_RED;
      i -= 2;
      continue;
    }
    if (dirs[i] != pdir) child(grand, pdir) = rotate_up(parent, dirs[i]);
    RB_NODE* top = rotate_up(grand, pdir);
    child(path[i - 2], dirs[i - 2]) = top;
    top->colour = RB_BLACK;
    grand->colour = RB_RED;
    break;
  }
  root_of(tree)->colour = RB_BLACK;
  mutex_unlock(&tree->mutex);
  return node;
}

RB_NODE* rb_find(const void* key, RB_TREE** treep, rb_compare_fn compare) {
  RB_TREE* tree = load_tree(treep);
  if (tree == nullptr) return nullptr;
  mutex_lock(&tree->mutex);
  RB_NODE* node = find_node(tree, key, compare);
  mutex_unlock(&tree->mutex);
  return node;
}

bool rb_find_copy(const void* key, RB_TREE** treep, rb_compare_fn compare,
                  void (*copy_fn)(const void* item, void* out), void* out) {
  RB_TREE* tree = load_tree(treep);
  if (tree == nullptr) return false;
  mutex_lock(&tree->mutex);
  RB_NODE* node = find_node(tree, key, compare);
  bool found = node != nullptr;
  if (found) copy_fn(node->item, out);
  mutex_unlock(&tree->mutex);
  return found;
}

RB_NODE* rb_delete(const void* key, RB_TREE** treep, rb_compare_fn compare) {
  RB_TREE* tree = load_tree(treep);
  if (tree == nullptr) return nullptr;
  // Spare entries: the removed node itself and the one more node that a red
  // sibling's rotation pushes.
  RB_NODE* path[kPathMax + 2];
  int dirs[kPathMax + 2];
  int k = 0;
  mutex_lock(&tree->mutex);
  RB_NODE* sentinel = &tree->sentinel;
  RB_NODE* z = descend(tree, key, compare, path, dirs, &k);
  if (z == nullptr || z == sentinel) {
    mutex_unlock(&tree->mutex);
    return nullptr;
  }

  int removed_colour;
  RB_NODE* x;  // the node (possibly the sentinel) now in the vacated place
  int j;       // index in path of x's parent
  if (z->lesser == sentinel) {
    x = z->greater;
    child(path[k - 1], dirs[k - 1]) = x;
    removed_colour = z->colour;
    j = k - 1;
  } else {
    // The in-order predecessor y (greatest of z's lesser subtree) leaves its
    // place to its lesser child and then takes z's place, colour included.
    int zi = k;
    path[k] = z;
    dirs[k] = kLesser;
    ++k;
    RB_NODE* y = z->lesser;
    while (y->greater != sentinel) {
      if (k >= kPathMax) {  // cannot happen in a tree that the path stack could build
        mutex_unlock(&tree->mutex);
        return nullptr;
      }
      path[k] = y;
      dirs[k] = kGreater;
      ++k;
      y = y->greater;
    }
    x = y->lesser;
    child(path[k - 1], dirs[k - 1]) = x;
    removed_colour = y->colour;
    y->lesser = z->lesser;
    y->greater = z->greater;
    y->colour = z->colour;
    child(path[zi - 1], dirs[zi - 1]) = y;
    path[zi] = y;
    j = k - 1;
  }

  if (removed_colour == RB_BLACK) {
    // x carries an extra black; j indexes its parent, path[0] the header.
    while (j > 0 && x->colour == RB_BLACK) {
      RB_NODE* parent = path[j];
      int d = dirs[j];
      RB_NODE* sibling = child(parent, 1 - d);
      if (sibling->colour == RB_RED) {
        sibling->colour = RB_BLACK;
        parent->colour = RB_RED;
        RB_NODE* top = rotate_up(parent, 1 - d);
        child(path[j - 1], dirs[j - 1]) = top;
        // top now sits between parent and its former parent on the path.
        path[j] = top;
        dirs[j] = d;
        ++j;
        path[j] = parent;
        dirs[j] = d;
        sibling = child(parent, 1 - d);
      }
      if (sibling->lesser->colour == RB_BLACK && sibling->greater->colour == RB_BLACK) {
        sibling->colour = RB_RED;
        x = parent;
        --j;
        continue;
      }
      if (child(sibling, 1 - d)->colour == RB_BLACK) {
        child(sibling, d)->colour = RB_BLACK;
        sibling->colour = RB_RED;
        child(parent, 1 - d) = rotate_up(sibling, d);
        sibling = child(parent, 1 - d);
      }
      sibling->colour = parent->colour;
      parent->colour = RB_BLACK;
      child(sibling, 1 - d)->colour = RB_BLACK;
      child(path[j - 1], dirs[j - 1]) = rotate_up(parent, 1 - d);
      x = root_of(tree);
      break;
    }
    x->colour = RB_BLACK;
  }
  root_of(tree)->colour = RB_BLACK;
  sentinel->colour = RB_BLACK;
  free(z);
  mutex_unlock(&tree->mutex);
  // Non-null to tell the caller something was removed; the removed node is
  // already freed, so the tree's header stands in for it.
  return &tree->header;
}

void rb_walk(RB_TREE* tree, void (*visit_fn)(RB_NODE* node, int visit, int depth)) {
  if (tree == nullptr) return;
  mutex_lock(&tree->mutex);
  if (root_of(tree) != &tree->sentinel) walk_node(tree, root_of(tree), visit_fn, 0);
  mutex_unlock(&tree->mutex);
}

void rb_destroy(RB_TREE** treep, void (*release)(void* item)) {
  RB_TREE* tree = load_tree(treep);
  if (tree == nullptr) return;
  mutex_lock(&tree->mutex);
  destroy_node(tree, root_of(tree), release);
  tree->header.lesser = &tree->sentinel;
  mutex_unlock(&tree->mutex);
  if (tree->mutex.kind != 0) mutex_destroy(&tree->mutex);
  free(tree);
  __atomic_store_n(treep, nullptr, __ATOMIC_RELEASE);
}

bool rb_empty(RB_TREE** treep) {
  RB_TREE* tree = load_tree(treep);
  if (tree == nullptr) return true;
  mutex_lock(&tree->mutex);
  bool empty = root_of(tree) == &tree->sentinel;
  mutex_unlock(&tree->mutex);
  return empty;
}

}  // namespace ostrel
