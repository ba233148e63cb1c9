#pragma once

// The one way a file that came from elsewhere (a model folder, a checkpoint, a tokenizer or
// configuration folder) is read whole: only a regular file, and never more than a bound, so that
// a FIFO, a device or a link to /dev/zero ends at once instead of hanging or filling memory.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace vevidocore {

// The most any model file read whole may hold: the largest real tokenizer files hold tens of MB,
// and reading one takes about three times its size.
inline constexpr std::size_t maximumModelFileBytes = std::size_t{128} << 20;

// The file's bytes; none, with `error` set, when it cannot be opened or read (a folder is
// is_a_directory; a FIFO or device, refused without blocking, invalid_argument), or when it holds
// more than `limit` bytes (file_too_large, found before anything is read where the file's size
// tells, else after `limit` bytes).
std::optional<std::string> readFileBytes(const std::filesystem::path& path, std::size_t limit,
                                         std::error_code& error);
// The same for a file already open (`fd`), read from where it stands.
std::optional<std::string> readFileBytes(int fd, std::size_t limit, std::error_code& error);

// What stops `path` from being read, naming the file (and `limit` when the file is too large;
// `kind` says what the file is meant to be there).
std::string fileReadingProblem(const std::filesystem::path& path, std::error_code error,
                               std::size_t limit, std::string_view kind = "a model's file");

// A file that cannot be read whole within its bound.
class FileReadingError : public std::runtime_error {
public:
    FileReadingError(std::filesystem::path path, std::error_code error, std::size_t limit);
    const std::filesystem::path& path() const noexcept { return path_; }
    std::error_code code() const noexcept { return error_; }

private:
    std::filesystem::path path_;
    std::error_code error_;
};

// The bytes of a regular file of at most `limit` bytes. Throws FileReadingError otherwise.
std::string readBoundedFile(const std::filesystem::path& path,
                            std::size_t limit = maximumModelFileBytes);

}  // namespace vevidocore
