/*
 * Computes a hex digest of a prefix string followed by up to `limit` bytes of an open file:
 * SHA-256 for DigestKind::sha256, SHA-1 for any other kind. An OpenSSL digest context, freed by
 * its unique_ptr deleter, takes the prefix first, then each chunk read from the file, and is
 * finalized into lowercase hex.
 */
#include "vevidocore/FileDigest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "vevidocore/OwnedFiles.h"

namespace vevidocore {

namespace {

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// One mebibyte: the buffer size and the largest single read.
constexpr std::size_t chunkSize = 1 << 20;

void update(EVP_MD_CTX* context, const void* bytes, std::size_t size) {
    if (EVP_DigestUpdate(context, bytes, size) != 1) {
        throw std::runtime_error("the digest cannot be computed");
    }
}

}  // namespace

std::string digestOfFile(DigestKind kind, int fd, const std::filesystem::path& path,
                         std::string_view prefix, std::int64_t limit) {
    const DigestContext context(EVP_MD_CTX_new());
    if (!context ||
        EVP_DigestInit_ex(context.get(), kind == DigestKind::sha256 ? EVP_sha256() : EVP_sha1(),
                          nullptr) != 1) {
        throw std::runtime_error("the digest cannot be computed");
    }
    update(context.get(), prefix.data(), prefix.size());
    std::vector<unsigned char> chunk(chunkSize);
    std::int64_t offset = 0;
    // pread reads at explicit offsets, so the descriptor's own file position is neither used nor
    // moved. A file shorter than `limit` ends the loop at end of file (count 0) without error, and
    // an EINTR retries the same read.
    while (offset < limit) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(limit - offset, chunkSize));
        const ssize_t count = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset));
        if (count == 0) {
            break;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw FolderError(path, "cannot be read",
                              std::error_code(errno, std::generic_category()));
        }
        update(context.get(), chunk.data(), static_cast<std::size_t>(count));
        offset += count;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
        throw std::runtime_error("the digest cannot be computed");
    }
    // Each byte becomes two lowercase hex digits (0x0a gives "0a"), so a 32-byte SHA-256 digest
    // gives 64 characters.
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

}  // namespace vevidocore
