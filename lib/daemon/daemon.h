// Daemon start: the stop-event thread and socket creation.
#pragma once

#include "platform/base/types.h"

namespace ostrel {

// The stop event created by the outside controller.
constexpr const char* SERVICE_EVENT_NAME = "OstrelServiceEvent";

int daemonize(int ignored, int exit_status, int log_flag, const char* daemon_name, int no_watch);
void daemonize_watch();
int nt_socket(int family, int type, int protocol);

}  // namespace ostrel
