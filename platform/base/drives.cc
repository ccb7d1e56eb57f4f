// The drive table over the registry store, read at each use: drives are
// few and looked up only for paths that name a letter other than C:.
#include "platform/base/drives.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cctype>
#include <vector>

#include "platform/base/paths.h"
#include "platform/system/registry.h"
#include "platform/system/regstore.h"

namespace ostrel {
namespace {

constexpr long kFatMagic = 0x4d44;       // vfat and msdos
constexpr long kIso9660Magic = 0x9660;

std::string sz_text(const std::string& data) {
  size_t nul = data.find('\0');
  return nul == std::string::npos ? data : data.substr(0, nul);
}

// Canonical, no trailing '/', "" for "/".
std::string canonical_dir(const std::string& dir) {
  char real[PATH_MAX];
  std::string d = realpath(dir.c_str(), real) ? std::string(real) : dir;
  while (!d.empty() && d.back() == '/') d.pop_back();
  return d;
}

bool value_text(const std::string& name, std::string* text) {
  RegStoreValue v;
  if (regstore_get_value(kDosDevicesKey, name, &v) != ERROR_SUCCESS || v.type != REG_SZ) return false;
  *text = sz_text(v.data);
  return true;
}

bool under(const std::string& path, const std::string& dir) {
  if (dir.empty()) return !path.empty() && path[0] == '/';
  return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

// Matches the parts of rest below base, an existing part by its own name or
// else by the first entry whose name differs only in case.
std::string match_ignoring_case(const std::string& base, const std::string& rest) {
  std::string out = base;
  bool exists = true;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string::npos) j = rest.size();
    std::string part = rest.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    std::string next = out + "/" + part;
    struct stat st;
    if (exists && part != "." && part != ".." && lstat(next.c_str(), &st) != 0) {
      exists = false;
      if (DIR* d = opendir(out.empty() ? "/" : out.c_str())) {
        while (struct dirent* e = readdir(d)) {
          if (strcasecmp(e->d_name, part.c_str()) == 0) {
            next = out + "/" + e->d_name;
            exists = true;
            break;
          }
        }
        closedir(d);
      }
    }
    out = next;
  }
  if (out.empty() || (!rest.empty() && rest.back() == '/')) out += "/";
  return out;
}

}  // namespace

bool drive_host_dir(char letter, std::string* dir) {
  char up = static_cast<char>(toupper(static_cast<unsigned char>(letter)));
  if (up == 'C') {
    *dir = drive_root();
    return true;
  }
  if (up < 'D' || up > 'Z') return false;
  std::string text;
  if (!value_text(std::string(1, up) + ":", &text) || text.empty() || text[0] != '/') return false;
  *dir = canonical_dir(text);
  return true;
}

bool drive_filesystem(char letter, std::string* name) {
  std::string dir;
  if (!drive_host_dir(letter, &dir)) return false;
  char up = static_cast<char>(toupper(static_cast<unsigned char>(letter)));
  std::string declared;
  if (value_text(std::string(1, up) + ":FileSystem", &declared) && !declared.empty()) {
    *name = declared;
    return true;
  }
  struct statfs fs;
  if (statfs(dir.empty() ? "/" : dir.c_str(), &fs) != 0) return false;
  if (fs.f_type == kFatMagic) *name = "FAT";
  else if (fs.f_type == kIso9660Magic) *name = "CDFS";
  else *name = "NTFS";
  return true;
}

bool drive_ignores_case(char letter) {
  std::string name;
  return drive_filesystem(letter, &name) && name == "FAT";
}

DriveDirs drive_dirs_now() {
  DriveDirs out;
  out.dirs.emplace_back('C', drive_root());
  std::vector<RegStoreValue> values;
  // Asked for every path of the environment at a start: the key's name is
  // made once.
  static const std::string* key = new std::string(kDosDevicesKey);
  if (regstore_list_values(*key, &values) == ERROR_SUCCESS) {
    for (const RegStoreValue& v : values) {
      if (v.type != REG_SZ || v.name.size() != 2 || v.name[1] != ':') continue;
      char up = static_cast<char>(toupper(static_cast<unsigned char>(v.name[0])));
      if (up < 'D' || up > 'Z') continue;
      std::string text = sz_text(v.data);
      if (text.empty() || text[0] != '/') continue;
      out.dirs.emplace_back(up, canonical_dir(text));
    }
  }
  return out;
}

char drive_letter_of_host(const std::string& host_path, const DriveDirs& dirs) {
  // The longest directory that holds the path; C's wins a tie, as it comes
  // first.
  char best = 0;
  size_t best_len = 0;
  for (const auto& [letter, dir] : dirs.dirs) {
    if (under(host_path, dir) && (best == 0 || dir.size() > best_len)) {
      best = letter;
      best_len = dir.size();
    }
  }
  return best;
}

char drive_letter_of_host(const std::string& host_path) { return drive_letter_of_host(host_path, drive_dirs_now()); }

bool drive_win32_of_host(const std::string& host_path, std::string* win32) {
  char letter = drive_letter_of_host(host_path);
  std::string dir;
  if (letter == 0 || !drive_host_dir(letter, &dir)) return false;
  std::string rest = host_path.substr(dir.size());
  std::string out = std::string(1, letter) + ":";
  for (char c : rest) out += c == '/' ? '\\' : c;
  if (out.size() == 2) out += '\\';
  *win32 = out;
  return true;
}

std::string drive_map(char letter, const std::string& rest) {
  std::string dir;
  if (!drive_host_dir(letter, &dir)) return "";
  std::string r = rest;
  for (char& c : r)
    if (c == '\\') c = '/';
  if (toupper(static_cast<unsigned char>(letter)) != 'C' && drive_ignores_case(letter))
    return match_ignoring_case(dir, r);
  if (r.empty() || r[0] != '/') r.insert(0, "/");
  return dir + r;
}

}  // namespace ostrel
