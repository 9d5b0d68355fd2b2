// POSIX threads and clocks for the client library.
#include <cerrno>
#include <cstdlib>
#include <pthread.h>
#include <time.h>

#include "platform/mutex.h"
#include "platform/thread.h"

namespace platform {

Mutex::Mutex() : native_(new pthread_mutex_t(PTHREAD_MUTEX_INITIALIZER)) {}

Mutex::~Mutex()
{
    auto *m = static_cast<pthread_mutex_t *>(native_);
    pthread_mutex_destroy(m);
    delete m;
}

void Mutex::lock()
{
    pthread_mutex_lock(static_cast<pthread_mutex_t *>(native_));
}

bool Mutex::try_lock()
{
    return pthread_mutex_trylock(static_cast<pthread_mutex_t *>(native_)) == 0;
}

void Mutex::unlock()
{
    pthread_mutex_unlock(static_cast<pthread_mutex_t *>(native_));
}

namespace {

struct SignalState {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed;
    bool raised = false;
};

} // namespace

Signal::Signal()
{
    auto *s = new SignalState;
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&s->changed, &attributes);
    pthread_condattr_destroy(&attributes);
    native_ = s;
}

void Signal::notify()
{
    auto *s = static_cast<SignalState *>(native_);
    pthread_mutex_lock(&s->lock);
    s->raised = true;
    pthread_cond_signal(&s->changed);
    pthread_mutex_unlock(&s->lock);
}

void Signal::wait(int timeout_ms)
{
    auto *s = static_cast<SignalState *>(native_);
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    const long nanoseconds = until.tv_nsec + static_cast<long>(timeout_ms % 1000) * 1000000L;
    until.tv_sec += timeout_ms / 1000 + nanoseconds / 1000000000L;
    until.tv_nsec = nanoseconds % 1000000000L;
    pthread_mutex_lock(&s->lock);
    while (!s->raised) {
        const int result = timeout_ms < 0 ? pthread_cond_wait(&s->changed, &s->lock)
                                          : pthread_cond_timedwait(&s->changed, &s->lock, &until);
        if (result == ETIMEDOUT) {
            break;
        }
    }
    s->raised = false;
    pthread_mutex_unlock(&s->lock);
}

// The library is linked with -z nodelete: it stays loaded under its thread.
bool start_thread(void (*body)())
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int result = pthread_create(
        &thread, &attributes,
        [](void *run) -> void * {
            reinterpret_cast<void (*)()>(run)();
            return nullptr;
        },
        reinterpret_cast<void *>(body));
    pthread_attr_destroy(&attributes);
    return result == 0;
}

int wait_granularity_ms()
{
    return 1; // high-resolution timers
}

int64_t now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

void pause_ms(int ms)
{
    const timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

} // namespace platform
