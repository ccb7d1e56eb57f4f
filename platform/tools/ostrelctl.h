// ostrelctl, the outside controller of the daemons: holds the stop event
// "OstrelServiceEvent" of the drive root while the daemons run, and signals
// it to stop them.
//
//   ostrelctl run [-n] [-k MS] PROGRAM [ARGS...] [-- PROGRAM [ARGS...]]...
//   ostrelctl run [-n] [-k MS] -f FILE   (one "PROGRAM [ARGS...]" a line)
//     (the check of "ostrelctl check" runs first and a failing one starts
//      nothing; -n skips it. Programs whose file lies in a folder named
//      "zan" are emulation programs: the kernel service zankeeper must
//      serve the drive root while they run; one that serves already is
//      used and left running, else it is installed ("zankeeper install")
//      and started as the drive root's service "Zantrix Kernel" before
//      them and stopped after them, and a
//      service that does not serve within 30 s starts nothing; they run
//      detached, in a session of their own without a terminal)
//   ostrelctl stop
//   ostrelctl status   (the programs of the running controller: a program
//                       that dies is started again after a pause; five
//                       deaths within a minute leave it down)
//   ostrelctl check [DIR]   (runs ostrelcheck beside it: the drive root's
//                            configuration, or that of the drive root DIR)
//   ostrelctl service start [-can-uninstall] [-can-pause] NAME PROGRAM [ARGS...]
//     (the flags: what NetServiceControl may do to it, netapi.h)
//   ostrelctl service query|stop|pause|continue|interrogate NAME
//   ostrelctl console-event logoff|shutdown PID
#pragma once

namespace ostrel {

constexpr const char* kServiceEventName = "OstrelServiceEvent";
// Held by "ostrelctl run": a reload whose check passed sets it, and the
// controller starts again the programs that stayed down.
constexpr const char* kReviveEventName = "OstrelctlReviveEvent";

// The whole tool; returns the process exit status. "run" makes the calling
// process a child subreaper and installs SIGINT/SIGTERM handlers, so it is
// meant to be called from main.
int ostrelctl_main(int argc, char** argv);
// "ostrelctl service ..." (ostrelctl_service.cc).
int ostrelctl_service(int argc, char** argv);

}  // namespace ostrel
