#pragma once

// Digests of a file that is already open, so that what is hashed is the very file whose identity
// was read: the SHA-256 a large file's entity tag is, and the git blob hash a small file's is.
// Private to the module.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace hub::detail {

// The SHA-256 of everything `fd` reads from its start, as 64 lower-case hexadecimal digits.
// Throws HubClientError::fileSystemError naming `path` when a read fails.
std::string sha256OfFile(int fd, const std::filesystem::path& path);

// The git blob hash ("blob SIZE\0" and the content, SHA-1) of `size` bytes `fd` reads, as 40
// lower-case hexadecimal digits.
std::string gitBlobHashOfFile(int fd, std::int64_t size, const std::filesystem::path& path);

// The hash of the open file in the form `etag` has (SHA-256 or git blob), or nothing when the
// tag is neither.
std::optional<std::string> contentHashLike(const std::string& etag, int fd, std::int64_t size,
                                           const std::filesystem::path& path);

}  // namespace hub::detail
