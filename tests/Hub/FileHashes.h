#pragma once

// What a folder holds, byte for byte: for tests that must show nothing of it changed.

#include <filesystem>
#include <map>
#include <string>

#include "hub/HubApi.h"

namespace hub::testing {

// The SHA-256 of every file below `root` (the root itself may be a link) by its relative path;
// a link below it stands as where it leads.
inline std::map<std::string, std::string> fileHashes(const std::filesystem::path& root) {
    std::map<std::string, std::string> hashes;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).string();
        if (entry.is_symlink()) {
            hashes[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            hashes[name] = HubApi::computeFileHash(entry.path());
        }
    }
    return hashes;
}

}  // namespace hub::testing
