#pragma once

// Standard input, output and error as a command-line program finds them at start.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace tools {

// Which of the three were closed when the program started.
struct ClosedStreams {
    bool input = false;
    bool output = false;
    bool error = false;
};

// Opens /dev/null on each of descriptors 0-2 that is closed, so that nothing the program opens
// later takes its number: a transcript written to "standard output" would otherwise go into
// whatever file or socket got descriptor 1. Returns which were closed, or nothing when /dev/null
// cannot be opened (the program must not go on then).
inline std::optional<ClosedStreams> reopenClosedStreams() {
    ClosedStreams closed;
    bool* const flags[] = {&closed.input, &closed.output, &closed.error};
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        *flags[fd] = true;
        // The lowest free number is this one: the ones below it are open by now.
        if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) {
            return std::nullopt;
        }
    }
    return closed;
}

}  // namespace tools
