// CPU time of every thread of this process, told apart by thread name, and
// of another process: for benches whose threads are made inside libraries
// (the driver's receive thread, the NATS client's), which take the name of
// the thread that made them.
#pragma once

#include <string>
#include <vector>

namespace korvat::bench {

// Names the calling thread (at most 15 characters are kept); threads it
// makes from now on start with the same name.
void NameThisThread(const std::string& name);

struct TaskTime {
    int tid = 0;
    std::string name;
    double seconds = 0;  // CPU time so far
    // Times it slept and was woken (voluntary context switches) so far.
    unsigned long long wakeups = 0;
};

// Every thread of this process now.
std::vector<TaskTime> TaskTimes();

// CPU seconds so far of a process (this one or a child); 0 if gone.
double ProcessCpuSecondsOf(int pid);

// CPUs this process may run on (its affinity), and the machine's.
int AllowedCpus();
int OnlineCpus();

// Puts the calling thread on the CPUs of a list such as "0,1" or "2-14"
// (threads and processes it makes from now on inherit it); false for a list
// that names no CPU this machine has.
bool PinThisThread(const std::string& cpus);

}  // namespace korvat::bench
