/*
 * Keeps one process-wide registry of temporary files and folders, each held open beside its parent
 * folder, so that removeAll can delete whatever is still pending when the program ends. create and
 * createOpened make and register an entry under the registry's mutex and return a Registration,
 * whose destructor unregisters it. settle runs a caller's step and unregisters the entry under
 * that same lock, so removeAll never runs between the two. Once removeAll has run, the registry is
 * closed and create, createOpened and settle throw.
 */
#include "vevidocore/TemporaryPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vevidocore {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::uint64_t, TemporaryPaths::Made> made;
    // Incremented before each use, so the first id is 1; a Registration with id 0 holds nothing.
    std::uint64_t lastId = 0;
    bool closed = false;
};

Registry& registry() {
    static Registry shared;
    return shared;
}

// The file or folder at `path`, held open; nothing when nothing is there yet.
std::optional<TemporaryPaths::Made> opened(const std::filesystem::path& path) {
    // Made absolute and normalized so that the parent folder and the final name can be split
    // apart.
    const std::filesystem::path absolute = std::filesystem::absolute(path).lexically_normal();
    TemporaryPaths::Made made{
        Folder::open(absolute.parent_path()), absolute.filename().string(), std::nullopt, {}};
    const std::optional<struct stat> status = made.parent.status(made.name);
    if (!status) {
        return std::nullopt;
    }
    if (S_ISDIR(status->st_mode)) {
        made.folder = made.parent.find(made.name);
    } else {
        // O_PATH with O_NOFOLLOW holds the entry itself, even a symbolic link, without reading it;
        // removeHeld is given this handle.
        made.file.reset(
            ::openat(made.parent.fd(), made.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    return made;
}

// Removes what `made` holds while its name still stands for it.
void remove(const TemporaryPaths::Made& made) noexcept {
    // Failures are swallowed so that removeAll goes on to the remaining entries.
    try {
        if (made.folder) {
            removeOwnFolder(made.parent, made.name, *made.folder);
            return;
        }
        // Its size and time are no test here: a write under way in another thread changes them
        // between any two looks.
        if (made.file) {
            made.parent.removeHeld(made.name, made.file.get());
        }
    } catch (const std::exception&) {
    }
}

}  // namespace

TemporaryPaths::Registration::Registration(Registration&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

TemporaryPaths::Registration& TemporaryPaths::Registration::operator=(
    Registration&& other) noexcept {
    if (this != &other) {
        // The old id moves into a temporary whose destructor unregisters it.
        Registration old(std::move(*this));
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

TemporaryPaths::Registration::~Registration() {
    if (id_ != 0) {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.made.erase(id_);
    }
}

TemporaryPaths::Registration TemporaryPaths::create(
    const std::function<std::filesystem::path()>& make) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.closed) {
        throw std::runtime_error("the program is ending: no temporary file is made any more");
    }
    // make runs under the lock, so removeAll cannot close the registry between making the path and
    // registering it.
    std::optional<Made> made = opened(make());
    if (!made) {
        // Nothing exists at the path, so an empty Registration with id 0 is returned.
        return Registration();
    }
    r.made.emplace(++r.lastId, std::move(*made));
    return Registration(r.lastId);
}

TemporaryPaths::Registration TemporaryPaths::createOpened(const std::function<Made()>& make) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.closed) {
        throw std::runtime_error("the program is ending: no temporary file is made any more");
    }
    r.made.emplace(++r.lastId, make());
    return Registration(r.lastId);
}

void TemporaryPaths::settle(Registration& registration, const std::function<void()>& step) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.closed) {
        throw std::runtime_error("the program is ending: nothing is moved into place any more");
    }
    // If step throws, the entry stays registered and the Registration keeps its id.
    step();
    r.made.erase(registration.id_);
    registration.id_ = 0;
}

void TemporaryPaths::removeAll() noexcept {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Set first so that create and settle throw from now on.
    r.closed = true;
    for (const auto& [id, made] : r.made) {
        remove(made);
    }
    r.made.clear();
}

}  // namespace vevidocore
