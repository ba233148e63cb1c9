#include "ml/whisper/CheckpointConversion.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "LeftBehind.h"
#include "ml/ModelBundle.h"
#include "ml/ModelError.h"
#include "ml/Safetensors.h"
#include "ml/whisper/WhisperConverter.h"
#include "vevidocore/FileDigest.h"
#include "vevidocore/Logging.h"
#include "vevidocore/PrintableText.h"
#include "vevidocore/TemporaryPaths.h"
#include "vevidocore/TestPauses.h"

namespace ml {

namespace fs = std::filesystem;
using vevidocore::FileIdentity;
using vevidocore::Folder;
using vevidocore::FolderError;

namespace {

constexpr const char* kStampName = ".converted-from";
// What a conversion wrote, one entry a line: the record that tells a whole conversion from a
// damaged one, and a folder of ours from the user's.
constexpr const char* kListName = ".converted-files";
// Which files the conversion wrote: the folder itself on the first line ("." after its identity),
// then each file and folder below it, its identity and its path.
constexpr const char* kIdentitiesName = ".converted-identities";
// What each file the conversion wrote holds: its SHA-256 and its path, one a line. It tells the
// conversion's files where their identities no longer do (a base copied by cp -a, rsync or tar
// holds them under other inodes).
constexpr const char* kSumsName = ".converted-sums";
constexpr const char* kWeightsName = "model.safetensors";
// The identity of a conversion's folder, noted in it the moment it is made, before anything else
// goes in: what a run killed before the records were written leaves is shown by it to be a
// folder the program made, holding nothing but what a conversion writes.
constexpr const char* kStartedName = ".conversion-started";
constexpr std::size_t kRecordLimit = 1 << 16;

// A temporary of the program's writers (writeWhole and its kin) in a conversion outlives only a
// writer that was killed.
using vevidocore::isTemporaryName;

[[noreturn]] void fail(const std::string& message) {
    throw ModelError(ModelError::Case::io, message);
}

// One entry below a conversion's folder.
struct Entry {
    std::string path;  // relative, "/" between folders
    mode_t mode = 0;
    FileIdentity identity;
    nlink_t links = 0;
};

void collectEntries(const Folder& folder, const std::string& prefix, std::vector<Entry>& entries) {
    for (const std::string& name : folder.names()) {
        if (prefix.empty() && (name == kListName || name == kIdentitiesName || name == kSumsName)) {
            continue;
        }
        const std::optional<struct stat> status = folder.status(name);
        if (!status) {
            continue;
        }
        entries.push_back(
            {prefix + name, status->st_mode, FileIdentity::of(*status), status->st_nlink});
        if (S_ISDIR(status->st_mode)) {
            if (const std::optional<Folder> inner = folder.find(name)) {
                collectEntries(*inner, prefix + name + "/", entries);
            }
        }
    }
}

// Every entry below `folder`, its records left out, never through a link or onto another mount.
std::vector<Entry> entriesOf(const Folder& folder) {
    std::vector<Entry> entries;
    try {
        collectEntries(folder, "", entries);
    } catch (const FolderError& e) {
        fail(e.what());
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.path < b.path; });
    return entries;
}

// What a folder holds, one line an entry: "d PATH" for a folder, "f SIZE PATH" for a file and
// "l PATH" for anything else, sorted.
std::vector<std::string> contentsOf(const std::vector<Entry>& entries) {
    std::vector<std::string> lines;
    for (const Entry& entry : entries) {
        if (S_ISDIR(entry.mode)) {
            lines.push_back("d " + entry.path);
        } else if (S_ISREG(entry.mode)) {
            lines.push_back(fmt::format("f {} {}", entry.identity.size, entry.path));
        } else {
            lines.push_back("l " + entry.path);
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The path of the entry of a list line.
std::string entryPath(const std::string& entry) {
    if (entry.starts_with("f ")) {
        const std::size_t blank = entry.find(' ', 2);
        return blank == std::string::npos ? std::string() : entry.substr(blank + 1);
    }
    return entry.substr(std::min<std::size_t>(2, entry.size()));
}

// The list a conversion wrote into `folder`, or nothing (none, or one naming a path that would
// leave the folder).
std::optional<std::vector<std::string>> listOf(const Folder& folder) {
    const std::optional<std::string> text = folder.readSmall(kListName, kRecordLimit);
    if (!text) {
        return std::nullopt;
    }
    std::vector<std::string> entries;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            continue;
        }
        if (!vevidocore::isPlainRelativePath(entryPath(line))) {
            return std::nullopt;
        }
        entries.push_back(line);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The first thing in `folder` that its list does not name as it is, or nothing when the folder
// holds exactly what the conversion wrote.
std::optional<std::string> strayIn(const Folder& folder, const std::vector<std::string>& list) {
    const std::vector<std::string> now = contentsOf(entriesOf(folder));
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

std::string identityLine(const FileIdentity& identity, std::string_view path) {
    std::string text = identity.text();
    text.pop_back();  // its line feed
    return text + " " + std::string(path) + "\n";
}

// The SHA-256 of the file `path` below `folder`; nothing when it is no regular file there, or,
// with `expected`, not that very file.
std::optional<std::string> sumOf(const Folder& folder, const std::string& path,
                                 const FileIdentity* expected = nullptr) {
    try {
        const fs::path relative(path);
        const std::optional<Folder> holder = folder.find(relative.parent_path());
        const std::optional<vevidocore::UniqueFd> file =
            holder ? holder->openForReading(relative.filename().string()) : std::nullopt;
        struct stat opened {};
        if (file && ::fstat(file->get(), &opened) == 0 &&
            (expected == nullptr || FileIdentity::of(opened) == *expected)) {
            return vevidocore::digestOfFile(vevidocore::DigestKind::sha256, file->get(),
                                            folder.path() / relative);
        }
    } catch (const std::exception&) {
        // Behind a link, on another mount, unreadable: nothing it holds is shown.
    }
    return std::nullopt;
}

std::string sumLine(const std::string& sum, std::string_view path) {
    return sum + " " + std::string(path) + "\n";
}

// What the record of sums in `folder` names, by path; empty without one.
std::map<std::string, std::string> sumsOf(const Folder& folder) {
    std::map<std::string, std::string> sums;
    std::istringstream in(folder.readSmall(kSumsName, kRecordLimit).value_or(std::string()));
    for (std::string line; std::getline(in, line);) {
        const std::size_t blank = line.find(' ');
        if (blank != std::string::npos) {
            sums[line.substr(blank + 1)] = line.substr(0, blank);
        }
    }
    return sums;
}

// Why `folder` cannot be shown to hold nothing but what a conversion wrote there; nothing when
// it can, and `recorded` then holds each of its entries as it is now. A file is what the
// conversion wrote when it is the file its record names (the device aside: a remount may number
// it anew), or, where it is not (a copied base), when it holds what the record of sums says.
std::optional<std::string> whyNotOurs(const Folder& folder,
                                      std::map<std::string, FileIdentity>& recorded) {
    const std::optional<std::string> text = folder.readSmall(kIdentitiesName, kRecordLimit);
    if (!text) {
        return std::string("no record of what a conversion wrote there");
    }
    bool itself = false;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        std::size_t at = 0;
        for (int field = 0; field < 4 && at != std::string::npos; ++field) {
            at = line.find(' ', at == 0 ? 0 : at + 1);
        }
        const std::optional<FileIdentity> identity =
            at == std::string::npos ? std::nullopt : FileIdentity::parse(line.substr(0, at));
        if (!identity) {
            return "its record " + std::string(kIdentitiesName) + " cannot be read";
        }
        const std::string path = line.substr(at + 1);
        if (path == ".") {
            itself = identity->inode == folder.identity().inode;
            continue;
        }
        if (!vevidocore::isPlainRelativePath(path)) {
            return "its record names \"" + vevidocore::printable(path) +
                   "\", which is no plain path inside it";
        }
        recorded[path] = *identity;
    }
    // A copy of the folder is told by its files' content alone; the folder itself reads its
    // record of sums only for a file that is not the one its record names.
    std::optional<std::map<std::string, std::string>> sums;
    if (!itself) {
        sums = sumsOf(folder);
    }
    if (!itself && sums->empty()) {
        return std::string("it is not the folder a conversion made there");
    }
    for (const Entry& entry : entriesOf(folder)) {
        const auto found = recorded.find(entry.path);
        if (found == recorded.end() && S_ISREG(entry.mode) && isTemporaryName(entry.path)) {
            continue;  // a record's temporary, left by a writer that was killed
        }
        if (found == recorded.end()) {
            return entry.path + " is not something a conversion wrote";
        }
        if (S_ISDIR(entry.mode)) {
            if (itself && entry.identity.inode != found->second.inode) {
                return entry.path + " is not as a conversion wrote it";
            }
        } else if (!entry.identity.matchesRecord(found->second)) {
            if (!sums) {
                sums = sumsOf(folder);
            }
            const auto sum = sums->find(entry.path);
            if (!S_ISREG(entry.mode) || sum == sums->end() ||
                sumOf(folder, entry.path, &entry.identity) != sum->second) {
                return entry.path + " is not as a conversion wrote it";
            }
        }
        found->second = entry.identity;
    }
    return std::nullopt;
}

// Removes from a conversion's `folder` the temporaries that writers killed under its lock left
// there (none of them is in its record, `recorded`).
void removeTemporaries(const Folder& folder, const std::map<std::string, FileIdentity>& recorded) {
    for (const std::string& entry : folder.names()) {
        if (isTemporaryName(entry) && !recorded.contains(entry)) {
            if (const std::optional<struct stat> status = folder.status(entry);
                status && S_ISREG(status->st_mode)) {
                folder.remove(entry, FileIdentity::of(*status));
            }
        }
    }
}

// Whether a conversion writes the entry `name` of the kind `mode` into the folder it builds
// (`inBundle` false) or into one of its bundles.
bool isWrittenByConversion(const std::string& name, mode_t mode, bool inBundle) {
    if (S_ISREG(mode) && isTemporaryName(name)) {
        return true;
    }
    if (inBundle) {
        return S_ISREG(mode) &&
               (name == ModelBundle::descriptionFileName || name == "weights.safetensors");
    }
    if (S_ISDIR(mode)) {
        for (const char* stage : {"MelSpectrogram", "AudioEncoder", "TextDecoder"}) {
            const std::string partial = fmt::format(".{}.mlmodelc.partial-", stage);
            if (name == fmt::format("{}.mlmodelc", stage) ||
                (name.starts_with(partial) && detail::processOf(name, partial) &&
                 detail::processOf(name, partial)->second.empty())) {
                return true;
            }
        }
        return false;
    }
    return S_ISREG(mode) && (name == kStartedName || name == kStampName || name == kListName ||
                             name == "tokenizer.json" || name == "tokenizer_config.json" ||
                             name == "config.json" || name == "generation_config.json");
}

// For a folder a conversion was building when it was killed, before its records were written:
// nothing when its note shows it is the folder the conversion made and it holds only what a
// conversion writes there, each file by one name only; otherwise why not, empty when it carries
// no note at all.
std::optional<std::string> strayInInterrupted(const Folder& folder) {
    const std::optional<std::string> note = folder.readSmall(kStartedName, kRecordLimit);
    if (!note) {
        return std::string();
    }
    const std::optional<FileIdentity> noted = FileIdentity::parse(*note);
    const std::vector<std::string> names = folder.names();
    // A note cut short by the kill is all there is in the folder: nothing else went in yet. The
    // device is no test: a remount may number the same file system anew.
    if (!noted ? names.size() != 1 : noted->inode != folder.identity().inode) {
        return std::string("it is not the folder a conversion made there");
    }
    for (const Entry& entry : entriesOf(folder)) {
        const std::size_t slash = entry.path.find('/');
        const bool inBundle = slash != std::string::npos;
        const std::string leaf = inBundle ? entry.path.substr(slash + 1) : entry.path;
        if ((inBundle && leaf.find('/') != std::string::npos) ||
            !isWrittenByConversion(leaf, entry.mode, inBundle)) {
            return entry.path + " is not something a conversion writes";
        }
        if (S_ISREG(entry.mode) && entry.links != 1) {
            return entry.path + " has other names besides";
        }
    }
    return std::nullopt;
}

// Removes the folder `name` of `parent`, a conversion's that strayInInterrupted found to hold
// nothing but what the conversion wrote: each file while it is the file found, then the folders.
bool removeInterrupted(const Folder& parent, const std::string& name, const Folder& folder) {
    const fs::path path = parent.path() / name;
    std::vector<Entry> entries = entriesOf(folder);
    // Deepest first: a folder's entries sort after it.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const fs::path entry(it->path);
        const std::optional<Folder> holder = folder.find(entry.parent_path());
        const std::string leaf = entry.filename().string();
        const bool removed = !holder             ? false
                             : S_ISDIR(it->mode) ? holder->removeFolder(leaf, it->identity)
                                                 : holder->remove(leaf, it->identity);
        if (!removed) {
            detail::nameLeftAsItIs(fmt::format(
                "{} is left as it is: {} changed while it was removed", path.string(), it->path));
            return false;
        }
    }
    // Records it had begun to write before the kill (".converted-…"): the conversion's own
    // names, which vouch for nothing here.
    for (const std::string& record : folder.names()) {
        if (record.starts_with(".converted-")) {
            if (const std::optional<struct stat> status = folder.status(record);
                status && S_ISREG(status->st_mode)) {
                folder.remove(record, FileIdentity::of(*status));
            }
        }
    }
    if (!parent.removeFolder(name, folder.identity())) {
        detail::nameLeftAsItIs(path.string() +
                               " is left as it is: files arrived in it while it was removed");
        return false;
    }
    return true;
}

// Removes the folder `name` of `parent`, which a conversion left behind, when its record shows
// that it holds nothing but what the conversion wrote; one without a record that holds nothing
// but folders goes as well. Anything else (a link, a folder of the user's under a conversion's
// name, one copied or added to) stays and is named once. Returns whether it went.
bool removeConversionFolder(const Folder& parent, const std::string& name) {
    const fs::path path = parent.path() / name;
    std::optional<Folder> folder;
    try {
        folder = parent.find(name);
        if (!folder) {
            return true;
        }
        std::map<std::string, FileIdentity> recorded;
        if (const std::optional<std::string> why = whyNotOurs(*folder, recorded)) {
            if (vevidocore::removeEmptyTree(parent, name)) {
                return true;
            }
            if (!folder->status(kIdentitiesName)) {
                if (const std::optional<std::string> stray = strayInInterrupted(*folder)) {
                    if (!stray->empty()) {
                        detail::nameLeftAsItIs(
                            fmt::format("{} is left as it is: {}", path.string(), *stray));
                        return false;
                    }
                } else {
                    return removeInterrupted(parent, name, *folder);
                }
            }
            detail::nameLeftAsItIs(fmt::format("{} is left as it is: {}", path.string(), *why));
            return false;
        }
        // Deepest first: a folder's entries sort after it.
        for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) {
            const fs::path entry(it->first);
            const std::optional<Folder> holder = folder->find(entry.parent_path());
            const std::string leaf = entry.filename().string();
            const std::optional<struct stat> status = holder ? holder->status(leaf) : std::nullopt;
            if (!status) {
                continue;  // a conversion that was damaged: gone already
            }
            const bool removed = S_ISDIR(status->st_mode) ? holder->removeFolder(leaf, it->second)
                                                          : holder->remove(leaf, it->second);
            if (!removed) {
                detail::nameLeftAsItIs(
                    fmt::format("{} is left as it is: {} changed while it was removed",
                                path.string(), it->first));
                return false;
            }
        }
        // The records vouch for the folder, not for themselves: they go once all else has.
        for (const char* record : {kListName, kIdentitiesName, kSumsName}) {
            if (const std::optional<struct stat> status = folder->status(record);
                status && S_ISREG(status->st_mode)) {
                folder->remove(record, FileIdentity::of(*status));
            }
        }
        removeTemporaries(*folder, recorded);
        if (!parent.removeFolder(name, folder->identity())) {
            detail::nameLeftAsItIs(path.string() +
                                   " is left as it is: files arrived in it while it was removed");
            return false;
        }
        return true;
    } catch (const FolderError& e) {
        detail::nameLeftAsItIs(fmt::format("{} is left as it is: {}", path.string(),
                                           e.path() == path ? e.reason() : e.what()));
        return false;
    } catch (const std::exception& e) {
        detail::nameLeftAsItIs(fmt::format("{} is left as it is: {}", path.string(), e.what()));
        return false;
    }
}

// Writes the records of what the conversion in `folder` holds.
void writeRecords(const Folder& folder) {
    const std::vector<Entry> entries = entriesOf(folder);
    std::string identities = identityLine(folder.identity(), ".");
    for (const Entry& entry : entries) {
        identities += identityLine(entry.identity, entry.path);
    }
    std::string list;
    for (const std::string& line : contentsOf(entries)) {
        list += line + "\n";
    }
    try {
        std::string sums;
        for (const Entry& entry : entries) {
            if (S_ISREG(entry.mode)) {
                sums += sumLine(sumOf(folder, entry.path).value_or(std::string()), entry.path);
            }
        }
        vevidocore::writeWhole(folder, kSumsName, sums);
        vevidocore::writeWhole(folder, kIdentitiesName, identities);
        vevidocore::writeWhole(folder, kListName, list);
    } catch (const FolderError& e) {
        fail(e.what());
    }
}

// Every file and folder below `folder`, and the folder itself, flushed to disk.
void syncTree(const Folder& folder) {
    try {
        for (const std::string& name : folder.names()) {
            const std::optional<struct stat> status = folder.status(name);
            if (!status) {
                continue;
            }
            if (S_ISDIR(status->st_mode)) {
                if (const std::optional<Folder> inner = folder.find(name)) {
                    syncTree(*inner);
                }
            } else if (S_ISREG(status->st_mode)) {
                if (const std::optional<vevidocore::UniqueFd> file = folder.openForReading(name)) {
                    vevidocore::syncFile(file->get(), folder.path() / name);
                }
            }
        }
        folder.sync();
    } catch (const FolderError& e) {
        fail(e.what());
    }
}

// Notes in the folder a conversion has just made which folder it is, before anything else goes
// in (see kStartedName).
void noteStarted(const Folder& folder) {
    const vevidocore::UniqueFd note = folder.create(kStartedName);
    vevidocore::writeAll(note.get(), folder.identity().text(), folder.path() / kStartedName);
    vevidocore::syncFile(note.get(), folder.path() / kStartedName);
}

// A folder made for this run, registered as it is made so that a signal at any moment finds it
// registered or not yet made. Removed on destruction unless settled into place (a program ended
// by a signal removes it too, unless it is settling), and only while its name still stands for
// it: a folder that took its name meanwhile is never touched.
class TemporaryFolder {
public:
    TemporaryFolder(const Folder& parent, std::string name)
        : parent_(parent),
          name_(std::move(name)),
          registration_(vevidocore::TemporaryPaths::createOpened([&] {
              try {
                  // Private until it is whole.
                  made_ = parent_.makeNew(name_, 0700);
                  try {
                      noteStarted(*made_);
                  } catch (...) {
                      vevidocore::removeOwnFolder(parent_, name_, *made_);
                      made_.reset();
                      throw;
                  }
              } catch (const FolderError& e) {
                  fail(e.what());
              }
              return vevidocore::TemporaryPaths::Made{
                  parent_.duplicate(), name_, made_->duplicate(), {}};
          })) {}
    ~TemporaryFolder() {
        if (made_) {
            vevidocore::removeOwnFolder(parent_, name_, *made_);
        }
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const Folder& folder() const { return *made_; }
    const std::string& name() const { return name_; }
    // Runs the step that moves the folder into place, out of a signal's reach; from then on the
    // folder is no longer ours to remove.
    void settle(const std::function<void()>& step) {
        vevidocore::TemporaryPaths::settle(registration_, step);
        made_.reset();
    }

private:
    const Folder& parent_;
    std::string name_;
    std::optional<Folder> made_;
    vevidocore::TemporaryPaths::Registration registration_;
};

void pauseForTests(std::string_view step) {
    vevidocore::pauseForTests("QUILLORA_INTERNAL_SWAP_PAUSE", step);
}

// With QUILLORA_INTERNAL_ROLLBACK_PAUSE: after the earlier folder stepped aside and before it is
// looked at again.
void pauseBeforeLookingBack(std::string_view step) {
    vevidocore::pauseForTests("QUILLORA_INTERNAL_ROLLBACK_PAUSE", step);
}

// Swaps two entries in one step; false where the file system cannot (or the tests say not to).
bool exchange(const Folder& parent, const std::string& a, const std::string& b) {
    const char* steps = std::getenv("QUILLORA_INTERNAL_SWAP_STEPS");
    if (steps != nullptr && *steps != '\0') {
        return false;
    }
    try {
        return parent.exchange(a, parent, b);
    } catch (const FolderError& e) {
        fail(e.what());
    }
}

// The names of what a conversion into `name` builds beside it: ".<name>.converting-", the
// converting process's id, and ".old" for a replaced folder on its way out.
std::string temporaryPrefix(const std::string& name) {
    return "." + name + ".converting-";
}

// Whether `rest` is what follows the process id in a building folder's name that another took
// first: "-" and a number.
bool isNumberedRest(std::string_view rest) {
    return rest.size() > 1 && rest.front() == '-' &&
           std::all_of(rest.begin() + 1, rest.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// The name of the folder a conversion into `name` builds in `parent`: ".<name>.converting-" and
// the process id, and a number after it where a leftover kept as it is (it holds a file of the
// user's) already has that name.
std::string freshBuildingName(const Folder& parent, const std::string& name) {
    const std::string plain = temporaryPrefix(name) + std::to_string(::getpid());
    std::string fresh = plain;
    for (int number = 1; number < 1000 && (parent.status(fresh) || parent.status(fresh + ".old"));
         ++number) {
        fresh = plain + "-" + std::to_string(number);
    }
    return fresh;
}

// Finishes or rolls back what ended conversions into `name` left beside it in `parent`. A
// replaced model folder whose successor never took its place goes back; one whose successor is
// there goes, as does a folder a conversion was building, each only as far as its record shows
// it is what the conversion wrote.
void recoverLeftBehind(const Folder& parent, const std::string& name) {
    const std::string prefix = temporaryPrefix(name);
    std::vector<std::string> replaced;
    std::vector<std::string> built;
    for (const std::string& entry : parent.names()) {
        const auto process = detail::processOf(entry, prefix);
        if (!process || !detail::hasEnded(process->first)) {
            continue;
        }
        std::string_view rest = process->second;
        const bool old = rest.ends_with(".old");
        if (old) {
            rest.remove_suffix(4);
        }
        if (!rest.empty() && !isNumberedRest(rest)) {
            continue;
        }
        (old ? replaced : built).push_back(entry);
    }
    for (const std::string& old : replaced) {
        if (!parent.status(name)) {
            std::optional<Folder> folder;
            std::map<std::string, FileIdentity> recorded;
            try {
                folder = parent.find(old);
            } catch (const FolderError& e) {
                detail::nameLeftAsItIs(fmt::format("{} is left as it is: {}",
                                                   (parent.path() / old).string(), e.reason()));
                continue;
            }
            if (const std::optional<std::string> why =
                    folder ? whyNotOurs(*folder, recorded) : std::nullopt) {
                detail::nameLeftAsItIs(
                    fmt::format("{} is left as it is: {}", (parent.path() / old).string(), *why));
                continue;
            }
            if (folder && parent.move(old, folder->identity(), parent, name)) {
                vevidocore::Logging::info("Put back " + (parent.path() / name).string() +
                                          ", which an interrupted conversion had set aside");
            }
        } else {
            removeConversionFolder(parent, old);
        }
    }
    for (const std::string& folder : built) {
        removeConversionFolder(parent, folder);
    }
}

enum class Found { nothing, emptyFolder, ours, other };

// What is at the destination `name` in `parent` now. A user's destination of any other kind than
// ours is refused; in the cache, a folder that is not provably ours steps aside whole, and a link
// or file is refused as it would be elsewhere.
Found lookAt(const Folder& parent, const std::string& name, bool cache,
             std::vector<std::string>& list) {
    const fs::path destination = parent.path() / name;
    const std::optional<struct stat> status = parent.status(name);
    if (!status) {
        return Found::nothing;
    }
    if (S_ISLNK(status->st_mode)) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(destination, ec);
        fail(fmt::format(
            "{} is a symbolic link {}: give the folder itself, or a new one", destination.string(),
            fs::exists(destination, ec) ? "to " + target.string()
                                        : "to " + target.string() + ", which does not exist"));
    }
    if (!S_ISDIR(status->st_mode)) {
        fail(
            fmt::format("{} is a file, not a folder: give a new folder, or one that an earlier "
                        "conversion made",
                        destination.string()));
    }
    std::optional<Folder> folder;
    try {
        folder = parent.find(name);
    } catch (const FolderError& e) {
        fail(e.what());
    }
    if (!folder || folder->names().empty()) {
        return Found::emptyFolder;
    }
    std::map<std::string, FileIdentity> recorded;
    const std::optional<std::string> why = whyNotOurs(*folder, recorded);
    if (std::optional<std::vector<std::string>> listed = listOf(*folder)) {
        list = std::move(*listed);
        if (!why && (cache || !strayIn(*folder, list))) {
            return Found::ours;
        }
    }
    if (cache) {
        return Found::other;
    }
    if (const std::optional<std::string> stray = strayIn(*folder, list)) {
        fail(fmt::format(
            "{} holds {}, which no conversion wrote there: give a new or empty folder, or one "
            "that an earlier conversion made and nothing was added to",
            destination.string(), (destination / *stray).string()));
    }
    fail(fmt::format(
        "{} cannot be shown to hold only what a conversion wrote there ({}): give a new or "
        "empty folder",
        destination.string(), why.value_or("no record of it")));
}

[[noreturn]] void refuseAppeared(const fs::path& destination, const std::string& what) {
    fail(
        fmt::format("{} changed while the conversion ran ({} appeared): it is left as it is and "
                    "the conversion is dropped",
                    destination.string(), what));
}

// What reached the folder `name` of `parent` beyond `list`; nothing when nothing did.
std::optional<std::string> strayAt(const Folder& parent, const std::string& name,
                                   const std::vector<std::string>& list) {
    try {
        const std::optional<Folder> folder = parent.find(name);
        return folder ? strayIn(*folder, list) : std::string(".");
    } catch (const FolderError&) {
        return std::string(".");
    }
}

// Converts the checkpoint into a temporary folder beside the destination `name` of `parent`,
// lets `complete` add to it and `check` look at it, writes the records of what it holds,
// flushes it all to disk and puts it in the destination's place. `cache` says the destination is
// the program's own. A user's destination is replaced only as lookAt allows, and never when it
// changed meanwhile; a replaced folder goes only as far as its records show it is ours.
void convertBeside(const fs::path& checkpoint, const Folder& parent, const std::string& name,
                   bool cache, const WhisperConverter::Options& options,
                   const std::function<void(const Folder&)>& complete,
                   const ConversionCheck& check) {
    const fs::path destination = parent.path() / name;
    WhisperConverter::requireApart(checkpoint, destination);
    std::vector<std::string> list;
    const Found found = lookAt(parent, name, cache, list);
    const std::string builtName = freshBuildingName(parent, name);
    const std::string oldName = builtName + ".old";
    TemporaryFolder temporary(parent, builtName);
    WhisperConverter::convert(checkpoint, temporary.folder(), options);
    complete(temporary.folder());
    if (check) {
        try {
            check(temporary.folder().path());
        } catch (const std::exception& e) {
            // The conversion's copies are the checkpoint's own files: named where the user
            // finds them, not in a folder that is gone by the time the message is read.
            std::string message = e.what();
            const std::string built = temporary.folder().path().string();
            for (std::size_t at = message.find(built); at != std::string::npos;
                 at = message.find(built, at + checkpoint.string().size())) {
                message.replace(at, built.size(), checkpoint.string());
            }
            fail(message);
        }
    }
    if (::fchmod(temporary.folder().fd(), 0755) != 0) {
        fail(fmt::format("{}: cannot be made readable: {}", temporary.folder().path().string(),
                         std::strerror(errno)));
    }
    writeRecords(temporary.folder());
    syncTree(temporary.folder());
    const FileIdentity built = temporary.folder().identity();

    std::optional<std::string> replaced;  // where the earlier folder is once the new one is in
    temporary.settle([&] {
        pauseForTests("before");
        try {
            if (found == Found::nothing) {
                // Where there was nothing, nothing may have come.
                if (!parent.move(builtName, built, parent, name)) {
                    refuseAppeared(destination, "a file");
                }
                return;
            }
            if (found == Found::emptyFolder) {
                // Onto an empty folder a rename succeeds only while it stays empty.
                if (::renameat(parent.fd(), builtName.c_str(), parent.fd(), name.c_str()) != 0) {
                    if (errno == EEXIST || errno == ENOTEMPTY) {
                        refuseAppeared(destination, "a file");
                    }
                    fail(fmt::format("{}: cannot be written: {}", destination.string(),
                                     std::strerror(errno)));
                }
                return;
            }
            if (!cache) {
                if (const std::optional<std::string> stray = strayAt(parent, name, list)) {
                    refuseAppeared(destination, (destination / *stray).string());
                }
            }
            if (exchange(parent, builtName, name)) {
                replaced = builtName;
                pauseBeforeLookingBack("exchanged");
                // The earlier folder is where the new one was built; had anything reached it
                // since the look above, it goes back.
                if (!cache) {
                    if (const std::optional<std::string> stray = strayAt(parent, builtName, list)) {
                        replaced.reset();
                        bool back = false;
                        try {
                            back = exchange(parent, builtName, name);
                        } catch (const ModelError&) {
                        }
                        if (!back) {
                            fail(fmt::format(
                                "{} changed while the conversion ran ({} appeared), and cannot "
                                "be put back: it is at {}",
                                destination.string(), *stray,
                                (parent.path() / builtName).string()));
                        }
                        refuseAppeared(destination, (destination / *stray).string());
                    }
                }
                return;
            }
            // A file system that cannot exchange: the earlier folder steps aside, under a name
            // that tells a later run to put it back should the new one not be in place.
            const std::optional<FileIdentity> earlier = parent.identityOf(name);
            if (!earlier || !parent.move(name, *earlier, parent, oldName)) {
                fail(fmt::format("{}: cannot be replaced", destination.string()));
            }
            pauseBeforeLookingBack("set aside");
            const auto putBack = [&](const std::string& why) {
                if (!parent.move(oldName, *earlier, parent, name)) {
                    fail(fmt::format("{} {}, and cannot be put back: it is at {}",
                                     destination.string(), why,
                                     (parent.path() / oldName).string()));
                }
            };
            if (!cache) {
                if (const std::optional<std::string> stray = strayAt(parent, oldName, list)) {
                    putBack("changed while the conversion ran (" + *stray + " appeared)");
                    refuseAppeared(destination, (destination / *stray).string());
                }
            }
            pauseForTests("between");
            if (!parent.move(builtName, built, parent, name)) {
                putBack("could not be replaced");
                fail(fmt::format("{}: cannot be written", destination.string()));
            }
            replaced = oldName;
        } catch (const FolderError& e) {
            fail(e.what());
        }
    });
    try {
        parent.sync();
    } catch (const FolderError& e) {
        fail(e.what());
    }
    if (replaced) {
        removeConversionFolder(parent, *replaced);
    }
}

// The destination as an absolute path that names the folder itself ("out/" and "." have no name
// of their own to build a temporary one beside).
fs::path folderPath(const fs::path& destination) {
    fs::path path = fs::absolute(destination).lexically_normal();
    return path.filename().empty() ? path.parent_path() : path;
}

// The folder that will hold `destination`, made when missing, and opened as the caller names it:
// in the download cache the folders above a conversion (converted/ and a repository's folder)
// are the user's to place elsewhere and link back, or to mount. Below it nothing is followed.
Folder openParent(const fs::path& destination) {
    try {
        return Folder::openMaking(destination.parent_path());
    } catch (const FolderError& e) {
        fail(e.what());
    }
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

bool isWholeConversion(const fs::path& path) {
    if (!isModelFolder(path)) {
        return false;
    }
    try {
        const std::optional<Folder> folder = Folder::openIfPresent(path);
        const std::optional<std::vector<std::string>> list =
            folder ? listOf(*folder) : std::nullopt;
        if (!list) {
            return false;
        }
        const std::vector<std::string> now = contentsOf(entriesOf(*folder));
        return std::includes(now.begin(), now.end(), list->begin(), list->end());
    } catch (const std::exception&) {
        return false;
    }
}

bool isConversionOf(const fs::path& folder, const fs::path& checkpoint, const fs::path& root,
                    const std::vector<std::string>& leftOut, const std::string& contentTags) {
    if (!isWholeConversion(folder)) {
        return false;
    }
    const std::string stamp = readConversionRecord(folder, kStampName);
    return stamp == checkpointFingerprint(checkpoint, true, root, leftOut) + contentTags ||
           (!root.empty() &&
            stamp == checkpointFingerprint(checkpoint, true, {}, leftOut) + contentTags);
}

std::string checkpointFingerprint(const fs::path& checkpoint, bool withWeights,
                                  const fs::path& root, const std::vector<std::string>& leftOut) {
    const fs::path absolute = fs::absolute(checkpoint).lexically_normal();
    fs::path named = absolute;
    if (!root.empty()) {
        const fs::path relative =
            absolute.lexically_relative(fs::absolute(root).lexically_normal());
        if (!relative.empty() && relative != "." && *relative.begin() != "..") {
            named = relative;
        }
    }
    std::ostringstream text;
    text << "checkpoint " << named.string() << "\n";
    for (const char* name : {"config.json", "model.safetensors", "generation_config.json",
                             "tokenizer.json", "tokenizer_config.json"}) {
        // config.json is read whatever is left out (the conversion needs it), so it counts.
        if ((!withWeights && std::string_view(name) == kWeightsName) ||
            (std::string_view(name) != "config.json" &&
             std::find(leftOut.begin(), leftOut.end(), name) != leftOut.end())) {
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

std::string readConversionRecord(const fs::path& folder, std::string_view name) {
    try {
        const std::optional<Folder> opened = Folder::openIfPresent(folder);
        return opened ? opened->readSmall(name, kRecordLimit).value_or(std::string())
                      : std::string();
    } catch (const FolderError&) {
        return {};
    }
}

void addToConversion(const Folder& conversion, std::string_view name, const std::string& text) {
    const std::string record(name);
    const fs::path path = conversion.path() / record;
    try {
        const std::optional<std::string> recorded =
            conversion.readSmall(kIdentitiesName, kRecordLimit);
        if (!recorded) {
            // A conversion without the record: an earlier program's, never removed.
            vevidocore::writeWhole(conversion, record, text);
            return;
        }
        // Written aside, named in the conversion's records, and only then put in place: a run
        // killed at any step between leaves a folder whose records show it is the conversion's
        // (the record aside as a temporary, and nothing at its name or the record it names).
        vevidocore::FreshFile fresh = vevidocore::writeFresh(conversion, text, path);
        try {
            std::string identities;
            std::optional<FileIdentity> before;
            std::istringstream in(*recorded);
            const std::string suffix = " " + record;
            for (std::string line; std::getline(in, line);) {
                if (line.ends_with(suffix) && std::count(line.begin(), line.end(), ' ') == 4) {
                    before = FileIdentity::parse(line.substr(0, line.size() - suffix.size()));
                } else {
                    identities += line + "\n";
                }
            }
            std::string sums;
            std::optional<std::string> sumBefore;
            for (const auto& [entry, sum] : sumsOf(conversion)) {
                if (entry != record) {
                    sums += sumLine(sum, entry);
                } else {
                    sumBefore = sum;
                }
            }
            // The record written before goes first, while it is the one the records name.
            if (const std::optional<struct stat> earlier = conversion.status(record)) {
                const FileIdentity found = FileIdentity::of(*earlier);
                const bool ours = S_ISREG(earlier->st_mode) &&
                                  ((before && found.matchesRecord(*before)) ||
                                   (sumBefore && sumOf(conversion, record, &found) == sumBefore));
                if (!ours || !conversion.remove(record, found)) {
                    fail(path.string() +
                         " is not the record the conversion wrote there: it is left as it is");
                }
            }
            identities += identityLine(fresh.identity, record);
            sums += sumLine(sumOf(conversion, fresh.name).value_or(std::string()), record);
            vevidocore::writeWhole(conversion, kSumsName, sums);
            vevidocore::writeWhole(conversion, kIdentitiesName, identities);
            if (!conversion.move(fresh.name, fresh.identity, conversion, record)) {
                fail(path.string() + " appeared while it was written: it is left as it is");
            }
            conversion.sync();
        } catch (...) {
            try {
                conversion.removeHeld(fresh.name, fresh.file.get());
            } catch (const FolderError&) {
            }
            throw;
        }
    } catch (const FolderError& e) {
        fail(e.what());
    }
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

void convertCheckpointInto(const fs::path& checkpoint, const fs::path& folder,
                           const ConversionCheck& check) {
    const fs::path destination = folderPath(folder);
    const Folder parent = openParent(destination);
    const std::string name = destination.filename().string();
    recoverLeftBehind(parent, name);
    convertBeside(
        checkpoint, parent, name, false, WhisperConverter::Options{}, [](const Folder&) {}, check);
}

std::optional<ConversionLock> ConversionLock::take(const Folder& parent, std::string_view name) {
    const std::string lockName = "." + std::string(name) + ".lock";
    try {
        vevidocore::UniqueFd file = parent.openShared(lockName);
        if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
            return ConversionLock(std::move(file));
        }
        // A wait lasts as long as the other run's conversion: say what it is for.
        vevidocore::Logging::info(fmt::format(
            "Waiting for {}: another run is converting into it or releasing its weights",
            vevidocore::printable((parent.path() / std::string(name)).string())));
        return ConversionLock(parent.lock(lockName));
    } catch (const FolderError& e) {
        const int error = e.code().value();
        if (error == EROFS || error == EACCES || error == EPERM) {
            return std::nullopt;
        }
        fail(e.what());
    }
}

// Whether a writer's temporary stands in `folder`.
bool holdsTemporary(const Folder& folder) {
    return std::ranges::any_of(folder.names(),
                               [](const std::string& entry) { return isTemporaryName(entry); });
}

void removeTemporariesOf(const Folder& parent, const std::string& name) {
    try {
        const std::optional<Folder> folder = parent.find(name);
        // Proving the folder ours reads its every file where its identities no longer hold (a
        // copied base): done only when there is a temporary to remove, not on every start.
        if (!folder || !holdsTemporary(*folder)) {
            return;
        }
        std::map<std::string, FileIdentity> recorded;
        if (whyNotOurs(*folder, recorded)) {
            return;
        }
        removeTemporaries(*folder, recorded);
    } catch (const std::exception&) {
        // Only room is lost: the conversion serves as it is.
    }
}

void tidyConversion(const fs::path& destination) {
    try {
        const std::optional<Folder> parent = Folder::openIfPresent(destination.parent_path());
        const std::string name = destination.filename().string();
        const std::optional<Folder> folder = parent ? parent->find(name) : std::nullopt;
        if (!folder || !holdsTemporary(*folder)) {
            return;
        }
        if (const std::optional<ConversionLock> lock = ConversionLock::take(*parent, name)) {
            removeTemporariesOf(*parent, name);
        }
    } catch (const std::exception&) {
        // Only room is lost: the conversion serves as it is.
    }
}

fs::path convertCheckpointOnce(const fs::path& checkpoint, const fs::path& destination,
                               const fs::path& root, const std::vector<std::string>& leftOut,
                               const std::string& contentTags) {
    const Folder parent = openParent(destination);
    const std::string name = destination.filename().string();
    const std::optional<ConversionLock> lock = ConversionLock::take(parent, name);
    if (lock) {
        // Whoever holds the lock is the only one converting here: what other runs left beside
        // the destination, and temporaries in it, are of runs that ended.
        recoverLeftBehind(parent, name);
        removeTemporariesOf(parent, name);
    }
    if (isConversionOf(destination, checkpoint, root, leftOut, contentTags)) {
        return destination;
    }
    if (!lock) {
        // A conversion an earlier program stamped without the tags serves where nothing can
        // make it anew.
        if (!contentTags.empty() && isConversionOf(destination, checkpoint, root, leftOut)) {
            return destination;
        }
        fail(
            fmt::format("{} cannot be written, and holds no conversion of the checkpoint in {} "
                        "as it is now",
                        parent.path().string(), checkpoint.string()));
    }
    const std::string stamp = checkpointFingerprint(checkpoint, true, root, leftOut) + contentTags;
    vevidocore::Logging::info("Converting the checkpoint in " + checkpoint.string() + " into " +
                              destination.string());
    WhisperConverter::Options options;
    options.leftOut = leftOut;
    convertBeside(checkpoint, parent, name, true, options,
                  [&](const Folder& converted) {
                      try {
                          vevidocore::writeWhole(converted, kStampName, stamp);
                      } catch (const FolderError& e) {
                          fail(e.what());
                      }
                  },
                  {});
    return destination;
}

}  // namespace ml
