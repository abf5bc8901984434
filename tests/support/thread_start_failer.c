// Loaded with LD_PRELOAD into a program under test: makes pthread_create fail with EAGAIN at a
// chosen call, as a process limit does, but at a call the test picks rather than one chance picks.
// Every thread start goes through it: Qt's (QThread, QThreadPool, the XCB and DBus threads),
// std::thread and the program's own.
//
//   VELMORA_THREAD_FAIL=N    the Nth call fails (counted from 1); "N+" fails it and every later one
//   VELMORA_THREAD_FAIL_WHILE=path   every call fails while that file exists
//   VELMORA_THREAD_LOG=path  each call appends "N ok|refused" and its caller's frames there
//
// The settings are read once and taken out of the environment, so that the processes the
// program starts (the worker, Python, WebEngine's) run untouched.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

static create_fn real_create;
static long fail_at;          // 0: none
static int fail_from_there;   // "N+"
static char fail_while[4096]; // a file's path, empty for none
static int log_fd = -1;
static atomic_long calls;
static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;

__attribute__((constructor)) static void read_settings(void)
{
    real_create = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    const char *at = getenv("VELMORA_THREAD_FAIL");
    if (at && *at) {
        char *end = NULL;
        fail_at = strtol(at, &end, 10);
        fail_from_there = end && *end == '+';
    }
    const char *path = getenv("VELMORA_THREAD_FAIL_WHILE");
    if (path && strlen(path) < sizeof fail_while)
        strcpy(fail_while, path);
    const char *log = getenv("VELMORA_THREAD_LOG");
    if (log && *log)
        log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // backtrace() loads its unwinder on first use: here, not inside a refused start.
    void *frames[2];
    backtrace(frames, 2);
    unsetenv("VELMORA_THREAD_FAIL");
    unsetenv("VELMORA_THREAD_FAIL_WHILE");
    unsetenv("VELMORA_THREAD_LOG");
    unsetenv("LD_PRELOAD");
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    const long n = atomic_fetch_add(&calls, 1) + 1;
    int refuse = fail_at > 0 && (n == fail_at || (fail_from_there && n > fail_at));
    if (!refuse && fail_while[0])
        refuse = access(fail_while, F_OK) == 0;
    if (log_fd >= 0) {
        void *frames[24];
        const int depth = backtrace(frames, 24);
        char head[64];
        const int len = snprintf(head, sizeof head, "%ld %s\n", n, refuse ? "refused" : "ok");
        pthread_mutex_lock(&log_lock);
        if (write(log_fd, head, (size_t)len) < 0) {
        }
        // Past this function's own frame.
        backtrace_symbols_fd(frames + 1, depth - 1, log_fd);
        pthread_mutex_unlock(&log_lock);
    }
    if (refuse)
        return EAGAIN;
    return real_create(thread, attr, start, arg);
}
