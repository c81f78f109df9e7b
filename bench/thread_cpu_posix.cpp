/*
 * Reads CPU time through POSIX clocks and getrusage, keeping a thread's clock id so that another
 * thread can read it later.
 */
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include "bench/thread_cpu.h"

namespace korvat::bench {

ThreadCpuClock ThreadCpuClock::OfCallingThread() {
    ThreadCpuClock c;
    clockid_t id{};
    if (pthread_getcpuclockid(pthread_self(), &id) == 0) {
        c.id_ = static_cast<std::intptr_t>(id);
        c.valid_ = true;
    }
    return c;
}

double ThreadCpuClock::Seconds() const {
    timespec ts{};
    // An unset clock, or one the system refuses to read, gives 0 and not an error.
    if (!valid_ || clock_gettime(static_cast<clockid_t>(id_), &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ProcessCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto sec = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
    };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

}  // namespace korvat::bench
