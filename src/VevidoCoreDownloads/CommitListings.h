#pragma once

// What one commit lists in a download's folder: each file's name and the entity tag the hub gave
// for it in that commit. Kept among the download's records as ".listing-COMMIT", a line
// "ETAG NAME" a file, so that runs without the hub know a commit's files too. A commit never
// changes: a listing is written again only where the one kept is not what the hub gives for it
// (one kept from a listing that lagged behind the commit); the few newest are kept.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vevidocore/OwnedFiles.h"

namespace vevidocore {

struct CommitListing {
    std::string commit;
    std::map<std::string, std::string> etags;  // by the file's name in the download's folder
};

// The listing of `commit` kept in `records`; nothing without a whole one.
std::optional<CommitListing> readListing(const Folder& records, const std::string& commit);

// The listings kept in `records` (each commit, and the file that holds its listing), the newest
// first.
std::vector<std::pair<std::string, FileIdentity>> listingsIn(const Folder& records);

// Keeps `listing` in `records`, and the few newest besides it. Throws FolderError.
void writeListing(const Folder& records, const CommitListing& listing);

}  // namespace vevidocore
