// The one way the program removes or replaces a file: through a folder it reached itself, never
// through a link, and only while the name stands for the file it recorded.

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "TempFolder.h"
#include "vevidocore/OwnedFiles.h"

namespace vevidocore {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(OwnedFiles, NamesReadFromDiskArePlainNamesInsideTheirFolder) {
    for (const char* plain : {"a", "a.b", ".hidden", "a/b", "a/.b/c"}) {
        EXPECT_TRUE(isPlainRelativePath(plain)) << plain;
    }
    for (const char* refused : {"", "/a", "..", "a/../b", "a//b", "./a", "a/", "a/."}) {
        EXPECT_FALSE(isPlainRelativePath(refused)) << refused;
    }
    EXPECT_FALSE(isPlainName("a/b"));
    EXPECT_FALSE(isPlainName(std::string_view("a\0b", 3)));
    // The text an earlier program wrote its notes in reads back.
    const FileIdentity identity{.device = 2049,
                                .inode = 77,
                                .size = 1234,
                                .modifiedSeconds = 1700000000,
                                .modifiedNanoseconds = 45};
    EXPECT_EQ(identity.text(), "2049 77 1234 1700000000.45\n");
    EXPECT_EQ(FileIdentity::parse(identity.text()), identity);
    EXPECT_EQ(FileIdentity::parse("2049 77 1234"), std::nullopt);
}

// A link anywhere below the root ends the walk; so does anything but a folder.
TEST(OwnedFiles, FoldersAreReachedWithoutFollowingALink) {
    testing::TempFolder root;
    testing::TempFolder elsewhere;
    writeText(elsewhere.file("victim"), "mine");
    fs::create_directory_symlink(elsewhere.path(), root.path() / "linked");
    writeText(root.file("plain/file"), "x");
    const Folder folder = Folder::open(root.path());
    EXPECT_THROW(folder.find("linked"), FolderError);
    EXPECT_THROW(folder.make("linked/deeper"), FolderError);
    EXPECT_THROW(folder.find("plain/file/deeper"), FolderError);
    EXPECT_THROW(folder.find("../escape"), FolderError);
    EXPECT_EQ(folder.find("missing/folder"), std::nullopt);
    EXPECT_TRUE(folder.find("plain/").has_value());
    EXPECT_TRUE(fs::is_directory(folder.make("new/deeper").path()));
    EXPECT_EQ(readText(elsewhere.path() / "victim"), "mine");
}

// The folders the user places (a model's folder moved to another disk and linked back) are
// followed and made where missing, and a link to nothing among them is named; below the folder
// they lead to, a link ends the walk again.
TEST(OwnedFiles, PlacedFoldersAreFollowedToWhereTheUserPutThem) {
    testing::TempFolder root;
    testing::TempFolder elsewhere;
    fs::create_directories(elsewhere.path() / "model");
    fs::create_directory_symlink(elsewhere.path() / "model", root.path() / "model");
    fs::create_directory_symlink(root.path() / "unplugged", root.path() / "gone");
    fs::create_directory_symlink(root.path(), elsewhere.path() / "model/back");
    const Folder folder = Folder::open(root.path());
    const std::optional<Folder> model = folder.findPlaced("model");
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ(model->identity(), Folder::open(elsewhere.path() / "model").identity());
    const Folder inner = folder.makePlaced("model/inner");
    EXPECT_EQ(inner.identity(), Folder::open(elsewhere.path() / "model/inner").identity());
    EXPECT_EQ(folder.findPlaced("missing/folder"), std::nullopt);
    EXPECT_THROW(model->find("back"), FolderError);
    try {
        folder.makePlaced("gone/deeper");
        ADD_FAILURE() << "a folder was made through a link to nothing";
    } catch (const FolderError& e) {
        EXPECT_EQ(std::string(e.what()),
                  (root.path() / "gone").string() + ": is a symbolic link to " +
                      (root.path() / "unplugged").string() + ", which does not lead to a folder");
    }
    EXPECT_FALSE(fs::exists(root.path() / "unplugged"));
}

// The fresh files writeWhole leaves behind when its writer is killed go; one whose writer still
// holds it, a large one and one with another name stay.
TEST(OwnedFiles, OnlyTemporariesOfKilledWritersGo) {
    testing::TempFolder folder;
    const Folder records = Folder::open(folder.path());
    writeText(folder.path() / ".quillora-Killed", "half a record");
    writeText(folder.path() / ".quillora-Large1", std::string(1 << 17, 'x'));
    writeText(folder.path() / ".quillora-Linked", "a record");
    fs::create_hard_link(folder.path() / ".quillora-Linked", folder.path() / "other name");
    writeText(folder.path() / ".quillora-toolong", "not one");
    auto [held, file] = records.createFresh(".quillora-");
    ASSERT_EQ(::flock(file.get(), LOCK_EX), 0);
    removeAbandonedTemporaries(records);
    std::vector<std::string> left = records.names();
    std::sort(left.begin(), left.end());
    std::vector<std::string> kept = {".quillora-Large1", ".quillora-Linked", ".quillora-toolong",
                                     held, "other name"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    // A record written whole leaves no temporary of its own.
    file.reset();
    removeAbandonedTemporaries(records);
    writeWhole(records, "record", "text");
    EXPECT_EQ(readText(folder.path() / "record"), "text");
    left = records.names();
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& name) { return isTemporaryName(name); }),
              2);
}

// A file goes only while its name stands for the recorded file; a new file is never made through
// a link, and what is read is a regular file.
TEST(OwnedFiles, OnlyTheRecordedFileGoes) {
    testing::TempFolder root;
    testing::TempFolder elsewhere;
    const Folder folder = Folder::open(root.path());
    const FileIdentity written = writeWhole(folder, "record", "ours");
    EXPECT_EQ(readText(root.path() / "record"), "ours");

    // Written again in place (same inode, other size and time): no longer the recorded file.
    std::ofstream(root.path() / "record", std::ios::app) << " and the user's";
    EXPECT_FALSE(folder.remove("record", written));
    EXPECT_TRUE(fs::exists(root.path() / "record"));
    EXPECT_TRUE(folder.remove("record", *folder.identityOf("record")));
    EXPECT_FALSE(fs::exists(root.path() / "record"));

    writeText(elsewhere.file("victim"), "mine");
    fs::create_symlink(elsewhere.path() / "victim", root.path() / "planted");
    EXPECT_THROW(folder.create("planted"), FolderError);
    EXPECT_THROW(folder.openForReading("planted"), FolderError);
    writeWhole(folder, "planted", "ours");  // replaces the link, never writes through it
    EXPECT_EQ(readText(elsewhere.path() / "victim"), "mine");
    EXPECT_EQ(readText(root.path() / "planted"), "ours");

    ASSERT_EQ(::mkfifo((root.path() / "fifo").c_str(), 0600), 0);
    try {
        folder.openForReading("fifo");
        ADD_FAILURE() << "a FIFO was opened";
    } catch (const FolderError& e) {
        EXPECT_EQ(e.reason(), "is a FIFO");
    }
    EXPECT_EQ(folder.readSmall("fifo"), std::nullopt);
}

// A file held open goes by its name only while the name stands for that very file, however its
// size and time changed meanwhile; a file of the user's that took the name stays.
TEST(OwnedFiles, AHeldFileGoesOnlyWhileItsNameStandsForIt) {
    testing::TempFolder root;
    const Folder folder = Folder::open(root.path());
    const auto [name, held] = folder.createFresh(".partial-");
    ASSERT_EQ(::write(held.get(), "grown", 5), 5);
    fs::rename(root.path() / name, root.path() / "moved");
    writeText(root.path() / name, "the user's");
    EXPECT_FALSE(folder.removeHeld(name, held.get()));
    EXPECT_EQ(readText(root.path() / name), "the user's");
    EXPECT_FALSE(folder.removeHeld("moved", -1));
    EXPECT_TRUE(folder.removeHeld("moved", held.get()));
    EXPECT_FALSE(fs::exists(root.path() / "moved"));
}

// A folder the program made goes through the descriptor it was made with, and not once another
// folder took its name; one that holds a file is no empty tree.
TEST(OwnedFiles, OwnFoldersGoOnlyWhileTheirNameStandsForThem) {
    testing::TempFolder root;
    const Folder parent = Folder::open(root.path());
    const Folder made = parent.makeNew("work");
    writeText(made.path() / "inner", "x");
    fs::create_directories(made.path() / "deeper/still");
    EXPECT_TRUE(removeOwnFolder(parent, "work", made));
    EXPECT_FALSE(fs::exists(root.path() / "work"));

    const Folder again = parent.makeNew("work");
    fs::rename(root.path() / "work", root.path() / "moved");
    writeText(root.file("work/users"), "mine");
    EXPECT_FALSE(removeOwnFolder(parent, "work", again));
    EXPECT_EQ(readText(root.path() / "work/users"), "mine");

    fs::create_directories(root.path() / "empty/a/b");
    EXPECT_FALSE(removeEmptyTree(parent, "work"));
    EXPECT_TRUE(removeEmptyTree(parent, "empty"));
    EXPECT_FALSE(fs::exists(root.path() / "empty"));
}

// A move lands only on a free name and only while the name holds the recorded file; an exchange
// is the caller's to check on both sides, and changes nothing but the two names.
TEST(OwnedFiles, AMoveNeverLandsOnAFileThatIsThere) {
    testing::TempFolder root;
    const Folder folder = Folder::open(root.path());
    const FileIdentity ours = writeWhole(folder, "ours", "new");
    writeText(root.path() / "taken", "mine");
    EXPECT_FALSE(folder.move("ours", ours, folder, "taken"));
    EXPECT_EQ(readText(root.path() / "taken"), "mine");

    std::ofstream(root.path() / "ours", std::ios::app) << " and changed";
    EXPECT_FALSE(folder.move("ours", ours, folder, "free"));
    EXPECT_FALSE(fs::exists(root.path() / "free"));
    EXPECT_THROW(folder.move("ours", ours, folder, "../escape"), FolderError);

    const FileIdentity again = *folder.identityOf("ours");
    EXPECT_TRUE(folder.move("ours", again, folder, "free"));
    EXPECT_EQ(readText(root.path() / "free"), "new and changed");

    if (folder.exchange("free", folder, "taken")) {
        EXPECT_EQ(readText(root.path() / "free"), "mine");
        EXPECT_EQ(readText(root.path() / "taken"), "new and changed");
    }
}

}  // namespace
}  // namespace vevidocore
