#pragma once

// Other programs' load, for the benchmarks that time what a busy desktop costs: separate
// processes that each keep a processor busy, as a build or a browser does.

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench {

// `count` separate processes that each keep a processor busy for as long as this lives.
class BusyProcessors {
public:
    explicit BusyProcessors(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                // Nothing but system calls and a loop after fork(): the parent has threads. The
                // child goes with the parent, however the parent ends.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() == 1)
                    ::_exit(0);
                volatile unsigned long spins = 0;
                for (;;)
                    spins = spins + 1;
            }
            if (pid > 0)
                children_.push_back(pid);
        }
    }
    BusyProcessors(const BusyProcessors&) = delete;
    BusyProcessors& operator=(const BusyProcessors&) = delete;
    ~BusyProcessors() {
        for (const pid_t pid : children_)
            ::kill(pid, SIGKILL);
        for (const pid_t pid : children_)
            ::waitpid(pid, nullptr, 0);
    }
    std::size_t size() const { return children_.size(); }

private:
    std::vector<pid_t> children_;
};

// Half the processors this process may run on (the children inherit the same set).
inline std::size_t halfTheProcessors() {
    cpu_set_t allowed;
    const int count =
        ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    return static_cast<std::size_t>(std::max(count, 1)) / 2;
}

}  // namespace bench
