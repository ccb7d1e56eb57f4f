// The writable part of the registry: keys and values of HKEY_LOCAL_MACHINE
// kept in one file under the drive root
// ("/Velmor/Ostrel/registry/HKEY_LOCAL_MACHINE"). Key paths are compared
// without regard to case (value names too) and keep the spelling they were
// created with. Every change rewrites the file whole (a new file renamed
// over the old) under a lock file, so readers never see half a change.
//
// File format, one record a line, fields separated by tabs and escaped as in
// the event log:
//   "ostrel-registry 1"                      first line
//   "K" TAB key-path                         a key; its values follow
//   "V" TAB name TAB type TAB data-in-hex    a value of the key above
#pragma once

#include <string>
#include <vector>

#include "platform/base/types.h"

namespace ostrel {

struct RegStoreValue {
  std::string name;
  DWORD type = 0;
  std::string data;
};

struct RegStoreKey {
  std::string path;  // components separated by one backslash
  std::vector<RegStoreValue> values;
};

// Bounds: longer names, paths or data are refused.
constexpr size_t kRegMaxName = 255;
constexpr size_t kRegMaxPath = 1024;
constexpr size_t kRegMaxData = 1u << 20;
constexpr size_t kRegMaxFile = 64u << 20;

// The text of the store and back; parse is false for text that is not a
// store (a bad line, a bad bound, a value before any key), and then
// *bad_line, when given, is the number of the first line that is not (from
// 1; a last line without its line feed counts).
bool regstore_parse(const std::string& text, std::vector<RegStoreKey>* keys, size_t* bad_line = nullptr);
std::string regstore_format(const std::vector<RegStoreKey>& keys);

// A key path in its stored form: components split at backslashes (empty ones
// dropped), joined by one backslash. False when it is empty or too long.
bool regstore_normalise(const std::string& path, std::string* out);

// While a thread holds a read scope, its reads of the store (values, keys,
// lists) are answered from one reading of the file, made at the scope's
// first read: a run of look-ups (a program's start-up) opens and parses the
// store once. A change the thread makes in the scope is written as always
// and read again by the scope's next read; other threads and processes
// read the file as always. A scope inside another shares the outer one's.
class RegStoreReadScope {
 public:
  RegStoreReadScope();
  ~RegStoreReadScope();
  RegStoreReadScope(const RegStoreReadScope&) = delete;
  RegStoreReadScope& operator=(const RegStoreReadScope&) = delete;

 private:
  void* outer_;
};

// Operations on the store of the current drive root; Win32 error codes.
// A store that cannot be read (ERROR_BADDB when it is damaged) fails every
// operation and is never written over.
// ERROR_SUCCESS when the store reads whole (or there is none yet); else the
// error of every operation, and *problem names the file and, for a damaged
// store, the first bad line ("FILE, line N: not a record of the store").
LONG regstore_check(std::string* problem);
// A key exists when it was created or when a key below it was.
LONG regstore_key_exists(const std::string& path);
LONG regstore_create_key(const std::string& path, bool* created);
LONG regstore_set_value(const std::string& path, const std::string& name, DWORD type, const std::string& data);
LONG regstore_get_value(const std::string& path, const std::string& name, RegStoreValue* out);
LONG regstore_list_values(const std::string& path, std::vector<RegStoreValue>* out);
// The names of the keys right below path, as stored, in no set order.
LONG regstore_list_subkeys(const std::string& path, std::vector<std::string>* out);
LONG regstore_delete_value(const std::string& path, const std::string& name);
// Without recursive, a key with keys below it is refused (ERROR_ACCESS_DENIED).
LONG regstore_delete_key(const std::string& path, bool recursive);

}  // namespace ostrel
