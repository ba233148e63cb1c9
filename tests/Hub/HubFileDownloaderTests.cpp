#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "../VevidoCore/TempFolder.h"
#include "DownloadTestSupport.h"
#include "TestHub.h"
#include "TestSupport.h"
#include "hub/Downloader.h"
#include "hub/HubFileDownloader.h"

namespace hub {
namespace {

using testing::generatedBytes;
using testing::readFile;
using testing::TestHub;
using testing::writeFile;

class FileDownloadDecision : public ::testing::Test {
protected:
    HubFileDownloader downloader(const std::string& name) const {
        const HubApi client({.downloadBase = temp.path(),
                             .hubToken = "",
                             .endpoint = hub.endpoint(),
                             .useOfflineMode = false});
        return {.hub = client,
                .repo = repo,
                .revision = "main",
                .repoDestination = client.localRepoLocation(repo),
                .repoMetadataDestination = client.localMetadataLocation(repo),
                .relativeFilename = name,
                .hubToken = client.hubToken(),
                .endpoint = client.endpoint(),
                .backgroundSession = false};
    }
    // Requests for the file's body, at the hub or the content store.
    std::size_t transfers() const {
        std::size_t count = 0;
        for (const auto& request : hub.requests()) {
            count += request.method == "GET" ? 1 : 0;
        }
        return count;
    }
    std::size_t heads() const {
        std::size_t count = 0;
        for (const auto& request : hub.requests()) {
            count += request.method == "HEAD" ? 1 : 0;
        }
        return count;
    }

    vevidocore::testing::TempFolder temp;
    TestHub hub;
    const Repo repo{"owner/model"};
};

TEST_F(FileDownloadDecision, TransfersOnlyWhatIsNotCurrent) {
    const std::string content = generatedBytes(5000);
    hub.addFile(repo, "sub/config.json", content);
    const HubFileDownloader file = downloader("sub/config.json");
    const HubApi& client = file.hub;
    EXPECT_EQ(file.source(), hub.endpoint() + "/owner/model/resolve/main/sub/config.json");

    std::vector<std::pair<double, std::optional<double>>> reports;
    EXPECT_EQ(file.download([&](double fraction, std::optional<double> speed) {
        reports.emplace_back(fraction, speed);
    }),
              file.targetFile());
    EXPECT_TRUE(readFile(file.targetFile()) == content);
    EXPECT_EQ(transfers(), 1u);
    EXPECT_FALSE(reports.empty());
    EXPECT_TRUE(testing::partialFilesBelow(temp.path()).empty());
    auto record = client.readDownloadMetadata(file.metadataFile());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->commitHash, hub.commit(repo));
    EXPECT_EQ(record->etag, hub.gitHash(repo, "sub/config.json"));

    // The same commit: one HEAD, nothing else, even when the answer lacks its entity tag.
    hub.clearRequests();
    const std::string recordText = readFile(file.metadataFile());
    hub.addFault({.method = "HEAD", .headers = {{"ETag", std::nullopt}}});
    reports.clear();
    file.download([&](double fraction, std::optional<double> speed) {
        reports.emplace_back(fraction, speed);
    });
    hub.clearFaults();
    EXPECT_EQ(heads(), 1u);
    EXPECT_EQ(transfers(), 0u);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(readFile(file.metadataFile()), recordText);

    // A new commit that leaves this file as it was: the record follows the commit.
    hub.addFile(repo, "other.txt", "x");
    hub.clearRequests();
    file.download();
    EXPECT_EQ(transfers(), 0u);
    EXPECT_EQ(client.readDownloadMetadata(file.metadataFile())->commitHash, hub.commit(repo));

    // The record without its file: fetched again, resuming the partial file left for its tag.
    std::filesystem::remove(file.targetFile());
    const std::filesystem::path partial = file.incompleteFile(hub.gitHash(repo, "sub/config.json"));
    writeFile(partial, content.substr(0, 1234));
    hub.clearRequests();
    file.download();
    EXPECT_TRUE(readFile(file.targetFile()) == content);
    ASSERT_EQ(transfers(), 1u);
    EXPECT_EQ(hub.requests().back().header("Range"), "bytes=1234-");
}

// A file in a download's place that the client did not put there is the user's: kept as it is,
// and recorded as current when its content is the hub's (a SHA-256 or git blob entity tag).
TEST_F(FileDownloadDecision, AFilePlacedByHandIsKeptAndRecordedWhenItsHashMatches) {
    const std::string content = generatedBytes(3000, 2);
    hub.addFile(repo, "weights.bin", content, {.large = true});  // entity tag: the SHA-256
    hub.addFile(repo, "config.json", content);                   // entity tag: the git hash
    for (const char* name : {"weights.bin", "config.json"}) {
        writeFile(downloader(name).targetFile(), content);
    }

    for (const char* name : {"weights.bin", "config.json"}) {
        SCOPED_TRACE(name);
        hub.clearRequests();
        downloader(name).download();
        EXPECT_EQ(transfers(), 0u);
        const auto record =
            downloader(name).hub.readDownloadMetadata(downloader(name).metadataFile());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->etag, std::string(name) == "weights.bin"
                                    ? hub.sha256(repo, "weights.bin")
                                    : hub.gitHash(repo, "config.json"));
    }

    // Same size, other bytes: the user's, never written.
    for (const char* name : {"weights.bin", "config.json"}) {
        SCOPED_TRACE(name);
        std::filesystem::remove(downloader(name).metadataFile());
        writeFile(downloader(name).targetFile(), generatedBytes(3000, 3));
        const testing::LoggedLines log;
        hub.clearRequests();
        EXPECT_EQ(downloader(name).download(), downloader(name).targetFile());
        EXPECT_EQ(transfers(), 0u);
        EXPECT_TRUE(readFile(downloader(name).targetFile()) == generatedBytes(3000, 3));
        bool said = false;
        for (const std::string& line : log.lines()) {
            said = said || line.find(downloader(name).targetFile().string() +
                                     " is not the file the hub client downloaded there: used "
                                     "as it is") != std::string::npos;
        }
        EXPECT_TRUE(said);
    }

    // The client's own download is brought up to date when the hub's file changes.
    hub.addFile(repo, "fresh.json", "first");
    downloader("fresh.json").download();
    hub.addFile(repo, "fresh.json", "second, longer");
    downloader("fresh.json").download();
    EXPECT_EQ(readFile(downloader("fresh.json").targetFile()), "second, longer");
}

// A file of the user's that takes a download's place just as the client replaces its earlier
// download there stays, whether the file system swaps two names in one step or not (FUSE, NFS).
TEST_F(FileDownloadDecision, AFileThatArrivesAsTheDownloadIsPlacedStays) {
    const vevidocore::testing::TempFolder aside;
    const std::filesystem::path pause = aside.path() / "pause";
    int index = 0;
    for (const bool swaps : {true, false}) {
        for (const bool arrives : {false, true}) {
            SCOPED_TRACE(std::string(swaps ? "swaps" : "cannot swap") +
                         (arrives ? ", a file arrives" : ""));
            const std::string name = "fresh" + std::to_string(index++) + ".json";
            hub.addFile(repo, name, "first");
            downloader(name).download();
            hub.addFile(repo, name, "second, longer");
            if (!swaps) {
                ::setenv("QUILLORA_INTERNAL_SWAP_STEPS", "1", 1);
            }
            ::setenv("QUILLORA_INTERNAL_REPLACE_PAUSE", pause.c_str(), 1);
            std::string failure;
            std::jthread run([&] {
                try {
                    downloader(name).download();
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            });
            for (int i = 0; i < 4000 && !(std::filesystem::exists(pause) &&
                                          readFile(pause) == "replacing " + name);
                 ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            const std::filesystem::path target = downloader(name).targetFile();
            if (arrives) {
                writeFile(aside.path() / "saved", "the user's");
                std::filesystem::rename(aside.path() / "saved", target);
            }
            std::filesystem::remove(pause);
            run.join();
            ::unsetenv("QUILLORA_INTERNAL_REPLACE_PAUSE");
            ::unsetenv("QUILLORA_INTERNAL_SWAP_STEPS");

            EXPECT_EQ(readFile(target), arrives ? "the user's" : "second, longer");
            EXPECT_EQ(failure.find("changed while it was downloaded") != std::string::npos, arrives)
                << failure;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(temp.path())) {
                EXPECT_EQ(entry.path().filename().string().find(".earlier-"), std::string::npos)
                    << entry.path();
            }
        }
    }
}

// A download changed on disk since the client wrote it (here cut short) is never taken for the
// current file, whatever its record says, and never written over: it is the user's now.
TEST_F(FileDownloadDecision, ACachedFileCutShortIsNeitherCurrentNorWrittenOver) {
    const std::string content = generatedBytes(4000, 4);
    hub.addFile(repo, "weights.bin", content, {.large = true});
    hub.addFile(repo, "config.json", content);
    for (const char* name : {"weights.bin", "config.json"}) {
        SCOPED_TRACE(name);
        const HubFileDownloader file = downloader(name);
        file.download();
        // Same commit, same entity tag, fewer bytes.
        std::filesystem::resize_file(file.targetFile(), 1000);
        const std::string cut = readFile(file.targetFile());
        hub.clearRequests();
        file.download();
        EXPECT_EQ(transfers(), 0u);
        EXPECT_TRUE(readFile(file.targetFile()) == cut);
    }
}

TEST_F(FileDownloadDecision, PartialFilesOfOlderEntityTagsGoWhenANewerOneArrives) {
    hub.addFile(repo, "weights.bin", generatedBytes(3000, 5));
    hub.addFile(repo, "weights.bin.sig", generatedBytes(10, 6));
    const HubFileDownloader file = downloader("weights.bin");
    const std::filesystem::path older = file.incompleteFile(std::string(40, 'a'));
    // A sibling's partial file, whatever its tag, is not this file's.
    const std::filesystem::path sibling =
        downloader("weights.bin.sig").incompleteFile(std::string(40, 'b'));
    writeFile(older, "an older version, cut short");
    writeFile(sibling, "x");

    file.download();
    EXPECT_FALSE(std::filesystem::exists(older));
    EXPECT_TRUE(std::filesystem::exists(sibling));
    EXPECT_EQ(testing::partialFilesBelow(temp.path()), std::vector{sibling});
}

TEST_F(FileDownloadDecision, ALyingHubPutsNothingInPlace) {
    const std::string content = generatedBytes(3000, 7);
    hub.addFile(repo, "weights.bin", content, {.large = true});
    const HubFileDownloader file = downloader("weights.bin");
    const std::string lie(64, 'c');
    hub.addFault({.method = "HEAD", .headers = {{"X-Linked-Etag", "\"" + lie + "\""}}});
    try {
        file.download();
        ADD_FAILURE() << "content that does not match its entity tag was accepted";
    } catch (const Downloader::DownloadError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "cannot download " + file.targetFile().string() + ": the content's SHA-256 is " +
                      hub.sha256(repo, "weights.bin") + ", the server announced " + lie);
    }
    EXPECT_FALSE(std::filesystem::exists(file.targetFile()));
    EXPECT_FALSE(file.hub.readDownloadMetadata(file.metadataFile()));
    EXPECT_TRUE(testing::partialFilesBelow(temp.path()).empty());

    // The hub mends its ways: the next run fetches the file whole.
    hub.clearFaults();
    EXPECT_EQ(file.download(), file.targetFile());
    EXPECT_TRUE(readFile(file.targetFile()) == content);
}

// A transfer that fails before its first byte leaves no partial file: there is nothing to resume.
TEST_F(FileDownloadDecision, ARedirectOutOfTheWebLeavesNoPartialFile) {
    hub.addFile(repo, "weights.bin", generatedBytes(3000, 7), {.large = true});
    hub.addFault({.method = "GET",
                  .pathContains = "/resolve/",
                  .status = 302,
                  .headers = {{"Location", "file:///etc/hostname"}}});
    const HubFileDownloader file = downloader("weights.bin");
    EXPECT_ANY_THROW(file.download());
    EXPECT_FALSE(std::filesystem::exists(file.targetFile()));
    EXPECT_TRUE(testing::partialFilesBelow(temp.path()).empty());
}

TEST_F(FileDownloadDecision, RefusesIncompleteAnswersAndUnsafeNames) {
    hub.addFile(repo, "config.json", "{}");
    hub.addFault({.method = "HEAD", .headers = {{"X-Repo-Commit", std::nullopt}}});
    try {
        downloader("config.json").download();
        ADD_FAILURE() << "an answer without a commit was accepted";
    } catch (const EnvironmentError& error) {
        EXPECT_STREQ(error.what(),
                     "Invalid metadata: File metadata must have been retrieved from server");
    }
    hub.clearFaults();

    for (const char* name : {"../escape.bin", "/etc/escape.bin", "a//b.bin", "a/./b.bin", ""}) {
        SCOPED_TRACE(name);
        hub.clearRequests();
        EXPECT_THROW(downloader(name).download(), EnvironmentError);
        EXPECT_TRUE(hub.requests().empty());
    }
    for (const char* id : {"owner/../../escape", "..", "owner/.."}) {
        SCOPED_TRACE(id);
        HubFileDownloader file = downloader("config.json");
        file.repo = Repo(id);
        hub.clearRequests();
        EXPECT_THROW(file.download(), EnvironmentError);
        EXPECT_TRUE(hub.requests().empty());
    }
}

TEST_F(FileDownloadDecision, AnEntityTagNamesThePartialFileOnlyWhenItIsPlain) {
    const HubFileDownloader file = downloader("weights.bin");
    const std::filesystem::path metadataFolder = file.repoMetadataDestination;
    EXPECT_EQ(file.incompleteFile("abc-1.2_3"),
              metadataFolder / "weights.bin.abc-1.2_3.incomplete");
    for (const char* hostile : {"../../../../escaped", "a/b", "", "tab\there"}) {
        SCOPED_TRACE(hostile);
        const std::filesystem::path partial = file.incompleteFile(hostile);
        EXPECT_EQ(partial.parent_path(), metadataFolder);
        EXPECT_EQ(partial.filename().string().size(),
                  std::string("weights.bin.").size() + 64 + std::string(".incomplete").size());
    }

    // A hostile tag from the hub still downloads, inside the cache.
    const std::string content = generatedBytes(2000, 4);
    hub.addFile(repo, "weights.bin", content, {.large = true});
    hub.addFault(
        {.method = "HEAD", .headers = {{"X-Linked-Etag", "\"../../../../../../escaped\""}}});
    file.download();
    EXPECT_TRUE(readFile(file.targetFile()) == content);
    EXPECT_FALSE(std::filesystem::exists(temp.path().parent_path() / "escaped.incomplete"));
    EXPECT_TRUE(testing::partialFilesBelow(temp.path()).empty());
}

// The second is served another commit that holds the same file: it takes the first's download as
// its own, recorded under the commit it was served.
TEST_F(FileDownloadDecision, TwoDownloadsOfOneFileAtOnceTransferItOnce) {
    const std::string content = generatedBytes(50000, 6);
    hub.addFile(repo, "weights.bin", content, {.large = true});
    // The first transfer waits half-way until the second download has asked the hub too.
    hub.addFault(
        {.method = "GET", .pathContains = "resolve-cache", .times = 1, .stallAfter = 20000});

    std::jthread first([&] { downloader("weights.bin").download(); });
    for (int i = 0; i < 2000 && transfers() < 2; ++i) {  // the redirect and the stalled body
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The second waits behind the first's lock, and says for what and for whom.
    const testing::LoggedLines log;
    const auto waiting = [&] {
        for (const std::string& line : log.lines()) {
            if (line.find("Waiting for ") != std::string::npos) {
                return line;
            }
        }
        return std::string();
    };
    const std::string earlier = hub.commit(repo);
    hub.addFile(repo, "notes.txt", "of the later commit");
    std::jthread second([&] { downloader("weights.bin").download(); });
    for (int i = 0; i < 2000 && waiting().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string said = waiting();
    EXPECT_NE(said.find(downloader("weights.bin").repoMetadataDestination.string()),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(".incomplete: another download (process " + std::to_string(::getpid()) +
                        ") is writing it"),
              std::string::npos)
        << said;
    hub.releaseStalls();
    first.join();
    second.join();

    EXPECT_TRUE(readFile(downloader("weights.bin").targetFile()) == content);
    EXPECT_EQ(heads(), 2u);
    EXPECT_EQ(transfers(), 2u);  // one redirect and one body: the second found the file current
    EXPECT_TRUE(testing::partialFilesBelow(temp.path()).empty());
    const std::string record = readFile(downloader("weights.bin").metadataFile());
    EXPECT_NE(hub.commit(repo), earlier);
    EXPECT_EQ(record.substr(0, record.find('\n')), hub.commit(repo));
}

}  // namespace
}  // namespace hub
