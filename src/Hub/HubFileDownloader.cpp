#include "hub/HubFileDownloader.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "FileHashing.h"
#include "HubURL.h"
#include "SafePath.h"
#include "hub/Downloader.h"
#include "hub/HubApi.h"
#include "hub/URLError.h"
#include "vevidocore/Logging.h"
#include "vevidocore/OwnedFiles.h"
#include "vevidocore/TestPauses.h"
#include "vevidocore/UniqueFd.h"

namespace hub {

namespace {

constexpr double transferIdleTimeoutSeconds = 10;
constexpr int transferRetries = 5;
// How often a wait for another writer's lock looks for a stop.
constexpr auto lockPollInterval = std::chrono::milliseconds(20);

[[noreturn]] void throwErrno(const char* what, const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error(what, path,
                                            std::error_code(errno, std::generic_category()));
}

// An exclusive lock on the partial file, held while one writer fills it and moves it into place.
// The lock belongs to the file, not to its name: a writer that finished has moved the locked
// file away, so after waiting the name is checked to still be the file that was locked.
class PartialFileLock {
public:
    PartialFileLock(const vevidocore::Folder& folder, const std::string& name,
                    const std::stop_token& stop)
        : folder_(folder), name_(name) {
        const std::filesystem::path path = folder.path() / name;
        for (;;) {
            // Never through a link planted at the name, and never anything but a regular file:
            // the partial file is written and truncated.
            vevidocore::UniqueFd file;
            try {
                file = folder.openShared(name);
            } catch (const vevidocore::FolderError& e) {
                throw std::filesystem::filesystem_error(
                    "cannot open the partial file: " + e.reason(), path,
                    e.code() ? e.code() : std::make_error_code(std::errc::invalid_argument));
            }
            struct stat locked {};
            if (::fstat(file.get(), &locked) != 0) {
                throwErrno("cannot read the partial file", path);
            }
            bool said = false;
            while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
                if (errno != EWOULDBLOCK && errno != EINTR) {
                    throwErrno("cannot lock the partial file", path);
                }
                if (!said && errno == EWOULDBLOCK) {
                    said = true;
                    sayWaiting(path, file.get());
                }
                if (stop.stop_requested()) {
                    throw URLError(URLError::Code::cancelled);
                }
                std::this_thread::sleep_for(lockPollInterval);
            }
            const std::optional<vevidocore::FileIdentity> named = folder.identityOf(name);
            if (named && named->isSameFile(vevidocore::FileIdentity::of(locked))) {
                file_ = std::move(file);
                return;
            }
        }
    }

    // A partial file that holds nothing to resume goes while its lock is still held.
    void removeIfEmpty() const {
        struct stat status {};
        if (::fstat(file_.get(), &status) == 0 && status.st_size == 0) {
            folder_.remove(name_, vevidocore::FileIdentity::of(status));
        }
    }

private:
    // A wait may last as long as the other writer does (or for ever, if it was stopped): say
    // what is waited for, and who holds it where the system tells.
    static void sayWaiting(const std::filesystem::path& path, int fd) {
        const std::optional<long> holder = lockHolder(fd);
        HubApi::logger().log(
            vevidocore::Logging::LogType::info,
            fmt::format("Waiting for {}: another download{} is writing it",
                        detail::printable(path.string()),
                        holder ? fmt::format(" (process {})", *holder) : std::string()));
    }

    // The process holding a lock on the opened file, as the kernel lists its locks; none when
    // it is not listed there.
    static std::optional<long> lockHolder(int fd) {
        struct stat status {};
        if (::fstat(fd, &status) != 0) {
            return std::nullopt;
        }
        const std::string file =
            fmt::format("{:02x}:{:02x}:{}", major(status.st_dev), minor(status.st_dev),
                        static_cast<unsigned long long>(status.st_ino));
        // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:56789 0 EOF"; a waiter's line has "->" after
        // its number.
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line)) {
            std::istringstream fields(line);
            std::string number, kind, advisory, access, process, where;
            fields >> number >> kind >> advisory >> access >> process >> where;
            long pid = 0;
            if (kind == "FLOCK" && where == file &&
                std::from_chars(process.data(), process.data() + process.size(), pid).ec ==
                    std::errc()) {
                return pid;
            }
        }
        return std::nullopt;
    }

    const vevidocore::Folder& folder_;
    std::string name_;
    vevidocore::UniqueFd file_;  // closing it releases the lock
};

// The downloader's states, handed from its thread to the waiting caller.
class StateQueue {
public:
    void push(const Downloader::DownloadState& state) {
        {
            std::lock_guard lock(mutex_);
            states_.push_back(state);
        }
        ready_.notify_one();
    }

    Downloader::DownloadState pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !states_.empty(); });
        Downloader::DownloadState state = std::move(states_.front());
        states_.pop_front();
        return state;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Downloader::DownloadState> states_;
};

// Deletes the partial files that other entity tags of the file left, unless a writer holds one.
// Only "<name>.<tag>.incomplete" with a tag free of dots is taken as the file's own: a sibling
// "<name>.<more>" has a dot between its own name and its tag.
void removeStalePartialFiles(const vevidocore::Folder& folder, const std::string& current,
                             const std::string& base) {
    for (const std::string& name : folder.names()) {
        if (name == current || !name.starts_with(base + ".") || !name.ends_with(".incomplete")) {
            continue;
        }
        const std::string_view tag = std::string_view(name).substr(
            base.size() + 1,
            name.size() - base.size() - 1 - std::string_view(".incomplete").size());
        if (tag.empty() || tag.find('.') != std::string_view::npos) {
            continue;
        }
        vevidocore::UniqueFd file(
            ::openat(folder.fd(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat status {};
        if (file && ::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
            folder.remove(name, vevidocore::FileIdentity::of(status));
        }
    }
}

// A file of the user's in a download's place is named once in a run, however often it is met.
void nameOnce(const std::string& message) {
    if (vevidocore::isFirstMention(message)) {
        HubApi::logger().log(vevidocore::Logging::LogType::info, message);
    }
}

HubClientError changedWhileDownloaded(const std::filesystem::path& target) {
    return HubClientError::fileSystemError(
        fmt::format("{} changed while it was downloaded: it is left as it is",
                    detail::printable(target.string())));
}

// Where a replacement without a swap sets the earlier file aside while the download takes its
// place: after the partial file's own name, ".earlier-", this process's id and, where a killed
// run left that name, a number.
constexpr std::string_view kSetAsideMark = ".incomplete.earlier-";

std::string setAsideName(const vevidocore::Folder& staging, const std::string& partial) {
    const std::string plain = partial + ".earlier-" + std::to_string(::getpid());
    std::string name = plain;
    for (int number = 1; staging.status(name); ++number) {
        name = plain + "-" + std::to_string(number);
    }
    return name;
}

// The file and the entity tag (as the partial file's name has it) of `name`, an earlier file set
// aside by a replacement: "<file>.<tag>.incomplete.earlier-<process>", a number after it or
// not, with a dot before it where `hidden` (set aside in the file's own folder). Nothing for any
// other name.
std::optional<std::pair<std::string, std::string>> setAsideOf(std::string_view name, bool hidden) {
    if (hidden) {
        if (!name.starts_with('.')) {
            return std::nullopt;
        }
        name.remove_prefix(1);
    }
    const std::size_t mark = name.rfind(kSetAsideMark);
    if (mark == std::string_view::npos) {
        return std::nullopt;
    }
    const auto isNumber = [](std::string_view text) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        });
    };
    const std::string_view process = name.substr(mark + kSetAsideMark.size());
    const std::size_t dash = process.find('-');
    if (!isNumber(process.substr(0, dash)) ||
        (dash != std::string_view::npos && !isNumber(process.substr(dash + 1)))) {
        return std::nullopt;
    }
    const std::string_view stem = name.substr(0, mark);
    const std::size_t dot = stem.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == stem.size()) {
        return std::nullopt;
    }
    return std::pair(std::string(stem.substr(0, dot)), std::string(stem.substr(dot + 1)));
}

// The file `name` of `folder` opened and held under an exclusive lock while it is `expected`;
// nothing when it is not. Waits for a run that still holds it (the one that placed it, about to
// end).
std::optional<vevidocore::UniqueFd> lockedFile(const vevidocore::Folder& folder,
                                               const std::string& name,
                                               const vevidocore::FileIdentity& expected) {
    std::optional<vevidocore::UniqueFd> file;
    try {
        file = folder.openForReading(name);
    } catch (const vevidocore::FolderError&) {
        return std::nullopt;
    }
    struct stat opened {};
    if (!file || ::fstat(file->get(), &opened) != 0 ||
        vevidocore::FileIdentity::of(opened) != expected) {
        return std::nullopt;
    }
    while (::flock(file->get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
    return file;
}

// Puts the finished partial file `partial` (`written`) of `staging` in the place of `name` in
// `folder`, over the file `expected` that was found replaceable there, under the target's lock.
// Where the file system can swap two names, in one step, the earlier file going only while it is
// still `expected`. Where it cannot (FUSE, NFS, eCryptfs), in two moves that never land on a name
// holding anything: the earlier file steps aside beside the partial file, and the download takes
// its place only while nothing else has. A file of the user's that takes the name meanwhile is
// never replaced: it goes back, or stays, named, where it was moved.
void replace(const vevidocore::Folder& staging, const std::string& partial,
             const vevidocore::FileIdentity& written, const vevidocore::Folder& folder,
             const std::string& name, const vevidocore::FileIdentity& expected,
             const std::filesystem::path& target) {
    const auto changed = [&] { return changedWhileDownloaded(target); };
    vevidocore::pauseForTests("QUILLORA_INTERNAL_REPLACE_PAUSE", "replacing " + name);
    // The partial file's name must still be this download's: a run that has it takes its place.
    if (const std::optional<vevidocore::FileIdentity> named = staging.identityOf(partial);
        !named || !named->isSameFile(written)) {
        throw changed();
    }
    // A swap leaves the earlier file at the partial file's name until it goes. A run that waits
    // for that name would otherwise lock the earlier file there and write into it as its own
    // partial file: held locked, it is no partial file to anyone.
    const std::optional<vevidocore::UniqueFd> earlier = lockedFile(folder, name, expected);
    if (!earlier) {
        throw changed();
    }
    if (staging.exchange(partial, folder, name)) {
        // The earlier file is where the partial file was: it goes only if it is still the one
        // found replaceable, and otherwise changes places back.
        if (!staging.remove(partial, expected)) {
            staging.exchange(partial, folder, name);
            throw changed();
        }
        return;
    }
    // A name nothing holds: one that a run killed between the two moves left, where it could not
    // be put back or removed (recoverKilledRuns), never stands in the way.
    const std::string aside = setAsideName(staging, partial);
    if (!folder.move(name, expected, staging, aside)) {
        throw changed();
    }
    // The move checked the file only just before: what it moved may have come in between.
    if (const std::optional<vevidocore::FileIdentity> moved = staging.identityOf(aside);
        moved && *moved != expected) {
        if (!staging.move(aside, *moved, folder, name)) {
            throw HubClientError::fileSystemError(fmt::format(
                "{} changed while it was downloaded: the file that took its place is kept as {}",
                detail::printable(target.string()),
                detail::printable((staging.path() / aside).string())));
        }
        throw changed();
    }
    vevidocore::pauseForTests("QUILLORA_INTERNAL_ASIDE_PAUSE", "stepped aside " + name);
    const bool placed = staging.move(partial, written, folder, name);
    // The earlier download goes either way: where something took the emptied name, that stays.
    staging.remove(aside, expected);
    if (!placed) {
        throw changed();
    }
}

// Whether the regular file `name` of `folder`, looked at as `identity`, is the hub client's
// download of `file` by its records in `records`: the very file it recorded placing, or one that
// holds the content the download record names.
bool isRecordedDownload(const vevidocore::Folder& records, const std::string& file,
                        const vevidocore::Folder& folder, const std::string& name,
                        const vevidocore::FileIdentity& identity) {
    return HubFileDownloader::isWrittenFile(records, file, identity) ||
           HubFileDownloader::holdsTag(folder, name, HubFileDownloader::recordedTag(records, file),
                                       identity);
}

// Whether the folder `name` of `folder` holds nothing but files the hub client downloaded there
// (by the records in `records`, the metadata folder of `folder`), at any depth: the download of
// an earlier commit that had a folder where the file is now, which stands for nothing of the
// user's. With `remove`, each such file goes, under its target lock while it is still the one
// looked at, and the folders once empty; then returns whether the folder is gone. Throws
// vevidocore::FolderError.
bool holdsDownloadsOnly(const vevidocore::Folder& folder, const std::string& name,
                        const vevidocore::Folder& records, bool remove) {
    std::optional<vevidocore::Folder> inner;
    std::optional<vevidocore::Folder> innerRecords;
    try {
        inner = folder.find(name);
        innerRecords = records.find(name);
    } catch (const vevidocore::FolderError&) {
        // A link or another mount there: the user's.
        return false;
    }
    if (!inner || !innerRecords) {
        return false;
    }
    for (const std::string& entry : inner->names()) {
        const std::optional<struct stat> status = inner->status(entry);
        if (!status) {
            continue;
        }
        if (S_ISDIR(status->st_mode)) {
            if (!holdsDownloadsOnly(*inner, entry, *innerRecords, remove)) {
                return false;
            }
            continue;
        }
        if (!S_ISREG(status->st_mode)) {
            return false;
        }
        const vevidocore::FileIdentity identity = vevidocore::FileIdentity::of(*status);
        const auto own = [&] {
            return isRecordedDownload(*innerRecords, entry, *inner, entry, identity);
        };
        if (!remove) {
            if (!own()) {
                return false;
            }
            continue;
        }
        const vevidocore::UniqueFd guard = HubFileDownloader::lockTarget(*innerRecords, entry);
        if (!own() || !inner->remove(entry, identity)) {
            return false;
        }
    }
    return !remove || folder.removeFolder(name, inner->identity());
}

// A file of the hub client's own where one of the folders down to a file being fetched is to be
// (an earlier commit had a file where this one has a folder): the folder that holds it, the
// records of that folder and its name.
struct InTheWay {
    vevidocore::Folder holder;
    vevidocore::Folder records;
    std::string name;
};

// The identity of the regular file `name` of `holder` while it is the hub client's download by
// the records in `records`; nothing otherwise.
std::optional<vevidocore::FileIdentity> recordedDownloadAt(const vevidocore::Folder& holder,
                                                           const vevidocore::Folder& records,
                                                           const std::string& name) {
    const std::optional<struct stat> status = holder.status(name);
    if (!status || !S_ISREG(status->st_mode)) {
        return std::nullopt;
    }
    const vevidocore::FileIdentity identity = vevidocore::FileIdentity::of(*status);
    if (!isRecordedDownload(records, name, holder, name, identity)) {
        return std::nullopt;
    }
    return identity;
}

// The file in the place of one of the folders down to `inner` below `root`, when it is the hub
// client's download by the records below `metadata`, as its target lock shows it; nothing
// otherwise. Throws vevidocore::FolderError.
std::optional<InTheWay> downloadInTheWay(const vevidocore::Folder& root,
                                         const std::filesystem::path& inner,
                                         const std::filesystem::path& metadata) {
    std::filesystem::path above;
    for (const std::filesystem::path& part : inner) {
        std::optional<vevidocore::Folder> parent = root.findPlaced(above);
        if (!parent) {
            return std::nullopt;
        }
        std::string name = part.string();
        if (const std::optional<struct stat> status = parent->status(name);
            status && S_ISREG(status->st_mode)) {
            std::optional<vevidocore::Folder> records = root.find(metadata / above);
            if (!records) {
                return std::nullopt;
            }
            const vevidocore::UniqueFd guard = HubFileDownloader::lockTarget(*records, name);
            if (!recordedDownloadAt(*parent, *records, name)) {
                return std::nullopt;
            }
            return InTheWay{std::move(*parent), std::move(*records), std::move(name)};
        }
        above /= part;
    }
    return std::nullopt;
}

// Removes the file `inTheWay` names while it is still the hub client's download, under its target
// lock, which the caller holds. Returns whether it went. Throws vevidocore::FolderError.
bool removeInTheWay(const InTheWay& inTheWay) {
    const std::optional<vevidocore::FileIdentity> identity =
        recordedDownloadAt(inTheWay.holder, inTheWay.records, inTheWay.name);
    return identity && inTheWay.holder.remove(inTheWay.name, *identity);
}

// `path` below `root`, or nothing when it lies elsewhere.
std::optional<std::filesystem::path> below(const std::filesystem::path& path,
                                           const std::filesystem::path& root) {
    const std::filesystem::path relative =
        path.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") {
        return std::nullopt;
    }
    return relative == "." ? std::filesystem::path() : relative;
}

}  // namespace

std::string HubFileDownloader::source() const {
    return detail::resolveURL(endpoint.value_or(HubApi::defaultEndpoint()), repo, revision,
                              relativeFilename);
}

std::filesystem::path HubFileDownloader::targetFile() const {
    return repoDestination / relativeFilename;
}

std::filesystem::path HubFileDownloader::metadataFile() const {
    return repoMetadataDestination / (relativeFilename + ".metadata");
}

std::filesystem::path HubFileDownloader::incompleteFile(const std::string& etag) const {
    return repoMetadataDestination /
           (relativeFilename + "." + detail::fileNameComponent(etag) + ".incomplete");
}

void HubFileDownloader::prepareCacheDestination(const std::filesystem::path& incompleteFile) {
    std::filesystem::create_directories(incompleteFile.parent_path());
    // Never truncates: an existing partial file holds where a transfer resumes, and another
    // writer may hold it.
    vevidocore::UniqueFd file(::open(
        incompleteFile.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!file) {
        throwErrno("cannot create the partial file", incompleteFile);
    }
}

vevidocore::UniqueFd HubFileDownloader::lockTarget(const vevidocore::Folder& metadataFolder,
                                                   std::string_view fileName) {
    const std::string name = std::string(fileName) + ".lock";
    vevidocore::UniqueFd file = metadataFolder.openShared(name);
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
        return file;
    }
    // Held while another run puts its download in place or converts the model from it.
    HubApi::logger().log(vevidocore::Logging::LogType::info,
                         fmt::format("Waiting for {}: another run is placing or converting it",
                                     detail::printable((metadataFolder.path() / name).string())));
    return metadataFolder.lock(name);
}

bool HubFileDownloader::isBeingFetched(const vevidocore::Folder& metadataFolder,
                                       std::string_view fileName) {
    const std::string base(fileName);
    for (const std::string& name : metadataFolder.names()) {
        if (!name.starts_with(base + ".") || !name.ends_with(".incomplete")) {
            continue;
        }
        vevidocore::UniqueFd file(::openat(metadataFolder.fd(), name.c_str(),
                                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file && ::flock(file.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            return true;
        }
    }
    return false;
}

bool HubFileDownloader::isWrittenFile(const vevidocore::Folder& metadataFolder,
                                      std::string_view fileName,
                                      const vevidocore::FileIdentity& identity) {
    const std::optional<std::string> text =
        metadataFolder.readSmall(std::string(fileName) + ".identity", 4096);
    // A line a file: the one placed, then the one it replaces.
    std::istringstream lines(text.value_or(""));
    for (std::string line; std::getline(lines, line);) {
        const std::optional<vevidocore::FileIdentity> written =
            vevidocore::FileIdentity::parse(line);
        if (written && identity.matchesRecord(*written)) {
            return true;
        }
    }
    return false;
}

bool HubFileDownloader::recordLagsBehind(const vevidocore::Folder& metadataFolder,
                                         std::string_view fileName) {
    const std::string name(fileName);
    const std::optional<vevidocore::FileIdentity> owned =
        metadataFolder.identityOf(name + ".identity");
    const std::optional<vevidocore::FileIdentity> recorded =
        metadataFolder.identityOf(name + ".metadata");
    return owned && recorded &&
           std::pair(owned->modifiedSeconds, owned->modifiedNanoseconds) >
               std::pair(recorded->modifiedSeconds, recorded->modifiedNanoseconds);
}

std::string HubFileDownloader::recordedTag(const vevidocore::Folder& metadataFolder,
                                           std::string_view fileName) {
    const std::optional<HubApi::LocalDownloadFileMetadata> record =
        HubApi::recordIn(metadataFolder, std::string(fileName) + ".metadata");
    return record ? record->etag : std::string();
}

bool HubFileDownloader::holdsTag(const vevidocore::Folder& folder, const std::string& name,
                                 const std::string& tag,
                                 const std::optional<vevidocore::FileIdentity>& identity) {
    if (!HubApi::isValidHash(tag, HubApi::sha256Pattern) &&
        !HubApi::isValidHash(tag, HubApi::commitHashPattern)) {
        return false;
    }
    try {
        const std::optional<vevidocore::UniqueFd> file = folder.openForReading(name);
        struct stat opened {};
        return file && ::fstat(file->get(), &opened) == 0 &&
               (!identity || vevidocore::FileIdentity::of(opened) == *identity) &&
               HubApi::holdsContent(tag, file->get(), opened.st_size, folder.path() / name);
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<HubFileDownloader::SetAside> HubFileDownloader::recoverKilledRuns(
    const vevidocore::Folder& metadataFolder, const vevidocore::Folder* folder,
    std::optional<std::string_view> fileName) {
    struct Found {
        const vevidocore::Folder* staging;
        std::string name;
        std::string tag;
    };
    std::map<std::string, std::vector<Found>> setAside;
    bool temporaries = false;
    try {
        const auto collect = [&](const vevidocore::Folder& staging, bool hidden) {
            for (const std::string& name : staging.names()) {
                temporaries = temporaries || (!hidden && vevidocore::isTemporaryName(name));
                const auto of = setAsideOf(name, hidden);
                if (of && (!fileName || of->first == *fileName)) {
                    setAside[of->first].push_back({&staging, name, of->second});
                }
            }
        };
        collect(metadataFolder, false);
        if (folder != nullptr) {
            collect(*folder, true);
        }
    } catch (const vevidocore::FolderError&) {
        return {};
    }
    if (setAside.empty() && !temporaries) {
        return {};
    }
    // Whether the regular file `name` of `staging`, looked at as `identity`, is what the records
    // of `file` name: the file the client put there, or one with the recorded content.
    const auto isRecorded = [&](const std::string& file, const vevidocore::Folder& staging,
                                const std::string& name, const vevidocore::FileIdentity& identity) {
        return isRecordedDownload(metadataFolder, file, staging, name, identity);
    };
    // The earlier files set aside of `file`: where its name is empty, the one its records name
    // goes back (any other could pass for the recorded download); once the name holds the
    // recorded download, or the one a run was placing when it set them aside, they go. Anything
    // else that took the emptied name keeps them. Returns why the name stays empty, if it does.
    const auto recover = [&](const std::string& file,
                             const std::vector<Found>& found) -> std::optional<std::string> {
        const auto where = [](const Found& aside) {
            return detail::printable((aside.staging->path() / aside.name).string());
        };
        if (folder == nullptr) {
            return fmt::format("its earlier file is set aside at {}, and its folder is missing",
                               where(found.front()));
        }
        std::optional<std::string> why;
        std::optional<struct stat> now = folder->status(file);
        for (const Found& aside : found) {
            if (now) {
                break;
            }
            const std::optional<struct stat> status = aside.staging->status(aside.name);
            if (!status || !S_ISREG(status->st_mode)) {
                continue;
            }
            const vevidocore::FileIdentity identity = vevidocore::FileIdentity::of(*status);
            if (!isRecorded(file, *aside.staging, aside.name, identity)) {
                why = fmt::format("its earlier file, set aside at {}, is not the recorded one",
                                  where(aside));
            } else if (!aside.staging->move(aside.name, identity, *folder, file)) {
                why = fmt::format("its earlier file, set aside at {}, cannot be put back",
                                  where(aside));
            } else {
                HubApi::logger().log(
                    vevidocore::Logging::LogType::info,
                    fmt::format("Put back {}, which a run cut short had set aside",
                                detail::printable((folder->path() / file).string())));
            }
            now = folder->status(file);
        }
        if (!now) {
            return why;
        }
        const vevidocore::FileIdentity present = vevidocore::FileIdentity::of(*now);
        const bool recorded = S_ISREG(now->st_mode) && isRecorded(file, *folder, file, present);
        std::map<std::string, bool> placing;  // by tag: the name holds that download
        for (const Found& aside : found) {
            const std::optional<struct stat> status = aside.staging->status(aside.name);
            if (!status) {
                continue;
            }
            const auto [tag, fresh] = placing.try_emplace(aside.tag);
            if (fresh && !recorded) {
                tag->second = S_ISREG(now->st_mode) && holdsTag(*folder, file, aside.tag, present);
            }
            // Among the records, a name only the client makes is proof enough; in the file's own
            // folder, what goes is the earlier file the placing run recorded replacing, no other.
            const vevidocore::FileIdentity earlier = vevidocore::FileIdentity::of(*status);
            const bool replaced =
                S_ISREG(status->st_mode) && status->st_nlink == 1 &&
                (aside.staging == &metadataFolder || isWrittenFile(metadataFolder, file, earlier));
            if (replaced && (recorded || tag->second)) {
                aside.staging->remove(aside.name, earlier);
            } else if (!replaced) {
                nameOnce(fmt::format(
                    "{} is left as it is: it is not the file the hub client set aside there",
                    where(aside)));
            } else {
                nameOnce(
                    fmt::format("{} is left as it is: {} holds a file the hub client did "
                                "not put there",
                                where(aside), detail::printable((folder->path() / file).string())));
            }
        }
        return std::nullopt;
    };
    std::vector<SetAside> left;
    // Each file's under its target lock, which the run that set them aside held until it ended.
    for (const auto& [file, found] : setAside) {
        try {
            const vevidocore::UniqueFd guard = lockTarget(metadataFolder, file);
            if (std::optional<std::string> why = recover(file, found)) {
                left.push_back({file, std::move(*why)});
            }
        } catch (const vevidocore::FolderError& e) {
            // A base that cannot be written: everything stays as it is.
            if (folder == nullptr || !folder->status(file)) {
                left.push_back(
                    {file,
                     fmt::format("its earlier file, set aside at {}, cannot be put back: {}",
                                 detail::printable(
                                     (found.front().staging->path() / found.front().name).string()),
                                 detail::printable(e.reason()))});
            }
        }
    }
    if (temporaries) {
        vevidocore::removeAbandonedTemporaries(metadataFolder);
    }
    return left;
}

void HubFileDownloader::removePartialFiles(const vevidocore::Folder& metadataFolder,
                                           const vevidocore::Folder* folder,
                                           std::string_view fileName) {
    const std::string leaf(fileName);
    try {
        removeStalePartialFiles(metadataFolder, {}, leaf);
        if (folder != nullptr && !folder->isOnMountOf(metadataFolder)) {
            removeStalePartialFiles(*folder, {}, "." + leaf);
        }
    } catch (const vevidocore::FolderError&) {
        // Only room is lost.
    }
}

std::filesystem::path HubFileDownloader::download(const ProgressHandler& progressHandler,
                                                  std::stop_token stop) const {
    detail::requireSafeRelativePath(repo.id, "repository id");
    detail::requireRepositoryFileName(relativeFilename);
    const std::filesystem::path target = targetFile();
    const std::filesystem::path inner = std::filesystem::path(relativeFilename).parent_path();
    const std::string leaf = std::filesystem::path(relativeFilename).filename().string();
    const std::string recordName = leaf + ".metadata";

    // The folders of the file and of its records, reached from the repository's folder one name
    // at a time. The repository's folder, those above it and those down to the file's own are the
    // user's to place: moved to another disk and linked back, or a mount of their own. The records
    // are the client's: a link or another mount on the way to them is not followed.
    const std::filesystem::path rootPath = repoDestination;
    const std::optional<std::filesystem::path> metadataBelow =
        below(repoMetadataDestination, rootPath);
    if (!metadataBelow) {
        throw EnvironmentError::invalidMetadataError(
            "the metadata folder " + detail::printable(repoMetadataDestination.string()) +
            " lies outside " + detail::printable(rootPath.string()));
    }
    std::optional<vevidocore::Folder> root;
    std::optional<vevidocore::Folder> targetFolder;
    std::optional<vevidocore::Folder> metadataFolder;
    std::optional<InTheWay> inTheWay;
    try {
        root = vevidocore::Folder::openMaking(rootPath);
    } catch (const vevidocore::FolderError& e) {
        // Nothing of the repository can be written: a run that went on would serve nothing.
        throw HubClientError::fileSystemError(detail::printable(e.what()));
    }
    // A place on the way that cannot be reached (a link to nothing, a file in a folder's place)
    // ends the run naming it: one that went on would serve what was there before.
    try {
        try {
            targetFolder = root->findPlaced(inner);
        } catch (const vevidocore::FolderError&) {
            // The download of an earlier commit that had a file where this one has a folder
            // stands for nothing of the user's: it goes once this file has arrived to take its
            // place (until then it serves as it did). Anything else in the way is named, unless
            // another run has put the folder there meanwhile.
            inTheWay = downloadInTheWay(*root, inner, *metadataBelow);
            if (!inTheWay) {
                targetFolder = root->findPlaced(inner);
            }
        }
        metadataFolder = root->find(*metadataBelow / inner);
    } catch (const vevidocore::FolderError& e) {
        throw HubClientError::fileSystemError(detail::printable(e.what()));
    }
    const auto made = [&](std::optional<vevidocore::Folder>& folder,
                          const auto& make) -> const vevidocore::Folder& {
        if (!folder) {
            try {
                folder = make();
            } catch (const vevidocore::FolderError& e) {
                throw HubClientError::fileSystemError(detail::printable(e.what()));
            }
        }
        return *folder;
    };
    const auto makeRecords = [&]() -> const vevidocore::Folder& {
        return made(metadataFolder, [&] { return root->make(*metadataBelow / inner); });
    };
    const auto makeTarget = [&]() -> const vevidocore::Folder& {
        return made(targetFolder, [&] { return root->makePlaced(inner); });
    };
    // What runs killed while they changed this file left goes first.
    if (metadataFolder) {
        recoverKilledRuns(*metadataFolder, targetFolder ? &*targetFolder : nullptr, leaf);
    }

    const std::optional<HubApi::LocalDownloadFileMetadata> local =
        metadataFolder ? hub.readDownloadMetadata(*metadataFolder, recordName) : std::nullopt;
    // A record left behind by a run cut short settles nothing: the file is looked at.
    const bool settles = local && !recordLagsBehind(*metadataFolder, leaf);
    const HubApi::FileMetadata remote = hub.getFileMetadata(source(), stop);

    std::optional<struct stat> present = targetFolder ? targetFolder->status(leaf) : std::nullopt;
    // A folder that holds only the download of an earlier commit (one with a folder of this
    // name) stands for no file: it goes once this file has arrived to take its place.
    if (present && S_ISDIR(present->st_mode) && metadataFolder) {
        try {
            if (holdsDownloadsOnly(*targetFolder, leaf, *metadataFolder, false)) {
                present.reset();
            }
        } catch (const vevidocore::FolderError& e) {
            throw HubClientError::fileSystemError(detail::printable(e.what()));
        }
    }
    if (present && !S_ISREG(present->st_mode) && !S_ISLNK(present->st_mode)) {
        throw HubClientError::fileSystemError(fmt::format(
            "{} is {}, not a file the hub client can use or replace: it is left as it is",
            detail::printable(target.string()), vevidocore::kindOf(present->st_mode)));
    }
    // Present with the size the hub announces (when it announces one): a copy cut short on disk
    // is not current whatever its record says.
    const auto isWhole = [&] {
        const std::optional<struct stat> now =
            targetFolder ? targetFolder->status(leaf) : std::nullopt;
        if (!now || !S_ISREG(now->st_mode)) {
            return false;
        }
        const std::int64_t size = now->st_size;
        return !remote.size || size == *remote.size;
    };
    const bool whole = isWhole();

    // The file in place is current: what runs cut short left of its partial files is of no use.
    const auto upToDate = [&] {
        if (metadataFolder) {
            removePartialFiles(*metadataFolder, targetFolder ? &*targetFolder : nullptr, leaf);
        }
        return target;
    };
    const std::string remoteCommit = remote.commitHash.value_or("");
    if (HubApi::isValidHash(remoteCommit, HubApi::commitHashPattern) && whole && settles &&
        local->commitHash == remoteCommit) {
        return upToDate();
    }
    if (!remote.commitHash || !remote.etag || !remote.size || remote.location.empty()) {
        throw EnvironmentError::invalidMetadataError(
            "File metadata must have been retrieved from server");
    }
    const std::string& etag = *remote.etag;
    if (maximumSize && *remote.size > *maximumSize) {
        throw HubClientError::downloadError(fmt::format(
            "cannot download {}: the hub announces {} bytes, more than the {} left for this "
            "download",
            detail::printable(relativeFilename), *remote.size, *maximumSize));
    }
    if (whole && settles && local->etag == etag) {
        hub.writeDownloadMetadata(*remote.commitHash, etag, makeRecords(), recordName);
        return upToDate();
    }

    // Whose the file in the target's place is, read through one descriptor. The client's own
    // is the file it recorded putting there, or, where that record does not name it (a base
    // copied by cp -a, rsync or tar, restored from a backup, or a run cut short before its
    // record), one whose content is what its download record says the hub served: replacing
    // such a file loses nothing. Anything else is the user's.
    struct Found {
        vevidocore::FileIdentity identity;
        bool current = false;  // its content is what the hub serves now
        bool own = false;
    };
    const auto look = [&](const vevidocore::Folder& folder,
                          const vevidocore::Folder* recordFolder) -> std::optional<Found> {
        std::optional<vevidocore::UniqueFd> file;
        try {
            file = folder.openForReading(leaf);
        } catch (const vevidocore::FolderError& e) {
            throw HubClientError::fileSystemError(detail::printable(e.what()));
        }
        struct stat opened {};
        if (!file) {
            return std::nullopt;
        }
        if (::fstat(file->get(), &opened) != 0) {
            throw HubClientError::fileNotFound(leaf);
        }
        // A SHA-256 and a git blob hash at most, each read once.
        std::map<bool, std::string> hashes;
        const auto holds = [&](const std::string& tag) {
            const bool sha256 = HubApi::isValidHash(tag, HubApi::sha256Pattern);
            if (!sha256 && !HubApi::isValidHash(tag, HubApi::commitHashPattern)) {
                return false;
            }
            auto [at, fresh] = hashes.try_emplace(sha256);
            if (fresh) {
                at->second =
                    detail::contentHashLike(tag, file->get(), opened.st_size, target).value_or("");
            }
            return at->second == tag;
        };
        Found found{.identity = vevidocore::FileIdentity::of(opened)};
        found.current = holds(etag);
        if (recordFolder && isWrittenFile(*recordFolder, leaf, found.identity)) {
            found.own = true;
        } else if (const auto recorded = recordFolder
                                             ? hub.readDownloadMetadata(*recordFolder, recordName)
                                             : std::nullopt) {
            found.own = holds(recorded->etag);
        }
        return found;
    };
    // Records the file `identity` at the target as the download of the hub's current content,
    // under the target's lock, while it is still that file; returns whether it was.
    const auto recordCurrent = [&](const vevidocore::Folder& folder,
                                   const vevidocore::FileIdentity& identity) {
        const vevidocore::Folder& records = makeRecords();
        try {
            const vevidocore::UniqueFd guard = lockTarget(records, leaf);
            if (folder.identityOf(leaf) != identity) {
                return false;
            }
            writeIdentity(records, leaf, identity);
            hub.writeDownloadMetadata(*remote.commitHash, etag, records, recordName);
            return true;
        } catch (const vevidocore::FolderError& e) {
            throw HubClientError::fileSystemError(detail::printable(e.what()));
        }
    };

    if (present) {
        if (S_ISLNK(present->st_mode)) {
            nameOnce(fmt::format("{} is a symbolic link, not a download: used as it is",
                                 detail::printable(target.string())));
            return target;
        }
        std::optional<Found> found =
            look(*targetFolder, metadataFolder ? &*metadataFolder : nullptr);
        if (found && !found->current && !found->own && metadataFolder) {
            // Another run may have been replacing the file and its records while they were
            // read: whose it is is told under the lock they change under.
            try {
                const vevidocore::UniqueFd guard = lockTarget(*metadataFolder, leaf);
                found = look(*targetFolder, &*metadataFolder);
            } catch (const vevidocore::FolderError& e) {
                throw HubClientError::fileSystemError(detail::printable(e.what()));
            }
        }
        // A file gone since it was seen (another run released it, or moved it to put its own
        // download there) is fetched as a missing one is.
        if (found && found->current && recordCurrent(*targetFolder, found->identity)) {
            return upToDate();
        }
        if (found && !found->current && !found->own) {
            // The hub still serves what the record names: the record tells the commit the
            // download belongs to, whatever the user made of its file.
            if (local && local->etag == etag) {
                hub.writeDownloadMetadata(*remote.commitHash, etag, *metadataFolder, recordName);
            }
            nameOnce(fmt::format(
                "{} is not the file the hub client downloaded there: used as it is, never "
                "written",
                detail::printable(target.string())));
            return target;
        }
    }

    const vevidocore::Folder& records = makeRecords();
    // A partial file takes its place by a rename, so it is written on the mount of the file's
    // folder: among the records, or, where the user placed that folder on another mount, in it
    // under a hidden name. A folder still to be made in the place of a download in the way lies
    // on the mount of the folder that holds that download, and the partial file waits there.
    const vevidocore::Folder& mount = inTheWay ? inTheWay->holder : makeTarget();
    const bool apart = !mount.isOnMountOf(records);
    const vevidocore::Folder& staging = apart ? mount : records;
    // The file's folder, once it is there: a download in its place goes only when this file has
    // arrived, and another run may have put the folder there meanwhile.
    const auto reachTarget = [&]() -> const vevidocore::Folder* {
        if (!targetFolder) {
            try {
                targetFolder = root->findPlaced(inner);
            } catch (const vevidocore::FolderError&) {
                return nullptr;
            }
        }
        return targetFolder ? &*targetFolder : nullptr;
    };
    const std::string stem = (apart ? "." : "") + leaf;
    const std::string incompleteName = stem + "." + detail::fileNameComponent(etag) + ".incomplete";
    const PartialFileLock lock(staging, incompleteName, stop);
    // Whoever held the lock before may have just brought in this very file. Its file and its
    // records change together under the target's lock, so they are read under it too.
    {
        bool done = false;
        try {
            const vevidocore::UniqueFd guard = lockTarget(records, leaf);
            const auto recorded = hub.readDownloadMetadata(records, recordName);
            const vevidocore::Folder* folder = reachTarget();
            const std::optional<vevidocore::FileIdentity> now =
                folder ? folder->identityOf(leaf) : std::nullopt;
            done = recorded && recorded->etag == etag && now &&
                   isWrittenFile(records, leaf, *now) && !recordLagsBehind(records, leaf) &&
                   isWhole();
            // Taken as this run's download: its record names the commit this run was served,
            // whichever run's it was.
            if (done && recorded->commitHash != *remote.commitHash) {
                hub.writeDownloadMetadata(*remote.commitHash, etag, records, recordName);
            }
        } catch (const vevidocore::FolderError& e) {
            throw HubClientError::fileSystemError(detail::printable(e.what()));
        }
        if (done) {
            lock.removeIfEmpty();
            return upToDate();
        }
    }

    const auto changed = [&] { return changedWhileDownloaded(target); };
    // Puts the finished partial file in the target's place and records it, under the lock every
    // change of the target takes: onto nothing, or over a file that is the client's own as it
    // is now (another run may have put its download there meanwhile). The file is recorded as
    // the client's own before it moves, beside the one it replaces, and its download record
    // follows: a run that fails or is cut short here leaves every file whose it was.
    const auto place = [&](int fd) {
        struct stat finished {};
        if (::fstat(fd, &finished) != 0) {
            throwErrno("cannot read the partial file", staging.path() / incompleteName);
        }
        const vevidocore::FileIdentity identity = vevidocore::FileIdentity::of(finished);
        try {
            // The download in the way is locked first, as a folder in a file's place is locked
            // before the files in it (holdsDownloadsOnly): the outer name first, by every run.
            std::optional<vevidocore::UniqueFd> outer;
            if (inTheWay) {
                outer = lockTarget(inTheWay->records, inTheWay->name);
            }
            const vevidocore::UniqueFd guard = lockTarget(records, leaf);
            if (!reachTarget() && inTheWay) {
                // Anything but that download (one of the user's put there meanwhile) stays, and
                // the folder that cannot be made names it.
                removeInTheWay(*inTheWay);
            }
            const vevidocore::Folder& folder = makeTarget();
            std::optional<struct stat> now = folder.status(leaf);
            if (now && S_ISDIR(now->st_mode) && holdsDownloadsOnly(folder, leaf, records, true)) {
                now = folder.status(leaf);
            }
            if (!now) {
                writeIdentity(records, leaf, identity);
                if (!staging.move(incompleteName, identity, folder, leaf)) {
                    throw HubClientError::fileSystemError(
                        fmt::format("{} appeared while it was downloaded: it is left as it is",
                                    detail::printable(target.string())));
                }
            } else {
                if (!S_ISREG(now->st_mode)) {
                    throw changed();
                }
                const std::optional<Found> found = look(folder, &records);
                if (!found) {
                    throw changed();
                }
                if (found->current) {
                    // Another run put this very download there: it stands, recorded as it is.
                    staging.remove(incompleteName, identity);
                    writeIdentity(records, leaf, found->identity);
                    hub.writeDownloadMetadata(*remote.commitHash, etag, records, recordName);
                    return;
                }
                if (!found->own) {
                    throw changed();
                }
                writeIdentity(records, leaf, identity, found->identity);
                replace(staging, incompleteName, identity, folder, leaf, found->identity, target);
            }
            vevidocore::pauseForTests("QUILLORA_INTERNAL_RECORD_PAUSE",
                                      "placed " + relativeFilename);
            hub.writeDownloadMetadata(*remote.commitHash, etag, records, recordName);
        } catch (const vevidocore::FolderError& e) {
            throw HubClientError::fileSystemError(detail::printable(e.what()));
        }
    };

    StateQueue states;
    const bool etagIsHash = HubApi::isValidHash(etag, HubApi::sha256Pattern);
    Downloader downloader(target, staging.path() / incompleteName,
                          Downloader::Options{
                              .inBackground = backgroundSession,
                              .chunkSize = Downloader::defaultChunkSize,
                              .contentSha256 = etagIsHash ? std::optional(etag) : std::nullopt,
                              .placeFile = place,
                          });
    const Downloader::Subscription subscription = downloader.download(
        source(), hubToken, std::nullopt, remote.size, transferIdleTimeoutSeconds, transferRetries,
        [&states](const Downloader::DownloadState& state) { states.push(state); });
    const std::stop_callback onStop(stop, [&downloader] { downloader.cancel(); });
    for (bool done = false; !done;) {
        const Downloader::DownloadState state = states.pop();
        switch (state.kind) {
            case Downloader::DownloadState::Kind::downloading:
                if (progressHandler) {
                    progressHandler(state.fraction, state.speed);
                }
                break;
            case Downloader::DownloadState::Kind::completed:
                done = true;
                break;
            case Downloader::DownloadState::Kind::failed:
                lock.removeIfEmpty();
                std::rethrow_exception(state.error);
            case Downloader::DownloadState::Kind::notStarted:
                break;
        }
    }
    removeStalePartialFiles(staging, incompleteName, stem);
    return target;
}

void HubFileDownloader::writeIdentity(const vevidocore::Folder& metadataFolder,
                                      std::string_view fileName,
                                      const vevidocore::FileIdentity& identity,
                                      const std::optional<vevidocore::FileIdentity>& replaced) {
    try {
        vevidocore::writeWhole(metadataFolder, std::string(fileName) + ".identity",
                               identity.text() + (replaced ? replaced->text() : std::string()));
    } catch (const vevidocore::FolderError& e) {
        throw EnvironmentError::fileWriteError(detail::printable(e.what()));
    }
}

}  // namespace hub
