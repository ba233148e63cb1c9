#include "vevidocore/ModelCache.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#include "hub/HubFileDownloader.h"
#include "ml/ModelError.h"
#include "ml/whisper/CheckpointConversion.h"
#include "vevidocore/GlobMatching.h"
#include "vevidocore/Logging.h"
#include "vevidocore/OwnedFiles.h"
#include "vevidocore/TestPauses.h"

#include "CommitListings.h"
#include "InUseMarks.h"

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

// Whether `path` itself is a symbolic link: a file of the user's linked into a download's place.
// The folders on the way to it are the user's to place elsewhere and link back: they are
// followed.
bool isLink(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

bool isThere(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Where the hub client keeps its records of a repository's files.
const fs::path kRecordsFolder = fs::path(".cache") / "modelhub" / "download";

// Where the hub client keeps the records of the files of `folder`, a folder of a repository.
fs::path recordsFolderOf(const fs::path& folder) {
    return folder.empty() ? kRecordsFolder : kRecordsFolder / folder;
}

// The hub client's download record of a file of a repository.
fs::path recordPath(const fs::path& repository, const std::string& name) {
    return repository / kRecordsFolder / (name + ".metadata");
}

// The folder of the repository that holds the download `relative` (below the base), and the
// download's place in it: the nearest folder above it whose hub client's records name its
// weights. The repository's folder is opened as the user placed it (moved elsewhere and linked
// back, or a mount of its own), and so are the folders below it down to the download's; the
// records are reached without following a link or entering another mount.
std::optional<std::pair<Folder, fs::path>> repositoryOf(const Folder& base,
                                                        const fs::path& relative) {
    fs::path repository = relative;
    fs::path inner;
    for (; !repository.empty();
         inner = repository.filename() / inner, repository = repository.parent_path()) {
        try {
            std::optional<Folder> folder = Folder::openIfPresent(base.path() / repository);
            std::optional<Folder> records =
                folder ? folder->find(kRecordsFolder / inner) : std::nullopt;
            if (records && records->status(std::string(kWeightsName) + ".metadata")) {
                return std::pair(std::move(*folder), inner);
            }
        } catch (const FolderError&) {
            // Behind a link or on another mount: not the client's records of this download.
        }
    }
    return std::nullopt;
}

// The folder of the hub client's records of the weights of the download `relative`.
std::optional<Folder> weightsRecords(const Folder& base, const fs::path& relative) {
    const std::optional<std::pair<Folder, fs::path>> repository = repositoryOf(base, relative);
    return repository ? repository->first.find(kRecordsFolder / repository->second) : std::nullopt;
}

// The folder of the download `relative`, as the user placed it: reached from its repository's
// folder where the hub client keeps records there, from the base otherwise.
std::optional<Folder> downloadFolderOf(const Folder& base, const fs::path& relative) {
    const std::optional<std::pair<Folder, fs::path>> repository = repositoryOf(base, relative);
    return repository ? repository->first.findPlaced(repository->second)
                      : base.findPlaced(relative);
}

// The hub client's records of the download `relative` and the download's folder, as the user
// placed it (none where it is missing); nothing without such records. Throws FolderError.
struct DownloadRecords {
    Folder records;
    std::optional<Folder> download;
};

std::optional<DownloadRecords> downloadRecordsOf(const fs::path& base, const fs::path& relative) {
    const Folder opened = Folder::open(base);
    const std::optional<std::pair<Folder, fs::path>> repository = repositoryOf(opened, relative);
    std::optional<Folder> records =
        repository ? repository->first.find(kRecordsFolder / repository->second) : std::nullopt;
    if (!records) {
        return std::nullopt;
    }
    return DownloadRecords{std::move(*records), repository->first.findPlaced(repository->second)};
}

// The hub client's records of the download `folder` (below `base`) and its folder, where both
// are there and can be reached.
std::optional<DownloadRecords> downloadWithRecords(const fs::path& base, const fs::path& folder) {
    const std::optional<fs::path> relative = below(folder, base);
    try {
        std::optional<DownloadRecords> found =
            relative ? downloadRecordsOf(base, *relative) : std::nullopt;
        return found && found->download ? std::move(found) : std::nullopt;
    } catch (const FolderError&) {
        return std::nullopt;
    }
}

// Removes the partial files of the weights of the download `folder` that runs cut short left
// behind, once its weights are released into a current conversion: none holds anything needed.
void removeWeightsPartialFiles(const fs::path& base, const fs::path& folder) {
    const std::optional<fs::path> relative = below(folder, base);
    if (!relative) {
        return;
    }
    try {
        if (const std::optional<DownloadRecords> found = downloadRecordsOf(base, *relative)) {
            hub::HubFileDownloader::removePartialFiles(
                found->records, found->download ? &*found->download : nullptr, kWeightsName);
        }
    } catch (const FolderError&) {
        // Only room is lost.
    }
}

// Tidies what runs killed while they replaced files of the download `relative` left (see
// HubFileDownloader::recoverKilledRuns); the files whose name stays empty, set aside.
std::vector<hub::HubFileDownloader::SetAside> recoverKilledRuns(const fs::path& base,
                                                                const fs::path& relative) {
    try {
        const std::optional<DownloadRecords> found = downloadRecordsOf(base, relative);
        return found ? hub::HubFileDownloader::recoverKilledRuns(
                           found->records, found->download ? &*found->download : nullptr)
                     : std::vector<hub::HubFileDownloader::SetAside>{};
    } catch (const FolderError&) {
        return {};
    }
}

// A download record of the hub client's: the commit and entity tag a file arrived with, and
// when it was recorded (seconds).
struct Recorded {
    std::string commit;
    std::string etag;
    double written = 0;
};

// The download record `name` of the records folder, as the hub client reads it; nothing where it
// is missing or unusable.
std::optional<Recorded> recordIn(const Folder& records, const std::string& name) {
    const std::optional<hub::HubApi::LocalDownloadFileMetadata> record =
        hub::HubApi::recordIn(records, name + ".metadata");
    if (!record) {
        return std::nullopt;
    }
    return Recorded{record->commitHash, record->etag, record->timestamp.time_since_epoch().count()};
}

// The download record of `file`, a file of a repository, as recordIn reads it; empty texts
// without one.
Recorded readRecord(const fs::path& repository, const std::string& file) {
    try {
        const std::optional<Folder> opened = Folder::openIfPresent(repository);
        const std::optional<Folder> records =
            opened ? opened->find(recordsFolderOf(fs::path(file).parent_path())) : std::nullopt;
        if (records) {
            return recordIn(*records, fs::path(file).filename().string()).value_or(Recorded{});
        }
    } catch (const FolderError&) {
    }
    return {};
}

// A fingerprint of a checkpoint (see ml::checkpointFingerprint): the line that names it, and a
// line "NAME SIZE TICKS" a file.
struct Fingerprint {
    std::string checkpoint;
    std::vector<std::string> files;

    explicit Fingerprint(const std::string& text) {
        std::istringstream in(text);
        std::getline(in, checkpoint);
        for (std::string line; std::getline(in, line);) {
            files.push_back(line);
        }
    }
};

// What changed of a download since its weights were released, from what its release record
// says (`recorded`) and what the download looks like now (`now`), both fingerprints.
std::string changeBetween(const std::string& recorded, const std::string& now) {
    const Fingerprint was(recorded);
    const Fingerprint is(now);
    if (was.checkpoint != is.checkpoint) {
        return "its record names the download " +
               was.checkpoint.substr(std::min<std::size_t>(11, was.checkpoint.size()));
    }
    const std::vector<std::string>& before = was.files;
    const std::vector<std::string>& after = is.files;
    const auto nameOf = [](const std::string& line) { return line.substr(0, line.find(' ')); };
    for (const std::string& line : before) {
        if (std::find(after.begin(), after.end(), line) == after.end()) {
            return nameOf(line) + " changed since the weights were released";
        }
    }
    for (const std::string& line : after) {
        if (std::find(before.begin(), before.end(), line) == before.end()) {
            return nameOf(line) + " arrived since the weights were released";
        }
    }
    return "its release record cannot be read";
}

// The files of a checkpoint's download that its conversion reads, in the order in which their
// target locks are taken.
constexpr const char* kCheckpointFiles[] = {"config.json", "generation_config.json",
                                            "model.safetensors", "tokenizer.json",
                                            "tokenizer_config.json"};

// The entity tags the hub client recorded for the checkpoint files of a download but `leftOut`,
// a line "etag NAME TAG" each: they tell apart two commits' files of one size that were written
// within one tick of the file system's clock, which size and time alone cannot.
std::string recordedTags(const Folder& records, const std::vector<std::string>& leftOut) {
    std::string tags;
    for (const char* name : kCheckpointFiles) {
        if (std::find(leftOut.begin(), leftOut.end(), name) == leftOut.end()) {
            if (const std::optional<Recorded> recorded = recordIn(records, name)) {
                tags += fmt::format("etag {} {}\n", name, recorded->etag);
            }
        }
    }
    return tags;
}

// The value of the line "KEY VALUE" of `lines` whose key is `key`.
std::optional<std::string_view> valueIn(std::string_view lines, std::string_view key) {
    while (!lines.empty()) {
        const std::size_t end = std::min(lines.find('\n'), lines.size());
        const std::string_view line = lines.substr(0, end);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
            return line.substr(key.size() + 1);
        }
        lines.remove_prefix(std::min(end + 1, lines.size()));
    }
    return std::nullopt;
}

// Whether the file `name` of the download folder holds the content its download record in
// `records` names.
bool holdsRecordedContent(const Folder& download, const Folder& records, const std::string& name) {
    return hub::HubFileDownloader::holdsTag(download, name,
                                            hub::HubFileDownloader::recordedTag(records, name));
}

// The target locks of a checkpoint download's files that have download records, taken in one
// order by every run that needs more than one: held, none of the files or records changes.
std::vector<UniqueFd> lockCheckpointTargets(const Folder& records) {
    std::vector<UniqueFd> locks;
    for (const char* name : kCheckpointFiles) {
        if (records.status(std::string(name) + ".metadata")) {
            locks.push_back(hub::HubFileDownloader::lockTarget(records, name));
        }
    }
    return locks;
}

// Holds every download of `downloads` (names below `repository`) that has weights in use.
void takeUp(const fs::path& repository, const std::vector<std::string>& downloads) {
    for (const std::string& name : downloads) {
        if (fs::path(name).filename() != kWeightsName) {
            continue;
        }
        const fs::path folder = fs::path(name).parent_path();
        try {
            holdInUse(Folder::openMaking(repository).make(recordsFolderOf(folder)),
                      repository / folder);
        } catch (const FolderError& e) {
            Logging::debug("Not marked in use: " + (repository / folder).string() + ": " +
                           e.what());
        }
    }
}

std::map<std::string, Recorded> recordsOf(const Folder& records) {
    std::map<std::string, Recorded> recorded;
    for (const char* name : kCheckpointFiles) {
        if (std::optional<Recorded> record = recordIn(records, name)) {
            recorded[name] = std::move(*record);
        }
    }
    return recorded;
}

// The commit served last: the one the newest record of a checkpoint file names.
std::optional<std::string> lastCommit(const std::map<std::string, Recorded>& recorded) {
    const auto last = std::max_element(
        recorded.begin(), recorded.end(),
        [](const auto& a, const auto& b) { return a.second.written < b.second.written; });
    return last == recorded.end() ? std::nullopt : std::optional(last->second.commit);
}

// The checkpoint files that `listing` does not name: not part of its commit.
std::vector<std::string> notListed(const CommitListing& listing) {
    std::vector<std::string> left;
    for (const char* name : kCheckpointFiles) {
        if (!listing.etags.contains(name)) {
            left.emplace_back(name);
        }
    }
    return left;
}

// Whether the file `name` of the download is the one the hub client recorded writing there.
bool isWrittenFile(const Folder& download, const Folder& records, const std::string& name) {
    const std::optional<FileIdentity> now = download.identityOf(name);
    return now && hub::HubFileDownloader::isWrittenFile(records, name, *now);
}

// The commit a checkpoint download's files are of, as far as they are the hub client's: where
// they make one commit's files whole, that commit and the checkpoint files it does not list;
// otherwise which files are not of the commit served last, and why.
struct CommitCheck {
    std::optional<std::string> commit;
    std::vector<std::string> leftOut;
    std::string mixed;
};

CommitCheck checkOneCommit(const Folder& download, const Folder& records) {
    const std::map<std::string, Recorded> recorded = recordsOf(records);
    const std::optional<std::string> last = lastCommit(recorded);
    if (!last) {
        return {};
    }
    // A file is of a commit when its content is that commit's file, whatever commit its record
    // names. The file the client wrote holds what its record says, unless a run was cut short
    // before that record was written; one of the user's in a download's place stands for what
    // its record names, used as it is; any other is read, once for each entity tag asked. A file
    // without a record is the user's, used as it is.
    std::map<std::pair<std::string, std::string>, bool> read;
    const auto holds = [&](const std::string& name, const std::string& etag) {
        const auto record = recorded.find(name);
        if (record == recorded.end()) {
            return download.status(name).has_value();
        }
        const bool written = isWrittenFile(download, records, name);
        if (!written || !hub::HubFileDownloader::recordLagsBehind(records, name)) {
            if (record->second.etag == etag) {
                return true;
            }
            if (written) {
                return false;
            }
        }
        const auto [known, fresh] = read.try_emplace(std::pair(name, etag), false);
        if (fresh) {
            known->second = hub::HubFileDownloader::holdsTag(download, name, etag);
        }
        return known->second;
    };
    const auto whole = [&](const CommitListing& listing) {
        if (!listing.etags.contains("config.json") || !listing.etags.contains(kWeightsName)) {
            return false;
        }
        return std::all_of(listing.etags.begin(), listing.etags.end(), [&](const auto& file) {
            return std::find(std::begin(kCheckpointFiles), std::end(kCheckpointFiles),
                             file.first) == std::end(kCheckpointFiles) ||
                   holds(file.first, file.second);
        });
    };

    const std::optional<CommitListing> served = readListing(records, *last);
    if (served && whole(*served)) {
        return {served->commit, notListed(*served), {}};
    }
    // Without a listing of it (a download of an earlier program, or a hub that names no commit):
    // one commit when every record names it.
    if (!served && std::all_of(recorded.begin(), recorded.end(),
                               [&](const auto& file) { return file.second.commit == *last; })) {
        return {*last, {}, {}};
    }
    for (const auto& [commit, identity] : listingsIn(records)) {
        const std::optional<CommitListing> listing =
            commit == *last ? std::nullopt : readListing(records, commit);
        if (listing && whole(*listing)) {
            return {commit, notListed(*listing), {}};
        }
    }

    std::string mixed;
    std::string of;
    for (const auto& [name, file] : recorded) {
        const bool listed = !served || served->etags.contains(name);
        if (!listed || (served ? holds(name, served->etags.at(name)) : file.commit == *last)) {
            if (listed && of.empty()) {
                of = name;
            }
            continue;
        }
        const bool present = download.status(name).has_value();
        const bool own =
            isWrittenFile(download, records, name) || holdsRecordedContent(download, records, name);
        // A listing of the commit served last is written before its files are fetched: a file
        // of the client's own that is not of it is one whose download was asked for and failed.
        const char* why = !present ? "it is missing"
                          : !own   ? "it is not the file the hub client downloaded there, and is "
                                     "never written"
                          : served ? "the download of the new one did not arrive"
                                   : "no download of it for the commit served last is recorded";
        mixed += fmt::format("{}{} is of commit {} ({})", mixed.empty() ? "" : ", ", name,
                             file.commit, why);
    }
    if (mixed.empty()) {
        mixed = "none of them makes a commit's files whole";
    }
    return {std::nullopt,
            {},
            of.empty() ? mixed : fmt::format("{}, where {} is of commit {}", mixed, of, *last)};
}

// The entity tags of one commit's files, by their names below the repository, as far as they are
// known.
struct CommitTags {
    std::optional<std::string> commit;
    std::map<std::string, std::string> etags;
};

// The names of `names` (below the repository) that lie in `folder` itself, without the folder.
std::set<std::string> namesIn(const std::vector<std::string>& names, const fs::path& folder) {
    std::set<std::string> found;
    for (const std::string& name : names) {
        if (fs::path(name).parent_path() == folder) {
            found.insert(fs::path(name).filename().string());
        }
    }
    return found;
}

// Keeps the listing of the commit the hub serves in each folder of the repository that holds one
// of the client's `downloads` and that the globs select whole, before any file of it is fetched.
// The commit is the one the listing names, where it names one and a listing of it with the same
// files is kept already; otherwise the hub is asked for each file's commit and entity tag, and
// where the answers are not all of one commit (it changed meanwhile), nothing is kept. A listing
// that names no commit may be of one before the commit its files' metadata name (answered from
// behind it, or before it landed): it is kept only where the hub lists the same files at that
// commit. A kept listing that is not the one found is replaced.
CommitTags keepListings(const hub::HubApi& hub, const hub::Repo& repo, const std::string& revision,
                        const fs::path& repository, const std::vector<std::string>& globs,
                        const hub::HubApi::Listing& listing,
                        const std::vector<std::string>& downloads, std::stop_token stop) {
    CommitTags known;
    std::map<fs::path, std::vector<std::string>> folders;
    for (const std::string& name : downloads) {
        folders[fs::path(name).parent_path()];
    }
    const std::optional<std::string> named =
        listing.commit && hub::HubApi::isValidHash(*listing.commit, hub::HubApi::commitHashPattern)
            ? listing.commit
            : std::nullopt;
    for (const std::string& name : listing.names) {
        if (const auto folder = folders.find(fs::path(name).parent_path());
            folder != folders.end()) {
            folder->second.push_back(name);
        }
    }
    // The hub's listing at the commit the first folder's files are of, asked once for all the
    // folders: its names, or why there are none.
    struct Relisting {
        std::string commit;
        std::optional<std::vector<std::string>> names;
        std::string failure;
    };
    std::optional<Relisting> relisting;
    for (const auto& entry : folders) {
        const fs::path& folder = entry.first;
        const auto& files = entry.second;
        // Only a checkpoint's conversion asks which files are of one commit. A name no file has:
        // a glob that selects it selects every file of the folder.
        const auto lists = [&](const char* leaf) {
            return std::find(files.begin(), files.end(), (folder / leaf).generic_string()) !=
                   files.end();
        };
        const std::string probe = (folder / "\x01").generic_string();
        if (!lists("config.json") || !lists(kWeightsName) ||
            std::none_of(globs.begin(), globs.end(), [&](const std::string& glob) {
                return !matching({probe}, glob).empty();
            })) {
            continue;
        }
        std::optional<std::string> commit = named;
        const auto skip = [&](const std::string& why) {
            Logging::debug("No listing of commit " + commit.value_or("served") + " kept for " +
                           (repository / folder).string() + ": " + why);
        };
        const std::set<std::string> listed = namesIn(files, folder);
        try {
            const Folder records = Folder::openMaking(repository).make(recordsFolderOf(folder));
            // A listing kept of the commit the listing names stands while it has the same files;
            // one kept from a listing that lagged behind the commit is made anew.
            std::optional<CommitListing> kept = named ? readListing(records, *named) : std::nullopt;
            if (!kept || !std::equal(kept->etags.begin(), kept->etags.end(), listed.begin(),
                                     listed.end(), [](const auto& entry, const std::string& name) {
                                         return entry.first == name;
                                     })) {
                std::vector<std::string> exact;
                for (const std::string& name : files) {
                    exact.push_back(ModelCache::exactGlob(name));
                }
                std::vector<hub::HubApi::FileMetadata> answers;
                try {
                    answers = hub.getFileMetadata(repo, revision, exact, stop);
                } catch (const std::exception& e) {
                    // The fetch that follows meets the same failure where it matters.
                    if (stop.stop_requested()) {
                        throw;
                    }
                    skip(e.what());
                    continue;
                }
                // Each file's answer names the commit it is of: where the listing names none,
                // theirs is the commit.
                if (!commit && !answers.empty() && answers.front().commitHash &&
                    hub::HubApi::isValidHash(*answers.front().commitHash,
                                             hub::HubApi::commitHashPattern)) {
                    commit = answers.front().commitHash;
                }
                if (answers.size() != files.size() || !commit ||
                    !std::all_of(answers.begin(), answers.end(), [&](const auto& answer) {
                        return answer.commitHash == commit && answer.etag &&
                               answer.etag->find_first_of(" \n") == std::string::npos;
                    })) {
                    skip("not every file's answer names one commit and an entity tag");
                    continue;
                }
                // A listing without its commit may be of one before the commit the answers name:
                // its files here are that commit's where the hub lists the same ones at it.
                if (!named && *commit != revision) {
                    if (!relisting) {
                        relisting = Relisting{.commit = *commit, .names = {}, .failure = {}};
                        try {
                            relisting->names = hub.listFiles(repo, *commit, globs, stop).names;
                        } catch (const std::exception& e) {
                            if (stop.stop_requested()) {
                                throw;
                            }
                            relisting->failure = e.what();
                        }
                    }
                    const char* why =
                        relisting->commit != *commit ? "the hub's commit changed while it was asked"
                        : !relisting->names          ? relisting->failure.c_str()
                        : namesIn(*relisting->names, folder) != listed
                            ? "the files listed are not the ones the hub lists at that commit"
                            : nullptr;
                    if (why != nullptr) {
                        skip(why);
                        continue;
                    }
                }
                kept = CommitListing{.commit = *commit, .etags = {}};
                for (std::size_t i = 0; i < files.size(); ++i) {
                    kept->etags[fs::path(files[i]).filename().string()] = *answers[i].etag;
                }
                const std::optional<CommitListing> was = readListing(records, *commit);
                if (!was || was->etags != kept->etags) {
                    writeListing(records, *kept);
                }
            }
            known.commit = kept->commit;
            for (const auto& [name, etag] : kept->etags) {
                known.etags[(folder / name).generic_string()] = etag;
            }
        } catch (const FolderError& e) {
            skip(e.what());
        }
    }
    return known;
}

// The checkpoint files of the download `relative` below `base` that the commit served last does
// not list: not part of its model.
std::vector<std::string> notOfLastCommit(const fs::path& base, const fs::path& relative) {
    try {
        const std::optional<Folder> records = weightsRecords(Folder::open(base), relative);
        const std::optional<std::string> last =
            records ? lastCommit(recordsOf(*records)) : std::nullopt;
        const std::optional<CommitListing> listing =
            last ? readListing(*records, *last) : std::nullopt;
        if (!listing || !listing->etags.contains("config.json") ||
            !listing->etags.contains(kWeightsName)) {
            return {};
        }
        return notListed(*listing);
    } catch (const FolderError&) {
        return {};
    }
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

ModelCache::Released ModelCache::released(const fs::path& folder) const {
    if (ml::isModelFolder(folder) || isThere(folder / kWeightsName) || !below(folder, base_)) {
        return {};
    }
    const fs::path conversion = conversionOfDownload(folder);
    const std::string record = ml::readConversionRecord(conversion, kReleasedName);
    if (record.empty()) {
        return {};
    }
    if (!ml::isWholeConversion(conversion)) {
        return {std::nullopt, "the conversion in " + conversion.string() + " is not whole"};
    }
    std::size_t start = 0;
    for (int line = 0; line < 3 && start != std::string::npos; ++line) {
        start = record.find('\n', start);
        start = start == std::string::npos ? start : start + 1;
    }
    if (start == std::string::npos) {
        return {std::nullopt, "its release record in " + conversion.string() + " is cut short"};
    }
    // "commit COMMIT", "etag TAG" and "size SIZE" lead the record: what was released.
    const std::string_view head = std::string_view(record).substr(0, start);
    // The weights released are those the download's record names still: a record of others
    // (placed by another run at once) is not stood for by this conversion, whatever else agrees.
    const std::optional<DownloadRecords> found = downloadWithRecords(base_, folder);
    const std::optional<Recorded> weights =
        found ? recordIn(found->records, kWeightsName) : std::nullopt;
    const std::optional<std::string_view> releasedTag = valueIn(head, "etag");
    if (releasedTag && weights && *releasedTag != weights->etag) {
        return {std::nullopt, "the download records other weights than were released into it"};
    }
    const std::string recorded = record.substr(start);
    const std::vector<std::string> leftOut = notOfLastCommit(base_, *below(folder, base_));
    // Named below the base since the base may move; an earlier program named it absolutely.
    const std::string now = ml::checkpointFingerprint(folder, false, base_, leftOut);
    if (recorded == now || recorded == ml::checkpointFingerprint(folder, false, {}, leftOut) ||
        copiedInWholeSeconds(recorded, now, folder)) {
        return {conversion, {}};
    }
    Released changed{.conversion = std::nullopt, .problem = changeBetween(recorded, now)};
    // The commit the weights were released from.
    if (const std::optional<std::string_view> releasedFrom = valueIn(head, "commit")) {
        changed.updating = updateUnderWay(std::string(*releasedFrom), recorded, now, folder);
        if (changed.updating) {
            changed.earlier = conversion;
        }
    }
    return changed;
}

std::optional<std::string> ModelCache::updateUnderWay(const std::string& releasedFrom,
                                                      const std::string& recorded,
                                                      const std::string& now,
                                                      const fs::path& folder) const {
    const Fingerprint was(recorded);
    const Fingerprint is(now);
    if (was.checkpoint != is.checkpoint) {
        return std::nullopt;
    }
    const std::optional<DownloadRecords> found = downloadWithRecords(base_, folder);
    if (!found) {
        return std::nullopt;
    }
    const Folder& download = *found->download;
    const Folder& records = found->records;
    const std::map<std::string, Recorded> recordedFiles = recordsOf(records);
    const std::optional<std::string> last = lastCommit(recordedFiles);
    if (!last) {
        return std::nullopt;
    }
    // A file the client placed whose download record a run cut short never wrote: its record
    // still names the commit it replaced, and what it holds came from the hub all the same.
    bool unrecorded = false;
    const auto placedUnrecorded = [&](const std::string& name) {
        const bool placed = isWrittenFile(download, records, name) &&
                            hub::HubFileDownloader::recordLagsBehind(records, name);
        unrecorded = unrecorded || placed;
        return placed;
    };
    const auto nameOf = [](const std::string& line) { return line.substr(0, line.find(' ')); };
    const auto differs = [](const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) == lines.end();
    };
    std::vector<std::string> arrived;
    for (const auto& [lines, other] : {std::pair(&was.files, &is.files), {&is.files, &was.files}}) {
        for (const std::string& line : *lines) {
            const std::string name = nameOf(line);
            if (!differs(*other, line) || std::ranges::find(arrived, name) != arrived.end()) {
                continue;
            }
            // Each file that changed is the hub client's download of another commit than the
            // released weights'; one no longer counted is one that commit leaves out, or moved.
            const bool counted = std::ranges::any_of(
                is.files, [&](const std::string& each) { return nameOf(each) == name; });
            const auto file = recordedFiles.find(name);
            if (counted && !placedUnrecorded(name) &&
                (file == recordedFiles.end() || file->second.commit == releasedFrom ||
                 !(isWrittenFile(download, records, name) ||
                   holdsRecordedContent(download, records, name)))) {
                return std::nullopt;
            }
            arrived.push_back(name);
        }
    }
    if (*last != releasedFrom) {
        return fmt::format("{} of commit {} arrived, and its weights did not",
                           fmt::join(arrived, ", "), *last);
    }
    if (unrecorded) {
        return fmt::format("{} of another commit arrived, and its weights did not",
                           fmt::join(arrived, ", "));
    }
    return std::nullopt;
}

bool ModelCache::copiedInWholeSeconds(const std::string& recorded, const std::string& now,
                                      const fs::path& folder) const {
    const Fingerprint was(recorded);
    const Fingerprint is(now);
    if (was.checkpoint != is.checkpoint || was.files.size() != is.files.size()) {
        return false;
    }
    const std::optional<DownloadRecords> found = downloadWithRecords(base_, folder);
    if (!found) {
        return false;
    }
    const Folder& download = *found->download;
    const Folder& records = found->records;
    constexpr long long second = 1'000'000'000;
    const auto floorDiv = [](long long ticks) {
        return ticks / second - (ticks % second < 0 ? 1 : 0);
    };
    for (std::size_t i = 0; i < was.files.size(); ++i) {
        const std::string& before = was.files[i];
        const std::string& after = is.files[i];
        if (before == after) {
            continue;
        }
        // The same name and size; the time after is the time before, cut to its second.
        const std::size_t cut = before.rfind(' ');
        if (cut == std::string::npos ||
            before.substr(0, cut) != after.substr(0, after.rfind(' '))) {
            return false;
        }
        const long long earlier = std::strtoll(before.c_str() + cut + 1, nullptr, 10);
        const long long later = std::strtoll(after.c_str() + after.rfind(' ') + 1, nullptr, 10);
        if (floorDiv(later) * second != later || floorDiv(earlier) != floorDiv(later) ||
            !holdsRecordedContent(download, records, before.substr(0, before.find(' ')))) {
            return false;
        }
    }
    return true;
}

std::optional<fs::path> ModelCache::releasedConversion(const fs::path& folder) const {
    return released(folder).conversion;
}

std::optional<fs::path> ModelCache::conversionServing(const fs::path& folder) const {
    const Released state = released(folder);
    return state.conversion ? state.conversion : state.earlier;
}

std::optional<fs::path> ModelCache::modelFolderOfDownload(const fs::path& folder) const {
    // The weights this process took up (snapshot) are needed until their conversion is made.
    const LetGoAtEnd converted(folder);
    if (ml::isModelFolder(folder)) {
        return folder;
    }
    // A file a run cut short left set aside goes back first; one that cannot leaves its name
    // empty, which is said as it is.
    if (const std::optional<fs::path> relative = below(folder, base_)) {
        for (const hub::HubFileDownloader::SetAside& left : recoverKilledRuns(base_, *relative)) {
            if (std::ranges::find(kCheckpointFiles, left.fileName) != std::end(kCheckpointFiles)) {
                fail(
                    fmt::format("{} is missing: a run that was replacing it was cut short, and {}; "
                                "with the model hub in reach it is fetched again",
                                (folder / left.fileName).string(), left.why));
            }
        }
    }
    std::error_code ec;
    if (!fs::is_regular_file(folder / "config.json", ec)) {
        return std::nullopt;
    }
    const Released state = released(folder);
    if (state.conversion) {
        // Records a release wrote into it may have been cut short.
        ml::tidyConversion(*state.conversion);
        return state.conversion;
    }
    if (state.earlier) {
        // The commit the weights were released from serves until the hub brings the rest of the
        // new one: nothing it needs changed.
        const std::string message = fmt::format(
            "{} is part-way to another commit ({}): the model converted earlier serves from {} "
            "until the model hub brings the rest",
            folder.string(), *state.updating, state.earlier->string());
        if (isFirstMention(message)) {
            Logging::info(message);
        }
        ml::tidyConversion(*state.earlier);
        return state.earlier;
    }
    if (!state.problem.empty()) {
        fail(fmt::format(
            "{} holds no weights: they were released into their conversion in {}, which cannot "
            "stand for them now ({}); with the model hub in reach they are fetched again",
            folder.string(), conversionOfDownload(folder).string(), state.problem));
    }
    if (!ml::isCheckpointFolder(folder)) {
        return std::nullopt;
    }
    return convertOneCommit(folder);
}

fs::path ModelCache::convertOneCommit(const fs::path& folder) const {
    const fs::path conversion = conversionOfDownload(folder);
    // The download's files and their records change together under each file's target lock:
    // held for the conversion, they keep every file of it from one commit, and a download that
    // arrives meanwhile waits for it.
    std::vector<UniqueFd> locks;
    CommitCheck check;
    std::optional<Folder> records;
    try {
        const Folder base = Folder::open(base_);
        const std::optional<Folder> download = downloadFolderOf(base, *below(folder, base_));
        records = weightsRecords(base, *below(folder, base_));
        if (download && records) {
            locks = lockCheckpointTargets(*records);
            check = checkOneCommit(*download, *records);
        }
    } catch (const FolderError& e) {
        // A base that cannot be written: nothing of the program changes it either.
        Logging::debug("Converting " + folder.string() +
                       " without its downloads' locks: " + e.what());
        locks.clear();
    }
    // Another run may have released the weights into the conversion since they were looked for.
    if (!locks.empty() && !isThere(folder / kWeightsName)) {
        const Released state = released(folder);
        if (state.conversion) {
            return *state.conversion;
        }
    }
    const std::optional<std::string> mixed =
        check.mixed.empty() ? std::nullopt : std::optional(check.mixed);
    if (mixed) {
        if (ml::isWholeConversion(conversion)) {
            const std::string message = fmt::format(
                "{} holds files of two commits ({}): the model converted earlier, of one commit, "
                "serves from {}",
                folder.string(), *mixed, conversion.string());
            if (isFirstMention(message)) {
                Logging::shared().log(Logging::LogType::error, message);
            }
            return conversion;
        }
        fail(
            fmt::format("{} holds files of two commits ({}), and no model of one commit was "
                        "converted before",
                        folder.string(), *mixed));
    }
    return ml::convertCheckpointOnce(folder, conversion, base_, check.leftOut,
                                     records ? recordedTags(*records, check.leftOut) : "");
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
    return ml::convertCheckpointOnce(folder, conversionOfFolder(folder), base_);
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
    // This run has done with the download; another that still takes it up keeps the weights.
    letGo(download);
    const fs::path conversion = conversionOfDownload(download);
    const fs::path weights = download / kWeightsName;
    const auto keep = [&](const std::string& why) {
        Logging::debug("Keeping " + weights.string() + ": " + why);
        return false;
    };
    // Everything below the repository's folder and the conversion's is reached from them, one
    // folder at a time and never through a link: the weights go through the descriptor of the
    // folder that was found to hold them, whatever takes its name meanwhile.
    const Folder base = Folder::open(base_);
    std::optional<Folder> downloadFolder;
    std::optional<Folder> conversionParent;
    try {
        downloadFolder = downloadFolderOf(base, *relative);
        conversionParent = Folder::openIfPresent(conversion.parent_path());
    } catch (const FolderError& e) {
        return keep(e.what());
    }
    if (!downloadFolder || !conversionParent) {
        return false;
    }
    const std::optional<struct stat> status = downloadFolder->status(kWeightsName);
    if (!status) {
        return false;
    }
    if (!S_ISREG(status->st_mode)) {
        return keep("it is not a regular file");
    }
    const std::optional<Folder> records = weightsRecords(base, *relative);
    if (!records) {
        return keep("the hub client has no record of downloading it");
    }
    const auto [commit, etag, written] = recordIn(*records, kWeightsName).value_or(Recorded{});
    if (!hub::HubApi::isValidHash(commit, hub::HubApi::commitHashPattern) ||
        !hub::HubApi::isValidHash(etag, hub::HubApi::sha256Pattern)) {
        return keep("its download record names no commit and checksum");
    }
    try {
        // The hub client changes a file only under its target lock, taken before the
        // conversion's as a conversion of the download takes them: held for every file, the
        // download stays as it was checked until the release is recorded and done.
        const std::vector<UniqueFd> guards = lockCheckpointTargets(*records);
        const std::optional<ml::ConversionLock> lock =
            ml::ConversionLock::take(*conversionParent, conversion.filename().string());
        if (!lock) {
            return keep("the download folder cannot be written");
        }
        const std::vector<std::string> leftOut = notOfLastCommit(base_, *relative);
        const std::optional<UniqueFd> alone = aloneWith(*records);
        if (!alone) {
            return keep("another run is bringing the download up to date");
        }
        if (!ml::isConversionOf(conversion, download, base_, leftOut,
                                recordedTags(*records, leftOut))) {
            return keep("its conversion in " + conversion.string() + " is not of it as it is now");
        }
        ml::requireEveryTensor(download, conversion);
        const std::optional<UniqueFd> file = downloadFolder->openForReading(kWeightsName);
        struct stat opened {};
        if (!file || ::fstat(file->get(), &opened) != 0) {
            return keep("it changed while it was checked");
        }
        // The hub client's own by its content, whatever its identity: a copied base holds its
        // downloads under other inodes.
        const FileIdentity found = FileIdentity::of(opened);
        if (hub::HubApi::computeFileHash(file->get(), weights) != etag) {
            return keep("its content is not what its download record says");
        }
        const std::optional<Folder> conversionFolder =
            conversionParent->find(conversion.filename());
        if (!conversionFolder) {
            return keep("its conversion went while it was checked");
        }
        ml::addToConversion(
            *conversionFolder, kReleasedName,
            fmt::format("commit {}\netag {}\nsize {}\n", commit, etag, opened.st_size) +
                ml::checkpointFingerprint(download, false, base_, leftOut));
        // The temporaries of releases killed while they wrote such a record go with this one.
        ml::removeTemporariesOf(*conversionParent, conversion.filename().string());
        // A run that is fetching them, or has just waited for another's download of them,
        // takes them as in place: they stay for a later run to release.
        if (hub::HubFileDownloader::isBeingFetched(*records, kWeightsName) ||
            hub::HubFileDownloader::isBeingFetched(*downloadFolder,
                                                   std::string(".") + kWeightsName)) {
            return keep("another run is fetching it");
        }
        // The record is on disk; the weights go only while they are still the file whose
        // content was checked, looked at once more just before.
        if (downloadFolder->identityOf(kWeightsName) != found) {
            return keep("it changed while it was checked");
        }
        pauseForTests("QUILLORA_INTERNAL_RELEASE_PAUSE", "checked");
        if (!downloadFolder->remove(kWeightsName, found)) {
            return keep("it changed while it was checked");
        }
        downloadFolder->sync();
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

bool ModelCache::writtenByClient(const fs::path& repository, const std::string& name) const {
    const std::optional<fs::path> relative = below(repository, base_);
    if (!relative) {
        return false;
    }
    try {
        const fs::path file(name);
        // The repository's folder as the user placed it; nothing below it is followed.
        const std::optional<Folder> opened = Folder::openIfPresent(repository);
        if (!opened) {
            return false;
        }
        const std::optional<Folder> records = opened->find(kRecordsFolder / file.parent_path());
        const std::optional<Folder> folder = opened->findPlaced(file.parent_path());
        if (!records || !folder) {
            return false;
        }
        return isWrittenFile(*folder, *records, file.filename().string());
    } catch (const FolderError&) {
        return false;
    }
}

fs::path ModelCache::snapshot(const hub::HubApi& hub, const hub::Repo& repo,
                              const std::string& revision, const std::vector<std::string>& globs,
                              const Fetch& fetch, std::stop_token stop) const {
    const fs::path repository = hub.localRepoLocation(repo);
    const hub::HubApi::Listing listing = hub.listFiles(repo, revision, globs, stop);
    const std::vector<std::string>& names = listing.names;
    const auto isWeights = [](const std::string& name) {
        return fs::path(name).filename() == kWeightsName;
    };
    const auto fetchExactly = [&](const std::vector<std::string>& wanted) {
        if (wanted.empty()) {
            return;
        }
        std::vector<std::string> exact;
        for (const std::string& name : wanted) {
            exact.push_back(exactGlob(name));
        }
        fetch(exact);
    };

    std::vector<std::string> wanted;
    std::vector<std::string> released;
    for (const std::string& name : names) {
        const fs::path file = repository / name;
        // A file the hub client wrote stays its own when only its download record was lost
        // (a run cut short between the two): the client finds it current and records it again.
        // A folder at a file's name (a commit before had a folder there) stands for no file of
        // the user's: its download names it.
        std::error_code ec;
        if (isLink(file) ||
            (isThere(file) && !fs::is_directory(fs::symlink_status(file, ec)) &&
             !isThere(recordPath(repository, name)) && !writtenByClient(repository, name))) {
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
    std::vector<std::string> downloads = wanted;
    downloads.insert(downloads.end(), released.begin(), released.end());
    takeUp(repository, downloads);
    const CommitTags listed =
        keepListings(hub, repo, revision, repository, globs, listing, downloads, stop);
    // Released weights stay released while the hub serves them as they were.
    std::erase_if(released, [&](const std::string& name) {
        std::vector<hub::HubApi::FileMetadata> remote;
        if (const auto known = listed.etags.find(name); known != listed.etags.end()) {
            remote.push_back({.commitHash = listed.commit, .etag = known->second});
        } else {
            remote = hub.getFileMetadata(repo, revision, {exactGlob(name)}, stop);
        }
        const auto [commit, etag, written] = readRecord(repository, name);
        if (remote.size() != 1 || remote.front().etag != etag) {
            wanted.push_back(name);
            return true;
        }
        if (remote.front().commitHash && *remote.front().commitHash != commit) {
            // Recorded under the commit it was served, while the record is still the one read:
            // another run may have put new weights and their record in place meanwhile.
            try {
                const Folder records =
                    Folder::open(repository).make(recordsFolderOf(fs::path(name).parent_path()));
                const std::string leaf = fs::path(name).filename().string();
                const UniqueFd guard = hub::HubFileDownloader::lockTarget(records, leaf);
                const std::optional<Recorded> now = recordIn(records, leaf);
                if (now && now->commit == commit && now->etag == etag) {
                    hub.writeDownloadMetadata(*remote.front().commitHash, etag, records,
                                              leaf + ".metadata");
                }
            } catch (const FolderError& e) {
                Logging::debug("Not recorded under commit " + *remote.front().commitHash + ": " +
                               e.what());
            }
        }
        removeWeightsPartialFiles(base_, (repository / name).parent_path());
        return false;
    });
    fetchExactly(wanted);
    // Another file of a released download changed: its conversion is made again, from the
    // weights.
    std::vector<std::string> again;
    for (const std::string& name : released) {
        if (!releasedConversion((repository / name).parent_path())) {
            again.push_back(name);
        }
    }
    fetchExactly(again);
    return repository;
}

}  // namespace vevidocore
