// Stored registry keys: keys that programs and tools set, kept as files
// under the drive root ("/Velmor/Ostrel/registry/<key path>/<value name>",
// key and value names lower-cased, so they compare without regard to case).
// Each value file holds a type word ("dword" or "sz"), a blank and the data.
// HKEY_LOCAL_MACHINE keys other than the synthesised network keys are looked
// up here.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "platform/types.h"

namespace ostrel {

using RegistryValues = std::map<std::string, std::pair<DWORD, std::string>>;  // name -> (type, data)

// Reads a stored key (path as given to RegOpenKeyExA); false when absent.
bool registry_stored_key(const std::string& key_path, RegistryValues* values);
// Sets a REG_DWORD or REG_SZ value, creating the key; false on a bad name
// or a file error.
bool registry_store_dword(const std::string& key_path, const std::string& name, DWORD value);
bool registry_store_sz(const std::string& key_path, const std::string& name, const std::string& value);
bool registry_delete_value(const std::string& key_path, const std::string& name);

}  // namespace ostrel
