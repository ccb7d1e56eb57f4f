// The broker of shared objects: how a process of another user reaches an
// object that the drive root's owner (root) made for it, without any access
// to the owner's object folder or table.
//
// A section created with security attributes that carry a DACL (null or
// not) is a shared section: its memory is a sealed memory file (it can be
// neither shrunk nor grown by anyone), and its security is kept with the
// object. A service of the owner's side serves the broker (the emulation
// kernel service does, on its endpoint): for a caller whose user and groups
// the kept DACL grants the access asked for, it hands over a descriptor of
// that memory, opened read-only unless writing was asked for and granted,
// and counts the caller as one more holder of the section until the caller
// ends. Anyone else gets ERROR_ACCESS_DENIED. The caller's handle holds only
// that descriptor: nothing the caller can do with it reaches the owner's
// table or another object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "platform/types.h"

namespace ostrel {

// Object types the broker knows.
constexpr uint32_t kBrokerSection = 4;

// Client. The opener asks the broker for the object and gives the
// descriptor (or -1 with *error set); a program that may meet objects of
// another user sets it. Without one, sync_broker_open fails with
// ERROR_NOT_SUPPORTED.
using SyncBrokerOpener = int (*)(uint32_t type, const char* name, DWORD access, DWORD* error);
void sync_set_broker(SyncBrokerOpener opener);
HANDLE sync_broker_open(uint32_t type, const char* name, DWORD access);
// A handle over a descriptor the broker handed over; the descriptor must be
// a sealed memory file (else ERROR_ACCESS_DENIED; the handle owns fd either
// way).
HANDLE sync_broker_adopt(uint32_t type, int fd, DWORD access);

// Server.
// A caller as its socket's credentials give it.
struct BrokerCaller {
  int pid = 0;
  uid_t uid = 0;
  std::vector<gid_t> groups;  // primary and supplementary
};
// The descriptor to hand to the caller, or -1 with *error set:
// ERROR_FILE_NOT_FOUND (no such object), ERROR_INVALID_HANDLE (another
// type), ERROR_ACCESS_DENIED (not shared, or not granted), ERROR_NOT_SUPPORTED
// (a type the broker does not hand out).
int sync_broker_serve(uint32_t type, const char* name, DWORD access, const BrokerCaller& caller, DWORD* error);

}  // namespace ostrel
