/*
 * Keeps, for each commit, the map from file name to entity tag as a small file in a records
 * folder, one "ETAG NAME" line per file, and reads it back. writeListing serializes the map,
 * writes it whole, then ranks every listing present (via listingsIn) by modification time and
 * removes those past the newest kListingsKept, sparing the one just written. readListing rejects a
 * file as a whole when any line is malformed.
 */
#include "CommitListings.h"

#include <algorithm>
#include <sstream>

#include "hub/HubApi.h"

namespace vevidocore {

namespace {

constexpr std::string_view kListingPrefix = ".listing-";
constexpr std::size_t kListingsKept = 4;

}  // namespace

std::optional<CommitListing> readListing(const Folder& records, const std::string& commit) {
    const std::optional<std::string> text = records.readSmall(std::string(kListingPrefix) + commit);
    if (!text) {
        return std::nullopt;
    }
    CommitListing listing{.commit = commit, .etags = {}};
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        const std::size_t space = line.find(' ');
        // A line with no space, or nothing after its first space, lacks a tag or a name; an empty
        // line fails too.
        if (space == std::string::npos || space + 1 == line.size()) {
            return std::nullopt;
        }
        // Splitting at the first space lets names hold spaces: "abc x y" gives tag "abc" for "x
        // y". A repeated name keeps its last line.
        listing.etags[line.substr(space + 1)] = line.substr(0, space);
    }
    return listing;
}

std::vector<std::pair<std::string, FileIdentity>> listingsIn(const Folder& records) {
    std::vector<std::pair<std::string, FileIdentity>> found;
    for (const std::string& name : records.names()) {
        // The min keeps substr in range for names shorter than the prefix; those then fail
        // starts_with.
        const std::string commit = name.substr(std::min(name.size(), kListingPrefix.size()));
        if (name.starts_with(kListingPrefix) &&
            hub::HubApi::isValidHash(commit, hub::HubApi::commitHashPattern)) {
            if (const std::optional<FileIdentity> identity = records.identityOf(name)) {
                found.emplace_back(commit, *identity);
            }
        }
    }
    // Ties in seconds are broken by nanoseconds, so the order is newest first.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::pair(a.second.modifiedSeconds, a.second.modifiedNanoseconds) >
               std::pair(b.second.modifiedSeconds, b.second.modifiedNanoseconds);
    });
    return found;
}

void writeListing(const Folder& records, const CommitListing& listing) {
    std::string text;
    for (const auto& [name, etag] : listing.etags) {
        text += etag + " " + name + "\n";
    }
    writeWhole(records, std::string(kListingPrefix) + listing.commit, text);
    const std::vector<std::pair<std::string, FileIdentity>> kept = listingsIn(records);
    // Everything from index 4 on lies past the newest four. The listing just written is spared
    // even when its timestamp ranks it there.
    for (std::size_t i = kListingsKept; i < kept.size(); ++i) {
        if (kept[i].first != listing.commit) {
            records.remove(std::string(kListingPrefix) + kept[i].first, kept[i].second);
        }
    }
}

}  // namespace vevidocore
