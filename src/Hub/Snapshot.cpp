/*
 * Downloads a repository snapshot into its local folder, or in offline mode checks the copy
 * already there. Online, the file list is fetched and refused whole if it is too long or any name
 * fails the file-name check, before anything is written. Each file then goes through a
 * HubFileDownloader, whose size allowance shrinks by the bytes fetched so far. Each file's
 * fraction feeds a child of one overall Progress, which is what the handler sees. The overloads
 * for a single glob or a speed handler only adapt their arguments and forward to the main one.
 */
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "SafePath.h"
#include "hub/HubApi.h"
#include "hub/HubFileDownloader.h"

namespace hub {

namespace {

// fraction × 100, truncated; reports that cannot be a count are left out.
std::optional<std::int64_t> percentOf(double fraction) {
    const double percent = fraction * 100;
    // The cast below is undefined for NaN, infinity or values beyond the int64 range; the bounds
    // stay just inside ±2^63. For example, 0.425 gives 42.5, which is reported as 42.
    if (!std::isfinite(percent) || percent < -9.2e18 || percent > 9.2e18) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(percent);
}

// Adapts a handler that wants speed into a plain ProgressHandler by passing the progress's own
// throughput. The handler is captured by copy, so the wrapper outlives the caller's reference. An
// empty handler yields a wrapper that does nothing.
HubApi::ProgressHandler withSpeed(const HubApi::SpeedProgressHandler& handler) {
    return [handler](const Progress& progress) {
        if (handler) {
            handler(progress, progress.throughput());
        }
    };
}

}  // namespace

// Offline checks find a file's record here by mirroring its path under the repository folder.
std::filesystem::path HubApi::localMetadataLocation(const Repo& repo) const {
    return localRepoLocation(repo) / ".cache" / "modelhub" / "download";
}

std::filesystem::path HubApi::snapshot(const Repo& repo, const std::string& revision,
                                       const std::vector<std::string>& globs,
                                       const ProgressHandler& progressHandler,
                                       std::stop_token stop) const {
    // The id becomes part of local paths, so it is checked before any path is built from it.
    detail::requireSafeRelativePath(repo.id, "repository id");
    const std::filesystem::path repoDestination = localRepoLocation(repo);
    const std::filesystem::path metadataDestination = localMetadataLocation(repo);
    const auto report = [&progressHandler](const Progress& progress) {
        if (progressHandler) {
            progressHandler(progress);
        }
    };

    if (isOffline()) {
        std::error_code error;
        // The error_code form makes a failed filesystem query count as absent instead of throwing.
        if (!std::filesystem::exists(repoDestination, error)) {
            throw EnvironmentError::offlineModeError("Repository not available locally");
        }
        const std::vector<std::filesystem::path> files = getFileUrls(repoDestination);
        if (files.empty()) {
            throw EnvironmentError::offlineModeError(
                "No files available locally for this repository");
        }
        for (const std::filesystem::path& file : files) {
            // For example, <repo>/dir/a.bin maps to <metadata>/dir/a.bin.metadata.
            std::filesystem::path record =
                metadataDestination / file.lexically_relative(repoDestination);
            record += ".metadata";
            const std::string name = file.filename().string();
            const std::optional<LocalDownloadFileMetadata> metadata = readDownloadMetadata(record);
            if (!metadata) {
                throw EnvironmentError::offlineModeError("Metadata not available for " +
                                                         detail::printable(name));
            }
            // Only an etag shaped as a sha256 hash is compared against the file; any other etag
            // only needs its record to exist.
            if (isValidHash(metadata->etag, sha256Pattern) &&
                computeFileHash(file) != metadata->etag) {
                throw EnvironmentError::fileIntegrityError("Hash mismatch for " +
                                                           detail::printable(name));
            }
        }
        return repoDestination;
    }

    const std::vector<std::string> names = getFilenames(repo, revision, globs, stop);
    // A hostile listing is refused whole, before anything is written.
    if (names.size() > maximumSnapshotFiles) {
        throw HubClientError::downloadError(
            fmt::format("cannot download {}: the listing names {} matching files, more than the "
                        "{} that one download may fetch",
                        detail::printable(repo.id), names.size(), maximumSnapshotFiles));
    }
    // Every name is checked before the first download starts, so a bad name anywhere in the
    // listing leaves nothing written.
    for (const std::string& name : names) {
        detail::requireRepositoryFileName(name);
    }
    std::int64_t bytes = 0;
    // The overall Progress holds one unit per file. Each file gets a child counting percent in 100
    // units, attached with a weight of one unit.
    Progress overall(static_cast<std::int64_t>(names.size()));
    for (const std::string& name : names) {
        auto fileProgress = std::make_shared<Progress>(100);
        overall.addChild(fileProgress, 1);
        // maximumSize is what remains of maximumSnapshotBytes after the files already fetched. For
        // example, a 10 GiB cap with 7 GiB fetched leaves 3 GiB for this file.
        const HubFileDownloader downloader{
            .hub = *this,
            .repo = repo,
            .revision = revision,
            .repoDestination = repoDestination,
            .repoMetadataDestination = metadataDestination,
            .relativeFilename = name,
            .hubToken = hubToken_,
            .endpoint = endpoint_,
            .backgroundSession = useBackgroundSession_,
            .maximumSize = maximumSnapshotBytes - bytes,
        };
        const std::filesystem::path file = downloader.download(
            [&](double fraction, std::optional<double> speed) {
                // A fraction that cannot become a count leaves the file's progress where it was.
                if (const std::optional<std::int64_t> percent = percentOf(fraction)) {
                    fileProgress->setCompletedUnitCount(*percent);
                }
                if (speed) {
                    fileProgress->setThroughput(*speed);
                    // The overall throughput is simply the latest speed reported by the current
                    // file.
                    overall.setThroughput(*speed);
                }
                report(overall);
            },
            stop);
        if (stop.stop_requested()) {
            // Returning the folder would pass a partial snapshot off as a complete one.
            throw URLError(URLError::Code::cancelled);
        }
        std::error_code error;
        // The running total is what narrows the allowance of every later file.
        bytes += static_cast<std::int64_t>(std::filesystem::file_size(file, error));
        // Marks the file complete even when its last report stopped short of 100 percent.
        fileProgress->setCompletedUnitCount(100);
    }
    // A final report runs even when no file matched, so the handler always sees the finished
    // state.
    report(overall);
    return repoDestination;
}

std::filesystem::path HubApi::snapshot(const Repo& repo, const std::string& revision,
                                       const std::string& glob,
                                       const ProgressHandler& progressHandler,
                                       std::stop_token stop) const {
    return snapshot(repo, revision, std::vector<std::string>{glob}, progressHandler,
                    std::move(stop));
}

std::filesystem::path HubApi::snapshot(const Repo& repo, const std::string& revision,
                                       const std::vector<std::string>& globs,
                                       const SpeedProgressHandler& progressHandler,
                                       std::stop_token stop) const {
    // withSpeed turns the speed handler into a plain one, so both handler kinds share one
    // implementation.
    return snapshot(repo, revision, globs, withSpeed(progressHandler), std::move(stop));
}

std::filesystem::path HubApi::snapshot(const Repo& repo, const std::string& revision,
                                       const std::string& glob,
                                       const SpeedProgressHandler& progressHandler,
                                       std::stop_token stop) const {
    return snapshot(repo, revision, std::vector<std::string>{glob}, withSpeed(progressHandler),
                    std::move(stop));
}

}  // namespace hub
