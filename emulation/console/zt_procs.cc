// The process list and the console interface's procedures. Who calls is
// what the transport says. Only the console's owner (the user zantty runs
// as, who started it) and root are served, at every procedure: what is
// typed at the console (a password among it) and what is shown there are
// theirs alone, and the endpoint is theirs too (the socket's mode). A
// registration is of the calling process, whatever pid the call names, and
// only of a process of the caller's own user, so that no process can have
// zantty start threads in another or take another off the console; it
// ends when its process ends.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "emulation/console/zt_line.h"
#include "emulation/console/zt_server.h"
#include "emulation/kernel/zc_interface.h"
#include "platform/base/error.h"
#include "platform/console/console.h"
#include "platform/process/procinfo.h"
#include "platform/process/thread.h"
#include "platform/sync/handles.h"
#include "platform/sync/sync.h"

namespace ostrel::zantty {

using zan::kConsoleGetInterruptEvent;
using zan::kConsoleGetRaiseAddress;

// The terminal is the clients' while any is registered: when the last has
// gone its settings are put back at once (before that client's
// deregistration is answered, so its shell finds its own terminal), and the
// next registration takes it again.
bool ProcessList::add(const ClientProcess& p) {
  std::lock_guard<std::mutex> g(lock_);
  drop_ended_locked();
  for (const ClientProcess& e : entries_) {
    if (e.pid != p.pid) continue;
    if (p.process) CloseHandle(p.process);
    if (p.interrupt_event) CloseHandle(handle_from_value(p.interrupt_event));
    return false;
  }
  if (entries_.empty()) console_retake_terminal();
  entries_.push_back(p);
  return true;
}

bool ProcessList::remove(DWORD pid) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto e = entries_.begin(); e != entries_.end(); ++e) {
    if (e->pid != pid) continue;
    if (e->process) CloseHandle(e->process);
    if (e->interrupt_event) CloseHandle(handle_from_value(e->interrupt_event));
    entries_.erase(e);
    if (entries_.empty()) console_release_terminal();
    return true;
  }
  return false;
}

void ProcessList::drop_ended() {
  std::lock_guard<std::mutex> g(lock_);
  drop_ended_locked();
}

void ProcessList::drop_ended_locked() {
  bool dropped = false;
  for (auto e = entries_.begin(); e != entries_.end();) {
    if (!e->process || WaitForSingleObject(e->process, 0) != WAIT_OBJECT_0) {
      ++e;
      continue;
    }
    CloseHandle(e->process);
    if (e->interrupt_event) CloseHandle(handle_from_value(e->interrupt_event));
    e = entries_.erase(e);
    dropped = true;
  }
  if (dropped && entries_.empty()) console_release_terminal();
}

size_t ProcessList::size() {
  std::lock_guard<std::mutex> g(lock_);
  return entries_.size();
}

HANDLE ProcessList::interrupt_event_copy(DWORD pid) {
  std::lock_guard<std::mutex> g(lock_);
  for (const ClientProcess& e : entries_)
    if (e.pid == pid && e.interrupt_event) return sync_duplicate_local(handle_from_value(e.interrupt_event));
  return nullptr;
}

ProcessList& process_list() {
  static auto* list = new ProcessList;  // RPC threads may outlive statics
  return *list;
}

bool may_call(uint32_t caller_uid) { return caller_uid == 0 || caller_uid == geteuid(); }

namespace {

// How often the registrations of ended processes are let go.
constexpr DWORD kRegistrationWatchMs = 200;

DWORD registration_watch(void*) {
  for (;;) {
    Sleep(kRegistrationWatchMs);
    process_list().drop_ended();
  }
}

void answer(RpcServerCall* call, long result, long error = 0) {
  call->out.words = {static_cast<uint32_t>(result), static_cast<uint32_t>(error)};
}

// A call whose words are not the procedure's fails as a malformed call.
bool words_are(RpcServerCall* call, size_t n) {
  if (call->in.words.size() == n) return true;
  call->fault = RPC_S_INVALID_ARG;
  return false;
}

int32_t signed_word(uint32_t w) { return static_cast<int32_t>(w); }

// No read or peek gives more than the input queue holds.
size_t bounded_length(uint32_t w) {
  int32_t n = signed_word(w);
  return n <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), kInputQueueSize);
}

// A client's event (its interrupt event, a cancel event) arrives as the
// token of a hold it granted to zantty. It is taken only when the client
// holds the object too, so a token cannot name an object of zantty's own;
// the handle is zantty's, 0 when there is none.
uint32_t adopt_client_event(uint32_t token, DWORD pid) {
  if (token == 0 || !sync_token_held_by(token, static_cast<int>(pid))) return 0;
  HANDLE h = sync_open_token(token, 0);
  if (!h) return 0;
  if (handle_kind(h) != HandleKind::kEvent) {
    CloseHandle(h);
    return 0;
  }
  return handle_value(h);
}

void serve_drain(RpcServerCall* call) { answer(call, output_drain()); }

void serve_flow(RpcServerCall* call) {
  if (!words_are(call, 1)) return;
  long error = 0;
  long r = line().flow(signed_word(call->in.words[0]), &error);
  answer(call, r, error);
}

void serve_flush(RpcServerCall* call) {
  if (!words_are(call, 1)) return;
  long error = 0;
  long r = line().flush(signed_word(call->in.words[0]), &error);
  answer(call, r, error);
}

void serve_set_attributes(RpcServerCall* call) {
  if (!words_are(call, 1) || call->in.blocks.size() != 1 || call->in.blocks[0].size() != sizeof(TermiosRecord)) {
    call->fault = RPC_S_INVALID_ARG;
    return;
  }
  TermiosRecord t;
  memcpy(&t, call->in.blocks[0].data(), sizeof t);
  long error = 0;
  long r = line().set_attributes(signed_word(call->in.words[0]), t, &error);
  answer(call, r, error);
}

void serve_get_attributes(RpcServerCall* call) {
  TermiosRecord t = line().attributes();
  answer(call, 0);
  call->out.blocks = {std::string(reinterpret_cast<const char*>(&t), sizeof t)};
}

void serve_peek(RpcServerCall* call) {
  if (!words_are(call, 1)) return;
  std::string data(bounded_length(call->in.words[0]), '\0');
  long n = line().peek(data.data(), static_cast<long>(data.size()));
  if (static_cast<size_t>(n) < data.size()) data.resize(static_cast<size_t>(n));
  answer(call, n);
  call->out.blocks = {std::move(data)};
}

// The caller's own interrupt event ends its read; the pid in the call is
// only carried along.
void serve_read(RpcServerCall* call) {
  if (!words_are(call, 3)) return;
  std::string data(bounded_length(call->in.words[0]), '\0');
  HANDLE interrupt = process_list().interrupt_event_copy(call->caller_pid);
  bool eof = false;
  long error = 0;
  long n = line().read(data.data(), static_cast<long>(data.size()), interrupt, call->in.words[2] != 0, &eof, &error);
  if (interrupt) CloseHandle(interrupt);
  data.resize(n > 0 ? static_cast<size_t>(n) : 0);
  call->out.words = {static_cast<uint32_t>(n), static_cast<uint32_t>(error), eof ? 1u : 0u};
  call->out.blocks = {std::move(data)};
}

void serve_get_screen_size(RpcServerCall* call) {
  uint16_t words[4];
  long r = line().get_screen_size(words);
  call->out.words = {static_cast<uint32_t>(r), words[0], words[1], words[2], words[3]};
}

void serve_set_screen_size(RpcServerCall* call) {
  uint16_t words[4] = {};
  for (size_t i = 0; i < 4 && i < call->in.words.size(); ++i) words[i] = static_cast<uint16_t>(call->in.words[i]);
  long error = 0;
  long r = line().set_screen_size(words, &error);
  answer(call, r, error);
}

// Flags and milliseconds (all ones: no limit), and the caller's cancel
// event when a third word carries one (the token of a hold granted to
// zantty): it ends the wait with 16.
void serve_wait_ready(RpcServerCall* call) {
  if ((call->in.words.size() != 2 && !words_are(call, 3))) return;
  HANDLE cancel = nullptr;
  if (call->in.words.size() == 3) cancel = handle_from_value(adopt_client_event(call->in.words[2], call->caller_pid));
  uint16_t flags = static_cast<uint16_t>(call->in.words[0]);
  line().wait_ready(cancel, &flags, call->in.words[1], output_drained_event());
  if (cancel) CloseHandle(cancel);
  call->out.words = {flags};
}

void serve_write(RpcServerCall* call) {
  if (call->in.blocks.size() != 1) {
    call->fault = RPC_S_INVALID_ARG;
    return;
  }
  const std::string& data = call->in.blocks[0];
  long error = 0;
  long n = output_write(data.data(), static_cast<long>(data.size()), &error);
  answer(call, n, error);
}

void serve_deliver(RpcServerCall* call) {
  if (call->in.words.size() != 1) {
    call->fault = RPC_S_INVALID_ARG;
    return;
  }
  call->out.words = {static_cast<uint32_t>(deliver_control_event(call->in.words[0]))};
}

void serve_register(RpcServerCall* call) {
  // The caller registers itself: the pid in the call is not used.
  DWORD pid = call->caller_pid;
  call->out.words = {0};
  RpcCallData none, raise;
  RPC_STATUS s = rpc_server_callback(call, kConsoleGetRaiseAddress, none, &raise);
  if (s != RPC_S_OK || raise.words.size() != 1) return;
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
  if (!process) {
    printf("Failed to open registering process (%d).\n", static_cast<int>(GetLastError()));
    fflush(stdout);
    return;
  }
  // The process is the caller's user's: its owner, read while the handle
  // held shows it still running, so a number reused meanwhile is not taken.
  uid_t owner = 0;
  if (process_owner(static_cast<pid_t>(pid), &owner) != 0 || owner != call->caller_uid ||
      WaitForSingleObject(process, 0) != WAIT_TIMEOUT) {
    CloseHandle(process);
    call->fault = RPC_S_ACCESS_DENIED;
    return;
  }
  // The client opens zantty itself by the pid it is given: a process handle
  // does not travel to another process here.
  RpcCallData me, event;
  me.words = {GetCurrentProcessId()};
  uint32_t interrupt_event = 0;
  if (rpc_server_callback(call, kConsoleGetInterruptEvent, me, &event) == RPC_S_OK && event.words.size() == 1)
    interrupt_event = adopt_client_event(event.words[0], pid);
  process_list().add({pid, raise.words[0], interrupt_event, process});
  call->out.words = {GetCurrentProcessId()};
}

void serve_deregister(RpcServerCall* call) { process_list().remove(call->caller_pid); }

void serve_shutdown(RpcServerCall* call) {
  printf("calling RpcMgmtStopServerListening\n");
  RPC_STATUS s = RpcMgmtStopServerListening(nullptr);
  printf("RpcMgmtStopServerListening returned: 0x%x\n", static_cast<unsigned>(s));
  fflush(stdout);
  if (s != RPC_S_OK) ExitProcess(static_cast<UINT>(s));
  printf("calling RpcServerUnregisterIf\n");
  s = RpcServerUnregisterIf(nullptr, nullptr, 0);
  printf("RpcServerUnregisterIf returned 0x%x\n", static_cast<unsigned>(s));
  fflush(stdout);
  if (s != RPC_S_OK) ExitProcess(static_cast<UINT>(s));
}

// Every procedure checks its caller first, and then takes what the
// clients queued before the call came.
template <RpcServerRoutine serve>
void checked(RpcServerCall* call) {
  if (!may_call(call->caller_uid)) {
    call->fault = RPC_S_ACCESS_DENIED;
    return;
  }
  take_queued_writes();
  serve(call);
}

const RpcServerRoutine kRoutines[] = {
    checked<serve_drain>,      checked<serve_flow>,       checked<serve_flush>,
    checked<serve_set_attributes>, checked<serve_get_attributes>, checked<serve_peek>,
    checked<serve_write>,      checked<serve_read>,       checked<serve_get_screen_size>,
    checked<serve_set_screen_size>, checked<serve_wait_ready>, checked<serve_deliver>,
    checked<serve_register>,   checked<serve_deregister>, checked<serve_shutdown>};
static_assert(sizeof kRoutines / sizeof kRoutines[0] == zan::kConsoleProcedures);
const RPC_DISPATCH_TABLE kDispatch = {zan::kConsoleProcedures, kRoutines};

}  // namespace

bool start_registration_watch() {
  HANDLE t = CreateThread(nullptr, 0, registration_watch, nullptr, 0, nullptr);
  if (!t) return false;
  CloseHandle(t);
  return true;
}

RPC_IF_HANDLE console_server_interface(const std::string& id_text) {
  static std::string endpoint;
  static RPC_PROTSEQ_ENDPOINT endpoints[1];
  static RPC_INTERFACE spec;
  endpoint = std::string(zan::kConsoleEndpointPrefix) + " " + id_text;
  endpoints[0] = {"ncalrpc", endpoint.c_str()};
  spec = {zan::kConsoleInterfaceId, 1, 0, &kDispatch, 1, endpoints};
  return &spec;
}

}  // namespace ostrel::zantty
