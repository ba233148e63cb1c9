#pragma once

// Folders that carry the name of what an ended conversion leaves beside its destination
// (".NAME.converting-PID", ".NAME.converting-PID.old") but that no conversion of the program
// made: a folder of the user's, forged records naming paths outside it or through a link, a link
// to a model folder of the user's whose own records would hold. Each is planted around files of
// the user's; a conversion must leave every one of those files as it was.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "FileHashes.h"

namespace vevidocore::testing {

// The id of a process that has ended.
inline pid_t endedProcess() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    return pid;
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// "DEVICE INODE SIZE SECONDS.NANOSECONDS" of what is at `path`, as the records name it.
inline std::string identityText(const std::filesystem::path& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return fmt::format("{} {} {} {}.{}", status.st_dev, status.st_ino, status.st_size,
                       status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
}

// Records in `folder` naming it and `paths` (relative to it, as written) with their identities,
// the way a conversion's records are written.
inline void writeRecords(const std::filesystem::path& folder,
                         const std::vector<std::string>& paths) {
    std::string identities = identityText(folder) + " .\n";
    std::string list;
    for (const std::string& path : paths) {
        identities += identityText(folder / path) + " " + path + "\n";
        list += fmt::format("f {} {}\n", std::filesystem::file_size(folder / path), path);
    }
    writeText(folder / ".converted-identities", identities);
    writeText(folder / ".converted-files", list);
}

struct PlantedLeftover {
    const char* what;
    bool replaced;  // planted as a replaced folder on its way out (".old")
    // Makes the leftover at `leftover`, with whatever of the user's it needs in `mine`.
    std::function<void(const std::filesystem::path& leftover, const std::filesystem::path& mine)>
        plant;
};

inline std::vector<PlantedLeftover> plantedLeftovers() {
    namespace fs = std::filesystem;
    // A model folder of the user's whose records hold: followed through a link, it would pass.
    const auto usersModel = [](const fs::path& mine) {
        const fs::path model = mine / "model";
        writeText(model / "TextDecoder.mlmodelc/model.json", "{\"mine\": 1}");
        writeText(model / "notes.txt", "mine");
        writeRecords(model, {"TextDecoder.mlmodelc/model.json", "notes.txt"});
        return model;
    };
    return {
        {"a folder of the user's under a leftover's name", false,
         [](const fs::path& leftover, const fs::path&) {
             writeText(leftover / "notes.txt", "mine");
             writeText(leftover / "TextDecoder.mlmodelc/model.json", "{\"mine\": 1}");
         }},
        {"records naming paths that climb out, are absolute or lead through a link", false,
         [](const fs::path& leftover, const fs::path& mine) {
             writeText(mine / "up.txt", "mine");
             writeText(mine / "absolute.txt", "mine");
             writeText(mine / "linked.txt", "mine");
             fs::create_directories(leftover);
             fs::create_directory_symlink(mine, leftover / "linked");
             const std::string up = (mine / "up.txt").lexically_relative(leftover).string();
             writeText(leftover / ".converted-identities",
                       identityText(leftover) + " .\n" + identityText(mine / "up.txt") + " " + up +
                           "\n" + identityText(mine / "absolute.txt") + " " +
                           (mine / "absolute.txt").string() + "\n" +
                           identityText(mine / "linked.txt") + " linked/linked.txt\n");
             writeText(leftover / ".converted-files", "f 4 " + up + "\nf 4 " +
                                                          (mine / "absolute.txt").string() +
                                                          "\nf 4 linked/linked.txt\n");
         }},
        {"records naming the folder but not what it holds", false,
         [](const fs::path& leftover, const fs::path&) {
             writeText(leftover / "kept.txt", "mine");
             writeRecords(leftover, {});
         }},
        {"a link to a model folder of the user's", false,
         [usersModel](const fs::path& leftover, const fs::path& mine) {
             fs::create_directory_symlink(usersModel(mine), leftover);
         }},
        {"a replaced folder that is a link to a model folder of the user's", true,
         [usersModel](const fs::path& leftover, const fs::path& mine) {
             fs::create_directory_symlink(usersModel(mine), leftover);
         }},
        {"a replaced folder of the user's whose destination is gone", true,
         [](const fs::path& leftover, const fs::path&) {
             writeText(leftover / "notes.txt", "mine");
         }},
    };
}

// A leftover planted beside a destination, and what its files and the user's hashed to.
struct Planted {
    const char* what;
    std::filesystem::path leftover;
    std::filesystem::path mine;
    std::map<std::string, std::string> leftoverBefore;
    std::map<std::string, std::string> minesBefore;
};

// Every planted leftover beside the destination `name` of `parent`, named after processes that
// have ended, each with the user's files in a folder of its own below `mine`.
inline std::vector<Planted> plantLeftovers(const std::filesystem::path& parent,
                                           const std::string& name,
                                           const std::filesystem::path& mine) {
    std::filesystem::create_directories(parent);
    std::vector<Planted> planted;
    for (const PlantedLeftover& c : plantedLeftovers()) {
        Planted p{c.what,
                  parent / fmt::format(".{}.converting-{}{}", name, endedProcess(),
                                       c.replaced ? ".old" : ""),
                  mine / std::to_string(planted.size()),
                  {},
                  {}};
        std::filesystem::create_directories(p.mine);
        c.plant(p.leftover, p.mine);
        p.leftoverBefore = hub::testing::fileHashes(p.leftover);
        p.minesBefore = hub::testing::fileHashes(p.mine);
        planted.push_back(std::move(p));
    }
    return planted;
}

// Every file of the user's, and every planted leftover, as it was.
inline void expectUnchanged(const std::vector<Planted>& planted) {
    for (const Planted& p : planted) {
        SCOPED_TRACE(p.what);
        EXPECT_EQ(hub::testing::fileHashes(p.mine), p.minesBefore);
        EXPECT_EQ(hub::testing::fileHashes(p.leftover), p.leftoverBefore);
    }
}

}  // namespace vevidocore::testing
