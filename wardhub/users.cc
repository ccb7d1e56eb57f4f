#include "wardhub/users.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/daemon/sysio.h"
#include "platform/base/paths.h"
#include "wardhub/whlog.h"

namespace ostrel {

gwu::gwu() { memstat[MS_GWU]++; }
gwu::~gwu() {
  memstat[MS_GWU]--;
  memstat[MS_GWG_LIST] -= static_cast<int>(groups.size());
}
gwg::gwg() { memstat[MS_GWG]++; }
gwg::~gwg() {
  memstat[MS_GWG]--;
  memstat[MS_GWU_LIST] -= static_cast<int>(members.size());
}

int gwu_compare_name(const gwu* a, const gwu* b) { return strcasecmp(a->name.c_str(), b->name.c_str()); }
int gwu_compare_uid(const gwu* a, const gwu* b) { return a->uid < b->uid ? -1 : (a->uid > b->uid ? 1 : 0); }
int gwg_compare_name(const gwg* a, const gwg* b) { return strcasecmp(a->name.c_str(), b->name.c_str()); }

USERDB::~USERDB() {
  std::vector<gwu*> users;
  users_by_name.inorder([&](gwu* u) { users.push_back(u); });
  std::vector<gwg*> all_groups;
  groups.inorder([&](gwg* g) { all_groups.push_back(g); });
  users_by_name.clear();
  users_by_uid.clear();
  groups.clear();
  for (gwu* u : users) delete u;
  for (gwg* g : all_groups) delete g;
}

void grammar_warning(WH_GRAMMAR grammar, int line, const char* text) {
  switch (grammar) {
    case GRAMMAR_USER:
      wh_log("314 Warning in user file (line %d: %s)", line, text);
      break;
    case GRAMMAR_GROUP:
      wh_log("317 Warning in group file (line %d: %s)", line, text);
      break;
    case GRAMMAR_RULES:
      wh_log("309 Warning in config file (line %d: %s)", line, text);
      break;
  }
}

namespace {

void duplicate_warning(const char* key_word, WH_GRAMMAR grammar, int line) {
  char text[64];
  snprintf(text, sizeof text, "duplicate %s; entry ignored", key_word);
  grammar_warning(grammar, line, text);
}

}  // namespace

bool user_tree_insert(WH_TREE<gwu>* tree, gwu* user, const char* key_word, WH_GRAMMAR grammar, int line) {
  if (tree->insert(user)) return true;
  duplicate_warning(key_word, grammar, line);
  return false;
}

bool group_tree_insert(WH_TREE<gwg>* tree, gwg* group, const char* key_word, WH_GRAMMAR grammar, int line) {
  if (tree->insert(group)) return true;
  duplicate_warning(key_word, grammar, line);
  return false;
}

gwu* user_by_name(const USERDB* db, const char* name) {
  gwu key;
  key.name = name;
  return db->users_by_name.find(&key);
}

gwu* user_by_uid(const USERDB* db, int uid) {
  gwu key;
  key.uid = uid;
  return db->users_by_uid.find(&key);
}

gwg* group_by_name(const USERDB* db, const char* name) {
  gwg key;
  key.name = name;
  return db->groups.find(&key);
}

gwg* group_by_gid(const USERDB* db, int gid) {
  return db->groups.preorder_find([gid](gwg* g) { return g->gid == gid; });
}

namespace {

void add_group_to_user(gwu* user, gwg* group) {
  if (std::find(user->groups.begin(), user->groups.end(), group) != user->groups.end()) return;
  user->groups.insert(user->groups.begin(), group);
  memstat[MS_GWG_LIST]++;
}

void add_member(gwg* group, gwu* user) {
  if (std::find(group->members.begin(), group->members.end(), user) != group->members.end()) return;
  group->members.insert(group->members.begin(), user);
  memstat[MS_GWU_LIST]++;
}

void clear_groups(gwu* user) {
  memstat[MS_GWG_LIST] -= static_cast<int>(user->groups.size());
  user->groups.clear();
}

}  // namespace

void link_users_groups(USERDB* db) {
  db->users_by_name.inorder([db](gwu* user) {
    gwg* group = group_by_gid(db, user->gid);
    if (!group) return;
    add_group_to_user(user, group);
    add_member(group, user);
  });
}

int next_free_uid(USERDB* db) {
  int uid = db->last_uid;
  while (user_by_uid(db, uid)) {
    if (uid == 0x7fffffff) uid = 0;
    else ++uid;
  }
  db->last_uid = uid;
  return uid;
}

gwu* add_dynamic_user(USERDB* db, const char* name, const char* group_list) {
  // The known groups of the list, in written order.
  std::vector<gwg*> found;
  const char* p = group_list ? group_list : "";
  if (*p == ',') ++p;
  while (*p) {
    const char* end = std::strchr(p, ',');
    size_t length = end ? static_cast<size_t>(end - p) : std::strlen(p);
    std::string group_name(p, std::min<size_t>(length, 127));
    if (gwg* group = group_by_name(db, group_name.c_str())) found.push_back(group);
    if (!end) break;
    p = end + 1;
  }

  gwu* user = user_by_name(db, name);
  if (user && user->line >= 0 && found.empty()) {
    // A user of the user file is referred to by rules and group member
    // lists: it stays as it is rather than being freed under them.
    return nullptr;
  }
  if (user) {
    user->gid = -1;
    clear_groups(user);
  } else {
    if (found.empty()) return nullptr;
    // Every new name would otherwise stay until the next re-read.
    if (db->dynamic_users >= DYNAMIC_USERS_MAX) {
      if (!db->dynamic_bound_logged) {
        db->dynamic_bound_logged = true;
        wh_log("301 Internal warning: too many dynamic users (%d), no more are added until the next re-read",
               DYNAMIC_USERS_MAX);
      }
      return nullptr;
    }
    user = new gwu;
    user->name = name;
    user->has_password = false;
    user->gid = -1;
    user->uid = next_free_uid(db);
    user->line = -1;
    if (!user_tree_insert(&db->users_by_name, user, "name", GRAMMAR_RULES, -1)) {
      delete user;
      return nullptr;
    }
    if (!user_tree_insert(&db->users_by_uid, user, "uid", GRAMMAR_RULES, -1)) {
      db->users_by_name.remove(user);
      delete user;
      return nullptr;
    }
    db->dynamic_users++;
  }
  if (found.empty()) {
    db->users_by_name.remove(user);
    db->users_by_uid.remove(user);
    if (user->line < 0) db->dynamic_users--;
    delete user;
    return nullptr;
  }
  user->gid = found.front()->gid;
  for (gwg* group : found) {
    user->groups.insert(user->groups.begin(), group);
    memstat[MS_GWG_LIST]++;
  }
  return user;
}

bool read_system_file(const char* system_path, std::string* out, size_t limit) {
  std::string path = sys_path(system_path);
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  // The rules and the gateway users decide who passes: a file that a user
  // other than root or this daemon's own can change is not taken.
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      !sys_owner_trusted(st.st_uid)) {
    const char* name = strrchr(system_path, '/');
    wh_log("401 Internal error: %s is writable by group or others or owned by another user (mode %04o, owner %u); "
           "not read",
           name != nullptr ? name + 1 : system_path, static_cast<unsigned>(st.st_mode & 07777),
           static_cast<unsigned>(st.st_uid));
    fclose(f);
    out->clear();
    errno = EPERM;
    return false;
  }
  out->clear();
  char buffer[8192];
  size_t n;
  bool ok = true;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
    if (out->size() + n > limit) {
      ok = false;
      break;
    }
    out->append(buffer, n);
  }
  fclose(f);
  if (!ok) {
    out->clear();
    errno = EFBIG;
  }
  return ok;
}

namespace {

// Reads a user or group file: 1 read, 0 missing (or not to be opened), -1
// refused as too large (logged).
int read_table_file(const char* path, const char* name, std::string* text) {
  if (read_system_file(path, text)) return 1;
  if (errno == EPERM) return -1;  // refused by its owner or mode (logged)
  if (errno != EFBIG) return 0;
  wh_log("301 Internal warning: %s is larger than %zu bytes; not read", name, WH_FILE_MAX);
  return -1;
}

}  // namespace

int load_user_file(USERDB* db, const char* path) {
  std::string text;
  int r = read_table_file(path, "gwpasswd", &text);
  if (r <= 0) return r;
  db->users_loaded = true;
  return pwfile_parse(db, text.data(), text.size());
}

int load_group_file(USERDB* db, const char* path) {
  std::string text;
  int r = read_table_file(path, "gwgroup", &text);
  if (r <= 0) return r;
  db->groups_loaded = true;
  return gpfile_parse(db, text.data(), text.size());
}

}  // namespace ostrel
