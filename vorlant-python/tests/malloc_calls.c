/* Preloaded into a child interpreter by test_process_resources.py: counts
 * the calls of mallopt and malloc_trim the process makes and passes them on
 * to glibc. At exit it writes one line per call, "mallopt PARAM VALUE" or
 * "malloc_trim PAD", to the file MALLOC_CALLS_LOG names. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static char lines[64][48];
static int count = 0;

static void note(const char* kind, long a, long b, int two) {
    pthread_mutex_lock(&lock);
    if (count < 64) {
        if (two) {
            snprintf(lines[count], sizeof lines[count], "%s %ld %ld", kind, a, b);
        } else {
            snprintf(lines[count], sizeof lines[count], "%s %ld", kind, a);
        }
        ++count;
    }
    pthread_mutex_unlock(&lock);
}

int mallopt(int param, int value) {
    static int (*real)(int, int);
    if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "mallopt");
    note("mallopt", param, value, 1);
    return real(param, value);
}

int malloc_trim(size_t pad) {
    static int (*real)(size_t);
    if (!real) real = (int (*)(size_t))dlsym(RTLD_NEXT, "malloc_trim");
    note("malloc_trim", (long)pad, 0, 0);
    return real(pad);
}

__attribute__((destructor)) static void write_log(void) {
    const char* path = getenv("MALLOC_CALLS_LOG");
    if (!path) return;
    FILE* out = fopen(path, "w");
    if (!out) return;
    for (int i = 0; i < count; ++i) fprintf(out, "%s\n", lines[i]);
    fclose(out);
}
