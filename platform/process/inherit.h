// Handle inheritance: the handles a started program, or the image that
// replaces this one, takes over under the same values. A descriptor-backed
// handle (file, pipe, socket) is inheritable when its descriptor is not
// close-on-exec or its flags carry HANDLE_FLAG_INHERIT; its descriptor
// stays open across the exec under the same number. An event, mutex,
// semaphore or section is inheritable with HANDLE_FLAG_INHERIT (a creation
// with an inheritable security attribute sets it); the child already holds
// the object from the moment it was forked, and takes a handle of it. A
// process handle is inheritable with HANDLE_FLAG_INHERIT: its pidfd stays
// open under the same number and the child takes it as a process handle
// (a wait on it works anywhere; the exit code only in the process's parent,
// as in an image that exec put in place of that parent).
// A process that dropped from root to a user keeps root's object table,
// which its programs will not reach. Its event, mutex and semaphore
// handles reach them through the broker (descriptor kBrokeredFd): the
// program's hold in root's table, which its fork copy or its exec keeps,
// is one the broker acts on for it, within the handle's rights
// (sync_broker.h). Its section handles travel without their objects
// (descriptor kLeftBehindFd), and the program keeps their values taken by
// handles that every call refuses with ERROR_INVALID_HANDLE, so that a
// value the parent recorded (in shared memory, say) never names an object
// of the program's own.
// The list travels in one environment variable, which the receiving
// process reads (and removes) with handle_adopt_inherited.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sync/handles.h"

namespace ostrel {

constexpr const char* kInheritedHandlesVariable = "OSTREL_INHERITED_HANDLES";
constexpr int kLeftBehindFd = -2;
constexpr int kBrokeredFd = -3;

struct InheritedHandle {
  uint32_t value = 0;
  HandleKind kind = HandleKind::kFree;  // kFile for a descriptor, kProcess, else the object's kind
  int fd = -1;                          // the descriptor, or a process handle's pidfd
  uint32_t object = 0;                  // a process handle: the pid
  uint32_t generation = 0;
  uint32_t access = 0;
};

// Every inheritable handle of this process, descriptors 0..2 left out when
// skip_standard (the child's standard descriptors are set apart).
std::vector<InheritedHandle> handle_inheritable(bool skip_standard);
// "NAME=list" for a child's environment; "" for an empty list.
std::string handle_inherit_variable(const std::vector<InheritedHandle>& list);
// Parses the variable's value; false for a malformed list (nothing taken).
bool handle_inherit_parse(const char* text, std::vector<InheritedHandle>* out);
// Takes the handles the variable names and removes it from the
// environment; returns how many were taken. Run once at start. It also
// takes (and removes) the list of holds the image before an exec left.
int handle_adopt_inherited();

// Holds an image leaves behind when exec replaces it. Every handle of an
// object in the drive root's table counts as a hold of this process there;
// the handles that are not inherited go with the old image while their
// holds stay with the process (the same pid and start time), so each exec
// would keep the old image's objects until the process ends. The old image
// lists them for the new one (process and one entry per handle), which ends
// them once it no longer needs those objects: the transfer zone that the
// old image wrote is read by name first.
constexpr const char* kReplacedHoldsVariable = "OSTREL_REPLACED_HOLDS";

struct ReplacedHold {
  HandleKind kind = HandleKind::kFree;
  uint32_t object = 0;
  uint32_t generation = 0;
};

struct ReplacedHolds {
  int pid = 0;
  uint64_t start = 0;  // the process's start time, as the object table records it
  std::vector<ReplacedHold> holds;
};

// This process's handles that an exec would leave as holds (sync_objects.cc).
ReplacedHolds sync_replaced_holds();
// Ends one hold of each listed object, when the list is this very
// process's; the number ended.
int sync_end_replaced_holds(const ReplacedHolds& list);
// "NAME=pid:start;kind:object:generation,..." ("" for no holds) and back;
// false for a malformed text (nothing taken).
std::string handle_replaced_variable(const ReplacedHolds& list);
bool handle_replaced_parse(const char* text, ReplacedHolds* out);
// Ends the holds that handle_adopt_inherited found listed (once); the
// number ended.
int handle_end_replaced_holds();

}  // namespace ostrel
