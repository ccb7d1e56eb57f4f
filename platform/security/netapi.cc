// Network management over the account stand-in's store.
#include "platform/security/netapi.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/error.h"
#include "platform/base/filestamp.h"
#include "platform/base/paths.h"
#include "platform/security/security.h"
#include "platform/base/system.h"

namespace ostrel {
namespace {

constexpr const char* kStoreDir = "/Velmor/Ostrel/accounts";
constexpr size_t kMaxName = 256;
constexpr DWORD kFirstRid = 1000;

// The store's folder, made when missing; "" (with a line on standard
// error) when what stands there is not a folder of root's or the drive
// root owner's that no one else may write in: a name another user could
// plant in it (a link to a file of root's) would take root's writes.
std::string store_dir() {
  std::string dir = map_path(kStoreDir);
  make_host_directories(dir);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st, root_st;
  bool ok = fd >= 0 && fstat(fd, &st) == 0;
  if (fd >= 0) close(fd);
  if (!ok) {
    fprintf(stderr, "accounts store %s: not a folder (%s)\n", dir.c_str(), strerror(errno));
    return "";
  }
  uid_t drive_owner = stat(drive_root().empty() ? "/" : drive_root().c_str(), &root_st) == 0 ? root_st.st_uid : 0;
  if ((st.st_uid != 0 && st.st_uid != drive_owner) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fprintf(stderr,
            "accounts store %s: owned by uid %u with mode %03o (must be root's or uid %u's, writable by no one "
            "else); not used\n",
            dir.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
            static_cast<unsigned>(drive_owner));
    return "";
  }
  return dir;
}

class StoreLock {
 public:
  StoreLock() {
    std::string dir = store_dir();
    if (!dir.empty()) fd_ = open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0)
      while (flock(fd_, LOCK_EX) < 0 && errno == EINTR) {
      }
  }
  ~StoreLock() {
    if (fd_ >= 0) close(fd_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  int fd_ = -1;
};

// Wide text to 8-bit; false when a character does not fit or the name is
// empty, too long or holds a separator of the store.
bool narrow(const WCHAR16* wide, std::string* out) {
  out->clear();
  if (!wide) return false;
  for (; *wide; ++wide) {
    if (*wide > 0xFF || *wide < 0x20 || *wide == '\\' || *wide == '\t' || out->size() >= kMaxName) return false;
    out->push_back(static_cast<char>(*wide));
  }
  return !out->empty();
}

// The domain whose controller a server text ("\\NAME") names, or null.
const NetDomain* domain_of_controller(const NetAccountStore& s, const WCHAR16* server) {
  std::string controller;
  const WCHAR16* p = server;
  while (p && *p == '\\') ++p;
  if (!p || !narrow(p, &controller)) return nullptr;
  for (const NetDomain& d : s.domains)
    if (netapi_same_name(d.controller, controller)) return &d;
  return nullptr;
}

// A RID of this computer in use: by its accounts and groups in the store,
// or standing for a host user (1000 + 2 x uid) or group (1001 + 2 x gid).
bool computer_rid_taken(const NetAccountStore& s, DWORD rid, const std::string& computer) {
  for (const NetGroup& g : s.groups)
    if (g.rid == rid && (g.domain.empty() || netapi_same_name(g.domain, computer))) return true;
  for (const NetAccount& a : s.accounts)
    if (a.rid == rid && netapi_same_name(a.domain, computer)) return true;
  char buf[4096];
  if (rid % 2 == 0) {
    struct passwd pw, *p = nullptr;
    return getpwuid_r((rid - 1000) / 2, &pw, buf, sizeof buf, &p) == 0 && p;
  }
  struct group gr, *g = nullptr;
  return getgrgid_r((rid - 1001) / 2, &gr, buf, sizeof buf, &g) == 0 && g;
}

// Fields split at tabs (an empty one included).
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

// A decimal RID; false for anything else.
bool parse_rid(const std::string& text, DWORD* rid) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long long v = strtoull(text.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFull) return false;
  *rid = static_cast<DWORD>(v);
  return true;
}

// "S-1-5-21-a-b-c" into its sub-authorities; false for another form.
bool parse_domain_sid(const std::string& text, std::vector<DWORD>* subs) {
  if (text.rfind("S-1-5-", 0) != 0) return false;
  subs->clear();
  // Each part up to a '-' or the end; a '-' at the very end closes the
  // last part without starting another.
  for (size_t start = 6; start < text.size();) {
    size_t dash = text.find('-', start);
    DWORD v;
    if (!parse_rid(text.substr(start, dash == std::string::npos ? std::string::npos : dash - start), &v)) return false;
    subs->push_back(v);
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  return subs->size() == 4 && (*subs)[0] == SECURITY_NT_NON_UNIQUE;
}

bool draw_domain_sid(std::vector<DWORD>* subs) {
  DWORD r[3];
  if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return false;
  *subs = {SECURITY_NT_NON_UNIQUE, r[0], r[1], r[2]};
  return true;
}

// The store as last read, while the file keeps its stamp: the account
// look-ups of every file status read it. Never destroyed: threads may
// still ask while the process exits.
StampedValue<NetAccountStore>& g_read_store = *new StampedValue<NetAccountStore>;

std::string store_path() { return map_path(kStoreDir) + "/netapi"; }

bool read_locked(NetAccountStore* store) {
  *store = NetAccountStore();
  std::string dir = store_dir();
  if (dir.empty()) return false;
  std::string path = dir + "/netapi";
  FILE* f = fopen(path.c_str(), "re");
  if (!f) {
    if (errno != ENOENT) return false;
    FILE_STAMP absent;
    g_read_store.put({absent}, std::make_shared<const NetAccountStore>());
    return true;
  }
  FILE_STAMP stamp;
  bool stamped = file_stamp_of_fd(fileno(f), &stamp);
  std::string text;
  char chunk[8192];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  bool ok = !ferror(f);
  fclose(f);
  if (!ok || !netapi_store_parse(text, store)) return false;
  if (stamped) g_read_store.put({stamp}, std::make_shared<const NetAccountStore>(*store));
  return true;
}

bool write_locked(const NetAccountStore& given) {
  NetAccountStore store = given;
  for (NetDomain& d : store.domains)
    if (d.sid.empty() && !draw_domain_sid(&d.sid)) return false;
  std::string dir = store_dir();
  if (dir.empty()) return false;
  std::string path = dir + "/netapi";
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return false;
  std::string text = netapi_store_format(store);
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) < 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

WCHAR16* wide_copy(const std::string& text) {
  auto* out = static_cast<WCHAR16*>(malloc((text.size() + 1) * sizeof(WCHAR16)));
  if (!out) return nullptr;
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
  out[text.size()] = 0;
  return out;
}

}  // namespace

WCHAR16* netapi_put_wide(BYTE** at, const std::string& text) {
  auto* out = reinterpret_cast<WCHAR16*>(*at);
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
  out[text.size()] = 0;
  *at += (text.size() + 1) * sizeof(WCHAR16);
  return out;
}

DWORD netapi_server_domain(const NetAccountStore& store, const WCHAR16* server, std::string* domain) {
  if (netapi_server_is_local(server)) {
    *domain = netapi_computer_name();
    return 0;
  }
  const NetDomain* d = domain_of_controller(store, server);
  if (!d) return ERROR_BAD_NETPATH;
  if (!d->up) return RPC_S_SERVER_UNAVAILABLE;
  *domain = d->name;
  return 0;
}

bool netapi_host_user_groups(const std::string& user, std::vector<std::string>* groups) {
  groups->clear();
  char buf[4096];
  struct passwd pw, *p = nullptr;
  if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &p) != 0 || !p) return false;
  gid_t primary = p->pw_gid;
  // The primary group first, then every group that lists the user.
  int n = 64;
  std::vector<gid_t> ids;
  for (int tries = 0; tries < 8; ++tries) {
    ids.assign(static_cast<size_t>(n), 0);
    int got = n;
    if (getgrouplist(user.c_str(), primary, ids.data(), &got) >= 0) {
      ids.resize(static_cast<size_t>(got));
      break;
    }
    if (got <= n) return false;
    n = got;
  }
  for (gid_t g : ids) {
    struct group gr, *gp = nullptr;
    std::vector<char> gbuf(65536);
    if (getgrgid_r(g, &gr, gbuf.data(), gbuf.size(), &gp) != 0 || !gp) continue;
    bool seen = false;
    for (const std::string& have : *groups) seen = seen || have == gp->gr_name;
    if (!seen) groups->push_back(gp->gr_name);
  }
  return true;
}

bool netapi_server_is_local(const WCHAR16* server) {
  if (!server || !*server) return true;
  std::string s;
  const WCHAR16* p = server;
  while (*p == '\\') ++p;
  if (!narrow(p, &s)) return false;
  return netapi_same_name(netapi_computer_name(), s);
}

bool netapi_store_parse(const std::string& text, NetAccountStore* store) {
  *store = NetAccountStore();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;  // a line cut short
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    auto v = fields(line);
    for (const std::string& f : v)
      if (f.empty()) return false;
    DWORD rid = 0;
    if (v.size() == 2 && v[0] == "member") {
      store->member = v[1];
    } else if (v.size() == 2 && v[0] == "workgroup") {
      store->workgroup = v[1];
    } else if ((v.size() == 4 || v.size() == 5) && v[0] == "domain" && (v[3] == "up" || v[3] == "down")) {
      NetDomain d{v[1], v[2], v[3] == "up", {}};
      if (v.size() == 5 && !parse_domain_sid(v[4], &d.sid)) return false;
      store->domains.push_back(d);
    } else if (v.size() == 2 && v[0] == "trust") {
      store->trusts.push_back(v[1]);
    } else if (v.size() == 5 && v[0] == "account" && parse_rid(v[3], &rid)) {
      store->accounts.push_back({v[1], v[2], rid, v[4]});
    } else if (v.size() == 3 && v[0] == "localgroup" && parse_rid(v[2], &rid)) {
      store->groups.push_back({"", v[1], rid, {}});
    } else if (v.size() >= 4 && v[0] == "group" && parse_rid(v[3], &rid)) {
      store->groups.push_back({v[1], v[2], rid, std::vector<std::string>(v.begin() + 4, v.end())});
    } else {
      return false;  // a line of another form: refuse rather than drop it on the next write
    }
  }
  return true;
}

std::string netapi_store_format(const NetAccountStore& store) {
  std::string text;
  if (!store.member.empty()) text += "member\t" + store.member + "\n";
  if (!store.workgroup.empty()) text += "workgroup\t" + store.workgroup + "\n";
  for (const NetDomain& d : store.domains)
    text += "domain\t" + d.name + "\t" + d.controller + "\t" + (d.up ? "up" : "down") + "\t" + netapi_sid_text(d.sid) +
            "\n";
  for (const std::string& t : store.trusts) text += "trust\t" + t + "\n";
  for (const NetAccount& a : store.accounts)
    text += "account\t" + a.domain + "\t" + a.name + "\t" + std::to_string(a.rid) + "\t" + a.hash + "\n";
  for (const NetGroup& g : store.groups) {
    if (g.domain.empty()) {
      text += "localgroup\t" + g.name + "\t" + std::to_string(g.rid) + "\n";
      continue;
    }
    text += "group\t" + g.domain + "\t" + g.name + "\t" + std::to_string(g.rid);
    for (const std::string& m : g.members) text += "\t" + m;
    text += "\n";
  }
  return text;
}

std::string netapi_sid_text(const std::vector<DWORD>& subs) {
  std::string text = "S-1-5";
  for (DWORD v : subs) text += "-" + std::to_string(v);
  return text;
}

bool netapi_same_name(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

std::string netapi_computer_name() {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) return "";
  return name;
}

const NetDomain* netapi_find_domain(const NetAccountStore& s, const std::string& name) {
  for (const NetDomain& d : s.domains)
    if (netapi_same_name(d.name, name)) return &d;
  return nullptr;
}

const NetAccount* netapi_find_account(const NetAccountStore& s, const std::string& domain, const std::string& name) {
  for (const NetAccount& a : s.accounts)
    if (netapi_same_name(a.domain, domain) && netapi_same_name(a.name, name)) return &a;
  return nullptr;
}

DWORD netapi_next_rid(const NetAccountStore& s, const std::string& domain) {
  std::string computer = netapi_computer_name();
  DWORD rid = kFirstRid;
  if (domain.empty() || netapi_same_name(domain, computer)) {
    while (computer_rid_taken(s, rid, computer)) ++rid;
    return rid;
  }
  for (const NetGroup& g : s.groups)
    if (netapi_same_name(g.domain, domain) && g.rid >= rid) rid = g.rid + 1;
  for (const NetAccount& a : s.accounts)
    if (netapi_same_name(a.domain, domain) && a.rid >= rid) rid = a.rid + 1;
  return rid;
}

bool netapi_store_read(NetAccountStore* store) {
  // A change replaces the file whole (a new file renamed over it), so the
  // file at the path is always one whole version, and the kept copy of it
  // stands while the path shows that version.
  if (auto kept = g_read_store.find({store_path()})) {
    *store = *kept;
    return true;
  }
  StoreLock lock;
  return read_locked(store);
}

bool netapi_store_write(const NetAccountStore& store) {
  StoreLock lock;
  return write_locked(store);
}

bool netapi_store_change(const std::function<bool(NetAccountStore*)>& change) {
  StoreLock lock;
  NetAccountStore s;
  if (!read_locked(&s) || !change(&s)) return false;
  return write_locked(s);
}

bool netapi_local_group_rid(const std::string& name, DWORD* rid) {
  NetAccountStore s;
  if (!netapi_store_read(&s)) return false;
  for (const NetGroup& g : s.groups) {
    if (g.domain.empty() && netapi_same_name(g.name, name)) {
      *rid = g.rid;
      return true;
    }
  }
  return false;
}

void netapi_count_logon() {
  StoreLock lock;
  std::string dir = store_dir();
  int fd = dir.empty() ? -1 : open((dir + "/logons").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char text[16] = {0};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  unsigned long count = n > 0 ? strtoul(text, nullptr, 10) : 0;
  std::string next = std::to_string(count + 1) + "\n";
  if (pwrite(fd, next.data(), next.size(), 0) == static_cast<ssize_t>(next.size()))
    (void)!ftruncate(fd, static_cast<off_t>(next.size()));
  close(fd);
}

DWORD netapi_logon_count() {
  StoreLock lock;
  std::string dir = store_dir();
  FILE* f = dir.empty() ? nullptr : fopen((dir + "/logons").c_str(), "re");
  if (!f) return 0;
  unsigned long count = 0;
  if (fscanf(f, "%lu", &count) != 1) count = 0;
  fclose(f);
  return static_cast<DWORD>(count);
}

NET_API_STATUS NetWkstaGetInfo(const WCHAR16* server, DWORD level, BYTE** buffer) {
  if (platform_should_fail("NetWkstaGetInfo")) return GetLastError();
  if (!buffer) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  if (level != 101) return ERROR_INVALID_LEVEL;
  if (!netapi_server_is_local(server)) return ERROR_BAD_NETPATH;
  NetAccountStore s;
  if (!netapi_store_read(&s)) return ERROR_ACCESS_DENIED;
  std::string computer = netapi_computer_name();
  size_t size = sizeof(WKSTA_INFO_101) + (computer.size() + s.member.size() + 3) * sizeof(WCHAR16);
  BYTE* block = static_cast<BYTE*>(calloc(1, size));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  auto* info = reinterpret_cast<WKSTA_INFO_101*>(block);
  BYTE* at = block + sizeof(WKSTA_INFO_101);
  info->wki101_platform_id = PLATFORM_ID_NT;
  info->wki101_computername = netapi_put_wide(&at, computer);
  info->wki101_langroup = netapi_put_wide(&at, s.member);
  info->wki101_ver_major = 4;
  info->wki101_ver_minor = 0;
  info->wki101_lanroot = netapi_put_wide(&at, "");
  *buffer = block;
  return NERR_Success;
}

NET_API_STATUS NetGetDCName(const WCHAR16* server, const WCHAR16* domain, BYTE** buffer) {
  if (platform_should_fail("NetGetDCName")) return GetLastError();
  if (!buffer) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  if (!netapi_server_is_local(server)) return NERR_DCNotFound;
  NetAccountStore s;
  if (!netapi_store_read(&s)) return ERROR_ACCESS_DENIED;
  std::string wanted = s.member;
  if (domain && *domain && !narrow(domain, &wanted)) return NERR_DCNotFound;
  const NetDomain* d = wanted.empty() ? nullptr : netapi_find_domain(s, wanted);
  if (!d || !d->up) return NERR_DCNotFound;
  WCHAR16* name = wide_copy("\\\\" + d->controller);
  if (!name) return ERROR_NOT_ENOUGH_MEMORY;
  *buffer = reinterpret_cast<BYTE*>(name);
  return NERR_Success;
}

NET_API_STATUS NetUserGetGroups(const WCHAR16* server, const WCHAR16* user, DWORD level, BYTE** buffer,
                                DWORD preferred_length, DWORD* entries_read, DWORD* total_entries) {
  (void)preferred_length;  // every entry is returned
  if (platform_should_fail("NetUserGetGroups")) return GetLastError();
  if (!buffer || !entries_read || !total_entries) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  *entries_read = *total_entries = 0;
  if (level != 0) return ERROR_INVALID_LEVEL;
  std::string name;
  if (!narrow(user, &name)) return NERR_UserNotFound;
  NetAccountStore s;
  if (!netapi_store_read(&s)) {
    // Without the store, this computer's host accounts still answer.
    if (!netapi_server_is_local(server)) return ERROR_ACCESS_DENIED;
    s = NetAccountStore();
  }
  std::string domain;
  if (DWORD e = netapi_server_domain(s, server, &domain)) return e;
  bool local = netapi_same_name(domain, netapi_computer_name());
  std::vector<std::string> held;
  if (!domain.empty() && netapi_find_account(s, domain, name)) {
    for (const NetGroup& g : s.groups) {
      if (g.domain.empty() || !netapi_same_name(g.domain, domain)) continue;
      for (const std::string& m : g.members) {
        if (!netapi_same_name(m, name)) continue;
        held.push_back(g.name);
        break;
      }
    }
  } else if (local && !netapi_host_user_groups(name, &held)) {
    return NERR_UserNotFound;
  } else if (!local) {
    return NERR_UserNotFound;
  }
  size_t size = 0;
  for (const std::string& g : held) size += sizeof(GROUP_USERS_INFO_0) + (g.size() + 1) * sizeof(WCHAR16);
  BYTE* block = static_cast<BYTE*>(calloc(1, size ? size : 1));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  auto* entries = reinterpret_cast<GROUP_USERS_INFO_0*>(block);
  BYTE* at = block + held.size() * sizeof(GROUP_USERS_INFO_0);
  for (size_t i = 0; i < held.size(); ++i) entries[i].grui0_name = netapi_put_wide(&at, held[i]);
  *buffer = block;
  *entries_read = *total_entries = static_cast<DWORD>(held.size());
  return NERR_Success;
}

NET_API_STATUS NetLocalGroupAdd(const WCHAR16* server, DWORD level, BYTE* buffer, DWORD* parm_err) {
  if (platform_should_fail("NetLocalGroupAdd")) return GetLastError();
  if (parm_err) *parm_err = 0;
  if (level != 0) return ERROR_INVALID_LEVEL;
  if (!buffer) return ERROR_INVALID_PARAMETER;
  if (!netapi_server_is_local(server)) return NERR_DCNotFound;
  std::string name;
  if (!narrow(reinterpret_cast<LOCALGROUP_INFO_0*>(buffer)->lgrpi0_name, &name)) return ERROR_INVALID_PARAMETER;
  StoreLock lock;
  NetAccountStore s;
  if (!read_locked(&s)) return ERROR_ACCESS_DENIED;
  for (const NetGroup& g : s.groups)
    if (g.domain.empty() && netapi_same_name(g.name, name)) return ERROR_ALIAS_EXISTS;
  if (getpwnam(name.c_str()) || getgrnam(name.c_str())) return ERROR_ALIAS_EXISTS;
  s.groups.push_back({"", name, netapi_next_rid(s, ""), {}});
  return write_locked(s) ? NERR_Success : ERROR_ACCESS_DENIED;
}

NET_API_STATUS NetGroupAdd(const WCHAR16* server, DWORD level, BYTE* buffer, DWORD* parm_err) {
  if (platform_should_fail("NetGroupAdd")) return GetLastError();
  if (parm_err) *parm_err = 0;
  if (level != 0) return ERROR_INVALID_LEVEL;
  if (!buffer) return ERROR_INVALID_PARAMETER;
  std::string name;
  if (!narrow(reinterpret_cast<GROUP_INFO_0*>(buffer)->grpi0_name, &name)) return ERROR_INVALID_PARAMETER;
  StoreLock lock;
  NetAccountStore s;
  if (!read_locked(&s)) return ERROR_ACCESS_DENIED;
  // The server must be the answering controller of a known domain.
  const NetDomain* domain = domain_of_controller(s, server);
  if (!domain || !domain->up || s.member.empty()) return NERR_DCNotFound;
  for (const NetGroup& g : s.groups)
    if (netapi_same_name(g.domain, domain->name) && netapi_same_name(g.name, name)) return NERR_GroupExists;
  s.groups.push_back({domain->name, name, netapi_next_rid(s, domain->name), {}});
  return write_locked(s) ? NERR_Success : ERROR_ACCESS_DENIED;
}

NET_API_STATUS NetApiBufferFree(void* buffer) {
  free(buffer);
  return NERR_Success;
}

}  // namespace ostrel
