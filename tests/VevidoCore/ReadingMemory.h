#pragma once

// How much memory a piece of work takes, measured in a child process that does nothing else: how
// far its resident memory rises above what it holds when it starts. The sanitizers keep memory of
// their own beside the program's, so their builds cannot measure this.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace vevidocore::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool memoryMeasurable = false;
#else
inline constexpr bool memoryMeasurable = true;
#endif

// A figure of /proc/self/status, in bytes.
inline std::size_t statusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) {
            return std::stoul(line.substr(std::strlen(field))) * 1024;
        }
    }
    return 0;
}

// The peak of the child's resident memory above its start, with what the parent freed handed
// back first and the peak set to the start.
inline std::size_t memoryToRun(const std::function<void()>& work) {
    int channel[2];
    EXPECT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::size_t start = statusBytes("VmRSS:");
        try {
            work();
        } catch (...) {
            // A refusal is one of the outcomes measured.
        }
        const std::size_t grown = statusBytes("VmHWM:") - start;
        [[maybe_unused]] const auto written = ::write(channel[1], &grown, sizeof grown);
        ::_exit(0);
    }
    ::close(channel[1]);
    std::size_t grown = 0;
    EXPECT_EQ(::read(channel[0], &grown, sizeof grown), static_cast<ssize_t>(sizeof grown));
    ::close(channel[0]);
    ::waitpid(child, nullptr, 0);
    return grown;
}

}  // namespace vevidocore::testing
