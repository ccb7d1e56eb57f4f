// Handle inheritance: the handles a started program, or the image that
// replaces this one, takes over under the same values. A descriptor-backed
// handle (file, pipe, socket) is inheritable when its descriptor is not
// close-on-exec or its flags carry HANDLE_FLAG_INHERIT; its descriptor
// stays open across the exec under the same number. An event, mutex,
// semaphore or section is inheritable with HANDLE_FLAG_INHERIT (a creation
// with an inheritable security attribute sets it); the child already holds
// the object from the moment it was forked, and takes a handle of it.
// The list travels in one environment variable, which the receiving
// process reads (and removes) with handle_adopt_inherited.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/handles.h"

namespace ostrel {

constexpr const char* kInheritedHandlesVariable = "OSTREL_INHERITED_HANDLES";

struct InheritedHandle {
  uint32_t value = 0;
  HandleKind kind = HandleKind::kFree;  // kFile for a descriptor, else the object's kind
  int fd = -1;
  uint32_t object = 0;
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
// environment; returns how many were taken. Run once at start.
int handle_adopt_inherited();

}  // namespace ostrel
