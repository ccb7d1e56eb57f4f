// A helper of the console server's tests: registers COUNT short-lived
// processes with the console server of console ID, each ending without
// deregistering, at most eight at a time. It is a small process of its
// own so that its children are quick to make. Exit 0 when every
// registration was answered with the server's pid.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "emulation/kernel/zc_interface.h"
#include "platform/net/rpc.h"

namespace {

using namespace ostrel;
using namespace ostrel::zan;

void raise_address(RpcServerCall* call) { call->out.words = {1}; }
void no_interrupt_event(RpcServerCall* call) { call->out.words = {0}; }
const RpcServerRoutine kCallbacks[] = {raise_address, no_interrupt_event};
const RPC_DISPATCH_TABLE kCallbackTable = {2, kCallbacks};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s CONSOLE-ID COUNT\n", argv[0]);
    return 2;
  }
  std::string binding_text = "ncalrpc:[" + ZanConsoleEndpoint(atol(argv[1])) + "]";
  RPC_BINDING_HANDLE binding = nullptr;
  if (RpcBindingFromStringBindingA(binding_text.c_str(), &binding) != RPC_S_OK) return 2;
  rpc_client_set_callbacks(&ZanConsole_ClientIfSpec, &kCallbackTable);
  const int count = atoi(argv[2]);
  constexpr size_t kAtOnce = 8;
  std::vector<pid_t> running;
  int failed = 0;
  for (int started = 0; started < count || !running.empty();) {
    if (started < count && running.size() < kAtOnce) {
      pid_t child = fork();
      if (child == 0) {
        uint32_t server = 0;
        _exit(ConsoleRegisterProcess(binding, static_cast<uint32_t>(getpid()), &server) == RPC_S_OK && server ? 0
                                                                                                          : 1);
      }
      if (child < 0) break;
      running.push_back(child);
      ++started;
      continue;
    }
    int status = -1;
    if (waitpid(running.front(), &status, 0) < 0) return 1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    running.erase(running.begin());
  }
  if (failed) fprintf(stderr, "%d of %d registrations failed\n", failed, count);
  rpc_client_set_callbacks(&ZanConsole_ClientIfSpec, nullptr);
  RpcBindingFree(&binding);
  return failed ? 1 : 0;
}
