#include "wardhub/users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/paths.h"
#include "wardhub/memstat.h"
#include "wardhub/whlog.h"

namespace ostrel {
namespace {

std::vector<std::string> g_lines;
void capture(const char* line) { g_lines.push_back(line); }

class Users : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    wh_log_set_sink(capture);
  }
  void TearDown() override { wh_log_set_sink(nullptr); }
  int users(const std::string& text) { return pwfile_parse(&db, text.data(), text.size()); }
  int groups(const std::string& text) { return gpfile_parse(&db, text.data(), text.size()); }
  std::vector<std::string> group_names(const char* user) {
    std::vector<std::string> names;
    for (gwg* g : user_by_name(&db, user)->groups) names.push_back(g->name);
    return names;
  }
  USERDB db;
};

const char* P = "abJnggxhB/yWI";

struct UserCase {
  const char* id;
  std::string text;
  std::vector<std::string> loaded;    // names known afterwards
  std::vector<std::string> warnings;  // exact log lines
};

TEST_F(Users, UserFileTable) {
  const std::string p = P;
  const UserCase cases[] = {
      {"plain", "alice:" + p + ":100:10:Alice Smith\n", {"alice"}, {}},
      {"empty-comment", "bob:" + p + ":101:10:\n", {"bob"}, {}},
      {"empty-password", "carol::102:10:x\n", {},
       {"314 Warning in user file (line 1: parse error, expecting `ATEXT')"}},
      {"numeric-name", "123:" + p + ":1:1:x\n", {},
       {"314 Warning in user file (line 1: parse error, expecting `$end' or `ATEXT' or `NEWLINE')"}},
      {"letters-in-uid", "dan:" + p + ":1x:1:x\n", {},
       {"314 Warning in user file (line 1: parse error, expecting `NUMBER')"}},
      // The lines the password tools write: ageing fields, allowed schemes, padding.
      {"eleven-fields", "dave:" + p + ":103:10:Dave:19000:1:90:7:20000:gwpasswd,skey\n", {"dave"}, {}},
      {"empty-ageing", "erin:" + p + ":104:10:Erin:::::skey\n", {"erin"}, {}},
      {"padding", "fred:" + p + ":105:10:x:19000::::::::::::\n", {"fred"}, {}},
      {"twelfth-field", "gail:" + p + ":106:10:x:1:2:3:4:5:a:b\n", {},
       {"314 Warning in user file (line 1: parse error)"}},
      {"duplicate-name", "alice:" + p + ":100:10:\nALICE:" + p + ":200:10:\n", {"alice"},
       {"314 Warning in user file (line 2: duplicate name; entry ignored)"}},
      {"duplicate-uid", "alice:" + p + ":100:10:\nzed:" + p + ":100:10:\n", {"alice"},
       {"314 Warning in user file (line 2: duplicate uid; entry ignored)"}},
      {"comments-count", "# users\n\n  # indented\nbad\nhal:" + p + ":7:1:\n", {"hal"},
       {"314 Warning in user file (line 4: parse error, expecting `':'')"}},
      // Right after an error, a second bad line is dropped without a word.
      {"quiet-after-error", "x\ny\nivy:" + p + ":8:1:\n", {"ivy"},
       {"314 Warning in user file (line 1: parse error, expecting `':'')"}},
      {"crlf", "jan:" + p + ":9:1:J\r\n", {"jan"}, {}},
  };
  for (const UserCase& c : cases) {
    SCOPED_TRACE(c.id);
    USERDB fresh;
    g_lines.clear();
    pwfile_parse(&fresh, c.text.data(), c.text.size());
    std::vector<std::string> names;
    fresh.users_by_name.inorder([&](gwu* u) { names.push_back(u->name); });
    EXPECT_EQ(names, c.loaded);
    EXPECT_EQ(g_lines, c.warnings);
  }
}

TEST_F(Users, UserFields) {
  std::string text = std::string("alice:") + P + ":100:10:Alice Smith\nbob:" + P + ":101:10:42\n";
  EXPECT_EQ(users(text), 0);
  gwu* alice = user_by_name(&db, "ALICE");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->password, P);
  EXPECT_EQ(alice->uid, 100);
  EXPECT_EQ(alice->gid, 10);
  EXPECT_EQ(alice->comment, "Alice Smith");
  EXPECT_EQ(alice->line, 1);
  EXPECT_EQ(user_by_uid(&db, 101)->comment, "42");
}

TEST_F(Users, LastLineWithoutLineFeedGivesUp) {
  EXPECT_EQ(users(std::string("alice:") + P + ":1:1:x\nbob:" + P + ":2:2:y"), 1);
  EXPECT_NE(user_by_name(&db, "alice"), nullptr);
  EXPECT_EQ(user_by_name(&db, "bob"), nullptr);
}

TEST_F(Users, TenThousandLinesOverflowTheStack) {
  EXPECT_EQ(users(std::string(10000, '\n')), 2);
  ASSERT_FALSE(g_lines.empty());
  EXPECT_NE(g_lines.back().find("parser stack overflow"), std::string::npos) << g_lines.back();
  g_lines.clear();
  EXPECT_EQ(groups(std::string(10000, '\n')), 2);
  EXPECT_EQ(g_lines.back().rfind("317 Warning in group file (line ", 0), 0u);
  EXPECT_NE(g_lines.back().find("parser stack overflow"), std::string::npos);
  USERDB small;
  std::string lines(2000, '\n');
  EXPECT_EQ(pwfile_parse(&small, lines.data(), lines.size()), 0);
}

class Groups : public Users {
 protected:
  void SetUp() override {
    Users::SetUp();
    users(std::string("alice:") + P + ":100:10:\nbob:" + P + ":101:20:\n");
  }
};

struct GroupCase {
  const char* id;
  const char* text;
  std::vector<std::string> alice_groups;
  std::vector<std::string> warnings;
};

TEST_F(Groups, GroupFileTable) {
  const GroupCase cases[] = {
      {"members", "staff::100:alice,bob\n", {"staff"}, {}},
      {"no-members", "staff:Staff members:100:\n", {}, {}},
      {"numeric-name", "123:x:5:alice\n", {},
       {"317 Warning in group file (line 1: numeric username 123; ignoring)"}},
      {"blank-is-part-of-name", "staff::100: alice\n", {},
       {"317 Warning in group file (line 1: unknown user  alice; ignoring)"}},
      {"trailing-comma", "staff::100:alice,\n", {},
       {"317 Warning in group file (line 1: parse error, expecting `ATEXT')"}},
      {"leading-comma", "staff::100:,alice\n", {"staff"}, {}},
      {"duplicate", "staff::100:bob\n# c\n\nSTAFF::101:alice\n", {},
       {"317 Warning in group file (line 4: duplicate group name; entry ignored)"}},
      {"two-groups", "a::1:alice\nb::2:alice\n", {"b", "a"}, {}},
      {"gid-with-blank", "staff::100 :alice\n", {},
       {"317 Warning in group file (line 1: parse error, expecting `NUMBER')"}},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.id);
    for (gwu* u : {user_by_name(&db, "alice"), user_by_name(&db, "bob")}) {
      memstat[MS_GWG_LIST] -= static_cast<int>(u->groups.size());
      u->groups.clear();
    }
    db.groups.inorder([](gwg* g) { delete g; });
    db.groups.clear();
    g_lines.clear();
    groups(c.text);
    EXPECT_EQ(group_names("alice"), c.alice_groups);
    EXPECT_EQ(g_lines, c.warnings);
  }
}

TEST_F(Groups, MembersInReverseOrder) {
  EXPECT_EQ(groups("staff::100:alice,bob\n"), 0);
  gwg* staff = group_by_name(&db, "STAFF");
  ASSERT_NE(staff, nullptr);
  EXPECT_EQ(staff->gid, 100);
  EXPECT_EQ(staff->comment, "");
  ASSERT_EQ(staff->members.size(), 2u);
  EXPECT_EQ(staff->members[0]->name, "bob");
  EXPECT_EQ(staff->members[1]->name, "alice");
  EXPECT_EQ(group_names("bob"), std::vector<std::string>{"staff"});
}

TEST_F(Groups, LinkingByPrimaryGroup) {
  groups("ten::10:\nstaff::100:alice\n");
  link_users_groups(&db);
  EXPECT_EQ(group_names("alice"), (std::vector<std::string>{"ten", "staff"}));
  EXPECT_TRUE(group_names("bob").empty());  // gid 20 names no group
  ASSERT_EQ(group_by_name(&db, "ten")->members.size(), 1u);
  link_users_groups(&db);  // a second pass adds nothing twice
  EXPECT_EQ(group_names("alice").size(), 2u);
  EXPECT_EQ(group_by_gid(&db, 100)->name, "staff");
  EXPECT_EQ(group_by_gid(&db, 7), nullptr);
}

TEST_F(Groups, DynamicUsers) {
  groups("ten::10:\ntwenty::20:\nstaff::100:\n");
  gwu* dyn = add_dynamic_user(&db, "remote", "ten,nope,staff");
  ASSERT_NE(dyn, nullptr);
  EXPECT_FALSE(dyn->has_password);
  EXPECT_EQ(dyn->gid, 10);
  EXPECT_EQ(dyn->line, -1);
  EXPECT_EQ(group_names("remote"), (std::vector<std::string>{"staff", "ten"}));
  int uid = dyn->uid;
  EXPECT_EQ(user_by_uid(&db, uid), dyn);

  // A second list replaces the first.
  EXPECT_EQ(add_dynamic_user(&db, "REMOTE", ",twenty"), dyn);
  EXPECT_EQ(dyn->gid, 20);
  EXPECT_EQ(group_names("remote"), std::vector<std::string>{"twenty"});

  // No known group: the dynamic user is gone.
  EXPECT_EQ(add_dynamic_user(&db, "remote", "nope"), nullptr);
  EXPECT_EQ(user_by_name(&db, "remote"), nullptr);
  EXPECT_EQ(user_by_uid(&db, uid), nullptr);
  EXPECT_EQ(add_dynamic_user(&db, "other", ""), nullptr);

  // A user of the user file that rules may refer to is never freed.
  EXPECT_EQ(add_dynamic_user(&db, "alice", "nope"), nullptr);
  ASSERT_NE(user_by_name(&db, "alice"), nullptr);
  EXPECT_EQ(add_dynamic_user(&db, "alice", "staff")->gid, 100);
}

TEST_F(Groups, DynamicUsersAreBoundedPerTable) {
  groups("staff::100:\n");
  for (int i = 0; i < DYNAMIC_USERS_MAX; i++) {
    ASSERT_NE(add_dynamic_user(&db, ("remote" + std::to_string(i)).c_str(), "staff"), nullptr) << i;
  }
  EXPECT_TRUE(g_lines.empty());
  // A new name beyond the bound is refused, logged once per table.
  EXPECT_EQ(add_dynamic_user(&db, "one-more", "staff"), nullptr);
  EXPECT_EQ(add_dynamic_user(&db, "and-another", "staff"), nullptr);
  EXPECT_EQ(user_by_name(&db, "one-more"), nullptr);
  EXPECT_EQ(g_lines, std::vector<std::string>{"301 Internal warning: too many dynamic users (1024), no more are "
                                              "added until the next re-read"});
  // Names already made are refreshed; one that goes frees its place.
  EXPECT_NE(add_dynamic_user(&db, "remote7", "staff"), nullptr);
  EXPECT_EQ(add_dynamic_user(&db, "remote7", "nope"), nullptr);
  EXPECT_NE(add_dynamic_user(&db, "one-more", "staff"), nullptr);
  EXPECT_EQ(add_dynamic_user(&db, "and-another", "staff"), nullptr);
  // Users of the user file do not count.
  EXPECT_NE(add_dynamic_user(&db, "alice", "staff"), nullptr);
}

TEST_F(Users, NextFreeUid) {
  users(std::string("a:") + P + ":0:1:\nb:" + P + ":1:1:\nc:" + P + ":3:1:\n");
  EXPECT_EQ(next_free_uid(&db), 2);
  EXPECT_EQ(next_free_uid(&db), 2);  // kept until a user takes it
}

TEST_F(Users, FilesUnderTheDriveRoot) {
  char dir[] = "/tmp/wardhub-users-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("OSTREL_ROOT", dir, 1);
  drive_root_reset();
  USERDB missing;
  EXPECT_EQ(load_user_file(&missing), 0);
  EXPECT_EQ(load_group_file(&missing), 0);
  EXPECT_FALSE(missing.users_loaded);
  EXPECT_FALSE(missing.groups_loaded);

  std::string sg = std::string(dir) + "/Velmor/Ostrel/sg";
  std::filesystem::create_directories(sg);
  FILE* f = fopen((sg + "/gwpasswd").c_str(), "w");
  fprintf(f, "alice:%s:1:1:\n", P);
  fclose(f);
  USERDB loaded;
  EXPECT_EQ(load_user_file(&loaded), 0);
  EXPECT_TRUE(loaded.users_loaded);
  EXPECT_NE(user_by_name(&loaded, "alice"), nullptr);

  // A file over the bound is refused whole, with a line naming it.
  for (const char* name : {"gwpasswd", "gwgroup"}) {
    f = fopen((sg + "/" + name).c_str(), "w");
    fprintf(f, name[2] == 'p' ? "alice:%s:1:1:\n" : "staff::1:alice\n", P);
    fclose(f);
    std::filesystem::resize_file(sg + "/" + name, WH_FILE_MAX + 1);
    USERDB big;
    g_lines.clear();
    EXPECT_EQ(name[2] == 'p' ? load_user_file(&big) : load_group_file(&big), -1) << name;
    EXPECT_EQ(user_by_name(&big, "alice"), nullptr);
    EXPECT_EQ(group_by_name(&big, "staff"), nullptr);
    EXPECT_EQ(g_lines, std::vector<std::string>{std::string("301 Internal warning: ") + name +
                                                " is larger than 16777216 bytes; not read"});
  }

  // A file that group or others may write, or that another user owns, is
  // refused with a line naming it and its mode; a private one is read.
  struct Guard {
    const char* id;
    mode_t mode;
    uid_t owner;
    int result;
    const char* line;  // expected log line, or null
  } guards[] = {
      {"private", 0600, 0, 0, nullptr},
      {"group-writable", 0660, 0, -1,
       "401 Internal error: gwpasswd is writable by group or others or owned by another user (mode 0660, owner 0); "
       "not read"},
      {"world-writable", 0646, 0, -1,
       "401 Internal error: gwpasswd is writable by group or others or owned by another user (mode 0646, owner 0); "
       "not read"},
      {"other-owner", 0600, 65534, -1,
       "401 Internal error: gwpasswd is writable by group or others or owned by another user (mode 0600, owner "
       "65534); not read"},
  };
  for (const Guard& g : guards) {
    if (g.owner != 0 && geteuid() != 0) continue;  // only root gives a file away
    f = fopen((sg + "/gwpasswd").c_str(), "w");
    fprintf(f, "alice:%s:1:1:\n", P);
    fclose(f);
    chmod((sg + "/gwpasswd").c_str(), g.mode);
    if (g.owner != 0) ASSERT_EQ(chown((sg + "/gwpasswd").c_str(), g.owner, static_cast<gid_t>(-1)), 0);
    USERDB db2;
    g_lines.clear();
    EXPECT_EQ(load_user_file(&db2), g.result) << g.id;
    EXPECT_EQ(user_by_name(&db2, "alice") != nullptr, g.result == 0) << g.id;
    EXPECT_EQ(g_lines, g.line ? std::vector<std::string>{g.line} : std::vector<std::string>{}) << g.id;
  }
  std::filesystem::remove_all(dir);
  unsetenv("OSTREL_ROOT");
  drive_root_reset();
}

TEST_F(Users, CountersReturnToZero) {
  {
    USERDB scratch;
    std::string u = std::string("a:") + P + ":1:5:\nb:" + P + ":2:5:\n";
    pwfile_parse(&scratch, u.data(), u.size());
    std::string g = "five::5:a,b\n";
    gpfile_parse(&scratch, g.data(), g.size());
    link_users_groups(&scratch);
    add_dynamic_user(&scratch, "d", "five");
  }
  // Only the fixture's own (empty) tables remain.
  for (int kind : {MS_GWU, MS_GWU_LIST, MS_GWU_TREE, MS_GWG, MS_GWG_LIST, MS_GWG_TREE})
    EXPECT_EQ(memstat[kind], 0) << memstat_names[kind];
}

}  // namespace
}  // namespace ostrel
