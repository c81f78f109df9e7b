#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/task_cpu.h"

namespace korvat::bench {

namespace {

double ClockSeconds(clockid_t id) {
    timespec ts{};
    if (clock_gettime(id, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The kernel's CPU clock of one thread of this process, as glibc's
// pthread_getcpuclockid makes it from the thread's id.
clockid_t ThreadClock(int tid) {
    // The complemented id sits above three low bits that hold the 6: tid 1000 gives -1001 * 8 =
    // -8008, and with the 6 set -8002.
    constexpr clockid_t kPerThreadSched = 6;
    return static_cast<clockid_t>((~static_cast<unsigned>(tid)) << 3) | kPerThreadSched;
}

}  // namespace

void NameThisThread(const std::string& name) {
    // Linux takes at most 15 characters and a terminating zero, and refuses a longer name outright
    // instead of cutting it.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::vector<TaskTime> TaskTimes() {
    std::vector<TaskTime> out;
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    while (const dirent* e = readdir(d)) {
        const int tid = std::atoi(e->d_name);
        if (tid <= 0) continue;
        TaskTime t;
        t.tid = tid;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::getline(comm, t.name);
        t.seconds = ClockSeconds(ThreadClock(tid));
        std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                t.wakeups = std::strtoull(line.c_str() + 24, nullptr, 10);
        out.push_back(t);
    }
    closedir(d);
    return out;
}

double ProcessCpuSecondsOf(int pid) {
    clockid_t id{};
    if (clock_getcpuclockid(static_cast<pid_t>(pid), &id) != 0) return 0;
    return ClockSeconds(id);
}

int AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}

bool PinThisThread(const std::string& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::stringstream in(cpus);
    for (std::string item; std::getline(in, item, ',');) {
        const std::size_t dash = item.find('-');
        const int lo = std::atoi(item.c_str());
        const int hi = dash == std::string::npos ? lo : std::atoi(item.c_str() + dash + 1);
        for (int c = lo; c <= hi && c >= 0 && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
    }
    if (CPU_COUNT(&set) == 0) return false;
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

int OnlineCpus() {
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace korvat::bench
