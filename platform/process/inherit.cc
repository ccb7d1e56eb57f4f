#include "platform/process/inherit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/error.h"
#include "platform/files/pipe.h"
#include "platform/base/procstat.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"
#include "platform/sync/sync_broker.h"

namespace ostrel {
namespace {

constexpr size_t kMaxInherited = 4096;
// The sub-kind of a handle that keeps the value of an object handle whose
// object stayed behind in the parent's table.
constexpr uint32_t kLeftBehindTag = 0x4C465442u;  // "LFTB"

bool is_object(HandleKind kind) {
  return kind == HandleKind::kEvent || kind == HandleKind::kMutex || kind == HandleKind::kSemaphore ||
         kind == HandleKind::kSection;
}

struct Collect {
  std::vector<InheritedHandle>* list;
  bool skip_standard;
  bool objects_stay;
};

void collect(HANDLE handle, const HandleInfo& info, void* context) {
  auto* c = static_cast<Collect*>(context);
  if (c->list->size() >= kMaxInherited) return;
  InheritedHandle h;
  h.value = handle_value(handle);
  h.access = info.access;
  bool flagged = (info.flags & HANDLE_FLAG_INHERIT) != 0;
  if ((info.kind == HandleKind::kFile || info.kind == HandleKind::kCustom) && info.fd >= 0) {
    if (c->skip_standard && info.fd <= 2) return;
    int fd_flags = fcntl(info.fd, F_GETFD);
    if (fd_flags < 0 || (!flagged && (fd_flags & FD_CLOEXEC))) return;
    h.fd = info.fd;
    if (info.kind == HandleKind::kCustom && info.tag == kPipeHandleTag) {
      // A named pipe's end stays one (its kind and state come from its
      // socket there).
      h.kind = HandleKind::kCustom;
      h.object = kPipeHandleTag;
    } else {
      // Another module's own state does not cross: the child sees a plain
      // descriptor.
      h.kind = HandleKind::kFile;
    }
  } else if (info.kind == HandleKind::kProcess && flagged && info.fd >= 0 && info.pid > 0) {
    h.kind = HandleKind::kProcess;
    h.fd = info.fd;
    h.object = static_cast<uint32_t>(info.pid);
  } else if (is_object(info.kind) && flagged && c->objects_stay) {
    h.kind = info.kind;
    h.fd = kLeftBehindFd;
    if (info.kind != HandleKind::kSection) {
      h.fd = kBrokeredFd;
      h.object = info.object;
      h.generation = info.generation;
    }
  } else if (is_object(info.kind) && flagged) {
    h.kind = info.kind;
    h.object = info.object;
    h.generation = info.generation;
  } else {
    return;
  }
  c->list->push_back(h);
}

}  // namespace

std::vector<InheritedHandle> handle_inheritable(bool skip_standard) {
  std::vector<InheritedHandle> list;
  // After a drop from root the program will use another table, where the
  // object and generation of these handles could name an object of its
  // own: only their values go.
  Collect c{&list, skip_standard, sync_table_out_of_reach()};
  handle_for_each(collect, &c);
  return list;
}

std::string handle_inherit_variable(const std::vector<InheritedHandle>& list) {
  if (list.empty()) return "";
  std::string text = kInheritedHandlesVariable;
  text += '=';
  char item[96];
  for (const InheritedHandle& h : list) {
    snprintf(item, sizeof item, "%s%" PRIu32 ":%d:%d:%" PRIu32 ":%" PRIu32 ":%" PRIu32, text.back() == '=' ? "" : ",",
             h.value, static_cast<int>(h.kind), h.fd, h.object, h.generation, h.access);
    text += item;
  }
  return text;
}

bool handle_inherit_parse(const char* text, std::vector<InheritedHandle>* out) {
  out->clear();
  if (!text) return false;
  const char* p = text;
  while (*p) {
    if (out->size() >= kMaxInherited) return false;
    InheritedHandle h;
    unsigned value = 0, object = 0, generation = 0, access = 0;
    int kind = 0, fd = -1, used = 0;
    if (sscanf(p, "%u:%d:%d:%u:%u:%u%n", &value, &kind, &fd, &object, &generation, &access, &used) != 6) return false;
    p += used;
    if (*p == ',') ++p;
    else if (*p) return false;
    h.value = value;
    h.kind = static_cast<HandleKind>(kind);
    h.fd = fd;
    h.object = object;
    h.generation = generation;
    h.access = access;
    bool ok = h.kind == HandleKind::kFile      ? fd >= 0
              : h.kind == HandleKind::kCustom  ? fd >= 0 && object == kPipeHandleTag
              : h.kind == HandleKind::kProcess ? fd >= 0 && object > 0 && object <= 0x7FFFFFFFu
                                               : (is_object(h.kind) && (fd == -1 || fd == kLeftBehindFd ||
                                                                         (fd == kBrokeredFd && h.kind != HandleKind::kSection)));
    if (!ok || value == 0 || (value & 3) != 0) return false;
    out->push_back(h);
  }
  return true;
}

std::string handle_replaced_variable(const ReplacedHolds& list) {
  if (list.holds.empty()) return "";
  char item[96];
  snprintf(item, sizeof item, "%s=%d:%" PRIu64 ";", kReplacedHoldsVariable, list.pid, list.start);
  std::string text = item;
  for (const ReplacedHold& h : list.holds) {
    snprintf(item, sizeof item, "%s%d:%" PRIu32 ":%" PRIu32, text.back() == ';' ? "" : ",", static_cast<int>(h.kind),
             h.object, h.generation);
    text += item;
  }
  return text;
}

bool handle_replaced_parse(const char* text, ReplacedHolds* out) {
  *out = ReplacedHolds{};
  if (!text) return false;
  int pid = 0, used = 0;
  unsigned long long start = 0;
  if (sscanf(text, "%d:%llu;%n", &pid, &start, &used) != 2 || used == 0 || pid <= 0) return false;
  ReplacedHolds list;
  list.pid = pid;
  list.start = start;
  for (const char* p = text + used; *p;) {
    if (list.holds.size() >= kMaxInherited) return false;
    int kind = 0, n = 0;
    unsigned object = 0, generation = 0;
    if (sscanf(p, "%d:%u:%u%n", &kind, &object, &generation, &n) != 3) return false;
    p += n;
    if (*p == ',' && p[1]) ++p;
    else if (*p) return false;
    ReplacedHold h;
    h.kind = static_cast<HandleKind>(kind);
    h.object = object;
    h.generation = generation;
    if (!is_object(h.kind)) return false;
    list.holds.push_back(h);
  }
  *out = std::move(list);
  return true;
}

namespace {

// The list the image before an exec left, until it is acted on.
ReplacedHolds* g_replaced = nullptr;

void take_replaced_list() {
  const char* text = getenv(kReplacedHoldsVariable);
  if (!text) return;
  auto* list = new ReplacedHolds;
  if (handle_replaced_parse(text, list)) {
    delete g_replaced;
    g_replaced = list;
  } else {
    delete list;
  }
  unsetenv(kReplacedHoldsVariable);
}

}  // namespace

int handle_end_replaced_holds() {
  if (!g_replaced) return 0;
  int ended = sync_end_replaced_holds(*g_replaced);
  delete g_replaced;
  g_replaced = nullptr;
  return ended;
}

int handle_adopt_inherited() {
  take_replaced_list();
  const char* text = getenv(kInheritedHandlesVariable);
  if (!text) return 0;
  std::vector<InheritedHandle> list;
  bool parsed = handle_inherit_parse(text, &list);
  unsetenv(kInheritedHandlesVariable);
  if (!parsed) return 0;
  int taken = 0;
  for (const InheritedHandle& h : list) {
    if (h.kind == HandleKind::kFile || h.kind == HandleKind::kCustom) {
      // Only a descriptor that really is open here is taken; a named pipe's
      // end as a pipe end when its socket is one.
      if (fcntl(h.fd, F_GETFD) < 0) continue;
      HandleInfo info;
      bool pipe_end = h.kind == HandleKind::kCustom && pipe_adopt_inherited(h.fd, h.access, &info);
      if (!pipe_end) {
        info.kind = HandleKind::kFile;
        info.fd = h.fd;
        info.access = h.access;
      }
      info.flags = HANDLE_FLAG_INHERIT;
      if (handle_insert_at(h.value, info)) {
        ++taken;
      } else if (pipe_end) {
        // The value is taken: the entry's state goes, the descriptor stays.
        HandleInfo state_only = info;
        state_only.fd = -1;
        info.on_close(state_only);
      }
      continue;
    }
    if (h.kind == HandleKind::kProcess) {
      // Only a descriptor that is a pidfd of that very process is taken.
      if (pidfd_process_id(h.fd) != static_cast<int>(h.object)) continue;
      HANDLE process = handle_register_process(h.fd, static_cast<int>(h.object), h.access);
      HandleInfo info;
      if (!process || !handle_remove(process, &info)) continue;
      info.flags |= HANDLE_FLAG_INHERIT;
      if (handle_insert_at(h.value, info)) {
        ++taken;
        fcntl(h.fd, F_SETFD, FD_CLOEXEC);  // passed on only while inheritable
      } else if (HANDLE again = handle_insert(info)) {
        CloseHandle(again);
      }
      continue;
    }
    if (h.fd == kBrokeredFd) {
      if (sync_broker_adopt_inherited(h.value, h.kind, h.object, h.generation, h.access)) ++taken;
      continue;
    }
    if (h.fd == kLeftBehindFd) {
      HandleInfo info;
      info.kind = HandleKind::kCustom;
      info.tag = kLeftBehindTag;
      if (handle_insert_at(h.value, info)) ++taken;
      continue;
    }
    HANDLE adopted = sync_adopt_object(h.kind, h.object, h.generation);
    if (!adopted) continue;
    HandleInfo info;
    if (!handle_remove(adopted, &info)) continue;
    info.flags |= HANDLE_FLAG_INHERIT;
    if (h.access) info.access = h.access;
    if (handle_insert_at(h.value, info)) {
      ++taken;
    } else if (HANDLE again = handle_insert(info)) {
      CloseHandle(again);  // the value is taken: the hold is given back
    }
  }
  return taken;
}

}  // namespace ostrel
