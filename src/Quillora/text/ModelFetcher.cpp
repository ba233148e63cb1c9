/*
 * Resolves a ModelSource to a folder on disk holding a model this program loads. A local source is
 * checked and, if it is a checkpoint, converted. Otherwise the hub is tried in two steps: first a
 * single folder matching source.hubVariant in the default model repository, then the separate
 * checkpoint repository. Each step downloads through the model cache and passes the result to
 * modelFolder for any conversion. A shared `answered` flag records whether the hub replied at all,
 * so fetch can tell an unreachable hub (and fall back to localCopy) from a hub that failed.
 */
#include "quillora/text/ModelFetcher.h"

#include <QtGlobal>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "hub/EnvironmentError.h"
#include "hub/HubApi.h"
#include "hub/HubClientError.h"
#include "hub/URLError.h"
#include "ml/ModelError.h"
#include "ml/whisper/CheckpointConversion.h"
#include "rararozuvu/RararozUvu.h"
#include "vevidocore/CancellationError.h"
#include "vevidocore/ModelCache.h"

namespace quillora {

namespace fs = std::filesystem;

namespace {

void logLine(const std::string& line) {
    // The line goes in as an argument, so any '%' in names or paths is printed as is rather than
    // read as a format.
    qInfo("%s", line.c_str());
}

void report(const ModelFetcher::ProgressHandler& progress, const ModelProgress& state) {
    // Callers may pass an empty handler, as localCopy does.
    if (progress) {
        progress(state);
    }
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool isTransportFailure(hub::URLError::Code code) {
    using Code = hub::URLError::Code;
    // An unknown code is also counted as the hub never having answered.
    return code == Code::timedOut || code == Code::cannotFindHost ||
           code == Code::cannotConnectToHost || code == Code::networkConnectionLost ||
           code == Code::secureConnectionFailed || code == Code::unknown;
}

// Whether the hub never answered, as opposed to answering with an error. `listing` is true for
// the first request of an attempt, whose transport failures the client reports as download
// errors.
bool isUnreachable(const std::exception& error, bool listing) {
    if (const auto* url = dynamic_cast<const hub::URLError*>(&error)) {
        return isTransportFailure(url->code());
    }
    if (const auto* client = dynamic_cast<const hub::HubClientError*>(&error)) {
        if (client->errorCase() == hub::HubClientError::Case::networkError) {
            // A network error with no URL error attached counts as unreachable.
            return !client->urlError() || isTransportFailure(client->urlError()->code());
        }
        // Any other client error counts only while nothing has been answered yet, and only if it
        // is a download error.
        return listing && client->errorCase() == hub::HubClientError::Case::downloadError;
    }
    if (const auto* environment = dynamic_cast<const hub::EnvironmentError*>(&error)) {
        return environment->errorCase() == hub::EnvironmentError::Case::offlineModeError;
    }
    return false;
}

// A repository or revision the hub does not have. A hub that hides repositories from anonymous
// clients answers a missing one as one that needs authorization.
bool isMissing(const hub::HubClientError& error) {
    using Case = hub::HubClientError::Case;
    return error.errorCase() == Case::fileNotFound || error.errorCase() == Case::resourceNotFound ||
           error.errorCase() == Case::authorizationRequired ||
           (error.errorCase() == Case::httpStatusCode && error.statusCode() == 404);
}

// The listing of a repository, or nothing when the hub does not have it. `answered` is set once
// the hub has answered at all.
std::optional<std::vector<std::string>> listing(const hub::HubApi& hub, const hub::Repo& repo,
                                                const std::vector<std::string>& globs,
                                                std::stop_token stop, bool& answered) {
    try {
        std::vector<std::string> names = hub.getFilenames(repo, "main", globs, std::move(stop));
        answered = true;
        return names;
    } catch (const hub::HubClientError& e) {
        // A missing repository counts as an answer, so a later transport failure is no longer
        // taken for an unreachable hub. Other client errors propagate and leave `answered`
        // unchanged.
        if (isMissing(e)) {
            answered = true;
            return std::nullopt;
        }
        throw;
    }
}

// Brings the matching files of a repository up to date, reporting the bytes that arrive. The
// snapshot fetches the files one after another in the order the listing gives them, each file
// a child of equal share in its progress: the whole files before the current one and the
// current one's fraction give the bytes.
void fetchReporting(const hub::HubApi& hub, const hub::Repo& repo,
                    const std::vector<std::string>& globs,
                    const ModelFetcher::ProgressHandler& progress, std::stop_token stop) {
    const std::vector<hub::HubApi::FileMetadata> files =
        hub.getFileMetadata(repo, "main", globs, stop);
    // Prefix sums of the file sizes, one longer than files. Unknown and negative sizes count as 0,
    // so such a file advances no bytes.
    std::vector<std::int64_t> before{0};
    for (const hub::HubApi::FileMetadata& file : files) {
        before.push_back(before.back() + std::max<std::int64_t>(file.size.value_or(0), 0));
    }
    const std::int64_t total = before.back();
    const auto count = static_cast<double>(files.size());
    report(progress, {ModelProgress::Stage::downloading, 0, total});
    hub.snapshot(
        repo, "main", globs, hub::HubApi::ProgressHandler([&](const hub::Progress& state) {
            // Example: sizes 100 and 300 give before {0, 100, 400} and count 2. A fraction of 0.75
            // gives units 1.5 and whole 1, so done = 100 + 0.5 × 300 = 250. A fraction of 1 gives
            // whole 2 and done = 400, with no partial part.
            const double units = std::clamp(state.fractionCompleted() * count, 0.0, count);
            // The clamp and this min keep the index within before, even if the reported fraction
            // leaves [0, 1].
            const auto whole = std::min(static_cast<std::size_t>(units), files.size());
            std::int64_t done = before[whole];
            if (whole < files.size()) {
                done += static_cast<std::int64_t>(
                    (units - static_cast<double>(whole)) *
                    static_cast<double>(before[whole + 1] - before[whole]));
            }
            report(progress, {ModelProgress::Stage::downloading, std::min(done, total), total});
        }),
        stop);
    // A final full report, so the bar ends at the total even if the last callback fell short.
    report(progress, {ModelProgress::Stage::downloading, total, total});
}

// Brings the matching files of a repository up to date as the model cache sees fit: files of
// the user's and released weights the hub still serves as they were stay as they are.
void download(const hub::HubApi& hub, const hub::Repo& repo, const std::vector<std::string>& globs,
              const ModelFetcher::ProgressHandler& progress, std::stop_token stop) {
    // The cache picks which of the matching files still need fetching and hands only those to the
    // callback.
    vevidocore::ModelCache(hub.downloadBase())
        .snapshot(
            hub, repo, "main", globs,
            [&](const std::vector<std::string>& wanted) {
                fetchReporting(hub, repo, wanted, progress, stop);
            },
            stop);
}

}  // namespace

const std::vector<std::string>& ModelFetcher::checkpointFiles() {
    // Built once. These names serve both as globs for the listing and as the set of files to
    // download.
    static const std::vector<std::string> files{
        "config.json",    "generation_config.json", "preprocessor_config.json",
        "tokenizer.json", "tokenizer_config.json",  "model.safetensors"};
    return files;
}

ModelFetcher::ModelFetcher(fs::path modelsDirectory, std::string endpoint)
    : modelsDirectory_(std::move(modelsDirectory)), endpoint_(std::move(endpoint)) {}

fs::path ModelFetcher::fetch(const ModelSource& source, const ProgressHandler& progress,
                             std::stop_token stop) const {
    // A local folder needs no hub and no network.
    if (source.isLocal()) {
        return fromFolder(source, progress);
    }
    const hub::HubApi hub(
        hub::HubApi::Options{.downloadBase = modelsDirectory_, .endpoint = endpoint_});
    bool answered = false;
    try {
        // Thrown here so an offline machine takes the same path as a hub that does not answer:
        // isUnreachable accepts offlineModeError, which leads to localCopy.
        if (hub.isOffline()) {
            throw hub::EnvironmentError::offlineModeError("the network is down");
        }
        if (std::optional<fs::path> folder = fromHubLayout(hub, source, progress, stop, answered)) {
            return *folder;
        }
        if (std::optional<fs::path> folder =
                fromCheckpoint(hub, source, progress, stop, answered)) {
            return *folder;
        }
    } catch (const vevidocore::CancellationError&) {
        throw;
    } catch (const ModelFetchError&) {
        throw;
    } catch (const std::exception& e) {
        // Once a stop was requested, any failure is reported as a cancellation.
        if (stop.stop_requested()) {
            throw vevidocore::CancellationError();
        }
        // Each message: a line for the user first, what went wrong in full (file names,
        // retries) on the lines after it.
        if (isUnreachable(e, !answered)) {
            if (std::optional<fs::path> local = localCopy(hub, source)) {
                logLine("Quillora: the model hub cannot be reached; using the copy of " +
                        source.name + " on this computer");
                return *local;
            }
            throw ModelFetchError(ModelFetchError::Case::hubUnreachable,
                                  fmt::format("cannot reach the model hub at {} (no network?)\n{}",
                                              endpoint_, e.what()));
        }
        throw ModelFetchError(ModelFetchError::Case::failed,
                              fmt::format("cannot get the {} model from the model hub at {}\n{}",
                                          source.name, endpoint_, e.what()));
    }
    // Reached when both steps returned nothing: the hub answered but has neither form of the
    // model.
    throw ModelFetchError(
        ModelFetchError::Case::notFound,
        fmt::format("the model hub at {} has no {} model\n(neither a folder \"*{}/*\" in {} nor "
                    "the checkpoint {})",
                    endpoint_, source.name, source.hubVariant,
                    rararozuvu::RararozUvu::defaultModelRepo, source.checkpointRepo));
}

std::optional<fs::path> ModelFetcher::fromHubLayout(const hub::HubApi& hub,
                                                    const ModelSource& source,
                                                    const ProgressHandler& progress,
                                                    std::stop_token stop, bool& answered) const {
    const hub::Repo repo(rararozuvu::RararozUvu::defaultModelRepo);
    bool missing = false;
    const rararozuvu::RararozUvu::ModelFolderSearch search =
        rararozuvu::RararozUvu::searchModelFolder(source.hubVariant, [&](const std::string& glob) {
            std::optional<std::vector<std::string>> names =
                missing ? std::nullopt : listing(hub, repo, {glob}, stop, answered);
            missing = !names;
            return names.value_or(std::vector<std::string>{});
        });
    // Zero matching folders, or more than one, is treated as absent, so the checkpoint repository
    // is tried next.
    if (missing || search.folders.size() != 1) {
        return std::nullopt;
    }
    const std::vector<std::string>& names = search.files;
    const std::string& pattern = search.pattern;
    const std::string& folder = search.folders.front();
    // The compiled form is recognised by its decoder's model.json, and a checkpoint by its config
    // and weights.
    const bool bundles = contains(names, folder + "/TextDecoder.mlmodelc/model.json");
    const bool checkpoint =
        contains(names, folder + "/config.json") && contains(names, folder + "/model.safetensors");
    if (!bundles && !checkpoint) {
        // Compiled for another platform's runtime: nothing here loads it.
        logLine("Quillora: the model hub's folder " + folder + " of " + repo.id +
                " holds no model this program loads; trying " + source.checkpointRepo);
        return std::nullopt;
    }
    // Computed before the download. modelFolder then decides whether the folder needs conversion.
    const fs::path local = hub.localRepoLocation(repo) / folder;
    logLine("Quillora: downloading " + folder + " from " + repo.id + " at " + endpoint_);
    // Only the search's pattern is fetched, not the whole repository.
    download(hub, repo, {pattern}, progress, stop);
    return modelFolder(local, progress);
}

std::optional<fs::path> ModelFetcher::fromCheckpoint(const hub::HubApi& hub,
                                                     const ModelSource& source,
                                                     const ProgressHandler& progress,
                                                     std::stop_token stop, bool& answered) const {
    const hub::Repo repo(source.checkpointRepo);
    const std::optional<std::vector<std::string>> names =
        listing(hub, repo, checkpointFiles(), stop, answered);
    // A checkpoint is taken only when both the config and the weights are listed; the other files
    // are fetched if present.
    if (!names || !contains(*names, "config.json") || !contains(*names, "model.safetensors")) {
        return std::nullopt;
    }
    logLine("Quillora: downloading the checkpoint " + repo.id + " from " + endpoint_);
    download(hub, repo, checkpointFiles(), progress, stop);
    return modelFolder(hub.localRepoLocation(repo), progress);
}

std::optional<fs::path> ModelFetcher::localCopy(const hub::HubApi& hub,
                                                const ModelSource& source) const {
    // Any exception while checking or converting a folder makes it unusable here instead of ending
    // the fallback. No progress is reported.
    const auto usable = [&](const fs::path& folder) -> std::optional<fs::path> {
        try {
            std::error_code ec;
            // Weights only arrive after the small files: a checkpoint with weights is whole.
            if (ml::isModelFolder(folder) ||
                vevidocore::ModelCache(hub.downloadBase()).conversionServing(folder) ||
                (ml::isCheckpointFolder(folder) && fs::exists(folder / "tokenizer.json", ec))) {
                return modelFolder(folder, {});
            }
        } catch (const std::exception&) {
        }
        return std::nullopt;
    };
    // The checkpoint repository's local copy is tried before the default repository's folder.
    if (auto folder = usable(hub.localRepoLocation(hub::Repo(source.checkpointRepo)))) {
        return folder;
    }
    const fs::path layout =
        hub.localRepoLocation(hub::Repo(rararozuvu::RararozUvu::defaultModelRepo));
    const rararozuvu::RararozUvu::ModelFolderSearch search =
        rararozuvu::RararozUvu::searchModelFolder(source.hubVariant, [&](const std::string& glob) {
            // The same folder search as fromHubLayout, but over files already on disk.
            return rararozuvu::RararozUvu::localFilenames(layout, glob);
        });
    // As on the hub, only a single matching folder is used.
    if (search.folders.size() == 1) {
        return usable(layout / search.folders.front());
    }
    return std::nullopt;
}

fs::path ModelFetcher::modelFolder(const fs::path& downloaded,
                                   const ProgressHandler& progress) const {
    if (ml::isCheckpointFolder(downloaded)) {
        // Only a checkpoint reports a conversion stage; a compiled model folder goes through
        // without one.
        report(progress, {ModelProgress::Stage::converting});
    }
    std::optional<fs::path> folder;
    try {
        // The cache returns the folder to load: the download itself, or its conversion under
        // modelsDirectory_. Any error it throws becomes a failed fetch.
        folder = vevidocore::ModelCache(modelsDirectory_).modelFolderOfDownload(downloaded);
    } catch (const std::exception& e) {
        throw ModelFetchError(ModelFetchError::Case::failed,
                              std::string("cannot convert the downloaded checkpoint: ") + e.what());
    }
    // An empty result means the download is neither form.
    if (!folder) {
        throw ModelFetchError(ModelFetchError::Case::failed,
                              downloaded.string() +
                                  " holds neither a model (TextDecoder.mlmodelc) nor a checkpoint "
                                  "(config.json and model.safetensors)");
    }
    return *folder;
}

fs::path ModelFetcher::fromFolder(const ModelSource& source,
                                  const ProgressHandler& progress) const {
    const fs::path& folder = source.folder;
    std::error_code ec;
    // Uses the error_code overload, so a missing or unreadable path gives false here and ends in
    // the failure below instead of a filesystem exception.
    if (!fs::is_directory(folder, ec)) {
        throw ModelFetchError(ModelFetchError::Case::failed,
                              folder.string() + " is not a folder on this computer");
    }
    // A compiled model folder is used in place, without conversion.
    if (ml::isModelFolder(folder)) {
        return folder;
    }
    if (!ml::isCheckpointFolder(folder)) {
        throw ModelFetchError(ModelFetchError::Case::failed,
                              folder.string() +
                                  " holds neither a model (TextDecoder.mlmodelc) nor a checkpoint "
                                  "(config.json and model.safetensors)");
    }
    // The user's checkpoint stays as it is; its conversion lives with the downloads.
    report(progress, {ModelProgress::Stage::converting});
    try {
        return vevidocore::ModelCache(modelsDirectory_).modelFolderOfCheckpoint(folder);
    } catch (const std::exception& e) {
        throw ModelFetchError(ModelFetchError::Case::failed,
                              std::string("cannot convert the checkpoint: ") + e.what());
    }
}

}  // namespace quillora
