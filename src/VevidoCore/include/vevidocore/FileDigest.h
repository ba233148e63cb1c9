#pragma once

// Digests of a file that is already open, so that what is hashed is the very file whose identity
// was read: what tells a file by its content where its identity no longer does (a copy keeps the
// content and changes the inode).

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

namespace vevidocore {

enum class DigestKind { sha256, sha1 };

// The digest of `prefix` followed by what `fd` reads from its start, at most `limit` bytes, as
// lower-case hexadecimal digits. Throws FolderError naming `path` when a read fails: a digest of
// part of a file would only show up later as a mismatch that hides the real cause.
std::string digestOfFile(DigestKind kind, int fd, const std::filesystem::path& path,
                         std::string_view prefix = {},
                         std::int64_t limit = std::numeric_limits<std::int64_t>::max());

}  // namespace vevidocore
