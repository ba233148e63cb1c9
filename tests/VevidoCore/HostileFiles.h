#pragma once

// What a hostile model, checkpoint or configuration folder puts in place of one of its files. Each
// must be refused by what it is, before a byte of it is read: a size past any real file's (a
// hole, costing nothing to make), a link to a device that never ends, a FIFO that would wait for
// a writer.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

namespace vevidocore::testing {

struct HostileFile {
    const char* what;
    // Replaces the file at the path (which exists) with the hostile thing.
    void (*make)(const std::filesystem::path&);
    // What the refusal says right after the file's name.
    const char* said;
};

inline constexpr HostileFile hostileFiles[] = {
    {"1 GB",
     [](const std::filesystem::path& file) {
         std::filesystem::resize_file(file, std::uintmax_t{1} << 30);
     },
     " is larger than 128 MiB"},
    {"a link to /dev/zero",
     [](const std::filesystem::path& file) {
         std::filesystem::remove(file);
         std::filesystem::create_symlink("/dev/zero", file);
     },
     " is not a regular file"},
    {"a FIFO",
     [](const std::filesystem::path& file) {
         std::filesystem::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
     },
     " is not a regular file"},
};

}  // namespace vevidocore::testing
