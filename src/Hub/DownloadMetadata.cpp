/*
 * Reads, writes and checks the small records that store a downloaded file's commit hash, etag and
 * download time, and hashes file contents for comparison with etags. A record is three lines:
 * commit hash, etag and a timestamp in seconds. parseMetadataFile turns it into
 * LocalDownloadFileMetadata or a ReadFailure. readDownloadMetadata logs and removes a failed
 * record, while recordIn just returns nothing. Hashing goes through digestOf, and contentHashLike
 * picks SHA-256 or a git blob SHA-1 by which pattern the etag matches.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <variant>
#include <vector>

#include "FileHashing.h"
#include "HubURL.h"
#include "Utf8Text.h"
#include "hub/HubApi.h"
#include "vevidocore/FileDigest.h"
#include "vevidocore/FileReading.h"
#include "vevidocore/Logging.h"
#include "vevidocore/OwnedFiles.h"
#include "vevidocore/UniqueFd.h"

namespace hub {

namespace {

// The whole text must be one floating-point number:
// an optional sign, then decimal or exponent form, "inf"/"nan", or hexadecimal with "0x".
std::optional<double> parseTimestamp(std::string_view text) {
    // The sign is taken here because from_chars rejects a leading '+', and a hex value needs its
    // sign removed before the "0x" prefix can be seen.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A second sign, as in "+-1" or "--1", is refused, because from_chars would otherwise accept
    // the '-'.
    if (text.empty() || text.front() == '+' || text.front() == '-') {
        return std::nullopt;
    }
    auto format = std::chars_format::general;
    // from_chars in hex format does not accept the "0x" prefix, so it is stripped: "0x1p4" reads
    // as 16.0. A bare "0x" stays in general format and fails.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        format = std::chars_format::hex;
        text.remove_prefix(2);
    }
    double value = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, format);
    // Trailing text such as "1.5s" and out-of-range values both give nullopt.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Shortest text that reads back to the same value, always with a fraction.
std::string timestampText(double seconds) {
    // fmt's default form is the shortest text that reads back to the same double.
    std::string text = fmt::format("{}", seconds);
    // ".0" is added only when there is no '.', exponent or 'n' (from inf or nan): 1700000000
    // becomes "1700000000.0", while "1e+20" and "inf" stay as they are.
    if (text.find_first_of(".eEn") == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string removingAll(std::string text, std::string_view part) {
    // Removes every occurrence and not only a suffix, e.g. "a.metadata.metadata" becomes "a".
    for (std::size_t at; (at = text.find(part)) != std::string::npos;) {
        text.erase(at, part.size());
    }
    return text;
}

// What stands in a metadata file, or the failure that makes it unusable.
struct ReadFailure {
    std::string description;
    bool invalid;  // the contents are wrong, as opposed to the file being unreadable
};

// The file is opened through the folder by its filename alone. Read errors and non-UTF-8 text give
// invalid=false; too few lines or a bad timestamp give invalid=true.
std::variant<HubApi::LocalDownloadFileMetadata, ReadFailure> parseMetadataFile(
    const vevidocore::Folder& folder, const std::filesystem::path& path) {
    std::error_code error;
    std::optional<std::string> bytes;
    try {
        const std::optional<vevidocore::UniqueFd> file =
            folder.openForReading(path.filename().string());
        if (file) {
            // Reading stops at maximumModelFileBytes; on failure bytes stays empty and error holds
            // the reason.
            bytes =
                vevidocore::readFileBytes(file->get(), vevidocore::maximumModelFileBytes, error);
        } else {
            error = std::make_error_code(std::errc::no_such_file_or_directory);
        }
    } catch (const vevidocore::FolderError& e) {
        // Not a regular file (a link, a FIFO): what it is, as the error says.
        return ReadFailure{fmt::format("The file \u201c{}\u201d couldn\u2019t be read: {}",
                                       path.filename().string(), e.what()),
                           false};
    }
    if (!bytes) {
        return ReadFailure{fmt::format("The file \u201c{}\u201d couldn\u2019t be read: {}",
                                       path.filename().string(), error.message()),
                           false};
    }
    const std::string& text = *bytes;
    if (!detail::isValidUtf8(text)) {
        return ReadFailure{fmt::format("The file \u201c{}\u201d couldn\u2019t be opened because it "
                                       "isn\u2019t UTF-8 text.",
                                       path.filename().string()),
                           false};
    }
    const std::vector<std::string_view> lines = detail::splitLines(text);
    // Lines after the third are ignored; a missing third line counts as missing fields.
    if (lines.size() < 3) {
        return ReadFailure{
            EnvironmentError::invalidMetadataError("Metadata file is missing required fields")
                .errorDescription(),
            true};
    }
    const std::optional<double> seconds = parseTimestamp(detail::trimmedWhitespace(lines[2]));
    if (!seconds) {
        return ReadFailure{
            EnvironmentError::invalidMetadataError("Invalid timestamp format").errorDescription(),
            true};
    }
    // The filename field is the record's own name with ".metadata" removed.
    return HubApi::LocalDownloadFileMetadata{
        std::string(detail::trimmedWhitespace(lines[0])),
        std::string(detail::trimmedWhitespace(lines[1])),
        removingAll(path.filename().string(), ".metadata"),
        HubApi::Timestamp(std::chrono::duration<double>(*seconds)),
    };
}

}  // namespace

namespace detail {

// A file's digest through the one reader of the program, its read failures as the hub client
// names them.
static std::string digestOf(vevidocore::DigestKind kind, int fd, const std::filesystem::path& path,
                            std::string_view prefix = {},
                            std::int64_t limit = std::numeric_limits<std::int64_t>::max()) {
    // The prefix is hashed before the content and limit caps the bytes read. FolderError becomes a
    // file-system error with its code's message, and any other runtime_error becomes
    // unexpectedError.
    try {
        return vevidocore::digestOfFile(kind, fd, path, prefix, limit);
    } catch (const vevidocore::FolderError& e) {
        throw HubClientError::fileSystemError(
            fmt::format("cannot read {}: {}", path.string(), e.code().message()));
    } catch (const std::runtime_error&) {
        throw HubClientError::unexpectedError();
    }
}

std::string sha256OfFile(int fd, const std::filesystem::path& path) {
    return digestOf(vevidocore::DigestKind::sha256, fd, path);
}

std::string gitBlobHashOfFile(int fd, std::int64_t size, const std::filesystem::path& path) {
    // Git's blob hash is SHA-1 over "blob <size>" and a NUL, then the content: a 3-byte file is
    // hashed as "blob 3\0" plus its bytes, read up to size bytes.
    return digestOf(vevidocore::DigestKind::sha1, fd, path, fmt::format("blob {}", size) + '\0',
                    size);
}

std::optional<std::string> contentHashLike(const std::string& etag, int fd, std::int64_t size,
                                           const std::filesystem::path& path) {
    // The etag's shape picks the digest: a SHA-256-looking etag gets SHA-256, a
    // commit-hash-looking one gets the git blob hash, and any other gives nullopt.
    if (HubApi::isValidHash(etag, HubApi::sha256Pattern)) {
        return sha256OfFile(fd, path);
    }
    if (HubApi::isValidHash(etag, HubApi::commitHashPattern)) {
        return gitBlobHashOfFile(fd, size, path);
    }
    return std::nullopt;
}

}  // namespace detail

std::optional<HubApi::LocalDownloadFileMetadata> HubApi::readDownloadMetadata(
    const std::filesystem::path& metadataPath) const {
    std::optional<vevidocore::Folder> folder;
    // A FolderError while opening the parent is treated like a missing parent and yields nullopt.
    try {
        folder = vevidocore::Folder::openIfPresent(metadataPath.parent_path());
    } catch (const vevidocore::FolderError&) {
    }
    if (!folder) {
        return std::nullopt;
    }
    return readDownloadMetadata(*folder, metadataPath.filename().string());
}

std::optional<HubApi::LocalDownloadFileMetadata> HubApi::readDownloadMetadata(
    const vevidocore::Folder& folder, std::string_view name) const {
    const std::filesystem::path metadataPath = folder.path() / name;
    // The status is taken before reading, so the removal below can be tied to this exact file's
    // identity.
    const std::optional<struct stat> status = folder.status(name);
    if (!status) {
        return std::nullopt;
    }
    auto parsed = parseMetadataFile(folder, metadataPath);
    if (auto* metadata = std::get_if<LocalDownloadFileMetadata>(&parsed)) {
        return std::move(*metadata);
    }
    const ReadFailure& failure = std::get<ReadFailure>(parsed);
    logger().log(
        vevidocore::Logging::LogType::error,
        fmt::format("{} {}: {}. Removing it from disk and continuing.",
                    failure.invalid ? "Invalid metadata file" : "Error reading metadata file",
                    detail::fileURLText(metadataPath), failure.description));
    // Only the record that was read goes: whatever took its name meanwhile stays.
    try {
        folder.remove(name, vevidocore::FileIdentity::of(*status));
    } catch (const vevidocore::FolderError& e) {
        // A record that cannot be removed is reported as invalid metadata and carries the removal
        // error's reason.
        throw EnvironmentError::invalidMetadataError("Could not remove corrupted metadata file: " +
                                                     e.code().message());
    }
    return std::nullopt;
}

std::optional<HubApi::LocalDownloadFileMetadata> HubApi::recordIn(const vevidocore::Folder& folder,
                                                                  std::string_view name) {
    try {
        // Unlike readDownloadMetadata, this neither logs nor removes: a folder error, a missing
        // record or a parse failure all yield nullopt.
        if (!folder.status(name)) {
            return std::nullopt;
        }
    } catch (const vevidocore::FolderError&) {
        return std::nullopt;
    }
    auto parsed = parseMetadataFile(folder, folder.path() / name);
    if (auto* metadata = std::get_if<LocalDownloadFileMetadata>(&parsed)) {
        return std::move(*metadata);
    }
    return std::nullopt;
}

void HubApi::writeDownloadMetadata(const std::string& commitHash, const std::string& etag,
                                   const std::filesystem::path& metadataPath) const {
    try {
        // The parent folder is created first because Folder::open needs an existing directory.
        std::filesystem::create_directories(metadataPath.parent_path());
        writeDownloadMetadata(commitHash, etag,
                              vevidocore::Folder::open(metadataPath.parent_path()),
                              metadataPath.filename().string());
    } catch (const std::filesystem::filesystem_error& error) {
        throw EnvironmentError::fileWriteError(
            "Failed to write metadata to " + metadataPath.string() + ": " + error.code().message());
    } catch (const vevidocore::FolderError& error) {
        throw EnvironmentError::fileWriteError(
            "Failed to write metadata to " + metadataPath.string() + ": " + error.code().message());
    }
}

void HubApi::writeDownloadMetadata(const std::string& commitHash, const std::string& etag,
                                   const vevidocore::Folder& folder, std::string_view name) const {
    // Wall-clock seconds since the epoch as a double, so fractions of a second are kept.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // E.g. "abc123\n<etag>\n1700000000.5\n", which is the same three-line layout parseMetadataFile
    // reads.
    const std::string text = commitHash + "\n" + etag + "\n" + timestampText(now) + "\n";
    try {
        // A fresh file beside the record, renamed over it: a reader sees the old text or the new
        // one, never a mixture.
        vevidocore::writeWhole(folder, name, text);
    } catch (const vevidocore::FolderError& error) {
        throw EnvironmentError::fileWriteError("Failed to write metadata to " +
                                               (folder.path() / name).string() + ": " +
                                               error.code().message());
    }
}

bool HubApi::isValidHash(std::string_view hash, std::string_view pattern) {
    // The pattern is compiled on every call; a compile or matcher failure returns false and is not
    // reported.
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                       pattern.data(), static_cast<int32_t>(pattern.size()))),
                                   0, status));
    if (U_FAILURE(status) || !compiled) {
        return false;
    }
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(hash.data(), static_cast<int32_t>(hash.size())));
    const std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(text, status));
    if (U_FAILURE(status) || !matcher) {
        return false;
    }
    // find searches anywhere in the text, so a whole-string match depends on the pattern's own
    // anchors.
    const bool found = matcher->find(0, status);
    return U_SUCCESS(status) && found;
}

std::string HubApi::computeFileHash(const std::filesystem::path& file) {
    // Without blocking on a FIFO, and only a regular file: anything else has no content to hash.
    vevidocore::UniqueFd input(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // Any open failure, whatever its errno, is reported as the file not being found.
    if (!input) {
        throw HubClientError::fileNotFound(file.filename().string());
    }
    struct stat status {};
    if (::fstat(input.get(), &status) != 0) {
        throw HubClientError::fileSystemError(
            fmt::format("cannot read {}: {}", file.string(), std::strerror(errno)));
    }
    // A directory, device or FIFO is refused, naming its kind in the message.
    if (!S_ISREG(status.st_mode)) {
        throw HubClientError::fileSystemError(fmt::format("cannot read {}: it is {}", file.string(),
                                                          vevidocore::kindOf(status.st_mode)));
    }
    return detail::sha256OfFile(input.get(), file);
}

std::string HubApi::computeFileHash(int fd, const std::filesystem::path& path) {
    return detail::sha256OfFile(fd, path);
}

bool HubApi::holdsContent(const std::string& etag, int fd, std::int64_t size,
                          const std::filesystem::path& path) {
    // A nullopt never equals the etag, and a match needs the digest text to equal the etag
    // exactly, letter case included.
    return detail::contentHashLike(etag, fd, size, path) == etag;
}

}  // namespace hub
