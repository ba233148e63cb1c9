#include "vevidocore/TemporaryPaths.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vevidocore {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::uint64_t, std::filesystem::path> paths;
    std::uint64_t lastId = 0;
    bool closed = false;
};

Registry& registry() {
    static Registry shared;
    return shared;
}

}  // namespace

TemporaryPaths::Registration::Registration(Registration&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

TemporaryPaths::Registration& TemporaryPaths::Registration::operator=(
    Registration&& other) noexcept {
    if (this != &other) {
        Registration old(std::move(*this));
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

TemporaryPaths::Registration::~Registration() {
    if (id_ != 0) {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.paths.erase(id_);
    }
}

TemporaryPaths::Registration TemporaryPaths::create(
    const std::function<std::filesystem::path()>& make) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.closed) {
        throw std::runtime_error("the program is ending: no temporary file is made any more");
    }
    std::filesystem::path path = make();
    r.paths.emplace(++r.lastId, std::move(path));
    return Registration(r.lastId);
}

void TemporaryPaths::settle(Registration& registration, const std::function<void()>& step) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.closed) {
        throw std::runtime_error("the program is ending: nothing is moved into place any more");
    }
    step();
    r.paths.erase(registration.id_);
    registration.id_ = 0;
}

void TemporaryPaths::removeAll() noexcept {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.closed = true;
    for (const auto& [id, path] : r.paths) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    r.paths.clear();
}

}  // namespace vevidocore
