#include "vevidocore/ModelCache.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <system_error>

#include "ml/ModelError.h"
#include "ml/whisper/CheckpointConversion.h"
#include "vevidocore/Logging.h"

namespace vevidocore {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWeightsName = "model.safetensors";
// Written into a conversion of a download once the download's weights are gone: the weights'
// download record and size then, and what the rest of the download looked like.
constexpr const char* kReleasedName = ".weights-released";

[[noreturn]] void fail(const std::string& message) {
    throw ml::ModelError(ml::ModelError::Case::io, message);
}

fs::path normal(const fs::path& path) {
    std::error_code ec;
    return fs::absolute(path, ec).lexically_normal();
}

// `path` below `root`, or nothing when it lies elsewhere.
std::optional<fs::path> below(const fs::path& path, const fs::path& root) {
    const fs::path relative = normal(path).lexically_relative(normal(root));
    if (relative.empty() || relative == "." || *relative.begin() == "..") {
        return std::nullopt;
    }
    return relative;
}

// Whether `path`, or a folder on the way to it from `base`, is a symbolic link.
bool reachedThroughLink(const fs::path& base, const fs::path& path) {
    const std::optional<fs::path> relative = below(path, base);
    if (!relative) {
        return true;
    }
    fs::path current = normal(base);
    for (const fs::path& part : *relative) {
        current /= part;
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(current, ec);
        if (ec || !fs::exists(status)) {
            return false;
        }
        if (fs::is_symlink(status)) {
            return true;
        }
    }
    return false;
}

bool isThere(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Which file is at `path` now: device, inode, size and modification time; empty when none.
std::string identity(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return {};
    }
    return fmt::format("{} {} {} {}.{}\n", status.st_dev, status.st_ino, status.st_size,
                       status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
}

// The hub client's download record of a file of a repository.
fs::path recordPath(const fs::path& repository, const std::string& name) {
    return repository / ".cache" / "modelhub" / "download" / (name + ".metadata");
}

// The download record of the weights in `download`, found in the repository folder that holds
// it, at most as far up as the base.
std::optional<fs::path> weightsRecord(const fs::path& base, const fs::path& download) {
    fs::path folder = normal(download);
    fs::path name = kWeightsName;
    const fs::path root = normal(base);
    while (below(folder, root)) {
        const fs::path record = recordPath(folder, name.string());
        if (isThere(record)) {
            return record;
        }
        name = folder.filename() / name;
        folder = folder.parent_path();
    }
    return std::nullopt;
}

// A record's commit and entity tag: its first two lines, trimmed.
std::pair<std::string, std::string> readRecord(const fs::path& record) {
    std::istringstream in(
        ml::readConversionRecord(record.parent_path(), record.filename().string()));
    std::string commit;
    std::string etag;
    std::getline(in, commit);
    std::getline(in, etag);
    const auto trim = [](std::string text) {
        const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
        text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
        text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
        return text;
    };
    return {trim(commit), trim(etag)};
}

}  // namespace

ModelCache::ModelCache(fs::path downloadBase) : base_(normal(downloadBase)) {}

fs::path ModelCache::conversionOfDownload(const fs::path& folder) const {
    const std::optional<fs::path> relative = below(folder, base_);
    if (!relative) {
        fail(fmt::format("{}: not inside the download folder {}", folder.string(), base_.string()));
    }
    return base_ / "converted" / *relative;
}

fs::path ModelCache::conversionOfFolder(const fs::path& folder) const {
    return base_ / "converted" / "folders" / normal(folder).relative_path();
}

// Beside a conversion of a download: which weights file the hub client itself last wrote there.
static fs::path fetchedNote(const fs::path& conversion) {
    return conversion.parent_path() / ("." + conversion.filename().string() + ".fetched");
}

std::optional<fs::path> ModelCache::releasedConversion(const fs::path& folder) const {
    if (ml::isModelFolder(folder) || isThere(folder / kWeightsName) || !below(folder, base_)) {
        return std::nullopt;
    }
    const fs::path conversion = conversionOfDownload(folder);
    if (!ml::isWholeConversion(conversion)) {
        return std::nullopt;
    }
    const std::string record = ml::readConversionRecord(conversion, kReleasedName);
    std::size_t start = 0;
    for (int line = 0; line < 3 && start != std::string::npos; ++line) {
        start = record.find('\n', start);
        start = start == std::string::npos ? start : start + 1;
    }
    if (start == std::string::npos ||
        record.substr(start) != ml::checkpointFingerprint(folder, false)) {
        return std::nullopt;
    }
    return conversion;
}

std::optional<fs::path> ModelCache::modelFolderOfDownload(const fs::path& folder) const {
    if (ml::isModelFolder(folder)) {
        return folder;
    }
    std::error_code ec;
    if (!fs::is_regular_file(folder / "config.json", ec)) {
        return std::nullopt;
    }
    if (std::optional<fs::path> released = releasedConversion(folder)) {
        return released;
    }
    if (!ml::isCheckpointFolder(folder)) {
        return std::nullopt;
    }
    return ml::convertCheckpointOnce(folder, conversionOfDownload(folder));
}

fs::path ModelCache::modelFolderOfCheckpoint(const fs::path& folder) const {
    if (ml::isModelFolder(folder)) {
        return folder;
    }
    if (!ml::isCheckpointFolder(folder)) {
        fail(folder.string() +
             " holds neither a model (TextDecoder.mlmodelc) nor a checkpoint (config.json and "
             "model.safetensors)");
    }
    return ml::convertCheckpointOnce(folder, conversionOfFolder(folder));
}

bool ModelCache::releaseDownloadedWeights(const fs::path& modelFolder) const {
    // Weights that cannot go only take room: the model has loaded all the same.
    try {
        return release(modelFolder);
    } catch (const std::exception& e) {
        Logging::error("Cannot release the downloaded weights of " + modelFolder.string() + ": " +
                       e.what());
        return false;
    }
}

bool ModelCache::release(const fs::path& modelFolder) const {
    const std::optional<fs::path> relative = below(modelFolder, base_ / "converted");
    if (!relative || *relative->begin() == "folders") {
        return false;
    }
    const fs::path download = base_ / *relative;
    const fs::path conversion = conversionOfDownload(download);
    const fs::path weights = download / kWeightsName;
    const ml::ConversionLock lock(conversion);
    const auto keep = [&](const std::string& why) {
        Logging::debug("Keeping " + weights.string() + ": " + why);
        return false;
    };
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(weights, ec))) {
        return false;
    }
    if (reachedThroughLink(base_, weights) ||
        fs::canonical(weights, ec) != fs::canonical(base_, ec) / *relative / kWeightsName) {
        return keep("it is reached through a symbolic link");
    }
    const std::optional<fs::path> record = weightsRecord(base_, download);
    if (!record) {
        return keep("the hub client has no record of downloading it");
    }
    const auto [commit, etag] = readRecord(*record);
    if (!hub::HubApi::isValidHash(commit, hub::HubApi::commitHashPattern) ||
        !hub::HubApi::isValidHash(etag, hub::HubApi::sha256Pattern)) {
        return keep("its download record names no commit and checksum");
    }
    const std::string written = ml::readConversionRecord(
        fetchedNote(conversion).parent_path(), fetchedNote(conversion).filename().string());
    if (identity(weights) != written) {
        return keep("it is not the file the hub client wrote");
    }
    if (!ml::isConversionOf(conversion, download)) {
        return keep("its conversion in " + conversion.string() + " is not of it as it is now");
    }
    try {
        ml::requireEveryTensor(download, conversion);
        if (hub::HubApi::computeFileHash(weights) != etag) {
            return keep("its content is not what its download record says");
        }
        // Another download may have put a new file in its place while it was read.
        if (identity(weights) != written) {
            return keep("it changed while it was checked");
        }
        ml::writeConversionRecord(
            conversion, kReleasedName,
            fmt::format("commit {}\netag {}\nsize {}\n", commit, etag, fs::file_size(weights)) +
                ml::checkpointFingerprint(download, false));
        if (!fs::remove(weights, ec) || ec) {
            Logging::error("Cannot remove " + weights.string() +
                           " after its conversion: " + ec.message());
            return false;
        }
        ml::syncToDisk(download);
    } catch (const std::exception& e) {
        return keep(e.what());
    }
    Logging::info("Removed the downloaded " + weights.string() + ": the conversion in " +
                  conversion.string() + " holds them");
    return true;
}

std::string ModelCache::exactGlob(const std::string& name) {
    std::string glob;
    for (const char c : name) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            glob += '\\';
        }
        glob += c;
    }
    return glob;
}

fs::path ModelCache::snapshot(const hub::HubApi& hub, const hub::Repo& repo,
                              const std::string& revision, const std::vector<std::string>& globs,
                              const Fetch& fetch, std::stop_token stop) const {
    const fs::path repository = hub.localRepoLocation(repo);
    const std::vector<std::string> names = hub.getFilenames(repo, revision, globs, stop);
    const auto isWeights = [](const std::string& name) {
        return fs::path(name).filename() == kWeightsName;
    };
    // Fetches the names, noting which weights files the hub client wrote.
    const auto fetchNoting = [&](const std::vector<std::string>& wanted) {
        if (wanted.empty()) {
            return;
        }
        std::vector<std::string> before;
        std::vector<std::string> exact;
        for (const std::string& name : wanted) {
            before.push_back(identity(repository / name));
            exact.push_back(exactGlob(name));
        }
        fetch(exact);
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            const fs::path file = repository / wanted[i];
            const std::string after = identity(file);
            if (isWeights(wanted[i]) && !after.empty() && after != before[i]) {
                // Without the note the weights only stay: no reason to fail the download.
                try {
                    const fs::path note = fetchedNote(conversionOfDownload(file.parent_path()));
                    std::error_code ec;
                    fs::create_directories(note.parent_path(), ec);
                    ml::writeConversionRecord(note.parent_path(), note.filename().string(), after);
                } catch (const std::exception& e) {
                    Logging::error(e.what());
                }
            }
        }
    };

    std::vector<std::string> wanted;
    std::vector<std::string> released;
    for (const std::string& name : names) {
        const fs::path file = repository / name;
        if (reachedThroughLink(base_, file) ||
            (isThere(file) && !isThere(recordPath(repository, name)))) {
            Logging::info(
                fmt::format("{} is not a download of {}: left as it is", file.string(), repo.id));
            continue;
        }
        if (isWeights(name) && releasedConversion(file.parent_path())) {
            released.push_back(name);
        } else {
            wanted.push_back(name);
        }
    }
    // Released weights stay released while the hub serves them as they were.
    std::erase_if(released, [&](const std::string& name) {
        const std::vector<hub::HubApi::FileMetadata> remote =
            hub.getFileMetadata(repo, revision, {exactGlob(name)}, stop);
        const fs::path record = recordPath(repository, name);
        const auto [commit, etag] = readRecord(record);
        if (remote.size() != 1 || remote.front().etag != etag) {
            wanted.push_back(name);
            return true;
        }
        if (remote.front().commitHash && *remote.front().commitHash != commit) {
            hub.writeDownloadMetadata(*remote.front().commitHash, etag, record);
        }
        return false;
    });
    fetchNoting(wanted);
    // Another file of a released download changed: its conversion is made again, from the
    // weights.
    std::vector<std::string> again;
    for (const std::string& name : released) {
        if (!releasedConversion((repository / name).parent_path())) {
            again.push_back(name);
        }
    }
    fetchNoting(again);
    return repository;
}

}  // namespace vevidocore
