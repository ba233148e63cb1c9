/*
 * Runs HubApi::snapshot end to end against an in-process TestHub and checks what lands in a
 * temporary download base. It covers glob-selected fetching with one overall progress, the request
 * pattern of an unchanged second run, offline checks of the cache against its records, and the
 * refusal of listings that name paths outside the repository folder or inside the client's own
 * `.cache` records. It also covers the limits on file count and total bytes, the escaping of
 * control characters in messages, cancellation through a stop token, and resuming after a child
 * process is killed mid-download. Tests that need a separate process start this same executable
 * again, and a static initializer runs the requested child mode and exits before any test starts.
 * The Snapshot fixture shares one temp folder and one hub across every client it builds, so a
 * later call in a test sees the cache left by an earlier one.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "../VevidoCore/TempFolder.h"
#include "DownloadTestSupport.h"
#include "TestHub.h"
#include "TestSupport.h"
#include "hub/Hub.h"
#include "hub/HubApi.h"
#include "hub/URLError.h"

// The POSIX process environment, copied into each child's environment with the requested changes.
extern char** environ;

namespace hub {
namespace {

using testing::generatedBytes;
using testing::readFile;
using testing::ScopedEnvironment;
using testing::TestHub;
using testing::TestRequest;
using testing::writeFile;

// This test program runs itself again as a child process for the tests below that need one; the
// variable says what the child does.
constexpr const char* childModeVariable = "QUILLORA_HUB_TEST_CHILD";
// Names the download base for the "snapshot" child; runChild passes its value as `downloadBase`.
constexpr const char* childBaseVariable = "QUILLORA_HUB_TEST_BASE";

// The child's exit code is 0 on success, 1 when the call throws a std::exception (its message goes
// to stderr), and 2 for an unknown mode.
int runChild(std::string_view mode) {
    try {
        if (mode == "snapshot") {
            // No endpoint is set here; the test supplies the hub's address as HUB_ENDPOINT in the
            // child's environment.
            const HubApi client({.downloadBase = std::getenv(childBaseVariable),
                                 .hubToken = "",
                                 .useOfflineMode = false});
            client.snapshot(Repo("owner/model"), "main", std::vector<std::string>{"*"});
            return 0;
        }
        if (mode == "wrappers") {
            // The static wrapper takes no base or client; the test then looks for the file under
            // the HOME it gave the child.
            Hub::snapshot("owner/model", "config.json");
            return 0;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "child failed: %s\n", error.what());
        return 1;
    }
    return 2;
}

// A namespace-scope initializer runs before the test framework's main, so a child never reaches
// any test. std::_Exit ends the process without static destructors or atexit handlers.
[[maybe_unused]] const bool ranAsChild = [] {
    if (const char* mode = std::getenv(childModeVariable)) {
        std::_Exit(runChild(mode));
    }
    return false;
}();

// A child run of this program with `mode` and the environment changed as given.
class ChildProcess {
public:
    // The child gets every parent variable whose name is not in `changes`, followed by each change
    // that has a value, so a nullopt value removes a variable. The mode variable is always added,
    // and argv holds only the program path.
    ChildProcess(const std::string& mode,
                 std::vector<std::pair<std::string, std::optional<std::string>>> changes) {
        changes.emplace_back(childModeVariable, mode);
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            // An entry with no '=' yields the whole entry as its name, because find returns npos.
            const std::string_view name = text.substr(0, text.find('='));
            if (std::none_of(changes.begin(), changes.end(),
                             [&](const auto& change) { return change.first == name; })) {
                variables.emplace_back(text);
            }
        }
        for (const auto& [name, value] : changes) {
            if (value) {
                variables.push_back(name + "=" + *value);
            }
        }
        // envp points into the strings in `variables`, which stay alive until posix_spawn has
        // copied them into the child.
        std::vector<char*> envp;
        for (std::string& variable : variables) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        std::string program = "/proc/self/exe";
        char* argv[] = {program.data(), nullptr};
        if (posix_spawn(&pid_, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) {
            ADD_FAILURE() << "cannot start a child process";
            pid_ = -1;
        }
    }
    // Kills and reaps a child that is still running, so no process or zombie outlives the test;
    // after wait() pid_ is -1 and this does nothing.
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Only sends the signal; wait() must follow to reap the child and read its status.
    void kill() { ::kill(pid_, SIGKILL); }

    // The wait status; a test failure (and a kill) when the child runs for more than a minute.
    int wait() {
        int status = 0;
        // 6000 polls of 10 ms give the child about 60 s.
        for (int i = 0; i < 6000; ++i) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the child process did not end";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    // Holds -1 when no child is running: spawning failed, or the child has already been reaped.
    pid_t pid_ = -1;
};

// One call of the fixture's progress handler, copied field by field; `speed` is empty when the
// client passed none.
struct ProgressReport {
    std::int64_t total;
    std::int64_t completed;
    double fraction;
    std::optional<double> speed;
};

class Snapshot : public ::testing::Test {
protected:
    // Each call builds a new client on the same download base and hub, so only the on-disk cache
    // carries state between calls.
    HubApi client(std::optional<bool> offline = false) const {
        return HubApi({.downloadBase = temp.path(),
                       .hubToken = "",
                       .endpoint = hub.endpoint(),
                       .useOfflineMode = offline});
    }
    // Appends each progress call to `reports` in call order.
    HubApi::SpeedProgressHandler recorder() {
        return [this](const Progress& progress, std::optional<double> speed) {
            reports.push_back({progress.totalUnitCount(), progress.completedUnitCount(),
                               progress.fractionCompleted(), speed});
        };
    }
    // The folder the tests expect a snapshot of owner/model to return and fill:
    // `models/owner/model` under the download base.
    std::filesystem::path repoFolder() const { return temp.path() / "models" / "owner" / "model"; }
    // The hub's recorded requests with the given HTTP method, in arrival order.
    std::vector<TestRequest> requests(const std::string& method) const {
        std::vector<TestRequest> found;
        for (const auto& request : hub.requests()) {
            if (request.method == method) {
                found.push_back(request);
            }
        }
        return found;
    }

    // Members are destroyed in reverse order, so `hub` stops serving before `temp` is removed.
    vevidocore::testing::TempFolder temp;
    TestHub hub;
    const Repo repo{"owner/model"};
    std::vector<ProgressReport> reports;
};

TEST_F(Snapshot, FetchesTheMatchingFilesWithOneOverallProgress) {
    // One chunk plus 100 bytes, so this large file arrives through the content store in more than
    // one chunk.
    const std::string weights = generatedBytes(Downloader::defaultChunkSize + 100);
    hub.addFile(repo, "config.json", "{}");
    hub.addFile(repo, "sub/weights.bin", weights, {.large = true});
    hub.addFile(repo, "README.md", "not asked for");

    EXPECT_EQ(client().snapshot("owner/model", "main", std::vector<std::string>{"*.json", "*.bin"},
                                recorder()),
              repoFolder());
    EXPECT_EQ(readFile(repoFolder() / "config.json"), "{}");
    EXPECT_TRUE(readFile(repoFolder() / "sub" / "weights.bin") == weights);
    EXPECT_FALSE(std::filesystem::exists(repoFolder() / "README.md"));
    // The client's record for a fetched file sits under `.cache/modelhub/download` at the same
    // relative path.
    EXPECT_TRUE(std::filesystem::exists(repoFolder() /
                                        ".cache/modelhub/download/sub/weights.bin.metadata"));
    EXPECT_TRUE(testing::partialFilesBelow(temp.path()).empty());

    // Each file's start, the one chunk of the large file, and the end; the order of the files is
    // the listing's, which globs leave open.
    ASSERT_EQ(reports.size(), 4u);
    for (const auto& report : reports) {
        EXPECT_EQ(report.total, 2);
    }
    // Among the three reports before the last, the count that carry a speed depends on whether the
    // first one already had one.
    int withSpeed = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        withSpeed += reports[i].speed ? 1 : 0;
        EXPECT_LT(reports[i].fraction, 1.0);
    }
    EXPECT_EQ(withSpeed, reports[0].speed ? 2 : 1);  // the speed stays once measured
    EXPECT_EQ(reports.back().completed, 2);
    EXPECT_EQ(reports.back().fraction, 1.0);
    EXPECT_TRUE(reports.back().speed);

    // Unchanged: one listing, then HEAD requests only.
    hub.clearRequests();
    // A second run over unchanged files lists once, sends one HEAD per matching file, downloads no
    // body, and reports once.
    reports.clear();
    client().snapshot("owner/model", "main", std::vector<std::string>{"*.json", "*.bin"},
                      recorder());
    EXPECT_EQ(requests("HEAD").size(), 2u);
    ASSERT_EQ(requests("GET").size(), 1u);
    EXPECT_EQ(requests("GET")[0].target, "/api/models/owner/model/revision/main");
    EXPECT_EQ(reports.size(), 1u);
}

// A pattern that matches nothing still returns the repository folder, but creates no folder and
// gives one report with a total of 0.
TEST_F(Snapshot, AnEmptyListingReportsOnceAndCreatesNothing) {
    hub.addFile(repo, "config.json", "{}");
    EXPECT_EQ(client().snapshot(repo, "main", "*.safetensors", recorder()), repoFolder());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].total, 0);
    EXPECT_FALSE(std::filesystem::exists(repoFolder()));
}

TEST_F(Snapshot, OfflineTheCacheIsCheckedAgainstItsRecords) {
    hub.addFile(repo, "config.json", "{}");
    hub.addFile(repo, "sub/weights.bin", generatedBytes(5000), {.large = true});
    const auto fetch = [&] { client().snapshot(repo, "main", std::vector<std::string>{}); };
    // config.json is small and served with a git-blob ETag, while weights.bin is large and carries
    // its SHA-256, so only the large file's content can be rechecked offline. A file with no
    // record is refused, but a hidden file is passed over.
    const struct {
        const char* name;
        std::function<void()> change;
        std::optional<std::string> error;
    } cases[] = {
        {"intact", [] {}, std::nullopt},
        {"a hidden file without a record", [&] { writeFile(repoFolder() / ".notes", "x"); },
         std::nullopt},
        {"a file whose tag is no hash, changed",
         [&] { writeFile(repoFolder() / "config.json", "changed"); }, std::nullopt},
        {"a file whose tag is its hash, changed",
         [&] { writeFile(repoFolder() / "sub/weights.bin", generatedBytes(5000, 9)); },
         "File integrity check failed: Hash mismatch for weights.bin"},
        {"a file without a record", [&] { writeFile(repoFolder() / "sub/extra.txt", "x"); },
         "Offline mode error: Metadata not available for extra.txt"},
        {"no repository folder", [&] { std::filesystem::remove_all(repoFolder()); },
         "Offline mode error: Repository not available locally"},
        {"only hidden files",
         [&] {
             // Leaves only the hidden `.cache` records in the repository folder.
             std::filesystem::remove(repoFolder() / "config.json");
             std::filesystem::remove_all(repoFolder() / "sub");
         },
         "Offline mode error: No files available locally for this repository"},
    };
    // Each case starts from a fresh online fetch of every file, applies its change, and then runs
    // offline with a pattern that matches nothing, so the check covers the whole cache. An offline
    // run must make no requests and give no progress reports.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the models folder keeps one case's change from reaching the next case.
        std::filesystem::remove_all(temp.path() / "models");
        fetch();
        c.change();
        hub.clearRequests();
        reports.clear();
        try {
            EXPECT_EQ(client(true).snapshot(repo, "main", "nothing matches", recorder()),
                      repoFolder());
            EXPECT_FALSE(c.error);
        } catch (const EnvironmentError& error) {
            EXPECT_EQ(std::optional<std::string>(error.what()), c.error);
        }
        EXPECT_TRUE(reports.empty());
        EXPECT_TRUE(hub.requests().empty());
    }
}

TEST_F(Snapshot, AListingThatLeavesTheCacheIsRefusedBeforeAnythingIsWritten) {
    // Paths that leave the folder, are absolute, or have empty segments get this suffix; paths
    // inside `.cache` get the `records` suffix instead.
    const std::string unsafe =
        "\": a path in the local cache must be relative, without empty, \".\" or \"..\" segments";
    const std::string records =
        "\" lies in the client's own records of the repository (\".cache\")";
    const std::pair<std::string, std::string> cases[] = {
        {"../../../../escape.bin", "unsafe file name \"../../../../escape.bin" + unsafe},
        {"/tmp/escape.bin", "unsafe file name \"/tmp/escape.bin" + unsafe},
        {"a//escape.bin", "unsafe file name \"a//escape.bin" + unsafe},
        // The client's records of the files it fetched, and its partial files, are there.
        {".cache/modelhub/download/good.bin.metadata",
         "file name \".cache/modelhub/download/good.bin.metadata" + records},
        {".cache", "file name \".cache" + records},
    };
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        // A fresh hub per case, holding one valid file next to the rejected name, so each listing
        // names only that case's path.
        TestHub hostile;
        hostile.addFile(repo, "good.bin", "fine");
        hostile.addFile(repo, name, "bad");
        try {
            HubApi({.downloadBase = temp.path(),
                    .endpoint = hostile.endpoint(),
                    .useOfflineMode = false})
                .snapshot(repo, "main", std::vector<std::string>{});
            ADD_FAILURE() << "the listing was accepted";
        } catch (const EnvironmentError& error) {
            EXPECT_EQ(std::string(error.what()), "Invalid metadata: " + message);
        }
        // The refusal comes after the listing alone: no file is requested and the download base
        // stays empty, as the checks below show.
        EXPECT_EQ(hostile.requests().size(), 1u);  // the listing only
        EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
        EXPECT_FALSE(std::filesystem::exists(temp.path().parent_path() / "escape.bin"));
    }
    // Repository ids containing ".." segments are refused before any request reaches the hub.
    EXPECT_THROW(client().snapshot(Repo("../../elsewhere"), "main", "*"), EnvironmentError);
    EXPECT_THROW(client().getFilenames(Repo("owner/../elsewhere"), "main", {}), EnvironmentError);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(Snapshot, WhatOneSnapshotMayFetchIsBounded) {
    // More files than one snapshot fetches: refused after the listing alone.
    std::string siblings;
    // The loop runs from 0 to maximumSnapshotFiles inclusive, naming one file more than the limit
    // (10001 against 10000 in the expected message).
    for (std::size_t i = 0; i <= HubApi::maximumSnapshotFiles; ++i) {
        // In fmt, `{{` and `}}` produce literal braces, so each entry is `{"rfilename":"fN.bin"}`.
        siblings += (i == 0 ? "" : ",") + fmt::format(R"({{"rfilename":"f{}.bin"}})", i);
    }
    hub.addFault({.method = "GET",
                  .pathContains = "/api/",
                  .times = 1,
                  .status = 200,
                  .body = R"({"siblings":[)" + siblings + "]}"});
    auto error = testing::caught<HubClientError>(
        [&] { client().snapshot(repo, "main", std::vector<std::string>{}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorDescription(),
              "Download failed: cannot download owner/model: the listing names 10001 matching "
              "files, more than the 10000 that one download may fetch");
    EXPECT_EQ(hub.requests().size(), 1u);

    // Files that add up to more bytes than the limit: the one that passes it is not fetched.
    hub.addFile(repo, "a.bin", generatedBytes(1000), {.large = true});
    // b.bin's HEAD claims maximumSnapshotBytes - 500 bytes. With a.bin's 1000 bytes already
    // fetched only maximumSnapshotBytes - 1000 remain, so b.bin is refused. The listing fault
    // above used its one time, so this listing is the real one.
    hub.addFile(repo, "b.bin", generatedBytes(1000), {.large = true});
    const std::string rest = std::to_string(HubApi::maximumSnapshotBytes - 500);
    hub.addFault({.method = "HEAD", .pathContains = "b.bin", .headers = {{"X-Linked-Size", rest}}});
    hub.clearRequests();
    error = testing::caught<HubClientError>(
        [&] { client().snapshot(repo, "main", std::vector<std::string>{}); });
    ASSERT_TRUE(error);
    EXPECT_THAT(error->errorDescription(),
                ::testing::HasSubstr("cannot download b.bin: the hub announces " + rest +
                                     " bytes, more than the " +
                                     std::to_string(HubApi::maximumSnapshotBytes - 1000) +
                                     " left for this download"));
    EXPECT_TRUE(std::filesystem::exists(repoFolder() / "a.bin"));
    EXPECT_FALSE(std::filesystem::exists(repoFolder() / "b.bin"));
    EXPECT_EQ(requests("GET").size(), 3u);  // the listing, a.bin's redirect and its body
}

// Every HEAD answer gets a linked ETag of 64 'e' characters instead of the file's SHA-256, so the
// download ends in an error whose message names the file.
TEST_F(Snapshot, NamesFromTheHubAreShownWithControlCharactersEscaped) {
    const std::string name = "evil\x1b]0;owned\x07.bin";
    hub.addFile(repo, name, generatedBytes(1000), {.large = true});
    hub.addFault({.method = "HEAD", .headers = {{"X-Linked-Etag", std::string(64, 'e')}}});
    try {
        client().snapshot(repo, "main", std::vector<std::string>{});
        ADD_FAILURE() << "a lying hub was believed";
    } catch (const std::exception& error) {
        const std::string message = error.what();
        EXPECT_THAT(message, ::testing::HasSubstr("evil\\x1b]0;owned\\x07.bin"));
        // Neither control byte may appear raw in the message; each appears only in its escaped
        // `\x` form.
        EXPECT_EQ(message.find('\x1b'), std::string::npos);
        EXPECT_EQ(message.find('\x07'), std::string::npos);
    }
}

// Three small files, served directly by the hub; the stop comes once the first file is complete.
TEST_F(Snapshot, AStopEndsTheSnapshotAsCancelled) {
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        hub.addFile(repo, name, generatedBytes(3000));
    }
    std::stop_source stop;
    try {
        client().snapshot(
            repo, "main", std::vector<std::string>{},
            [&](const Progress& progress) {
                if (progress.completedUnitCount() == 1) {
                    stop.request_stop();  // while the second file comes in
                }
            },
            stop.get_token());
        ADD_FAILURE() << "a stopped snapshot succeeded";
    } catch (const URLError& error) {
        EXPECT_EQ(error.code(), URLError::Code::cancelled);
    }
    // The stop may take effect before or after the second file is written, so one or two files
    // exist, never all three.
    int present = 0;
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        present += std::filesystem::exists(repoFolder() / name) ? 1 : 0;
    }
    EXPECT_GE(present, 1);
    EXPECT_LE(present, 2);
}

// One chunk plus 600 KiB. The content store stalls its first response after one chunk plus 100
// KiB, so the child has written one full chunk to the partial file and no more.
TEST_F(Snapshot, ADownloadKilledMidwayIsFinishedByTheNextRun) {
    const std::string weights = generatedBytes(Downloader::defaultChunkSize + 600 * 1024, 21);
    hub.addFile(repo, "weights.bin", weights, {.large = true});
    hub.addFile(repo, "config.json", "{}");
    // The content store stops sending after the first chunk, so that the child is caught with a
    // partial file on disk.
    hub.addFault({.method = "GET",
                  .pathContains = "resolve-cache",
                  .times = 1,
                  .stallAfter = Downloader::defaultChunkSize + 100 * 1024});
    // The partial file is named after the file's SHA-256 and lies in the client's download
    // records.
    const std::filesystem::path partial =
        repoFolder() / ".cache/modelhub/download" /
        ("weights.bin." + hub.sha256(repo, "weights.bin") + ".incomplete");
    {
        // The child downloads into the same base as the fixture's clients, so the next run in this
        // process finds the partial file.
        ChildProcess child("snapshot", {{"HUB_ENDPOINT", hub.endpoint()},
                                        {childBaseVariable, temp.path().string()}});
        // Polls for up to about 60 s until the partial file holds at least one chunk.
        for (int i = 0; i < 6000 && Downloader::incompleteFileSize(partial) <
                                        static_cast<std::int64_t>(Downloader::defaultChunkSize);
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Exactly one chunk, so the resumed request can be checked against that offset.
        ASSERT_EQ(Downloader::incompleteFileSize(partial), Downloader::defaultChunkSize);
        child.kill();
        const int status = child.wait();
        // The status must show death by SIGKILL, not a normal exit.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    // Lets the hub's handler thread that is stuck in the stall return; the stall fault's single
    // time is used, so the next content-store GET is served in full.
    hub.releaseStalls();
    hub.clearRequests();

    client().snapshot(repo, "main", std::vector<std::string>{});
    EXPECT_TRUE(readFile(repoFolder() / "weights.bin") == weights);
    EXPECT_EQ(readFile(repoFolder() / "config.json"), "{}");
    EXPECT_TRUE(testing::partialFilesBelow(temp.path()).empty());
    std::optional<std::string> resumedFrom;
    // The last content-store GET decides: it must ask for the rest of the file starting at one
    // chunk.
    for (const auto& request : requests("GET")) {
        if (request.listener == "cdn") {
            resumedFrom = request.header("Range");
        }
    }
    EXPECT_EQ(resumedFrom, "bytes=" + std::to_string(Downloader::defaultChunkSize) + "-");
    // An offline run afterwards checks the resumed file against its record without throwing.
    EXPECT_NO_THROW(client(true).snapshot(repo, "main", "*"));  // and the cache checks out
}

TEST_F(Snapshot, StaticWrappersWorkOnTheSharedClientAtMain) {
    hub.addFile(repo, "config.json", "{\"a\": 1}");
    hub.addFile(repo, "other.json", "{}");
    const std::filesystem::path home = temp.path() / "home";
    {
        // HOME points into the temp folder and XDG_CONFIG_HOME is removed, so the wrapper's shared
        // client uses a download base under that HOME.
        ChildProcess child("wrappers", {{"HOME", home.string()},
                                        {"XDG_CONFIG_HOME", std::nullopt},
                                        {"HUB_ENDPOINT", hub.endpoint()},
                                        {"CI_DISABLE_NETWORK_MONITOR", "1"}});
        const int status = child.wait();
        // The child must exit normally with status 0, meaning runChild saw no exception.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::filesystem::path folder = home / "Documents/modelhub/models/owner/model";
    EXPECT_EQ(readFile(folder / "config.json"), "{\"a\": 1}");
    EXPECT_FALSE(std::filesystem::exists(folder / "other.json"));
    ASSERT_FALSE(hub.requests().empty());
    EXPECT_EQ(hub.requests()[0].target, "/api/models/owner/model/revision/main");

    // The hub knows only the token "mine", so whoami returns "me" only if it sends the token
    // passed to it rather than the HUB_TOKEN from the environment.
    ScopedEnvironment environment;
    environment.set("HUB_ENDPOINT", hub.endpoint());
    environment.set("HUB_TOKEN", "someone-else");
    hub.addAccount("mine", R"({"name": "me"})");
    EXPECT_EQ(Hub::whoami("mine")["name"].string(), "me");
}

}  // namespace
}  // namespace hub
