// Network management over the account stand-in's store.
#include "platform/netapi.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "platform/error.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace ostrel {
namespace {

constexpr const char* kStoreDir = "/Velmor/Ostrel/accounts";
constexpr size_t kMaxName = 256;
constexpr DWORD kFirstRid = 1000;

std::string store_dir() {
  std::string dir = map_path(kStoreDir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

class StoreLock {
 public:
  StoreLock() {
    fd_ = open((store_dir() + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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

bool same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

const NetDomain* find_domain(const NetAccountStore& s, const std::string& name) {
  for (const NetDomain& d : s.domains)
    if (same(d.name, name)) return &d;
  return nullptr;
}

bool rid_taken(const NetAccountStore& s, DWORD rid) {
  for (const NetGroup& g : s.groups)
    if (g.rid == rid) return true;
  // The host's users and groups stand for 1000 + 2 x uid and 1001 + 2 x gid.
  char buf[4096];
  if (rid % 2 == 0) {
    struct passwd pw, *p = nullptr;
    return getpwuid_r((rid - 1000) / 2, &pw, buf, sizeof buf, &p) == 0 && p;
  }
  struct group gr, *g = nullptr;
  return getgrgid_r((rid - 1001) / 2, &gr, buf, sizeof buf, &g) == 0 && g;
}

// Fields split at tabs.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string f;
  while (std::getline(in, f, '\t')) out.push_back(f);
  return out;
}

bool read_locked(NetAccountStore* store) {
  *store = NetAccountStore();
  FILE* f = fopen((store_dir() + "/netapi").c_str(), "re");
  if (!f) return errno == ENOENT;
  char line[1024];
  bool ok = true;
  while (fgets(line, sizeof line, f)) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    auto v = fields(text);
    if (v.size() == 2 && v[0] == "member") {
      store->member = v[1];
    } else if (v.size() == 4 && v[0] == "domain") {
      store->domains.push_back({v[1], v[2], v[3] == "up"});
    } else if (v.size() == 3 && v[0] == "localgroup") {
      store->groups.push_back({"", v[1], static_cast<DWORD>(strtoul(v[2].c_str(), nullptr, 10))});
    } else if (v.size() == 4 && v[0] == "group") {
      store->groups.push_back({v[1], v[2], static_cast<DWORD>(strtoul(v[3].c_str(), nullptr, 10))});
    } else if (!text.empty()) {
      ok = false;  // a line of another form: refuse rather than drop it on the next write
    }
  }
  fclose(f);
  return ok;
}

bool write_locked(const NetAccountStore& store) {
  std::string path = store_dir() + "/netapi";
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  if (!store.member.empty()) text += "member\t" + store.member + "\n";
  for (const NetDomain& d : store.domains)
    text += "domain\t" + d.name + "\t" + d.controller + "\t" + (d.up ? "up" : "down") + "\n";
  for (const NetGroup& g : store.groups) {
    if (g.domain.empty())
      text += "localgroup\t" + g.name + "\t" + std::to_string(g.rid) + "\n";
    else
      text += "group\t" + g.domain + "\t" + g.name + "\t" + std::to_string(g.rid) + "\n";
  }
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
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

bool netapi_server_is_local(const WCHAR16* server) {
  if (!server || !*server) return true;
  std::string s;
  const WCHAR16* p = server;
  while (*p == '\\') ++p;
  if (!narrow(p, &s)) return false;
  char name[64];
  DWORD size = sizeof name;
  return GetComputerNameA(name, &size) && strcasecmp(name, s.c_str()) == 0;
}

bool netapi_store_read(NetAccountStore* store) {
  StoreLock lock;
  return read_locked(store);
}

bool netapi_store_write(const NetAccountStore& store) {
  StoreLock lock;
  return write_locked(store);
}

bool netapi_local_group_rid(const std::string& name, DWORD* rid) {
  NetAccountStore s;
  if (!netapi_store_read(&s)) return false;
  for (const NetGroup& g : s.groups) {
    if (g.domain.empty() && same(g.name, name)) {
      *rid = g.rid;
      return true;
    }
  }
  return false;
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
  const NetDomain* d = wanted.empty() ? nullptr : find_domain(s, wanted);
  if (!d || !d->up) return NERR_DCNotFound;
  WCHAR16* name = wide_copy("\\\\" + d->controller);
  if (!name) return ERROR_NOT_ENOUGH_MEMORY;
  *buffer = reinterpret_cast<BYTE*>(name);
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
    if (g.domain.empty() && same(g.name, name)) return ERROR_ALIAS_EXISTS;
  if (getpwnam(name.c_str()) || getgrnam(name.c_str())) return ERROR_ALIAS_EXISTS;
  DWORD rid = kFirstRid;
  while (rid_taken(s, rid)) ++rid;
  s.groups.push_back({"", name, rid});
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
  std::string controller;
  const WCHAR16* p = server;
  while (p && *p == '\\') ++p;
  if (!p || !narrow(p, &controller)) return NERR_DCNotFound;
  const NetDomain* domain = nullptr;
  for (const NetDomain& d : s.domains)
    if (same(d.controller, controller) && d.up) domain = &d;
  if (!domain || s.member.empty()) return NERR_DCNotFound;
  DWORD rid = kFirstRid;
  for (const NetGroup& g : s.groups) {
    if (same(g.domain, domain->name) && same(g.name, name)) return NERR_GroupExists;
    if (same(g.domain, domain->name) && g.rid >= rid) rid = g.rid + 1;
  }
  s.groups.push_back({domain->name, name, rid});
  return write_locked(s) ? NERR_Success : ERROR_ACCESS_DENIED;
}

NET_API_STATUS NetApiBufferFree(void* buffer) {
  free(buffer);
  return NERR_Success;
}

}  // namespace ostrel
