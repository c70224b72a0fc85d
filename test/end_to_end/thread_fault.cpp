// Preloaded into a program by the tests to make one of the engine's own threads
// fail where the settings cannot refuse it: the first allocation made on the
// thread that names itself VEXOLAN_FAULT_THREAD (as "slam" or "vio") throws
// std::bad_alloc, once in the life of the process, as memory running out would.
// Only the names the program gives its threads count: such a thread is marked
// when it names itself, so that an allocation costs no more than a look at a
// thread-local flag.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <dlfcn.h>
#include <pthread.h>

namespace {

// The calling thread named itself as the fault asks.
thread_local bool marked = false;
// The fault happened; later allocations on the thread go through.
std::atomic<bool> fired{false};

using SetName = int (*)(pthread_t, const char *);

} // namespace

extern "C" __attribute__((visibility("default"))) int pthread_setname_np(pthread_t thread, const char *name) {
    static const SetName next = reinterpret_cast<SetName>(dlsym(RTLD_NEXT, "pthread_setname_np"));
    const char *wanted = std::getenv("VEXOLAN_FAULT_THREAD");
    if (wanted && name && pthread_equal(thread, pthread_self()) && std::strcmp(wanted, name) == 0) marked = true;
    return next ? next(thread, name) : 0;
}

__attribute__((visibility("default"))) void *operator new(std::size_t size) {
    if (marked && !fired.exchange(true)) throw std::bad_alloc();
    if (void *memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

__attribute__((visibility("default"))) void operator delete(void *memory) noexcept { std::free(memory); }

__attribute__((visibility("default"))) void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }
