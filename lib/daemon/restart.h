// Self-restart of a restartable daemon: restart checks (running time,
// connection count, watched files), and the hand-over of the listening
// sockets to a fresh copy of the program over a named pipe.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace ostrel {

// Returns 1 when started by a restart (listen information present), else 0.
int csvr_daemon_init(int argc, char** argv);
const char* csvr_daemon_listen_info();
void csvr_daemon_set_restart_arg(const char* cookie);
void csvr_daemon_watch_file(const char* path);
void csvr_daemon_count(int delta);
// True while the connections counted here are below the limit level.
bool csvr_daemon_has_room();
// Takes a place for one connection when the process is below its limit
// level, counted as csvr_daemon_count(1) counts it, in one step: threads
// that accept side by side never take the process past its limit. False
// at the limit (nothing counted).
bool csvr_daemon_take_room();
// Gives back a place taken for a connection that did not come (the accept
// found none): the counts are as before it was taken, and no connection
// is counted as ended.
void csvr_daemon_give_back();
// How many more connections the process takes before its limit (0 at it).
long csvr_daemon_room();
// Waits until a connection counted here ends, at most MS milliseconds.
void csvr_daemon_wait_for_room(int ms);
// 1 = accept now, 0 = not now, -1 = stop accepting for good. May end the
// process (status 0) once a handed-over daemon has no connection left.
int csvr_daemon_check();
void csvr_daemon_restart();
// True when the process is past its fork level, not due, and has no
// successor running or on its way: connections waiting in its listen
// queues, more than csvr_daemon_room(), would then call for
// csvr_daemon_start_for_load.
bool csvr_daemon_load_successor_wanted();
// With connections waiting in the listen queues: starts a successor for
// load when the process is past its fork level, unless one runs or is on
// its way (so never at a limit at or below the fork level). Returns
// csvr_daemon_successor_coming().
bool csvr_daemon_start_for_load();
// True while a successor is being started or has taken a share of the
// sockets, so that connections waiting in the listen queues will be
// served; false when none was started or the last attempt failed.
bool csvr_daemon_successor_coming();
// The room (limit level less active count) of the other processes of this
// program on the drive root that accept now: those that share the
// listening sockets. 0 when none tells it.
long csvr_daemon_room_elsewhere();
// True when this process, a copy started for load and the last of its
// chain, is not needed now: the others' room (csvr_daemon_room_elsewhere)
// would take what it holds and a process's worth more; once stepped back,
// it stays so while they have half a process's room. A process that steps
// back takes no new connections (so it drains and, idle, ends) and tells
// csvr_daemon_step_back, which keeps its room out of the others' sums.
bool csvr_daemon_surplus(long elsewhere);
void csvr_daemon_step_back(bool back);
// True while this process leaves new connections to the others that share
// its listening sockets: due for a hand-over, draining, or stepped back. One
// that shares them with a successor for load or with its predecessor takes
// its part of them, and is not leaving.
bool csvr_daemon_leaving();
// Whether an idle copy started for load (no connection for idle_seconds)
// ends now: after the long wait (10 seconds, or a quarter of
// max_wait_time when shorter) whatever the others hold, after a short one
// (2 seconds, or that quarter) once the processes older than it have room
// (elder_room) for a process's worth (limit_level) of connections.
bool csvr_load_copy_leaves(long idle_seconds, long max_wait_time, long elder_room, long limit_level);
// One hand-over attempt; 0 on success.
int csvr_daemon_spawn();

// Test seams: the clock of the restart checks, and the step of the
// hand-over that starts the successor and passes it the sockets (0 on
// success). Null restores the real ones.
void csvr_daemon_set_clock(time_t (*now)());
void csvr_daemon_set_hand_over(int (*hook)());

// Time of the last successful hand-over (0 = none yet).
time_t csvr_daemon_handed_over();

// True once csvr_daemon_init has run.
bool csvr_daemon_restartable();
// True once the check has told the daemon to stop accepting for good.
bool csvr_daemon_draining();

// Name of the hand-over pipe for a program path and process id:
// "\\.\pipe\<last component after '\'><pid>".
std::string csvr_pipe_name(const char* argv0, unsigned pid);
// Settings prefix: argv[0]'s last component after '/' or '\', cut at its
// first '.', at most 127 characters.
std::string csvr_base_name(const char* argv0);

// restart_room.cc: each process's room in a section that the processes of
// one program on the drive root share (see there). The clock is the host's
// monotonic one in milliseconds. Join maps the section and takes a slot
// (false when the section cannot be had: then nothing is told or read);
// leave empties the slot; the count and the state (renewed by each check,
// which keeps the slot alive) go into it; elsewhere sums the room of the
// other living slots that accept. The turn is where the process's first
// event loop is: in a turn since that time (ms), waiting (0) or holding
// back from new connections (-1); on time elsewhere sums the room of those
// whose loop waits or began its turn less than late_ms ago. Busy is the
// share of the last window (0 to 1) that the process's accepting loops
// spent out of their wait (a turn that lasts while the loop is off its
// processor counts); older spare sums the room of the others that joined
// before this process (a copy made by fork joins at its first check; of
// two that joined in the same millisecond neither is older), were busy
// less than busy_below and do not hold back. Leaving: the
// process hands its sockets over to a successor, and is from then on
// older than no one.
int64_t csvr_room_clock_ms();
bool csvr_room_join(const std::string& base, int64_t now_ms);
void csvr_room_leave();
void csvr_room_publish_count(long active);
void csvr_room_publish_state(long active, long limit, bool accepting, int64_t now_ms);
long csvr_room_elsewhere(int64_t now_ms);
void csvr_room_publish_turn(int64_t turn);
long csvr_room_on_time_elsewhere(int64_t now_ms, int64_t late_ms);
void csvr_room_publish_busy(double share);
void csvr_room_publish_leaving();
long csvr_room_older_spare(int64_t now_ms, double busy_below);

}  // namespace ostrel
