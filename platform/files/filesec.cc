// File security over extended attributes and the host's owner, group and
// mode. The stored descriptor is the self-relative layout of the platform's
// descriptors (a 20-byte header with offsets, then the SIDs and the list),
// checked whole when it is read back, since anyone who may write the file's
// attributes may write it.
#include "platform/files/filesec.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/error.h"
#include "platform/base/paths.h"

namespace ostrel {
namespace {

constexpr const char* SECURITY_ATTRIBUTE = "user.ostrel.security";
constexpr const char* ATTRIBUTES_ATTRIBUTE = "user.ostrel.attributes";
constexpr DWORD kKeptAttributes = 0x1u | 0x2u | 0x4u | FILE_ATTRIBUTE_ARCHIVE;  // read-only, hidden, system, archive
constexpr size_t kRelativeHeader = 20;
constexpr size_t kMaxStored = 0x10000;
// What the owner of a host file may always do besides its class's rights.
constexpr DWORD kOwnerExtra = READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

std::vector<BYTE> sid_bytes(PSID sid) {
  if (!sid || !IsValidSid(sid)) return {};
  const BYTE* p = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(p, p + GetLengthSid(sid));
}

template <typename F>
std::vector<BYTE> make_sid(F fill) {
  std::vector<BYTE> out(8 + 4 * SID_MAX_SUB_AUTHORITIES);
  DWORD size = static_cast<DWORD>(out.size());
  if (!fill(out.data(), &size)) return {};
  out.resize(size);
  return out;
}

std::vector<BYTE> user_sid(unsigned uid) {
  return make_sid([uid](PSID s, DWORD* n) { return host_user_sid(uid, s, n); });
}
std::vector<BYTE> well_known(const SID_IDENTIFIER_AUTHORITY& authority, std::vector<DWORD> subs) {
  std::vector<BYTE> out(8 + 4 * subs.size());
  out[0] = SID_REVISION;
  out[1] = static_cast<BYTE>(subs.size());
  memcpy(&out[2], authority.Value, 6);
  for (size_t i = 0; i < subs.size(); ++i) memcpy(&out[8 + 4 * i], &subs[i], 4);
  return out;
}
// A host group is this computer's account with RID 1001 + 2 x gid, as
// LookupAccountNameA gives it.
std::vector<BYTE> group_sid(unsigned gid) {
  std::vector<DWORD> subs = computer_domain_authorities();
  subs.push_back(1001 + 2 * gid);
  return well_known(SECURITY_NT_AUTHORITY, subs);
}
// The SIDs of a host user and a host group, this computer's name asked
// once for both.
void host_owner_sids(unsigned uid, unsigned gid, std::vector<BYTE>* user, std::vector<BYTE>* group) {
  std::vector<DWORD> subs = computer_domain_authorities();
  std::vector<DWORD> user_subs = subs;
  user_subs.push_back(host_user_rid(uid));
  subs.push_back(1001 + 2 * gid);
  *user = well_known(SECURITY_NT_AUTHORITY, user_subs);
  *group = well_known(SECURITY_NT_AUTHORITY, subs);
}
std::vector<BYTE> world_sid() { return well_known(SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID}); }
std::vector<BYTE> admins_sid() {
  return well_known(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
}

bool same_sid(const BYTE* a, const std::vector<BYTE>& b) {
  return !b.empty() && GetLengthSid(const_cast<BYTE*>(a)) == b.size() && memcmp(a, b.data(), b.size()) == 0;
}
bool holds(const AccessIdentity& who, const BYTE* sid) {
  for (const auto& s : who.sids)
    if (same_sid(sid, s)) return true;
  return false;
}

// Whether an access list is whole: its header, every entry inside its size,
// and each allow or deny entry's SID inside the entry.
bool acl_whole(const BYTE* data, size_t size) {
  if (size < sizeof(ACL)) return false;
  ACL header;
  memcpy(&header, data, sizeof header);
  if ((header.AclRevision != ACL_REVISION && header.AclRevision != 4) || header.AclSize < sizeof(ACL) ||
      header.AclSize > size)
    return false;
  size_t offset = sizeof(ACL);
  for (WORD i = 0; i < header.AceCount; ++i) {
    if (offset + sizeof(ACE_HEADER) > header.AclSize) return false;
    ACE_HEADER ace;
    memcpy(&ace, data + offset, sizeof ace);
    if (ace.AceSize < sizeof(ACE_HEADER) || offset + ace.AceSize > header.AclSize) return false;
    if (ace.AceType <= SYSTEM_ALARM_ACE_TYPE) {
      size_t sid_at = offsetof(ACCESS_ALLOWED_ACE, SidStart);
      if (ace.AceSize < sid_at + 8) return false;
      const BYTE* sid = data + offset + sid_at;
      if (sid[0] != SID_REVISION || sid[1] > SID_MAX_SUB_AUTHORITIES || sid_at + 8 + 4u * sid[1] > ace.AceSize)
        return false;
    }
    offset += ace.AceSize;
  }
  return true;
}

bool sid_whole(const BYTE* data, size_t size) {
  return size >= 8 && data[0] == SID_REVISION && data[1] <= SID_MAX_SUB_AUTHORITIES && 8 + 4u * data[1] <= size;
}

// An access list of allow entries, in this order, for the masks that are
// not zero.
std::vector<BYTE> allow_list(const std::vector<std::pair<std::vector<BYTE>, DWORD>>& entries) {
  size_t size = sizeof(ACL);
  for (const auto& [sid, mask] : entries)
    if (mask) size += offsetof(ACCESS_ALLOWED_ACE, SidStart) + sid.size();
  std::vector<BYTE> out(size);
  auto* acl = reinterpret_cast<ACL*>(out.data());
  InitializeAcl(acl, static_cast<DWORD>(size), ACL_REVISION);
  for (const auto& [sid, mask] : entries)
    if (mask) AddAccessAllowedAce(acl, ACL_REVISION, mask, const_cast<BYTE*>(sid.data()));
  return out;
}

DWORD class_rights(unsigned bits) {
  DWORD r = 0;
  if (bits & 4) r |= FILE_GENERIC_READ;
  if (bits & 2) r |= FILE_GENERIC_WRITE | DELETE;
  if (bits & 1) r |= FILE_GENERIC_EXECUTE;
  return r;
}

// The rights of an access list for who, the first deciding entry winning;
// owner: the descriptor's owner SID (may be null).
DWORD list_rights(const BYTE* acl_bytes, const BYTE* owner, const AccessIdentity& who) {
  ACL header;
  memcpy(&header, acl_bytes, sizeof header);
  DWORD allowed = 0, denied = 0;
  size_t offset = sizeof(ACL);
  for (WORD i = 0; i < header.AceCount; ++i) {
    ACE_HEADER ace;
    memcpy(&ace, acl_bytes + offset, sizeof ace);
    if ((ace.AceType == ACCESS_ALLOWED_ACE_TYPE || ace.AceType == ACCESS_DENIED_ACE_TYPE) &&
        !(ace.AceFlags & INHERIT_ONLY_ACE)) {
      const BYTE* sid = acl_bytes + offset + offsetof(ACCESS_ALLOWED_ACE, SidStart);
      if (holds(who, sid)) {
        DWORD mask;
        memcpy(&mask, acl_bytes + offset + offsetof(ACCESS_ALLOWED_ACE, Mask), sizeof mask);
        MapGenericMask(&mask, &FILE_GENERIC_MAPPING);
        if (ace.AceType == ACCESS_ALLOWED_ACE_TYPE) allowed |= mask & ~denied;
        else denied |= mask & ~allowed;
      }
    }
    offset += ace.AceSize;
  }
  if (owner && holds(who, owner)) allowed |= READ_CONTROL | WRITE_DAC;
  return allowed;
}

DWORD parts_rights(const FileSecurity& parts, const AccessIdentity& who) {
  if (!parts.dacl_present || parts.dacl_null) return FILE_ALL_ACCESS;
  return list_rights(parts.dacl.data(), parts.owner.empty() ? nullptr : parts.owner.data(), who);
}

// The attribute calls on an open file: on its descriptor, and for an
// O_PATH descriptor (which they refuse with EBADF) through its /proc link.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
ssize_t fd_getxattr(int fd, const char* name, void* value, size_t size) {
  ssize_t n = fgetxattr(fd, name, value, size);
  if (n < 0 && errno == EBADF) n = getxattr(fd_path(fd).c_str(), name, value, size);
  return n;
}
ssize_t fd_listxattr(int fd, char* names, size_t size) {
  ssize_t n = flistxattr(fd, names, size);
  if (n < 0 && errno == EBADF) n = listxattr(fd_path(fd).c_str(), names, size);
  return n;
}
int fd_setxattr(int fd, const char* name, const void* value, size_t size) {
  int r = fsetxattr(fd, name, value, size, 0);
  if (r < 0 && errno == EBADF) r = setxattr(fd_path(fd).c_str(), name, value, size, 0);
  return r;
}
int fd_removexattr(int fd, const char* name) {
  int r = fremovexattr(fd, name);
  if (r < 0 && errno == EBADF) r = removexattr(fd_path(fd).c_str(), name);
  return r;
}
int fd_chmod(int fd, mode_t mode) {
  int r = fchmod(fd, mode);
  if (r < 0 && errno == EBADF) r = chmod(fd_path(fd).c_str(), mode);
  return r;
}

bool has_stored(int fd, const char* name) {
  char names[1024];
  ssize_t n = fd_listxattr(fd, names, sizeof names);
  if (n < 0) return errno == ERANGE;  // too many names to list: assume one may be ours
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(strlen(names + at)) + 1)
    if (strcmp(names + at, name) == 0) return true;
  return false;
}

// The host file behind a system path, opened to look at it (O_PATH), or -1
// with the last error set.
int open_for_security(const char* path) {
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return -1;
  }
  std::string host = map_path(path);
  int fd = host.empty() ? -1 : open(host.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) set_last_error_from_errno(host.empty() ? ENOENT : errno);
  return fd;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// The identity of a token: this process's current host identity for a
// token of its own user, a host user with the host's groups of that user,
// or else the token's user alone with Everyone (a logon's account of the
// account stand-in).
bool token_identity(HANDLE token, AccessIdentity* who) {
  std::vector<uint64_t> buffer(64);
  DWORD length = 0;
  if (!GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size() * 8), &length))
    return false;
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  std::vector<BYTE> own(68);
  DWORD size = static_cast<DWORD>(own.size());
  if (token_user_sid(static_cast<unsigned>(getuid()), own.data(), &size) && EqualSid(user, own.data()))
    return caller_access_identity(who);
  // A host user: this computer's domain and a RID standing for a host user.
  std::vector<DWORD> domain = computer_domain_authorities();
  BYTE count = *GetSidSubAuthorityCount(user);
  bool host = count == domain.size() + 1 && memcmp(GetSidIdentifierAuthority(user), &SECURITY_NT_AUTHORITY, 6) == 0;
  for (size_t i = 0; host && i < domain.size(); ++i) host = *GetSidSubAuthority(user, static_cast<DWORD>(i)) == domain[i];
  DWORD rid = host ? *GetSidSubAuthority(user, count - 1) : 0;
  unsigned uid = 0;
  if (host && host_uid_of_rid(rid, &uid)) {
    char buf[4096];
    struct passwd pw, *p = nullptr;
    std::vector<unsigned> gids;
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &p) == 0 && p) {
      int n = 64;
      std::vector<gid_t> groups(static_cast<size_t>(n));
      if (getgrouplist(p->pw_name, p->pw_gid, groups.data(), &n) >= 0) gids.assign(groups.begin(), groups.begin() + n);
      else gids.push_back(p->pw_gid);
    }
    return access_identity_of(uid, gids, who);
  }
  who->sids = {sid_bytes(user), world_sid()};
  return true;
}

}  // namespace

std::vector<BYTE> file_owner_sid(unsigned uid) { return user_sid(uid); }
std::vector<BYTE> file_group_sid(unsigned gid) { return group_sid(gid); }

void MapGenericMask(DWORD* mask, const GENERIC_MAPPING* mapping) {
  if (!mask || !mapping) return;
  DWORD m = *mask;
  if (m & GENERIC_READ) m |= mapping->GenericRead;
  if (m & GENERIC_WRITE) m |= mapping->GenericWrite;
  if (m & GENERIC_EXECUTE) m |= mapping->GenericExecute;
  if (m & GENERIC_ALL) m |= mapping->GenericAll;
  *mask = m & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

bool access_identity_of(unsigned uid, const std::vector<unsigned>& gids, AccessIdentity* who) {
  who->sids.clear();
  std::vector<BYTE> user = user_sid(uid);
  if (user.empty()) {
    SetLastError(ERROR_INVALID_SID);
    return false;
  }
  who->sids.push_back(user);
  // Root is also LocalSystem, its token's user; the identity that the
  // system accounts share is no one's own.
  if (uid == 0) who->sids.push_back(well_known(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}));
  who->sids.push_back(world_sid());
  for (unsigned gid : gids) {
    std::vector<BYTE> g = group_sid(gid);
    bool seen = false;
    for (const auto& s : who->sids) seen = seen || s == g;
    if (!g.empty() && !seen) who->sids.push_back(g);
  }
  if (uid == 0) who->sids.push_back(admins_sid());
  return true;
}

bool caller_access_identity(AccessIdentity* who) {
  std::vector<unsigned> gids{static_cast<unsigned>(getegid())};
  int n = getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> more(static_cast<size_t>(n));
    n = getgroups(n, more.data());
    for (int i = 0; i < n; ++i) gids.push_back(static_cast<unsigned>(more[static_cast<size_t>(i)]));
  }
  return access_identity_of(static_cast<unsigned>(geteuid()), gids, who);
}

DWORD file_rights_granted(void* descriptor, const AccessIdentity& who) {
  FileSecurity parts;
  if (!file_security_from_descriptor(descriptor, &parts)) return 0;
  return parts_rights(parts, who);
}

bool file_security_from_descriptor(void* descriptor, FileSecurity* out) {
  *out = FileSecurity{};
  if (!IsValidSecurityDescriptor(descriptor)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return false;
  }
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  if ((sd->Owner && !IsValidSid(sd->Owner)) || (sd->Group && !IsValidSid(sd->Group))) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return false;
  }
  out->owner = sid_bytes(sd->Owner);
  out->group = sid_bytes(sd->Group);
  out->dacl_present = (sd->Control & SE_DACL_PRESENT) != 0;
  out->dacl_null = out->dacl_present && sd->Dacl == nullptr;
  if (out->dacl_present && sd->Dacl) {
    const BYTE* p = reinterpret_cast<const BYTE*>(sd->Dacl);
    if (!acl_whole(p, sd->Dacl->AclSize)) {
      SetLastError(ERROR_INVALID_ACL);
      return false;
    }
    // Only what the entries use is kept: the free room behind them would
    // weigh on what the file can store.
    size_t used = sizeof(ACL);
    for (WORD i = 0; i < sd->Dacl->AceCount; ++i) {
      ACE_HEADER ace;
      memcpy(&ace, p + used, sizeof ace);
      used += ace.AceSize;
    }
    out->dacl.assign(p, p + used);
    WORD size = static_cast<WORD>(used);
    memcpy(out->dacl.data() + 2, &size, sizeof size);
  }
  return true;
}

std::vector<BYTE> file_security_encode(const FileSecurity& parts) {
  std::vector<BYTE> out(kRelativeHeader);
  WORD control = SE_SELF_RELATIVE;
  if (parts.dacl_present) control |= SE_DACL_PRESENT;
  auto put = [&out](size_t at, DWORD v) { memcpy(&out[at], &v, 4); };
  out[0] = SECURITY_DESCRIPTOR_REVISION;
  memcpy(&out[2], &control, 2);
  auto append = [&out](const std::vector<BYTE>& part) {
    DWORD at = static_cast<DWORD>(out.size());
    out.insert(out.end(), part.begin(), part.end());
    return at;
  };
  put(4, parts.owner.empty() ? 0 : append(parts.owner));
  put(8, parts.group.empty() ? 0 : append(parts.group));
  put(12, 0);
  put(16, parts.dacl_present && !parts.dacl_null ? append(parts.dacl) : 0);
  return out;
}

bool file_security_decode(const BYTE* data, size_t size, FileSecurity* out) {
  *out = FileSecurity{};
  if (!data || size < kRelativeHeader || size > kMaxStored || data[0] != SECURITY_DESCRIPTOR_REVISION) return false;
  WORD control;
  DWORD owner, group, sacl, dacl;
  memcpy(&control, data + 2, 2);
  memcpy(&owner, data + 4, 4);
  memcpy(&group, data + 8, 4);
  memcpy(&sacl, data + 12, 4);
  memcpy(&dacl, data + 16, 4);
  if (!(control & SE_SELF_RELATIVE) || sacl != 0) return false;
  auto sid_at = [&](DWORD at, std::vector<BYTE>* sid) {
    if (at == 0) return true;
    if (at < kRelativeHeader || at >= size || !sid_whole(data + at, size - at)) return false;
    sid->assign(data + at, data + at + 8 + 4 * data[at + 1]);
    return true;
  };
  if (!sid_at(owner, &out->owner) || !sid_at(group, &out->group)) return false;
  out->dacl_present = (control & SE_DACL_PRESENT) != 0;
  if (!out->dacl_present) return dacl == 0;
  if (dacl == 0) {
    out->dacl_null = true;
    return true;
  }
  if (dacl < kRelativeHeader || dacl >= size || !acl_whole(data + dacl, size - dacl)) return false;
  WORD acl_size;
  memcpy(&acl_size, data + dacl + 2, 2);
  out->dacl.assign(data + dacl, data + dacl + acl_size);
  return true;
}

DWORD file_security_layout(const FileSecurity& parts, DWORD information, void* buffer, DWORD length) {
  bool owner = (information & OWNER_SECURITY_INFORMATION) && !parts.owner.empty();
  bool group = (information & GROUP_SECURITY_INFORMATION) && !parts.group.empty();
  bool dacl = (information & DACL_SECURITY_INFORMATION) && parts.dacl_present;
  auto round8 = [](size_t n) { return (n + 7) & ~static_cast<size_t>(7); };
  size_t need = round8(sizeof(SECURITY_DESCRIPTOR));
  size_t owner_at = need;
  if (owner) need += round8(parts.owner.size());
  size_t group_at = need;
  if (group) need += round8(parts.group.size());
  size_t dacl_at = need;
  if (dacl && !parts.dacl_null) need += round8(parts.dacl.size());
  if (!buffer || length < need || (reinterpret_cast<uintptr_t>(buffer) & 7) != 0) return static_cast<DWORD>(need);
  BYTE* base = static_cast<BYTE*>(buffer);
  memset(base, 0, need);
  auto* sd = reinterpret_cast<SECURITY_DESCRIPTOR*>(base);
  InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION);
  if (owner) {
    memcpy(base + owner_at, parts.owner.data(), parts.owner.size());
    sd->Owner = base + owner_at;
  }
  if (group) {
    memcpy(base + group_at, parts.group.data(), parts.group.size());
    sd->Group = base + group_at;
  }
  if (dacl) {
    sd->Control |= SE_DACL_PRESENT;
    if (!parts.dacl_null) {
      memcpy(base + dacl_at, parts.dacl.data(), parts.dacl.size());
      sd->Dacl = reinterpret_cast<ACL*>(base + dacl_at);
    }
  }
  return static_cast<DWORD>(need);
}

int file_security_of_fd(int fd, FileSecurity* out) {
  *out = FileSecurity{};
  std::vector<BYTE> stored(1024);
  // The stored form, -2 for one beyond the bound.
  auto read_stored = [&]() -> ssize_t {
    ssize_t n = fd_getxattr(fd, SECURITY_ATTRIBUTE, stored.data(), stored.size());
    if (n < 0 && errno == ERANGE) {  // a long list: ask its size, within the bound
      n = fd_getxattr(fd, SECURITY_ATTRIBUTE, nullptr, 0);
      if (n > static_cast<ssize_t>(kMaxStored)) return -2;
      if (n >= 0) {
        stored.resize(static_cast<size_t>(n));
        n = fd_getxattr(fd, SECURITY_ATTRIBUTE, stored.data(), stored.size());
      }
    }
    return n;
  };
  ssize_t n = read_stored();
  int read_error = errno;
  if (n == -1 && read_error == EACCES && has_stored(fd, SECURITY_ATTRIBUTE)) {
    // The host keeps what is stored from those who may not read the file,
    // its owner too; the owner may always read its file's descriptor, so
    // its own read right is lifted for the moment of the read.
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && !(st.st_mode & S_IRUSR) &&
        fd_chmod(fd, (st.st_mode & 07777) | S_IRUSR) == 0) {
      n = read_stored();
      read_error = errno;
      fd_chmod(fd, st.st_mode & 07777);
    }
  }
  errno = read_error;
  if (n == -2) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return -1;
  }
  if (n >= 0) {
    if (!file_security_decode(stored.data(), static_cast<size_t>(n), out)) {
      SetLastError(ERROR_INVALID_SECURITY_DESCR);
      return -1;
    }
    return 1;
  }
  if (errno != ENODATA && errno != ENOTSUP) {
    // The host keeps what is stored from those who may not read the file:
    // only a file with nothing stored has the descriptor of its mode.
    if (errno != EACCES || has_stored(fd, SECURITY_ATTRIBUTE)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return -1;
    }
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    set_last_error_from_errno(errno);
    return -1;
  }
  host_owner_sids(st.st_uid, st.st_gid, &out->owner, &out->group);
  out->dacl_present = true;
  unsigned mode = st.st_mode;
  out->dacl = allow_list({{out->owner, class_rights(mode >> 6) | kOwnerExtra},
                          {out->group, class_rights(mode >> 3)},
                          {world_sid(), class_rights(mode)},
                          {admins_sid(), FILE_ALL_ACCESS}});
  return 0;
}

unsigned file_security_mode(const FileSecurity& parts, unsigned uid, unsigned gid) {
  auto bits = [&parts](const AccessIdentity& who) {
    DWORD r = parts_rights(parts, who);
    unsigned b = 0;
    if ((r & FILE_GENERIC_READ) == FILE_GENERIC_READ) b |= 4;
    if ((r & FILE_GENERIC_WRITE) == FILE_GENERIC_WRITE) b |= 2;
    if ((r & FILE_GENERIC_EXECUTE) == FILE_GENERIC_EXECUTE) b |= 1;
    return b;
  };
  AccessIdentity owner, group, world;
  owner.sids = {user_sid(uid), world_sid()};
  if (uid == 0) owner.sids.push_back(well_known(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}));
  group.sids = {group_sid(gid), world_sid()};
  world.sids = {world_sid()};
  return bits(owner) << 6 | bits(group) << 3 | bits(world);
}

bool file_security_store(int fd, const FileSecurity& parts) {
  std::vector<BYTE> form = file_security_encode(parts);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  // Only the host owner (or root) may set the mode that goes with the
  // descriptor: nobody else stores one that the mode would not follow.
  if (st.st_uid != geteuid() && geteuid() != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  int stored = fd_setxattr(fd, SECURITY_ATTRIBUTE, form.data(), form.size());
  if (stored != 0 && errno == EACCES && st.st_uid == geteuid() && (st.st_mode & 0600) != 0600) {
    // The host lets only a writer of the file store with it; the owner may
    // always change its file's descriptor (the mode follows it below).
    if (fd_chmod(fd, (st.st_mode & 07777) | 0600) == 0) {
      stored = fd_setxattr(fd, SECURITY_ATTRIBUTE, form.data(), form.size());
      int saved = errno;
      if (stored != 0) fd_chmod(fd, st.st_mode & 07777);
      errno = saved;
    }
  }
  if (stored != 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  mode_t mode = (st.st_mode & 07000) | file_security_mode(parts, st.st_uid, st.st_gid);
  if (fd_chmod(fd, mode) != 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  return true;
}

int file_security_for_create(const SECURITY_ATTRIBUTES* sa, FileSecurity* out) {
  *out = FileSecurity{};
  if (!sa || !sa->lpSecurityDescriptor) return 0;
  if (!file_security_from_descriptor(sa->lpSecurityDescriptor, out)) return -1;
  if (!out->dacl_present) return 0;
  if (out->owner.empty()) out->owner = user_sid(static_cast<unsigned>(geteuid()));
  if (out->group.empty()) out->group = group_sid(static_cast<unsigned>(getegid()));
  return 1;
}

bool file_open_allowed(int fd, DWORD access, bool host_checked) {
  FileSecurity parts;
  int kind = file_security_of_fd(fd, &parts);
  if (kind == 0 && host_checked) return true;
  if (kind >= 0) {
    AccessIdentity who;
    MapGenericMask(&access, &FILE_GENERIC_MAPPING);
    access &= ~MAXIMUM_ALLOWED;
    if (caller_access_identity(&who) && (parts_rights(parts, who) & access) == access) return true;
  }
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

DWORD file_kept_attributes(const char* host_path) {
  unsigned char v[4];
  if (getxattr(host_path, ATTRIBUTES_ATTRIBUTE, v, sizeof v) != 4) return 0;
  return (static_cast<DWORD>(v[0]) | static_cast<DWORD>(v[1]) << 8 | static_cast<DWORD>(v[2]) << 16 |
          static_cast<DWORD>(v[3]) << 24) &
         kKeptAttributes;
}

DWORD file_kept_attributes_fd(int fd) {
  unsigned char v[4];
  if (fd_getxattr(fd, ATTRIBUTES_ATTRIBUTE, v, sizeof v) != 4) return 0;
  return (static_cast<DWORD>(v[0]) | static_cast<DWORD>(v[1]) << 8 | static_cast<DWORD>(v[2]) << 16 |
          static_cast<DWORD>(v[3]) << 24) &
         kKeptAttributes;
}

bool file_keep_attributes_fd(int fd, DWORD attributes) {
  attributes &= kKeptAttributes;
  int r;
  if (attributes == 0) {
    r = fd_removexattr(fd, ATTRIBUTES_ATTRIBUTE);
    if (r != 0 && errno == ENODATA) r = 0;
  } else {
    unsigned char v[4] = {static_cast<unsigned char>(attributes), static_cast<unsigned char>(attributes >> 8),
                          static_cast<unsigned char>(attributes >> 16), static_cast<unsigned char>(attributes >> 24)};
    r = fd_setxattr(fd, ATTRIBUTES_ATTRIBUTE, v, sizeof v);
  }
  if (r != 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  return true;
}

BOOL GetFileSecurityA(const char* path, DWORD information, void* descriptor, DWORD length, DWORD* needed) {
  if (platform_should_fail("GetFileSecurityA")) return FALSE;
  if (!needed) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int fd = open_for_security(path);
  if (fd < 0) return FALSE;
  FdCloser closer(fd);
  FileSecurity parts;
  if (file_security_of_fd(fd, &parts) < 0) return FALSE;
  DWORD need = file_security_layout(parts, information, descriptor, length);
  *needed = need;
  if (!descriptor || length < need || (reinterpret_cast<uintptr_t>(descriptor) & 7) != 0) {
    SetLastError(descriptor && length >= need ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  return TRUE;
}

BOOL SetFileSecurityA(const char* path, DWORD information, void* descriptor) {
  if (platform_should_fail("SetFileSecurityA")) return FALSE;
  FileSecurity given;
  if (!file_security_from_descriptor(descriptor, &given)) return FALSE;
  int fd = open_for_security(path);
  if (fd < 0) return FALSE;
  FdCloser closer(fd);
  FileSecurity parts;
  AccessIdentity who;
  if (file_security_of_fd(fd, &parts) < 0 || !caller_access_identity(&who)) return FALSE;
  DWORD rights = parts_rights(parts, who);
  DWORD need = 0;
  if (information & (DACL_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) need |= WRITE_DAC;
  if (information & OWNER_SECURITY_INFORMATION) need |= WRITE_OWNER;
  if ((rights & need) != need) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (information & OWNER_SECURITY_INFORMATION) {
    if (given.owner.empty()) {
      SetLastError(ERROR_INVALID_SECURITY_DESCR);
      return FALSE;
    }
    // Taking ownership, not giving it: a file given to another account
    // would pass for that account's own.
    bool own = geteuid() == 0;
    for (const auto& sid : who.sids) own = own || (sid == given.owner && sid != world_sid());
    if (!own) {
      SetLastError(ERROR_INVALID_OWNER);
      return FALSE;
    }
    parts.owner = given.owner;
  }
  if (information & GROUP_SECURITY_INFORMATION) parts.group = given.group;
  if (information & DACL_SECURITY_INFORMATION) {
    parts.dacl_present = given.dacl_present;
    parts.dacl_null = given.dacl_null;
    parts.dacl = given.dacl;
  }
  return file_security_store(fd, parts) ? TRUE : FALSE;
}

BOOL AccessCheck(void* descriptor, HANDLE token, DWORD desired, const GENERIC_MAPPING* mapping,
                 PRIVILEGE_SET* privileges, DWORD* privileges_length, DWORD* granted, BOOL* status) {
  if (platform_should_fail("AccessCheck")) return FALSE;
  if (!mapping || !granted || !status || !privileges_length) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  FileSecurity parts;
  if (!file_security_from_descriptor(descriptor, &parts)) return FALSE;
  if (parts.owner.empty() || parts.group.empty()) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  AccessIdentity who;
  if (!token_identity(token, &who)) return FALSE;
  if (*privileges_length < sizeof(DWORD) * 2) {
    *privileges_length = sizeof(DWORD) * 2;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (privileges) {
    privileges->PrivilegeCount = 0;
    privileges->Control = 0;
  }
  DWORD rights = parts_rights(parts, who);
  DWORD asked = desired;
  MapGenericMask(&asked, mapping);
  DWORD specific = asked & ~MAXIMUM_ALLOWED;
  *status = (rights & specific) == specific;
  *granted = !*status ? 0 : (asked & MAXIMUM_ALLOWED) ? rights : specific;
  SetLastError(*status ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
  return TRUE;
}

BOOL SetFileAttributesA(const char* path, DWORD attributes) {
  if (platform_should_fail("SetFileAttributesA")) return FALSE;
  int fd = open_for_security(path);
  if (fd < 0) return FALSE;
  FdCloser closer(fd);
  FileSecurity parts;
  AccessIdentity who;
  if (file_security_of_fd(fd, &parts) < 0 || !caller_access_identity(&who)) return FALSE;
  if (!(parts_rights(parts, who) & FILE_WRITE_ATTRIBUTES)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return file_keep_attributes_fd(fd, attributes) ? TRUE : FALSE;
}

}  // namespace ostrel
