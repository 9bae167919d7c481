/* Preloaded into an interpreter (LD_PRELOAD), it reports every destructor that
   brantle's libraries register for the process's exit after the script calls
   watch_exit_destructors(): a static with a destructor, made on a call path,
   that exit() would destroy while a daemon thread's call may still use it.
   It reports on stderr, once per registration, as
       exit-time destructor registered by <library> (+0x<offset of the object>)
   and changes nothing else. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

static volatile int watching;

void watch_exit_destructors(void) { watching = 1; }

static int ours(const char *path)
{
    const char *name = strrchr(path, '/');
    name = name ? name + 1 : path;
    return strstr(path, "/brantle.libs/") != NULL || strncmp(name, "brantle.", 8) == 0 ||
           strncmp(name, "hexlume.", 8) == 0;
}

int __cxa_atexit(void (*destructor)(void *), void *object, void *library)
{
    static int (*next)(void (*)(void *), void *, void *);
    if (next == NULL)
        next = (int (*)(void (*)(void *), void *, void *))dlsym(RTLD_NEXT, "__cxa_atexit");
    Dl_info where;
    if (watching && library != NULL && dladdr(library, &where) != 0 && where.dli_fname != NULL &&
        ours(where.dli_fname))
        fprintf(stderr, "exit-time destructor registered by %s (+0x%lx)\n", where.dli_fname,
                (unsigned long)((char *)object - (char *)where.dli_fbase));
    return next(destructor, object, library);
}
