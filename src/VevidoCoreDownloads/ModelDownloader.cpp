/*
 * Finds model files in a hub repository, either one model described by a ModelInfo (name, optional
 * version, optional variant) or every file matching a set of glob patterns, and downloads them
 * when allowed. resolveModel tries a model folder first, then the cache through an offline-mode
 * download, then a real download. resolveRepo tries a released conversion first, then a shallow
 * local check of the patterns, then a download. Each hub access builds a fresh HubApi from config_
 * and a download base chosen per call, and a ModelCache over that client's base turns checkpoint
 * downloads into model folders. A model file found in a folder counts only when its path exists.
 */
#include "vevidocore/ModelDownloader.h"

#include <fmt/format.h>

#include <system_error>

#include "ml/whisper/CheckpointConversion.h"
#include "vevidocore/Logging.h"
#include "vevidocore/ModelCache.h"
#include "vevidocore/ModelUtilities.h"

namespace vevidocore {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "[ModelDownloader] ";

// Uses the error_code overload, so a permission or I/O failure reads as absent instead of
// throwing.
bool existsAt(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// A pattern is present when the folder named by its leading glob-free components exists and
// lists at least one entry.
bool patternExists(const std::string& pattern, const fs::path& folder) {
    // Splits on '/' and skips empty pieces, so "base//v1/" gives {"base", "v1"}.
    std::vector<std::string> components;
    std::size_t start = 0;
    // The bound is inclusive and npos is clamped to the size, so the piece after the last slash is
    // taken; start then passes the size, which ends the loop.
    while (start <= pattern.size()) {
        const std::size_t slash = std::min(pattern.find('/', start), pattern.size());
        if (slash > start)
            components.push_back(pattern.substr(start, slash - start));
        start = slash + 1;
    }
    fs::path directory = folder;
    std::size_t taken = 0;
    for (const std::string& component : components) {
        if (component.find('*') != std::string::npos)
            break;
        directory /= component;
        ++taken;
    }
    // A pattern that starts with a glob, such as "*.json", is never present locally, so
    // resolveRepo goes on to the hub or to the download-disabled error.
    if (taken == 0 || !existsAt(directory))
        return false;
    std::error_code ec;
    // Checks only that the folder opens and is not empty; whether its entries match the rest of
    // the pattern is not looked at.
    fs::directory_iterator it(directory, ec);
    return !ec && it != fs::directory_iterator();
}

// An empty pattern list counts as present.
bool patternsExistLocally(const std::vector<std::string>& patterns, const fs::path& folder) {
    for (const std::string& pattern : patterns) {
        if (!patternExists(pattern, folder))
            return false;
    }
    return true;
}

}  // namespace

std::string ModelInfo::downloadPattern() const {
    return name + "/" + version.value_or("*") + "/" + variant.value_or("*") + "/*";
}

// Unlike downloadPattern, unset parts are left out rather than globbed: the same model gives
// baseURL/base/v2.
fs::path ModelInfo::modelURL(const fs::path& baseURL) const {
    fs::path url = baseURL / name;
    if (version)
        url /= *version;
    if (variant)
        url /= *variant;
    return url;
}

// Gives "base/v2" for that model; a name alone stays as it is.
std::string ModelInfo::description() const {
    std::string text = name;
    for (const auto& part : {version, variant}) {
        if (part)
            text += "/" + *part;
    }
    return text;
}

std::string ModelInfo::debugDescription() const {
    return fmt::format("ModelInfo(name: {}, version: {}, variant: {}, computeUnit: {})", name,
                       version.value_or("nil"), variant.value_or("nil"),
                       ml::description(computeUnits));
}

// Walks up from url to the nearest component equal to name and returns its parent: for
// "/cache/models/base/v2" and name "base", "v2" is passed over and "/cache/models" comes back. A
// path of fewer than two components, or one whose only match is its first component, gives
// nothing.
std::optional<fs::path> ModelInfo::findBaseFolder(const fs::path& url) const {
    const auto count = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
    fs::path current = url;
    if (count(current) < 2)
        return std::nullopt;
    while (count(current) > 1) {
        if (current.filename() == name)
            return current.parent_path();
        current = current.parent_path();
    }
    return std::nullopt;
}

ModelDownloader::ModelDownloader(ModelDownloadConfig config) : config_(std::move(config)) {}

// Leaves downloadBase and modelFolder unset, so only the per-call arguments can supply them.
ModelDownloader::ModelDownloader(const std::string& endpoint, const std::string& repoName,
                                 std::optional<std::string> modelToken, const std::string& revision,
                                 bool useBackgroundSession)
    : ModelDownloader(ModelDownloadConfig{.downloadBase = std::nullopt,
                                          .modelRepo = repoName,
                                          .modelToken = std::move(modelToken),
                                          .modelFolder = std::nullopt,
                                          .useBackgroundSession = useBackgroundSession,
                                          .endpoint = endpoint,
                                          .revision = revision}) {}

// A per-call base wins over the configured one; with neither, the HubApi gets no base.
std::optional<fs::path> ModelDownloader::resolvedDownloadBase(
    const std::optional<fs::path>& downloadBase) const {
    if (downloadBase)
        return downloadBase;
    if (config_.downloadBase)
        return fs::path(*config_.downloadBase);
    return std::nullopt;
}

// A client is built per call, so each carries the base and offline mode of that call.
hub::HubApi ModelDownloader::hubClient(const std::optional<fs::path>& downloadBase,
                                       std::optional<bool> useOfflineMode) const {
    return hub::HubApi(hub::HubApi::Options{.downloadBase = downloadBase,
                                            .hubToken = config_.modelToken,
                                            .endpoint = config_.endpoint,
                                            .useBackgroundSession = config_.useBackgroundSession,
                                            .useOfflineMode = useOfflineMode});
}

hub::Repo ModelDownloader::repo() const {
    return hub::Repo(config_.modelRepo, hub::RepoType::models);
}

// Returns the snapshot folder of the files matching the model's glob at the configured revision.
fs::path ModelDownloader::downloadModel(const ModelInfo& modelInfo,
                                        const std::optional<fs::path>& downloadBase,
                                        std::optional<bool> useOfflineMode,
                                        std::stop_token stop) const {
    const std::string glob = modelInfo.downloadPattern();
    const hub::HubApi hubApi = hubClient(resolvedDownloadBase(downloadBase), useOfflineMode);
    // An unset offline mode counts as online here.
    if (useOfflineMode.value_or(false)) {
        Logging::debug(fmt::format(
            "{}Searching for models matching \"{}\" in Repo(id: \"{}\", type: Hub.RepoType.{})",
            kPrefix, glob, config_.modelRepo, hub::rawValue(hub::RepoType::models)));
        // Listing first makes an offline request with nothing matching fail with a message naming
        // the glob and the repository.
        if (hubApi.getFilenames(repo(), config_.revision, {glob}, stop).empty()) {
            throw ModelDownloaderError::modelUnavailable(
                fmt::format("No models found matching \"{}\" in {}", glob, config_.modelRepo));
        }
        Logging::debug(Logging::Separator{""}, kPrefix, "Downloading model ", glob,
                       " with offline mode: true");
    } else {
        Logging::debug(Logging::Separator{""}, kPrefix, "Downloading model ", glob,
                       " with offline mode: false");
    }
    // When the client reports itself offline, the snapshot bypasses ModelCache and so skips its
    // record keeping and in-use marking.
    if (hubApi.isOffline()) {
        return hubApi.snapshot(repo(), config_.revision, std::vector<std::string>{glob},
                               hub::HubApi::ProgressHandler{}, stop);
    }
    // ModelCache hands the callback the per-file globs it still needs; the callback captures
    // hubApi by reference, which holds because the snapshot returns before this function does.
    return ModelCache(hubApi.downloadBase())
        .snapshot(
            hubApi, repo(), config_.revision, {glob},
            [&](const std::vector<std::string>& globs) {
                hubApi.snapshot(repo(), config_.revision, globs, hub::HubApi::ProgressHandler{},
                                stop);
            },
            stop);
}

fs::path ModelDownloader::localRepoLocation(const std::optional<fs::path>& downloadBase) const {
    return hubClient(resolvedDownloadBase(downloadBase), std::nullopt).localRepoLocation(repo());
}

// Looks for the model file right under the model's path in the download. Failing that, it asks
// ModelCache for the download's model folder, which may convert a checkpoint or fall back on a
// conversion whose weights were released, and looks there. ModelCache may throw ModelError on this
// second step.
std::optional<fs::path> ModelDownloader::modelInDownload(const hub::HubApi& hubApi,
                                                         const fs::path& root,
                                                         const std::string& name,
                                                         const ModelInfo& modelInfo) const {
    const fs::path folder = modelInfo.modelURL(root);
    if (auto url = modelURLIfExists(folder, name))
        return url;
    // A checkpoint, or what is left of one whose conversion holds its weights.
    const auto converted = ModelCache(hubApi.downloadBase()).modelFolderOfDownload(folder);
    return converted ? modelURLIfExists(*converted, name) : std::nullopt;
}

// Tries, in order, the model folder (the argument, then the configuration), the cache through an
// offline-mode download, and, only when download is true, a real download. The callback hears
// downloaded on a cache hit, and downloading then downloaded around a real download; a download
// that fails reports nothing more.
fs::path ModelDownloader::resolveModel(const std::string& name, const ModelInfo& modelInfo,
                                       const std::optional<fs::path>& modelFolder,
                                       const std::optional<fs::path>& downloadBase, bool download,
                                       const StateCallback& modelStateCallback,
                                       std::stop_token stop) const {
    const std::optional<fs::path> folder =
        modelFolder
            ? modelFolder
            : (config_.modelFolder ? std::optional<fs::path>(*config_.modelFolder) : std::nullopt);
    if (folder) {
        // A model folder that lacks the model is not an error; the search goes on to the cache.
        if (auto url = modelURLIfExists(modelInfo.modelURL(*folder), name)) {
            Logging::debug(Logging::Separator{""}, kPrefix, "Found ", name, " in model folder");
            return *url;
        }
    }
    const std::optional<fs::path> base = resolvedDownloadBase(downloadBase);
    const hub::HubApi hubApi = hubClient(base, std::nullopt);
    try {
        // Offline mode forces the listing check in downloadModel, so a repository with nothing
        // matching throws and falls through to the code below.
        const fs::path cached = downloadModel(modelInfo, base, true, stop);
        if (auto url = modelInDownload(hubApi, cached, name, modelInfo)) {
            Logging::debug(Logging::Separator{""}, kPrefix, "Found existing ", name, " in cache");
            if (modelStateCallback)
                modelStateCallback(ModelState::downloaded);
            return *url;
        }
    } catch (const std::exception&) {
        // The cache could not answer; the download below decides.
    }
    // Without download, a cache miss and a failing cache probe both end here.
    if (!download) {
        throw ModelDownloaderError::modelUnavailable("No model found for " + name +
                                                     " (download disabled)");
    }
    if (modelStateCallback)
        modelStateCallback(ModelState::downloading);
    // Leaving offline mode unset lets downloadModel take the online path.
    const fs::path downloaded = downloadModel(modelInfo, base, std::nullopt, stop);
    if (auto url = modelInDownload(hubApi, downloaded, name, modelInfo)) {
        Logging::debug(Logging::Separator{""}, kPrefix, "Downloaded ", name);
        if (modelStateCallback)
            modelStateCallback(ModelState::downloaded);
        return *url;
    }
    // Reached when the download succeeded but neither it nor its converted folder holds the model
    // file.
    throw ModelDownloaderError::modelUnavailable("No model found for " + name);
}

std::string ModelDownloader::resolveModelPath(const std::string& name, const ModelInfo& modelInfo,
                                              const std::optional<fs::path>& modelFolder,
                                              const std::optional<fs::path>& downloadBase,
                                              bool download,
                                              const StateCallback& modelStateCallback,
                                              std::stop_token stop) const {
    return resolveModel(name, modelInfo, modelFolder, downloadBase, download, modelStateCallback,
                        stop)
        .string();
}

// Tries a released conversion first, then checks the patterns against the local repository folder,
// and downloads only when both fail and download is true. The results of the latter two steps pass
// through handOn, so callers get a model folder rather than a raw checkpoint.
fs::path ModelDownloader::resolveRepo(const std::vector<std::string>& patterns,
                                      const std::optional<fs::path>& downloadBase, bool download,
                                      const ProgressCallback& progressCallback,
                                      std::stop_token stop) const {
    const std::optional<fs::path> base = resolvedDownloadBase(downloadBase);
    const hub::HubApi local = hubClient(base, std::nullopt);
    const fs::path location = local.localRepoLocation(repo());
    const ModelCache cache(local.downloadBase());
    // A repository that is a checkpoint hands on its converted model folder.
    const auto handOn = [&](const fs::path& folder) {
        if (!ml::isCheckpointFolder(folder))
            return folder;
        return *cache.modelFolderOfDownload(folder);
    };
    // A checkpoint converted before needs neither the hub nor its weights again.
    if (const std::optional<fs::path> converted = cache.releasedConversion(location)) {
        Logging::debug(Logging::Separator{""}, kPrefix, "Converted model found in local cache at ",
                       converted->string());
        return *converted;
    }
    // The check is shallow: each pattern needs only a non-empty folder at its glob-free prefix.
    if (patternsExistLocally(patterns, location)) {
        Logging::debug(Logging::Separator{""}, kPrefix, "All models found in local cache at ",
                       location.string());
        return handOn(location);
    }
    if (!download) {
        throw ModelDownloaderError::modelUnavailable(
            "No local models found for repo '" + config_.modelRepo + "' and download is disabled.");
    }
    Logging::info(fmt::format("{}Downloading {} model(s) from {}...", kPrefix, patterns.size(),
                              config_.modelRepo));
    // ModelCache decides which files still need fetching; a missing progress callback is replaced
    // by one that ignores progress.
    const fs::path folder = cache.snapshot(
        local, repo(), config_.revision, patterns,
        [&](const std::vector<std::string>& globs) {
            local.snapshot(repo(), config_.revision, globs,
                           progressCallback
                               ? progressCallback
                               : hub::HubApi::ProgressHandler([](const hub::Progress&) {}),
                           stop);
        },
        stop);
    Logging::info(Logging::Separator{""}, kPrefix, "Download complete: ", folder.string());
    return handOn(folder);
}

// The base is resolved as for downloads, so the same base arguments reach the same cache that
// resolved the model.
bool ModelDownloader::releaseDownloadedWeights(const fs::path& loaded,
                                               const std::optional<fs::path>& downloadBase) const {
    return ModelCache(hubClient(resolvedDownloadBase(downloadBase), std::nullopt).downloadBase())
        .releaseDownloadedWeights(loaded);
}

// Lists the repository's filenames matching the patterns at the configured revision; offline mode
// is left unset.
std::vector<std::string> ModelDownloader::fetchFilenames(
    const std::vector<std::string>& patterns, const std::optional<fs::path>& downloadBase,
    std::stop_token stop) const {
    return hubClient(resolvedDownloadBase(downloadBase), std::nullopt)
        .getFilenames(repo(), config_.revision, patterns, stop);
}

// detectModelURL picks the candidate path for name inside folder; that path is returned only when
// something exists there.
std::optional<fs::path> ModelDownloader::modelURLIfExists(const fs::path& folder,
                                                          const std::string& name) const {
    const fs::path url = ModelUtilities::detectModelURL(folder, name);
    if (existsAt(url))
        return url;
    return std::nullopt;
}

}  // namespace vevidocore
