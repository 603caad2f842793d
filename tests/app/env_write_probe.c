/* Preloaded into the real program: appends each change to the environment to $ENV_WRITE_LOG as
 * "PID CALL NAME THREADS", with the number of threads the process runs at that moment, counting
 * those that libraries started while they were loaded as one: JavaScriptCore starts its heap
 * scavenger before main() runs, and nothing the program does can come before that. Another
 * thread of the program's own may read the environment while it changes, so a program may change
 * it only while it runs one thread of its own. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int threads(void)
{
    DIR* tasks = opendir("/proc/self/task");
    int count = 0;
    if (!tasks)
        return -1;
    for (struct dirent* entry; (entry = readdir(tasks));)
        if (entry->d_name[0] != '.')
            ++count;
    closedir(tasks);
    return count;
}

/* The threads that were there when main() was called: the loader's and the libraries' own. */
static int started_before_main;

typedef int (*start_main_fn)(
    int (*)(int, char**, char**), int, char**, void (*)(void), void (*)(void), void (*)(void), void*);

int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv, void (*init)(void),
    void (*fini)(void), void (*rtld_fini)(void), void* stack_end)
{
    start_main_fn real = (start_main_fn)dlsym(RTLD_NEXT, "__libc_start_main");
    started_before_main = threads() - 1;
    return real(main, argc, argv, init, fini, rtld_fini, stack_end);
}

static void note(const char* call, const char* name)
{
    const char* log = getenv("ENV_WRITE_LOG");
    if (!log)
        return;
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char line[512];
    int length = snprintf(
        line, sizeof line, "%d %s %.200s %d\n", (int)getpid(), call, name, threads() - started_before_main);
    if (length > 0 && write(fd, line, (size_t)length) < 0) { }
    close(fd);
}

int setenv(const char* name, const char* value, int overwrite)
{
    int (*real)(const char*, const char*, int)
        = (int (*)(const char*, const char*, int))dlsym(RTLD_NEXT, "setenv");
    note("setenv", name);
    return real(name, value, overwrite);
}

int unsetenv(const char* name)
{
    int (*real)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "unsetenv");
    note("unsetenv", name);
    return real(name);
}

int putenv(char* string)
{
    int (*real)(char*) = (int (*)(char*))dlsym(RTLD_NEXT, "putenv");
    note("putenv", string);
    return real(string);
}

int clearenv(void)
{
    int (*real)(void) = (int (*)(void))dlsym(RTLD_NEXT, "clearenv");
    note("clearenv", "-");
    return real();
}
