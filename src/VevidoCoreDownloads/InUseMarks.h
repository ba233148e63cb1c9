#pragma once

// A run that brings a download with weights up to date holds a shared lock on a file among its
// records until it has asked for the download's model (or tries to release the weights): they go
// only once no other run still needs them to convert the download as it brought it.

#include <filesystem>
#include <optional>
#include <utility>

#include "vevidocore/OwnedFiles.h"
#include "vevidocore/UniqueFd.h"

namespace vevidocore {

// Marks the download `download`, whose records are `records`, as in use by this process (once,
// however often it is asked). Throws FolderError.
void holdInUse(const Folder& records, const std::filesystem::path& download);

// Lets go of this process's mark on the download.
void letGo(const std::filesystem::path& download);

// Lets go of this process's mark on a download when it goes: a run that has its model of the
// download, or has failed to get one, needs the weights no more, and holding on would keep every
// other run from releasing them for as long as this process lives.
class LetGoAtEnd {
public:
    explicit LetGoAtEnd(std::filesystem::path download) : download_(std::move(download)) {}
    ~LetGoAtEnd();
    LetGoAtEnd(const LetGoAtEnd&) = delete;
    LetGoAtEnd& operator=(const LetGoAtEnd&) = delete;

private:
    std::filesystem::path download_;
};

// The lock that keeps every other run from taking the download up meanwhile, or nothing while
// another run holds it.
std::optional<UniqueFd> aloneWith(const Folder& records);

}  // namespace vevidocore
