// The ostrelreg tool over the registry calls.
#include "platform/tools/ostrelreg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system/eventlog.h"
#include "platform/system/registry.h"
#include "platform/system/regstore.h"
#include "platform/base/usage.h"

namespace ostrel {
namespace {

void print_usage(FILE* out) {
  fprintf(out,
          "usage: ostrelreg set KEY NAME REG_DWORD|REG_SZ VALUE\n"
          "       ostrelreg query KEY [NAME]\n"
          "       ostrelreg delete KEY [NAME]\n"
          "KEY: HKLM\\... or HKEY_LOCAL_MACHINE\\...\n");
}

int usage() {
  print_usage(stderr);
  return 2;
}

// The path below HKEY_LOCAL_MACHINE; false when KEY names another root.
bool key_path(const char* key, std::string* path) {
  std::string k = key;
  size_t sep = k.find('\\');
  std::string root = k.substr(0, sep);
  for (char& c : root) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (root != "HKLM" && root != "HKEY_LOCAL_MACHINE") return false;
  if (sep == std::string::npos) return false;
  return regstore_normalise(k.substr(sep + 1), path);
}

bool parse_dword(const char* text, DWORD* out) {
  if (!*text || *text == '-' || *text == '+' || isspace(static_cast<unsigned char>(*text))) return false;
  bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex && !text[2]) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(hex ? text + 2 : text, &end, hex ? 16 : 10);
  if (errno || *end || v > 0xFFFFFFFFull || (hex && (text[2] == '-' || text[2] == '+'))) return false;
  *out = static_cast<DWORD>(v);
  return true;
}

const char* type_name(DWORD type) {
  switch (type) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
  }
  return nullptr;
}

void print_value(const RegStoreValue& v) {
  std::string text;
  if (v.type == REG_DWORD && v.data.size() == 4) {
    DWORD d;
    memcpy(&d, v.data.data(), 4);
    text = std::to_string(d);
  } else if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && !v.data.empty()) {
    text = eventlog_escape(std::string(v.data.c_str()));
  } else {
    static const char digits[] = "0123456789abcdef";
    for (unsigned char c : v.data) {
      text.push_back(digits[c >> 4]);
      text.push_back(digits[c & 15]);
    }
  }
  const char* name = type_name(v.type);
  std::string type = name ? name : std::to_string(v.type);
  printf("%s\t%s\t%s\n", eventlog_escape(v.name).c_str(), type.c_str(), text.c_str());
}

int report(LONG rc, const std::string& what) {
  if (rc == ERROR_SUCCESS) return 0;
  if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) fprintf(stderr, "ostrelreg: %s not found\n", what.c_str());
  else fprintf(stderr, "ostrelreg: %s: error %ld\n", what.c_str(), static_cast<long>(rc));
  return 1;
}

}  // namespace

int ostrelreg_main(int argc, char** argv) {
  if (answer_version(argc, argv)) return 0;
  if (help_asked(argc, argv)) {
    print_usage(stdout);
    return 0;
  }
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  std::string path;
  if (!key_path(argv[2], &path)) return usage();
  if (cmd == "set") {
    if (argc != 6) return usage();
    std::string type = argv[4];
    std::string data;
    DWORD t;
    if (type == "REG_DWORD") {
      DWORD v;
      if (!parse_dword(argv[5], &v)) return usage();
      data.assign(reinterpret_cast<const char*>(&v), sizeof v);
      t = REG_DWORD;
    } else if (type == "REG_SZ") {
      data = std::string(argv[5]) + '\0';
      t = REG_SZ;
    } else {
      return usage();
    }
    bool created = false;
    LONG rc = regstore_create_key(path, &created);
    if (rc == ERROR_SUCCESS) rc = regstore_set_value(path, argv[3], t, data);
    return report(rc, argv[2]);
  }
  if (cmd == "query") {
    if (argc > 4) return usage();
    if (argc == 4) {
      RegStoreValue v;
      LONG rc = regstore_get_value(path, argv[3], &v);
      if (rc != ERROR_SUCCESS) return report(rc, std::string(argv[2]) + " " + argv[3]);
      print_value(v);
      return 0;
    }
    std::vector<RegStoreValue> values;
    LONG rc = regstore_list_values(path, &values);
    if (rc != ERROR_SUCCESS) return report(rc, argv[2]);
    for (const auto& v : values) print_value(v);
    return 0;
  }
  if (cmd == "delete") {
    if (argc > 4) return usage();
    if (argc == 4) return report(regstore_delete_value(path, argv[3]), std::string(argv[2]) + " " + argv[3]);
    return report(regstore_delete_key(path, true), argv[2]);
  }
  return usage();
}

}  // namespace ostrel
