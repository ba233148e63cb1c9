/*
 * Marks a download as in use with a shared flock on a file among its records, held for the
 * process's life in a map keyed by the download's path. A second hold of one download returns
 * early, and letGo closes the descriptor by erasing it. aloneWith's exclusive try fails against
 * any shared lock, including one this process holds through another descriptor, so a caller lets
 * go of its own mark first.
 */
#include "InUseMarks.h"

#include <sys/file.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "vevidocore/Logging.h"

namespace vevidocore {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInUseName = "model.safetensors.in-use";

// The locks this process holds, by the download's folder.
std::mutex inUseMutex;
std::map<std::string, UniqueFd> inUse;

std::string inUseKey(const fs::path& download) {
    std::error_code ec;
    const fs::path folder = fs::absolute(download, ec).lexically_normal();
    // Without this, "/a/b/" keeps an empty filename after normalizing and would be keyed apart
    // from "/a/b".
    return (folder.has_filename() ? folder : folder.parent_path()).string();
}

}  // namespace

void holdInUse(const Folder& records, const fs::path& download) {
    const std::lock_guard lock(inUseMutex);
    const std::string key = inUseKey(download);
    if (inUse.contains(key)) {
        return;
    }
    UniqueFd file = records.openShared(kInUseName);
    // Waits while another process holds the exclusive lock, retrying only when a signal
    // interrupts.
    while (::flock(file.get(), LOCK_SH) != 0) {
        if (errno != EINTR) {
            throw FolderError(records.path() / kInUseName, "cannot lock",
                              std::error_code(errno, std::generic_category()));
        }
    }
    inUse.emplace(key, std::move(file));
}

void letGo(const fs::path& download) {
    const std::lock_guard lock(inUseMutex);
    inUse.erase(inUseKey(download));
}

LetGoAtEnd::~LetGoAtEnd() {
    try {
        letGo(download_);
    } catch (const std::exception& e) {
        Logging::debug("Still marked in use: " + download_.string() + ": " + e.what());
    }
}

std::optional<UniqueFd> aloneWith(const Folder& records) {
    UniqueFd file = records.openShared(kInUseName);
    // LOCK_NB returns at once rather than waiting for other runs to let go.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        return std::nullopt;
    }
    return file;
}

}  // namespace vevidocore
