#include "vevidocore/FileReading.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "TempFolder.h"

namespace {

namespace fs = std::filesystem;
using vevidocore::testing::TempFolder;

// What is in place of the file to be read, and how reading it ends. None of these blocks or
// reads past the bound: a FIFO waits for no writer, /dev/zero through a link is not read at all,
// and a file past the bound is refused by its size (the file is a hole, costing nothing).
TEST(BoundedFileReading, ReadsOnlyARegularFileWithinTheBound) {
    constexpr std::size_t limit = 16;
    const struct {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::optional<std::string> bytes;
        std::errc error;
        std::string said;  // after the file's name
    } cases[] = {
        {"a file at the bound", [](const fs::path& p) { std::ofstream(p) << std::string(16, 'x'); },
         std::string(16, 'x'), std::errc(), ""},
        {"an empty file", [](const fs::path& p) { std::ofstream{p}; }, std::string(), std::errc(),
         ""},
        {"one byte past the bound",
         [](const fs::path& p) { std::ofstream(p) << std::string(17, 'x'); }, std::nullopt,
         std::errc::file_too_large, " is larger than 16 bytes, more than a model's file may hold"},
        {"a hole of 130 MiB",
         [](const fs::path& p) {
             std::ofstream{p};
             fs::resize_file(p, std::uintmax_t{130} << 20);
         },
         std::nullopt, std::errc::file_too_large, " is larger than 16 bytes"},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         std::nullopt, std::errc::invalid_argument, " is not a regular file"},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, std::nullopt,
         std::errc::invalid_argument, " is not a regular file"},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, std::nullopt,
         std::errc::is_a_directory, " is a folder, not a file"},
        {"nothing", [](const fs::path&) {}, std::nullopt, std::errc::no_such_file_or_directory,
         ": cannot be opened: "},
    };
    const TempFolder folder;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = folder.path() / ("file" + std::to_string(n++));
        c.make(file);
        std::error_code error;
        EXPECT_EQ(vevidocore::readFileBytes(file, limit, error), c.bytes);
        EXPECT_EQ(error.value(), static_cast<int>(c.error)) << error.message();
        if (c.bytes) {
            EXPECT_EQ(vevidocore::readBoundedFile(file, limit), *c.bytes);
            continue;
        }
        try {
            vevidocore::readBoundedFile(file, limit);
            ADD_FAILURE() << "read";
        } catch (const vevidocore::FileReadingError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(file.string() + c.said, 0), 0u) << e.what();
            EXPECT_EQ(e.path(), file);
        }
    }
    // The bound as a model's own files have it, in the units it is given in.
    EXPECT_EQ(
        vevidocore::fileReadingProblem("m.json", std::make_error_code(std::errc::file_too_large),
                                       vevidocore::maximumModelFileBytes),
        "m.json is larger than 128 MiB, more than a model's file may hold");
}

}  // namespace
