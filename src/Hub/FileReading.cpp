/*
 * Reads a whole regular file into a string, capped at a byte limit, and reports failure through an
 * error_code with an empty optional instead of throwing. Both functions open the path without
 * blocking and reject anything that fstat does not show to be a regular file. readFileBytes checks
 * the size from fstat first, then checks the total again as it reads to EOF. readSmallRegularFile
 * ignores the size from fstat and judges only by how many bytes fit into a buffer one byte larger
 * than the limit.
 */
#include "FileReading.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "UniqueFd.h"

namespace hub::detail {

std::optional<std::string> readFileBytes(const std::filesystem::path& path, std::error_code& error,
                                         std::size_t limit) {
    // Cleared first, so a caller can tell success from failure by an empty error.
    error.clear();
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0) {
        error.assign(errno, std::generic_category());
        return std::nullopt;
    }
    if (S_ISDIR(status.st_mode)) {
        error = std::make_error_code(std::errc::is_a_directory);
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    // A size of zero is not taken to mean empty: the loop still reads to EOF and applies the
    // limit.
    if (status.st_size > 0 && static_cast<std::uintmax_t>(status.st_size) > limit) {
        error = std::make_error_code(std::errc::file_too_large);
        return std::nullopt;
    }
    std::string bytes;
    if (status.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(status.st_size));
    }
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof(buffer));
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
        // bytes.size() never exceeds limit here, so the subtraction cannot wrap; with limit 100
        // and 90 bytes held, a read of 20 fails.
        if (static_cast<std::size_t>(count) > limit - bytes.size()) {
            error = std::make_error_code(std::errc::file_too_large);
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

std::optional<std::string> readSmallRegularFile(const std::filesystem::path& path,
                                                std::size_t limit, std::error_code& error) {
    error.clear();
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0) {
        error.assign(errno, std::generic_category());
        return std::nullopt;
    }
    // Unlike readFileBytes, a directory reports invalid_argument here.
    if (!S_ISREG(status.st_mode)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    // One byte past the limit tells a file that grew since fstat from one that fits.
    std::string bytes(limit + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t count = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (count == 0) {
            break;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            error.assign(errno, std::generic_category());
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(count);
    }
    // With limit 10 the buffer holds 11 bytes: an 11-byte file fills it and fails, while a 10-byte
    // file stops at EOF with 10.
    if (filled > limit) {
        error = std::make_error_code(std::errc::file_too_large);
        return std::nullopt;
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace hub::detail
