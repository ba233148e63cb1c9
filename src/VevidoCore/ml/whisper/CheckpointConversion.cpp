#include "ml/whisper/CheckpointConversion.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "LeftBehind.h"
#include "ml/ModelBundle.h"
#include "ml/ModelError.h"
#include "ml/Safetensors.h"
#include "ml/whisper/WhisperConverter.h"
#include "vevidocore/FileReading.h"
#include "vevidocore/Logging.h"
#include "vevidocore/TemporaryPaths.h"

namespace ml {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStampName = ".converted-from";
// Written into a conversion of a download once the download's weights are gone: what the rest of
// the downloaded folder looked like then.
constexpr const char* kReleasedName = ".weights-released";
constexpr const char* kWeightsName = "model.safetensors";

[[noreturn]] void fail(const std::string& message) {
    throw ModelError(ModelError::Case::io, message);
}

// What identifies the checkpoint as it is now: every file the conversion reads or copies, with
// size and modification time. A new download of any of them changes it.
// Without `withWeights` the weights are left out, as they are once a download has released them.
std::string fingerprint(const fs::path& checkpoint, bool withWeights = true) {
    std::ostringstream text;
    text << "checkpoint " << fs::absolute(checkpoint).lexically_normal().string() << "\n";
    for (const char* name : {"config.json", "model.safetensors", "generation_config.json",
                             "tokenizer.json", "tokenizer_config.json"}) {
        if (!withWeights && std::string_view(name) == kWeightsName) {
            continue;
        }
        std::error_code ec;
        const fs::path file = checkpoint / name;
        const auto size = fs::file_size(file, ec);
        if (ec) {
            continue;
        }
        const auto time = fs::last_write_time(file, ec);
        text << name << " " << size << " " << time.time_since_epoch().count() << "\n";
    }
    return text.str();
}

// The text of one of the records a conversion leaves; empty when it cannot be read whole.
std::string readSmallFile(const fs::path& path) {
    std::error_code ec;
    return vevidocore::readFileBytes(path, std::size_t{1} << 16, ec).value_or(std::string());
}

// An exclusive lock on a file beside the destination, held for the object's life. Other
// processes converting the same checkpoint wait for it; the lock goes with the process.
class FolderLock {
public:
    explicit FolderLock(const fs::path& lockFile)
        : fd_(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0) {
            fail(fmt::format("{}: cannot be opened: {}", lockFile.string(), std::strerror(errno)));
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int error = errno;
                ::close(fd_);
                fail(fmt::format("{}: cannot be locked: {}", lockFile.string(),
                                 std::strerror(error)));
            }
        }
    }
    ~FolderLock() { ::close(fd_); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

// Removes a folder on destruction unless released; a program ended by a signal removes it too.
class TemporaryFolder {
public:
    explicit TemporaryFolder(fs::path path)
        : path_(std::move(path)),
          registration_(vevidocore::TemporaryPaths::create([&] { return path_; })) {}
    ~TemporaryFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const fs::path& path() const { return path_; }
    // Keeps the folder: it has been moved into place.
    void release() {
        path_.clear();
        registration_ = {};
    }

private:
    fs::path path_;
    vevidocore::TemporaryPaths::Registration registration_;
};

}  // namespace

bool isCheckpointFolder(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / "config.json", ec) &&
           fs::is_regular_file(folder / "model.safetensors", ec) && !isModelFolder(folder);
}

bool isModelFolder(const fs::path& folder) {
    std::error_code ec;
    return fs::is_directory(folder / "TextDecoder.mlmodelc", ec);
}

namespace {

// The names of what a conversion into `destination` builds beside it: ".<name>.converting-" and
// the converting process's id.
std::string temporaryPrefix(const fs::path& destination) {
    return "." + destination.filename().string() + ".converting-";
}

// Converts the checkpoint into a temporary folder beside `destination`, lets `complete` add to
// it, and puts it in the destination's place in one step. A destination already there is
// replaced only when it is empty or a model folder: any other folder is the user's, not ours to
// drop.
void convertBeside(const fs::path& checkpoint, const fs::path& destination,
                   const std::function<void(const fs::path&)>& complete) {
    WhisperConverter::requireApart(checkpoint, destination);
    std::error_code ec;
    if (fs::exists(destination, ec) && !isModelFolder(destination) &&
        !(fs::is_directory(destination, ec) && fs::is_empty(destination, ec))) {
        fail(
            fmt::format("{} is there and is not a model folder: give a new folder, or one that "
                        "an earlier conversion made",
                        destination.string()));
    }
    const fs::path parent = destination.parent_path();
    const std::string prefix = temporaryPrefix(destination) + std::to_string(::getpid());
    TemporaryFolder temporary(parent / prefix);
    WhisperConverter::convert(checkpoint, temporary.path());
    complete(temporary.path());
    // An older destination trades places with the new one in one step, and goes with the
    // temporary folder it now is; there is no moment without a model folder in place.
    if (fs::exists(destination, ec)) {
        if (::renameat2(AT_FDCWD, temporary.path().c_str(), AT_FDCWD, destination.c_str(),
                        RENAME_EXCHANGE) == 0) {
            return;
        }
        if (errno != EINVAL && errno != ENOSYS) {
            fail(fmt::format("{}: cannot be replaced: {}", destination.string(),
                             std::strerror(errno)));
        }
        // A file system that cannot exchange: the older one steps aside first.
        const fs::path previous = parent / (prefix + ".old");
        fs::rename(destination, previous, ec);
        if (ec) {
            fail(fmt::format("{}: cannot be replaced: {}", destination.string(), ec.message()));
        }
        fs::rename(temporary.path(), destination, ec);
        if (ec) {
            fail(fmt::format("{}: cannot be written: {}", destination.string(), ec.message()));
        }
        temporary.release();
        fs::remove_all(previous, ec);
        return;
    }
    fs::rename(temporary.path(), destination, ec);
    if (ec) {
        fail(fmt::format("{}: cannot be written: {}", destination.string(), ec.message()));
    }
    temporary.release();
}

// The destination as an absolute path that names the folder itself ("out/" and "." have no name
// of their own to build a temporary one beside).
fs::path folderPath(const fs::path& destination) {
    fs::path path = fs::absolute(destination).lexically_normal();
    return path.filename().empty() ? path.parent_path() : path;
}

// The folder that will hold `destination`, made when missing.
fs::path makeParent(const fs::path& destination) {
    const fs::path parent = destination.parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
        fail(fmt::format("{}: cannot be created: {}", parent.string(), ec.message()));
    }
    return parent;
}

// The lock that every conversion into `destination` holds, its parent folder made first.
FolderLock lockDestination(const fs::path& destination) {
    return FolderLock(makeParent(destination) / ("." + destination.filename().string() + ".lock"));
}

// convertCheckpointOnce with the destination's lock held.
void convertLocked(const fs::path& checkpoint, const fs::path& destination) {
    const fs::path parent = destination.parent_path();
    const std::string stamp = fingerprint(checkpoint);
    if (isModelFolder(destination) && readSmallFile(destination / kStampName) == stamp) {
        return;
    }
    // Whoever holds the lock is the only one converting: what other runs left behind is stale.
    const std::string prefix = temporaryPrefix(destination);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
        if (entry.path().filename().string().starts_with(prefix)) {
            fs::remove_all(entry.path(), ec);
        }
    }

    vevidocore::Logging::info("Converting the checkpoint in " + checkpoint.string() + " into " +
                              destination.string());
    convertBeside(checkpoint, destination, [&](const fs::path& converted) {
        std::ofstream out(converted / kStampName, std::ios::binary | std::ios::trunc);
        out << stamp;
        if (!out.flush()) {
            fail(fmt::format("{}: cannot be written", (converted / kStampName).string()));
        }
    });
}

// Every tensor of the checkpoint that a stage loads, counted in elements, against what the
// conversion holds: the download's weights go only when nothing of them is missing.
void verifyConversion(const fs::path& checkpoint, const fs::path& destination) {
    const auto elements = [](const SafetensorsFile& file, auto&& wanted) {
        std::size_t tensors = 0;
        std::size_t count = 0;
        for (const SafetensorsTensor& tensor : file.tensors()) {
            if (wanted(tensor.name)) {
                ++tensors;
                count += tensor.elementCount();
            }
        }
        return std::pair(tensors, count);
    };
    try {
        const SafetensorsFile source(checkpoint / kWeightsName);
        const auto staged = elements(source, [](std::string_view name) {
            return name.starts_with("model.encoder.") || name.starts_with("model.decoder.") ||
                   name.starts_with("proj_out.");
        });
        std::pair<std::size_t, std::size_t> converted{0, 0};
        for (const char* stage : {"AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"}) {
            const fs::path bundle = destination / stage;
            const ModelBundle description = ModelBundle::read(bundle);
            if (!description.weights) {
                fail(fmt::format("{}: names no weights", (bundle / "model.json").string()));
            }
            const auto part = elements(SafetensorsFile(bundle / *description.weights),
                                       [](std::string_view) { return true; });
            converted.first += part.first;
            converted.second += part.second;
        }
        if (converted != staged) {
            fail(fmt::format("{}: holds {} tensors of {} values where {} holds {} of {}",
                             destination.string(), converted.first, converted.second,
                             (checkpoint / kWeightsName).string(), staged.first, staged.second));
        }
    } catch (const SafetensorsError& e) {
        fail(e.what());
    }
}

}  // namespace

void convertCheckpointInto(const fs::path& checkpoint, const fs::path& folder) {
    const fs::path destination = folderPath(folder);
    const fs::path parent = makeParent(destination);
    detail::removeLeftBehind(parent, temporaryPrefix(destination), ".old");
    convertBeside(checkpoint, destination, [](const fs::path&) {});
}

fs::path convertCheckpointOnce(const fs::path& checkpoint, const fs::path& destination) {
    const FolderLock lock = lockDestination(destination);
    convertLocked(checkpoint, destination);
    return destination;
}

namespace {

fs::path conversionOfDownload(const fs::path& folder, const fs::path& cacheRoot) {
    const fs::path relative = fs::absolute(folder).lexically_normal().lexically_relative(
        fs::absolute(cacheRoot).lexically_normal());
    if (relative.empty() || *relative.begin() == "..") {
        fail(fmt::format("{}: not inside the download folder {}", folder.string(),
                         cacheRoot.string()));
    }
    return cacheRoot / "converted" / relative;
}

// The conversion stands in for the download's weights when they were released after it and
// nothing else of the download changed since.
bool standsInForWeights(const fs::path& folder, const fs::path& destination) {
    std::error_code ec;
    return !fs::exists(folder / kWeightsName, ec) && isModelFolder(destination) &&
           readSmallFile(destination / kReleasedName) == fingerprint(folder);
}

}  // namespace

std::optional<fs::path> releasedConversion(const fs::path& folder, const fs::path& cacheRoot) {
    std::error_code ec;
    if (isModelFolder(folder) || !fs::is_regular_file(folder / "config.json", ec)) {
        return std::nullopt;
    }
    const fs::path destination = conversionOfDownload(folder, cacheRoot);
    if (standsInForWeights(folder, destination)) {
        return destination;
    }
    return std::nullopt;
}

std::optional<fs::path> modelFolderFromDownload(const fs::path& folder, const fs::path& cacheRoot) {
    if (isModelFolder(folder)) {
        return folder;
    }
    std::error_code ec;
    if (!fs::is_regular_file(folder / "config.json", ec)) {
        return std::nullopt;
    }
    const fs::path destination = conversionOfDownload(folder, cacheRoot);
    const FolderLock lock = lockDestination(destination);
    if (standsInForWeights(folder, destination)) {
        return destination;
    }
    if (!isCheckpointFolder(folder)) {
        return std::nullopt;
    }
    convertLocked(folder, destination);
    verifyConversion(folder, destination);
    // The download's weights are the conversion's again: keeping both would take twice the
    // model's size on disk. The record of what else was downloaded lets the conversion stand in
    // for them until the download changes; it is written first, so that weights that cannot be
    // removed are only found again and released at the next look.
    const fs::path record = destination / kReleasedName;
    {
        std::ofstream out(record, std::ios::binary | std::ios::trunc);
        out << fingerprint(folder, false);
        if (!out.flush()) {
            fail(fmt::format("{}: cannot be written", record.string()));
        }
    }
    if (!fs::remove(folder / kWeightsName, ec) || ec) {
        vevidocore::Logging::error("Cannot remove " + (folder / kWeightsName).string() +
                                   " after its conversion: " + ec.message());
    }
    return destination;
}

}  // namespace ml
