// Gateway users and groups: the records, their trees and lookups, the
// loads of the user file (gwpasswd) and the group file (gwgroup), the
// linking of users and groups, and the dynamic users.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "wardhub/memstat.h"

namespace ostrel {

struct gwg;

struct gwu {
  std::string name;
  std::string password;
  bool has_password = true;  // false for a dynamic user
  int uid = 0;
  int gid = -1;
  std::string comment;
  std::vector<gwg*> groups;  // newest first
  int line = -1;
  gwu();
  ~gwu();
  gwu(const gwu&) = delete;
  gwu& operator=(const gwu&) = delete;
};

struct gwg {
  std::string name;
  std::string comment;
  int gid = 0;
  std::vector<gwu*> members;  // newest first
  int line = 0;
  gwg();
  ~gwg();
  gwg(const gwg&) = delete;
  gwg& operator=(const gwg&) = delete;
};

// A plain unbalanced binary search tree over records it does not own.
template <class T>
struct WH_TREE {
  using compare_fn = int (*)(const T* a, const T* b);
  struct NODE {
    T* item;
    NODE* left;
    NODE* right;
  };
  NODE* root = nullptr;
  compare_fn compare;
  int memstat_kind;

  WH_TREE(compare_fn c, int kind) : compare(c), memstat_kind(kind) {}
  ~WH_TREE() { clear(); }
  WH_TREE(const WH_TREE&) = delete;
  WH_TREE& operator=(const WH_TREE&) = delete;

  // False (and nothing inserted) when an equal key is present.
  bool insert(T* item);
  T* find(const T* key) const;
  bool remove(const T* item);
  void clear();
  // In key order.
  template <class F> void inorder(F f) const { inorder_from(root, f); }
  // Node, left, right.
  template <class F> T* preorder_find(F f) const { return preorder_from(root, f); }

 private:
  template <class F> static void inorder_from(NODE* n, F& f) {
    while (n) {
      inorder_from(n->left, f);
      f(n->item);
      n = n->right;
    }
  }
  template <class F> static T* preorder_from(NODE* n, F& f) {
    while (n) {
      if (f(n->item)) return n->item;
      if (T* t = preorder_from(n->left, f)) return t;
      n = n->right;
    }
    return nullptr;
  }
};

int gwu_compare_name(const gwu* a, const gwu* b);  // ignoring case
int gwu_compare_uid(const gwu* a, const gwu* b);
int gwg_compare_name(const gwg* a, const gwg* b);  // ignoring case

// One load's users and groups. The users and groups are owned here.
struct USERDB {
  WH_TREE<gwu> users_by_name{gwu_compare_name, MS_GWU_TREE};
  WH_TREE<gwu> users_by_uid{gwu_compare_uid, MS_GWU_TREE};
  WH_TREE<gwg> groups{gwg_compare_name, MS_GWG_TREE};
  bool users_loaded = false;   // the user file existed
  bool groups_loaded = false;  // the group file existed
  int last_uid = 0;
  int dynamic_users = 0;         // made by add_dynamic_user
  bool dynamic_bound_logged = false;
  USERDB() = default;
  ~USERDB();
  USERDB(const USERDB&) = delete;
  USERDB& operator=(const USERDB&) = delete;
};

constexpr const char* GWPASSWD_PATH = "/Velmor/Ostrel/sg/gwpasswd";
constexpr const char* GWGROUP_PATH = "/Velmor/Ostrel/sg/gwgroup";

// Which grammar is running, for the duplicate warnings of the inserts.
enum WH_GRAMMAR { GRAMMAR_USER, GRAMMAR_GROUP, GRAMMAR_RULES };

// Insert with the duplicate warning ("duplicate %s; entry ignored" with the
// key word) in the running grammar's message at the given line. On false
// the caller frees the record.
bool user_tree_insert(WH_TREE<gwu>* tree, gwu* user, const char* key_word, WH_GRAMMAR grammar, int line);
bool group_tree_insert(WH_TREE<gwg>* tree, gwg* group, const char* key_word, WH_GRAMMAR grammar, int line);
// Logs a warning of a grammar: 314 user file, 317 group file, 309 rules.
void grammar_warning(WH_GRAMMAR grammar, int line, const char* text);

gwu* user_by_name(const USERDB* db, const char* name);
gwu* user_by_uid(const USERDB* db, int uid);
gwg* group_by_name(const USERDB* db, const char* name);
gwg* group_by_gid(const USERDB* db, int gid);

// Loads a file into db (a missing file leaves it not loaded). The result is
// the grammar's (0, 1 or 2), 0 for a missing file.
// A file over WH_FILE_MAX bytes is refused: -1, after a 301 line naming it.
int load_user_file(USERDB* db, const char* path = GWPASSWD_PATH);
int load_group_file(USERDB* db, const char* path = GWGROUP_PATH);
// The grammars over a buffer: 0 accepted, 1 gave up, 2 stack overflow.
int pwfile_parse(USERDB* db, const char* text, size_t length);
int gpfile_parse(USERDB* db, const char* text, size_t length);

void link_users_groups(USERDB* db);
// Creates or refreshes a dynamic user from a comma-separated group list;
// the user, or null when no named group exists (the user is then gone).
// At most DYNAMIC_USERS_MAX dynamic users are made per table: a new name
// beyond it is refused (null), with one 301 line per table.
constexpr int DYNAMIC_USERS_MAX = 1024;
gwu* add_dynamic_user(USERDB* db, const char* name, const char* group_list);
int next_free_uid(USERDB* db);

// The largest configuration file read (user, group and rules files).
constexpr size_t WH_FILE_MAX = 16 * 1024 * 1024;
// Reads a whole file given by its system path; false when it cannot be
// opened, (errno EFBIG) when it holds more than limit bytes, or (errno
// EPERM, logged with 401) when group or others may write it or a user other
// than root or this process's own owns it.
bool read_system_file(const char* system_path, std::string* out, size_t limit = WH_FILE_MAX);

// ---- WH_TREE ----

template <class T>
bool WH_TREE<T>::insert(T* item) {
  NODE** link = &root;
  while (*link) {
    int c = compare(item, (*link)->item);
    if (c == 0) return false;
    link = c < 0 ? &(*link)->left : &(*link)->right;
  }
  *link = new NODE{item, nullptr, nullptr};
  memstat[memstat_kind]++;
  return true;
}

template <class T>
T* WH_TREE<T>::find(const T* key) const {
  NODE* n = root;
  while (n) {
    int c = compare(key, n->item);
    if (c == 0) return n->item;
    n = c < 0 ? n->left : n->right;
  }
  return nullptr;
}

template <class T>
bool WH_TREE<T>::remove(const T* item) {
  NODE** link = &root;
  while (*link && (*link)->item != item) {
    int c = compare(item, (*link)->item);
    link = c < 0 ? &(*link)->left : &(*link)->right;
  }
  if (!*link) return false;
  NODE* n = *link;
  if (!n->left) {
    *link = n->right;
  } else if (!n->right) {
    *link = n->left;
  } else {
    NODE** successor = &n->right;
    while ((*successor)->left) successor = &(*successor)->left;
    NODE* s = *successor;
    *successor = s->right;
    s->left = n->left;
    s->right = n->right;
    *link = s;
  }
  delete n;
  memstat[memstat_kind]--;
  return true;
}

template <class T>
void WH_TREE<T>::clear() {
  // Iterative, so a degenerate tree of many nodes cannot exhaust the stack.
  std::vector<NODE*> pending;
  if (root) pending.push_back(root);
  while (!pending.empty()) {
    NODE* n = pending.back();
    pending.pop_back();
    if (n->left) pending.push_back(n->left);
    if (n->right) pending.push_back(n->right);
    delete n;
    memstat[memstat_kind]--;
  }
  root = nullptr;
}

}  // namespace ostrel
