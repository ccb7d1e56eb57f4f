// Stored registry keys as files under the drive root.
#include "platform/registry_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"
#include "platform/registry.h"

namespace ostrel {

namespace {

constexpr const char* ROOT = "/Velmor/Ostrel/registry";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

bool name_ok(const std::string& n) {
  if (n.empty() || n.size() > 255 || n == "." || n == "..") return false;
  for (char c : n) {
    if (c == '/' || c == '\\' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// The directory of a key, or "" for a bad path.
std::string key_dir(const std::string& key_path) {
  std::string dir = ROOT;
  size_t start = 0;
  std::string path = lower(key_path);
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!name_ok(part)) return "";
    dir += "/" + part;
    start = end + 1;
  }
  return map_path(dir);
}

bool make_dirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i == dir.size() || dir[i] == '/') {
      std::string d = dir.substr(0, i);
      if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

bool store(const std::string& key_path, const std::string& name, const std::string& text) {
  std::string dir = key_dir(key_path);
  if (dir.empty() || !name_ok(name) || !make_dirs(dir)) return false;
  std::string file = dir + "/" + lower(name);
  std::string tmp = file + ".new";
  FILE* fp = fopen(tmp.c_str(), "w");
  if (fp == nullptr) return false;
  bool ok = fwrite(text.data(), 1, text.size(), fp) == text.size();
  ok = (fclose(fp) == 0) && ok;
  if (!ok || rename(tmp.c_str(), file.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool registry_stored_key(const std::string& key_path, RegistryValues* values) {
  std::string dir = key_dir(key_path);
  if (dir.empty()) return false;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  values->clear();
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || (n.size() > 4 && n.compare(n.size() - 4, 4, ".new") == 0)) continue;
    FILE* fp = fopen((dir + "/" + n).c_str(), "r");
    if (fp == nullptr) continue;
    char buf[4096];
    size_t len = fread(buf, 1, sizeof buf - 1, fp);
    fclose(fp);
    buf[len] = '\0';
    if (strncmp(buf, "dword ", 6) == 0) {
      char* end = nullptr;
      unsigned long v = strtoul(buf + 6, &end, 0);
      if (end == buf + 6 || v > 0xFFFFFFFFul) continue;
      DWORD dv = static_cast<DWORD>(v);
      (*values)[n] = {REG_DWORD, std::string(reinterpret_cast<char*>(&dv), 4)};
    } else if (strncmp(buf, "sz ", 3) == 0) {
      (*values)[n] = {REG_SZ, std::string(buf + 3, len - 3) + '\0'};
    }
  }
  closedir(d);
  return true;
}

bool registry_store_dword(const std::string& key_path, const std::string& name, DWORD value) {
  return store(key_path, name, "dword " + std::to_string(value));
}

bool registry_store_sz(const std::string& key_path, const std::string& name, const std::string& value) {
  if (value.find('\0') != std::string::npos) return false;
  return store(key_path, name, "sz " + value);
}

bool registry_delete_value(const std::string& key_path, const std::string& name) {
  std::string dir = key_dir(key_path);
  if (dir.empty() || !name_ok(name)) return false;
  return unlink((dir + "/" + lower(name)).c_str()) == 0;
}

}  // namespace ostrel
