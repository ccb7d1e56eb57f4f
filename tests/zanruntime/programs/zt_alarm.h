/* A SIGALRM that ends the blocking call under way: the handler is set
   without SA_RESTART and counts the signal in zt_alarm_caught. */
#ifndef ZT_ALARM_H
#define ZT_ALARM_H

#include <signal.h>
#include <string.h>
#include <unistd.h>

static volatile int zt_alarm_caught;

static inline void zt_on_alarm(int s) {
  (void)s;
  zt_alarm_caught = 1;
}

/* Sets the handler and arms the alarm for the given seconds. */
static inline void zt_alarm_after(unsigned seconds) {
  struct sigaction a;
  memset(&a, 0, sizeof a);
  a.sa_handler = zt_on_alarm;
  sigemptyset(&a.sa_mask);
  a.sa_flags = 0;
  sigaction(SIGALRM, &a, NULL);
  alarm(seconds);
}

#endif
