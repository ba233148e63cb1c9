/*
 * Checks relative paths that come from the hub before they are joined to cache folders, and turns
 * entity tags into safe file name parts. isSafeRelativePath walks the path segment by segment, and
 * the require functions raise EnvironmentError with a printable form of the offending name.
 * fileNameComponent keeps short plain tags and replaces every other one with its SHA-256 in
 * hexadecimal.
 */
#include "SafePath.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

#include "hub/EnvironmentError.h"

namespace hub::detail {

namespace {

// Longer tags are hashed: a file name has room for 255 bytes in all.
constexpr std::size_t longestKeptComponent = 128;

bool isFileNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// A 32-byte SHA-256 digest becomes 64 lowercase hex characters.
std::string sha256Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

}  // namespace

// "a/b" passes; "a//b" and "a/" fail on an empty segment.
bool isSafeRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
        return false;
    }
    for (;;) {
        const std::size_t slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        // Segments are compared whole, so "..x" or ".hidden" stays allowed.
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        path.remove_prefix(slash + 1);
    }
}

std::string fileNameComponent(std::string_view text) {
    // A 129-character tag, an empty one, or one containing a quote is hashed instead of kept.
    if (!text.empty() && text.size() <= longestKeptComponent &&
        std::all_of(text.begin(), text.end(), isFileNameCharacter)) {
        return std::string(text);
    }
    return sha256Hex(text);
}

void requireSafeRelativePath(std::string_view path, std::string_view what) {
    if (!isSafeRelativePath(path)) {
        throw EnvironmentError::invalidMetadataError(fmt::format(
            "unsafe {} \"{}\": a path in the local cache must be relative, without empty, \".\" "
            "or \"..\" segments",
            what, printable(path)));
    }
}

void requireRepositoryFileName(std::string_view name) {
    requireSafeRelativePath(name, "file name");
    // Only the first segment is compared: ".cache" and ".cache/x" are refused, while "a/.cache" is
    // allowed.
    if (name.substr(0, name.find('/')) == ".cache") {
        throw EnvironmentError::invalidMetadataError(
            fmt::format("file name \"{}\" lies in the client's own records of the repository "
                        "(\".cache\")",
                        printable(name)));
    }
}

}  // namespace hub::detail
