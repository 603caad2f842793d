/* A server stand-in for the stop benchmark. It tells its parent that it is ready (one byte on
 * standard output), waits for SIGTERM, lingers for the number of microseconds in its first
 * argument, and writes the CLOCK_MONOTONIC time of its exit (eight bytes) just before it exits.
 * SIGTERM is blocked before the ready byte is written, so a signal sent after it is never lost. */
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    long delay_us = argc > 1 ? strtol(argv[1], NULL, 10) : 0;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, NULL);
    if (write(STDOUT_FILENO, "R", 1) != 1)
        return 1;
    int received = 0;
    if (sigwait(&term, &received) != 0)
        return 1;
    struct timespec linger = {delay_us / 1000000, (delay_us % 1000000) * 1000};
    nanosleep(&linger, NULL);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t at = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
    if (write(STDOUT_FILENO, &at, sizeof at) != (ssize_t)sizeof at)
        return 1;
    _exit(0);
}
