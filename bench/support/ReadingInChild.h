#pragma once

// For the benchmarks of what reading a file costs: a scratch folder for the files they write, and
// one reading run in a child process of its own, so that the memory it reports is that reading's
// alone.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace bench {

// A fresh folder below /tmp, its name starting with `prefix`, removed with everything in it at
// the end.
class ScratchFolder {
public:
    explicit ScratchFolder(std::string_view prefix) {
        std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        root_ = pattern;
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        std::error_code error;
        std::filesystem::remove_all(root_, error);
    }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

struct ChildReading {
    double wallSeconds = 0;
    double cpuSeconds = 0;  // the reading thread's processor time
    double peakMB = 0;      // the child's peak resident memory, what it started with included
    double riseMB = 0;      // how far its resident memory rose above where it stood before
    std::string said;       // "read", "refused: " and why, or how the child ended
};

namespace detail {

// A figure of /proc/self/status, in bytes.
inline std::size_t statusBytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) {
            return std::stoull(line.substr(field.size())) * 1024;
        }
    }
    return 0;
}

inline double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace detail

// Runs `read` in a child process, which a reading that runs away cannot take the machine with:
// it may have 6 GiB of address space and is stopped after 120 s. What the parent freed is handed
// back and the peak set to where the child stands before it reads.
inline ChildReading readInChild(const std::function<void()>& read) {
    constexpr unsigned stopAfter = 120;
    int channel[2];
    if (::pipe(channel) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        const rlimit memory{std::size_t{6} << 30, std::size_t{6} << 30};
        ::setrlimit(RLIMIT_AS, &memory);
        ::alarm(stopAfter);
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::size_t start = detail::statusBytes("VmRSS:");
        std::string said = "read";
        const double cpuStart = detail::threadSeconds();
        const auto wallStart = std::chrono::steady_clock::now();
        try {
            read();
        } catch (const std::exception& e) {
            said = std::string("refused: ") + e.what();
        }
        const double cpu = detail::threadSeconds() - cpuStart;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        const double rise = static_cast<double>(detail::statusBytes("VmHWM:") - start) / 1e6;
        const std::string message = std::to_string(wall) + " " + std::to_string(cpu) + " " +
                                    std::to_string(rise) + "\n" + said.substr(0, 400);
        [[maybe_unused]] const auto written = ::write(channel[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
        message.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    ChildReading reading;
    reading.peakMB = static_cast<double>(usage.ru_maxrss) * 1024 / 1e6;
    const std::size_t line = message.find('\n');
    if (line == std::string::npos ||
        std::sscanf(message.c_str(), "%lf %lf %lf", &reading.wallSeconds, &reading.cpuSeconds,
                    &reading.riseMB) != 3) {
        const bool stopped = WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM;
        reading.wallSeconds = stopped ? stopAfter : 0;
        reading.said = stopped ? "still reading after " + std::to_string(stopAfter) + " s"
                               : "the reading died (status " + std::to_string(status) + ")";
        return reading;
    }
    reading.said = message.substr(line + 1);
    return reading;
}

}  // namespace bench
