#pragma once

// Whole-file reading for the client's small files (tokens, records, configurations). Private to
// the module.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace hub::detail {

// The file's bytes; none, with `error` set, when it cannot be opened or read (a folder is
// is_a_directory; a FIFO or device, refused without blocking, invalid_argument), or when it holds
// more than `limit` bytes (file_too_large, found before anything is read where the file's size
// tells, else after `limit` bytes).
std::optional<std::string> readFileBytes(const std::filesystem::path& path, std::error_code& error,
                                         std::size_t limit = SIZE_MAX);

// The bytes of a regular file of at most `limit` bytes; none, with `error` set, for anything else
// (a device or FIFO is refused without blocking, a longer file with file_too_large).
std::optional<std::string> readSmallRegularFile(const std::filesystem::path& path,
                                                std::size_t limit, std::error_code& error);

}  // namespace hub::detail
