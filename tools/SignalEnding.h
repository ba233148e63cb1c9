#pragma once

// How a command-line program ends on SIGINT and SIGTERM: as the signal would end it, after the
// temporary files that work under way has made are removed. A write beyond the file size limit
// fails as a write, by name, rather than ending the program.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "vevidocore/TemporaryPaths.h"

namespace tools {

// Both signals are blocked in the thread that makes this object, and so in every thread started
// after it (make it before any other), and are taken by a thread of its own, where removing files
// is no matter for a signal handler. That thread removes the registered temporary paths, then
// lets the signal end the program with its usual status.
class SignalEnding {
public:
    SignalEnding() {
        // A file larger than the process may write (ulimit -f) fails that write with EFBIG,
        // which the program reports by name after removing its temporary files; the signal's
        // default would end it at once and leave them behind.
        ::signal(SIGXFSZ, SIG_IGN);
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        signalFd_ = ::signalfd(-1, &signals_, SFD_CLOEXEC);
        stopFd_ = ::eventfd(0, EFD_CLOEXEC);
        if (signalFd_ >= 0 && stopFd_ >= 0) {
            waiter_ = std::thread([this] { wait(); });
        } else {
            // Without the means to take them here, the signals act as they always do.
            ::pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
        }
    }
    ~SignalEnding() {
        if (waiter_.joinable()) {
            const std::uint64_t one = 1;
            while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
            }
            waiter_.join();
        }
        for (const int fd : {signalFd_, stopFd_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    SignalEnding(const SignalEnding&) = delete;
    SignalEnding& operator=(const SignalEnding&) = delete;

private:
    void wait() {
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        signalfd_siginfo received{};
        if ((fds[0].revents & POLLIN) == 0 ||
            ::read(signalFd_, &received, sizeof received) != sizeof received) {
            return;
        }
        vevidocore::TemporaryPaths::removeAll();
        const int signal = static_cast<int>(received.ssi_signo);
        ::signal(signal, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(signal);
    }

    sigset_t signals_{};
    int signalFd_ = -1;
    int stopFd_ = -1;
    std::thread waiter_;
};

}  // namespace tools
