/*
 * Reads a whole regular file into a string, refusing any file longer than a caller's byte limit,
 * and turns the resulting error codes into readable messages. The path overload opens the file and
 * hands the descriptor to the descriptor overload, which checks type and size with fstat and then
 * reads to end of file. Both report through an error_code and return nothing on failure.
 * readBoundedFile wraps them to throw FileReadingError, whose message comes from
 * fileReadingProblem.
 */
#include "vevidocore/FileReading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "vevidocore/PrintableText.h"
#include "vevidocore/UniqueFd.h"

namespace vevidocore {

namespace {

// Whole mebibytes print as MiB and anything else as bytes: 2097152 gives "2 MiB", while 1500000
// and 0 give "1500000 bytes" and "0 bytes".
std::string limitText(std::size_t limit) {
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    if (limit >= mebibyte && limit % mebibyte == 0) {
        return fmt::format("{} MiB", limit / mebibyte);
    }
    return fmt::format("{} bytes", limit);
}

}  // namespace

std::optional<std::string> readFileBytes(const std::filesystem::path& path, std::size_t limit,
                                         std::error_code& error) {
    error.clear();
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer. What is
    // checked is the opened file itself, so a name swapped for a link to a device in between
    // changes nothing.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        error.assign(errno, std::generic_category());
        return std::nullopt;
    }
    return readFileBytes(file.get(), limit, error);
}

// The descriptor is not closed here; in the path overload its UniqueFd closes it on return.
std::optional<std::string> readFileBytes(int fd, std::size_t limit, std::error_code& error) {
    error.clear();
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        error.assign(errno, std::generic_category());
        return std::nullopt;
    }
    // A folder is tested before the regular-file check so that it gets its own code,
    // is_a_directory. FIFOs, devices and sockets get invalid_argument, which fileReadingProblem
    // words as "not a regular file".
    if (S_ISDIR(status.st_mode)) {
        error = std::make_error_code(std::errc::is_a_directory);
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    // A negative st_size counts as 0. The reserve below is only a hint; the read loop checks the
    // limit again.
    const auto size = static_cast<std::uintmax_t>(status.st_size > 0 ? status.st_size : 0);
    if (size > limit) {
        error = std::make_error_code(std::errc::file_too_large);
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    char buffer[65536];
    // Reads until read returns 0; EINTR retries, and any other failure returns its errno.
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof(buffer));
        if (count == 0) {
            return bytes;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            error.assign(errno, std::generic_category());
            return std::nullopt;
        }
        // The file may grow while it is read: the bound holds whatever fstat said.
        if (static_cast<std::size_t>(count) > limit - bytes.size()) {
            error = std::make_error_code(std::errc::file_too_large);
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

std::string fileReadingProblem(const std::filesystem::path& path, std::error_code error,
                               std::size_t limit, std::string_view kind) {
    const std::string name = printable(path.string());
    // The codes that readFileBytes sets choose the wording. Open failures such as a missing file
    // or denied permission say "opened", any other error says "read".
    if (error == std::errc::file_too_large) {
        return fmt::format("{} is larger than {}, more than {} may hold", name, limitText(limit),
                           kind);
    }
    if (error == std::errc::invalid_argument) {
        return fmt::format("{} is not a regular file", name);
    }
    if (error == std::errc::is_a_directory) {
        return fmt::format("{} is a folder, not a file", name);
    }
    const bool opening =
        error == std::errc::no_such_file_or_directory || error == std::errc::permission_denied ||
        error == std::errc::not_a_directory || error == std::errc::too_many_symbolic_link_levels;
    return fmt::format("{}: cannot be {}: {}", name, opening ? "opened" : "read", error.message());
}

FileReadingError::FileReadingError(std::filesystem::path path, std::error_code error,
                                   std::size_t limit)
    : std::runtime_error(fileReadingProblem(path, error, limit)),
      path_(std::move(path)),
      error_(error) {}

std::string readBoundedFile(const std::filesystem::path& path, std::size_t limit) {
    std::error_code error;
    std::optional<std::string> bytes = readFileBytes(path, limit, error);
    if (!bytes) {
        throw FileReadingError(path, error, limit);
    }
    // Moves the bytes out of the optional rather than copying a file that may be large.
    return std::move(*bytes);
}

}  // namespace vevidocore
