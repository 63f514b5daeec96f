/* Loaded with LD_PRELOAD, stops the wall clock at one instant: every
 * clock_gettime(CLOCK_REALTIME) answers 2023-11-14 22:13:20 UTC. Other clocks
 * run as usual. For tests that must show what a program does when two of
 * its runs read the very same time. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>

int clock_gettime(clockid_t id, struct timespec* ts) {
  if (id == CLOCK_REALTIME) {
    ts->tv_sec = 1700000000;
    ts->tv_nsec = 0;
    return 0;
  }
  int (*real)(clockid_t, struct timespec*) = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  return real ? real(id, ts) : -1;
}
