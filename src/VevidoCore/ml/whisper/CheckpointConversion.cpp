#include "ml/whisper/CheckpointConversion.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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
// What a conversion wrote, one entry a line: the record that tells a folder of ours from the
// user's, and a whole conversion from a damaged one.
constexpr const char* kListName = ".converted-files";
constexpr const char* kWeightsName = "model.safetensors";
constexpr std::size_t kRecordLimit = 1 << 16;

[[noreturn]] void fail(const std::string& message) {
    throw ModelError(ModelError::Case::io, message);
}

// The text of one of the records a conversion leaves; empty when it cannot be read whole.
std::string readSmallFile(const fs::path& path) {
    std::error_code ec;
    return vevidocore::readFileBytes(path, kRecordLimit, ec).value_or(std::string());
}

// Whether anything, a dangling link too, is at `path`.
bool isPresent(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Flushes a file or folder to disk.
void syncPath(const fs::path& path) {
    const vevidocore::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) {
        fail(fmt::format("{}: cannot be opened: {}", path.string(), std::strerror(errno)));
    }
    const int result = ::fsync(file.get());
    const int error = errno;
    if (result != 0 && error != EINVAL) {
        fail(fmt::format("{}: cannot be written to disk: {}", path.string(), std::strerror(error)));
    }
}

// Every file and folder below `folder`, and the folder itself, flushed to disk.
void syncTree(const fs::path& folder) {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
        if (!entry.is_symlink(ec)) {
            syncPath(entry.path());
        }
    }
    if (ec) {
        fail(fmt::format("{}: cannot be read: {}", folder.string(), ec.message()));
    }
    syncPath(folder);
}

// What a folder holds, one line an entry: "d PATH" for a folder, "f SIZE PATH" for a file and
// "l PATH" for anything else, paths relative and sorted; the list itself is left out.
std::vector<std::string> contentsOf(const fs::path& folder) {
    std::vector<std::string> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path relative = it->path().lexically_relative(folder);
        if (relative == kListName) {
            continue;
        }
        std::error_code kind;
        const fs::file_status status = it->symlink_status(kind);
        if (fs::is_directory(status)) {
            entries.push_back("d " + relative.string());
        } else if (fs::is_regular_file(status)) {
            entries.push_back(fmt::format("f {} {}", it->file_size(kind), relative.string()));
        } else {
            entries.push_back("l " + relative.string());
        }
    }
    if (ec) {
        fail(fmt::format("{}: cannot be read: {}", folder.string(), ec.message()));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The list a conversion wrote into `folder`, or nothing.
std::optional<std::vector<std::string>> listOf(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(folder / kListName, ec))) {
        return std::nullopt;
    }
    std::vector<std::string> entries;
    std::istringstream in(readSmallFile(folder / kListName));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            entries.push_back(line);
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

void writeList(const fs::path& folder) {
    std::string text;
    for (const std::string& entry : contentsOf(folder)) {
        text += entry + "\n";
    }
    writeConversionRecord(folder, kListName, text);
}

// The path of the entry of a list line.
std::string entryPath(const std::string& entry) {
    if (entry.starts_with("f ")) {
        const std::size_t blank = entry.find(' ', 2);
        return blank == std::string::npos ? std::string() : entry.substr(blank + 1);
    }
    return entry.substr(std::min<std::size_t>(2, entry.size()));
}

// The first thing in `folder` that its list does not name as it is, or nothing when the folder
// holds exactly what the conversion wrote.
std::optional<std::string> strayIn(const fs::path& folder, const std::vector<std::string>& list) {
    const std::vector<std::string> now = contentsOf(folder);
    const std::set<std::string> listed(list.begin(), list.end());
    for (const std::string& entry : now) {
        if (!listed.contains(entry)) {
            return entryPath(entry);
        }
    }
    if (now.size() != list.size()) {
        return std::string(kListName);
    }
    return std::nullopt;
}

// Removes what the list names and the list, deepest first; anything else stays, and so do the
// folders that hold it.
void removeListed(const fs::path& folder, const std::vector<std::string>& list) {
    std::vector<std::string> paths;
    for (const std::string& entry : list) {
        if (const std::string path = entryPath(entry); !path.empty()) {
            paths.push_back(path);
        }
    }
    std::sort(paths.rbegin(), paths.rend());
    std::error_code ec;
    for (const std::string& path : paths) {
        fs::remove(folder / path, ec);
    }
    fs::remove(folder / kListName, ec);
    if (!fs::remove(folder, ec)) {
        vevidocore::Logging::error(
            fmt::format("{} holds files that no conversion wrote: left as it is", folder.string()));
    }
}

// Removes a folder that a conversion left behind: only what it wrote when its list is there; all
// of it when it is a conversion cut short before its list was written (`built`), which holds
// nothing but the conversion's own files; nothing of a replaced folder whose list is gone.
void removeConversionLeftover(const fs::path& folder, bool built) {
    if (const std::optional<std::vector<std::string>> list = listOf(folder)) {
        removeListed(folder, *list);
    } else if (built) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    } else {
        vevidocore::Logging::error(
            fmt::format("{} holds files that no conversion wrote: left as it is", folder.string()));
    }
}

// A folder made and registered in one step, so that a signal at any moment finds it registered
// or not yet made. Removed on destruction unless settled into place; a program ended by a signal
// removes it too, unless it is settling.
class TemporaryFolder {
public:
    explicit TemporaryFolder(fs::path path)
        : path_(std::move(path)), registration_(vevidocore::TemporaryPaths::create([&] {
              std::error_code ec;
              // A folder of this name is a dead process's with our id: never in use.
              fs::remove_all(path_, ec);
              if (!fs::create_directory(path_, ec)) {
                  fail(fmt::format("{}: cannot be created: {}", path_.string(), ec.message()));
              }
              return path_;
          })) {}
    ~TemporaryFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const fs::path& path() const { return path_; }
    // Runs the step that moves the folder into place, out of a signal's reach; from then on the
    // folder is no longer ours to remove.
    void settle(const std::function<void()>& step) {
        vevidocore::TemporaryPaths::settle(registration_, step);
        path_.clear();
    }

private:
    fs::path path_;
    vevidocore::TemporaryPaths::Registration registration_;
};

// For the tests of interrupted swaps only: with QUILLORA_INTERNAL_SWAP_PAUSE naming a file, the
// swap writes the name of the step it is at into that file and waits until the file is gone.
void pauseForTests(const char* step) {
    const char* file = std::getenv("QUILLORA_INTERNAL_SWAP_PAUSE");
    if (file == nullptr || *file == '\0') {
        return;
    }
    std::ofstream(file, std::ios::trunc) << step;
    std::error_code ec;
    while (fs::exists(file, ec)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Swaps two paths in one step; false where the file system cannot (or the tests say not to).
bool exchange(const fs::path& a, const fs::path& b) {
    const char* steps = std::getenv("QUILLORA_INTERNAL_SWAP_STEPS");
    if (steps != nullptr && *steps != '\0') {
        return false;
    }
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
        return true;
    }
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
        return false;
    }
    fail(fmt::format("{}: cannot be replaced: {}", b.string(), std::strerror(errno)));
}

// The names of what a conversion into `destination` builds beside it: ".<name>.converting-",
// the converting process's id, and ".old" for a replaced folder on its way out.
std::string temporaryPrefix(const fs::path& destination) {
    return "." + destination.filename().string() + ".converting-";
}

// The process id in a name that starts with `prefix`, and what follows it.
std::optional<std::pair<pid_t, std::string_view>> processOf(std::string_view name,
                                                            std::string_view prefix) {
    if (!name.starts_with(prefix)) {
        return std::nullopt;
    }
    const std::string_view rest = name.substr(prefix.size());
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (error != std::errc() || pid <= 0) {
        return std::nullopt;
    }
    return std::pair(pid, rest.substr(static_cast<std::size_t>(end - rest.data())));
}

bool hasEnded(pid_t pid) {
    return pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH);
}

// Finishes or rolls back what ended conversions into `destination` left beside it. A replaced
// model folder whose successor never took its place goes back; one whose successor is there goes
// the way it was meant to. Left-over folders lose only what a conversion wrote into them.
void recoverLeftBehind(const fs::path& destination, bool cache) {
    const fs::path parent = destination.parent_path();
    const std::string prefix = temporaryPrefix(destination);
    std::vector<fs::path> replaced;
    std::vector<fs::path> built;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(parent, ec)) {
        const std::string name = entry.path().filename().string();
        const auto process = processOf(name, prefix);
        if (!process || !hasEnded(process->first)) {
            continue;
        }
        if (process->second == ".old") {
            replaced.push_back(entry.path());
        } else if (process->second.empty()) {
            built.push_back(entry.path());
        }
    }
    for (const fs::path& old : replaced) {
        if (!isPresent(destination)) {
            fs::rename(old, destination, ec);
            vevidocore::Logging::info("Put back " + destination.string() +
                                      ", which an interrupted conversion had set aside");
        } else if (cache) {
            fs::remove_all(old, ec);
        } else {
            removeConversionLeftover(old, false);
        }
    }
    for (const fs::path& folder : built) {
        removeConversionLeftover(folder, true);
    }
}

enum class Found { nothing, emptyFolder, ours, other };

// What is at the destination now. In the cache a symbolic link is only ever a stray one: the link
// goes, never what it leads to; a user's destination of any other kind than ours is refused.
Found lookAt(const fs::path& destination, bool cache, std::vector<std::string>& list) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(destination, ec);
    if (ec || !fs::exists(status)) {
        return Found::nothing;
    }
    if (fs::is_symlink(status)) {
        if (cache) {
            fs::remove(destination, ec);
            return Found::nothing;
        }
        const fs::path target = fs::read_symlink(destination, ec);
        fail(fmt::format(
            "{} is a symbolic link {}: give the folder itself, or a new one", destination.string(),
            fs::exists(destination, ec) ? "to " + target.string()
                                        : "to " + target.string() + ", which does not exist"));
    }
    if (!fs::is_directory(status)) {
        if (cache) {
            fs::remove(destination, ec);
            return Found::nothing;
        }
        fail(
            fmt::format("{} is a file, not a folder: give a new folder, or one that an earlier "
                        "conversion made",
                        destination.string()));
    }
    if (fs::is_empty(destination, ec)) {
        return Found::emptyFolder;
    }
    if (std::optional<std::vector<std::string>> listed = listOf(destination)) {
        list = std::move(*listed);
        if (!strayIn(destination, list)) {
            return Found::ours;
        }
    }
    if (cache) {
        return Found::other;
    }
    const std::optional<std::string> stray = strayIn(destination, list);
    fail(
        fmt::format("{} holds {}, which no conversion wrote there: give a new or empty folder, "
                    "or one that an earlier conversion made and nothing was added to",
                    destination.string(), stray ? (destination / *stray).string() : "files"));
}

[[noreturn]] void refuseAppeared(const fs::path& destination, const std::string& what) {
    fail(
        fmt::format("{} changed while the conversion ran ({} appeared): it is left as it is and "
                    "the conversion is dropped",
                    destination.string(), what));
}

// Converts the checkpoint into a temporary folder beside `destination`, lets `complete` add to
// it, writes the list of what it holds, flushes it all to disk and puts it in the destination's
// place. `cache` says the destination is the program's own: whatever is there goes. A user's
// destination is replaced only as lookAt allows, and never when it changed meanwhile.
void convertBeside(const fs::path& checkpoint, const fs::path& destination, bool cache,
                   const std::function<void(const fs::path&)>& complete) {
    WhisperConverter::requireApart(checkpoint, destination);
    std::vector<std::string> list;
    const Found found = lookAt(destination, cache, list);
    const fs::path parent = destination.parent_path();
    const std::string name = temporaryPrefix(destination) + std::to_string(::getpid());
    const fs::path old = parent / (name + ".old");
    TemporaryFolder temporary(parent / name);
    WhisperConverter::convert(checkpoint, temporary.path());
    complete(temporary.path());
    writeList(temporary.path());
    syncTree(temporary.path());

    const fs::path built = temporary.path();
    bool replaced = false;
    temporary.settle([&] {
        pauseForTests("before");
        std::error_code ec;
        if (found == Found::nothing || found == Found::emptyFolder) {
            // Onto an empty folder a rename succeeds only while it stays empty; where there was
            // nothing, nothing may have come.
            const unsigned flags = found == Found::nothing ? RENAME_NOREPLACE : 0;
            if (::renameat2(AT_FDCWD, built.c_str(), AT_FDCWD, destination.c_str(), flags) != 0) {
                if (errno == EEXIST || errno == ENOTEMPTY) {
                    refuseAppeared(destination, "a file");
                }
                if (errno != EINVAL || flags == 0) {
                    fail(fmt::format("{}: cannot be written: {}", destination.string(),
                                     std::strerror(errno)));
                }
                if (isPresent(destination)) {
                    refuseAppeared(destination, "a file");
                }
                fs::rename(built, destination, ec);
                if (ec) {
                    fail(fmt::format("{}: cannot be written: {}", destination.string(),
                                     ec.message()));
                }
            }
            return;
        }
        if (!cache) {
            if (const std::optional<std::string> stray = strayIn(destination, list)) {
                refuseAppeared(destination, (destination / *stray).string());
            }
        }
        replaced = true;
        if (exchange(built, destination)) {
            // The earlier folder is where the new one was built; had anything reached it
            // since the look above, it goes back.
            if (!cache) {
                if (const std::optional<std::string> stray = strayIn(built, list)) {
                    exchange(built, destination);
                    refuseAppeared(destination, (destination / *stray).string());
                }
            }
            fs::rename(built, old, ec);
            return;
        }
        // A file system that cannot exchange: the earlier folder steps aside, under a name that
        // tells a later run to put it back should the new one not be in place.
        fs::rename(destination, old, ec);
        if (ec) {
            fail(fmt::format("{}: cannot be replaced: {}", destination.string(), ec.message()));
        }
        if (!cache) {
            if (const std::optional<std::string> stray = strayIn(old, list)) {
                fs::rename(old, destination, ec);
                refuseAppeared(destination, (destination / *stray).string());
            }
        }
        pauseForTests("between");
        fs::rename(built, destination, ec);
        if (ec) {
            std::error_code ignored;
            fs::rename(old, destination, ignored);
            fail(fmt::format("{}: cannot be written: {}", destination.string(), ec.message()));
        }
    });
    syncPath(parent);
    if (replaced) {
        std::error_code ec;
        if (!isPresent(old)) {
            // The exchange left it at the temporary name.
            fs::rename(built, old, ec);
        }
        if (cache) {
            fs::remove_all(old, ec);
        } else {
            removeListed(old, list);
        }
    }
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

}  // namespace

bool isCheckpointFolder(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / "config.json", ec) &&
           fs::is_regular_file(folder / kWeightsName, ec) && !isModelFolder(folder);
}

bool isModelFolder(const fs::path& folder) {
    std::error_code ec;
    return fs::is_directory(folder / "TextDecoder.mlmodelc", ec);
}

bool isWholeConversion(const fs::path& folder) {
    const std::optional<std::vector<std::string>> list = listOf(folder);
    if (!list || !isModelFolder(folder)) {
        return false;
    }
    try {
        const std::vector<std::string> now = contentsOf(folder);
        return std::includes(now.begin(), now.end(), list->begin(), list->end());
    } catch (const ModelError&) {
        return false;
    }
}

bool isConversionOf(const fs::path& folder, const fs::path& checkpoint) {
    return isWholeConversion(folder) &&
           readSmallFile(folder / kStampName) == checkpointFingerprint(checkpoint);
}

std::string checkpointFingerprint(const fs::path& checkpoint, bool withWeights) {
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

void syncToDisk(const fs::path& path) {
    syncPath(path);
}

std::string readConversionRecord(const fs::path& folder, std::string_view name) {
    return readSmallFile(folder / name);
}

void writeConversionRecord(const fs::path& folder, std::string_view name, const std::string& text) {
    const fs::path path = folder / name;
    const fs::path temporary = folder / (std::string(name) + ".writing");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            fail(fmt::format("{}: cannot be written", path.string()));
        }
    }
    syncPath(temporary);
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) {
        fail(fmt::format("{}: cannot be written: {}", path.string(), ec.message()));
    }
    syncPath(folder);
}

void requireEveryTensor(const fs::path& checkpoint, const fs::path& destination) {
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

void convertCheckpointInto(const fs::path& checkpoint, const fs::path& folder) {
    const fs::path destination = folderPath(folder);
    makeParent(destination);
    recoverLeftBehind(destination, false);
    convertBeside(checkpoint, destination, false, [](const fs::path&) {});
}

ConversionLock::ConversionLock(const fs::path& destination) {
    const fs::path lockFile =
        makeParent(destination) / ("." + destination.filename().string() + ".lock");
    file_.reset(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!file_) {
        fail(fmt::format("{}: cannot be opened: {}", lockFile.string(), std::strerror(errno)));
    }
    while (::flock(file_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int error = errno;
            fail(fmt::format("{}: cannot be locked: {}", lockFile.string(), std::strerror(error)));
        }
    }
}

fs::path convertCheckpointOnce(const fs::path& checkpoint, const fs::path& destination) {
    const ConversionLock lock(destination);
    if (isConversionOf(destination, checkpoint)) {
        return destination;
    }
    const std::string stamp = checkpointFingerprint(checkpoint);
    // Whoever holds the lock is the only one converting here.
    recoverLeftBehind(destination, true);
    vevidocore::Logging::info("Converting the checkpoint in " + checkpoint.string() + " into " +
                              destination.string());
    convertBeside(checkpoint, destination, true, [&](const fs::path& converted) {
        writeConversionRecord(converted, kStampName, stamp);
    });
    return destination;
}

}  // namespace ml
