// The model cache against attacks on the user's files: every file of the user's keeps its SHA-256
// whatever lies in the download base's places, whatever takes a folder's name while weights are
// released, and whatever link stands at a name the program uses. Downloads come from the loopback
// test hub serving the shared checkpoint.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "../../bench/support/RandomCheckpoints.h"
#include "../Quillora/support/WaitFor.h"
#include "../VevidoCore/ConversionLeftovers.h"
#include "../VevidoCore/TempFolder.h"
#include "FileHashes.h"
#include "TestHub.h"
#include "TestSupport.h"
#include "ml/whisper/CheckpointConversion.h"
#include "vevidocore/Logging.h"
#include "vevidocore/ModelCache.h"
#include "vevidocore/ModelDownloader.h"
#include "vevidocore/OwnedFiles.h"

namespace vevidocore {
namespace {

namespace fs = std::filesystem;
using hub::testing::fileHashes;
using hub::testing::TestHub;
using quillora::testing::waitFor;

const fs::path kCheckpoint = fs::path(QUILLORA_SHARED_DIR) / "models" / "tiny-en-synth";
const fs::path kRandom = fs::path(QUILLORA_SHARED_DIR) / "models" / "tiny-en-random";

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A checkpoint folder of the user's: other weights than the hub's, an edited configuration.
fs::path usersCheckpoint(const fs::path& folder) {
    fs::create_directories(folder);
    for (const char* name : {"generation_config.json", "tokenizer.json", "tokenizer_config.json",
                             "model.safetensors"}) {
        fs::copy_file(kRandom / name, folder / name);
    }
    testing::writeText(folder / "config.json", readText(kRandom / "config.json") + "\n ");
    return folder;
}

// Brings the download of the model folder "tiny" of `repo` up to date in `base` as the programs
// do, from the hub at `endpoint`; the repository's folder.
fs::path fetchInto(const fs::path& base, const hub::Repo& repo, const std::string& endpoint) {
    const hub::HubApi api(hub::HubApi::Options{
        .downloadBase = base, .hubToken = "", .endpoint = endpoint, .useOfflineMode = false});
    return ModelCache(base).snapshot(
        api, repo, "main", {"tiny/*"}, [&](const std::vector<std::string>& globs) {
            api.snapshot(repo, "main", globs, hub::HubApi::ProgressHandler{});
        });
}

// fetchInto, and the download converted; the model folder to load.
fs::path bringUpToDate(const fs::path& base, const hub::Repo& repo, const std::string& endpoint) {
    return ModelCache(base).modelFolderOfDownload(fetchInto(base, repo, endpoint) / "tiny").value();
}

// The hub serving the checkpoint as the model folder "tiny" of a repository, and a download base
// of the test's own.
class ModelCacheTest : public ::testing::Test {
protected:
    ModelCacheTest() {
        for (const auto& entry : fs::directory_iterator(kCheckpoint)) {
            const std::string name = entry.path().filename().string();
            hub_.addFile(repo_, "tiny/" + name, readText(entry.path()),
                         {.large = name == "model.safetensors"});
        }
    }

    // Brings the model folder up to date in `base` as the programs do, from the hub at
    // `endpoint`, and converts it; the model folder to load.
    fs::path downloadInto(const fs::path& base, const std::string& endpoint) const {
        return bringUpToDate(base, repo_, endpoint);
    }
    fs::path downloadInto(const fs::path& base) const {
        return downloadInto(base, hub_.endpoint());
    }

    const hub::testing::ScopedEnvironment online_{"CI_DISABLE_NETWORK_MONITOR", "1"};
    TestHub hub_;
    const hub::Repo repo_{"owner/models"};
    testing::TempFolder base_;
    testing::TempFolder mine_;
    const fs::path repository_ = base_.path() / "models/owner/models";
    const fs::path model_ = repository_ / "tiny";
    const fs::path conversion_ = base_.path() / "converted/models/owner/models/tiny";
};

// Beside a conversion in the download cache: what carries a leftover's name but cannot be shown
// to be one stays, byte for byte, and the conversion is made all the same.
TEST_F(ModelCacheTest, LeftoversGoOnlyAsFarAsTheirRecordsShow) {
    const fs::path parent = conversion_.parent_path();
    const std::vector<testing::Planted> planted =
        testing::plantLeftovers(parent, "tiny", mine_.path());
    EXPECT_EQ(downloadInto(base_.path()), conversion_);
    testing::expectUnchanged(planted);

    // What conversions killed at their swap left: one that changed since it was written stays,
    // one as it was written goes.
    const fs::path pause = base_.path() / "pause";
    const auto killedAtTheSwap = [&] {
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("QUILLORA_INTERNAL_SWAP_PAUSE", pause.c_str(), 1);
            try {
                ml::convertCheckpointOnce(kRandom, parent / "other", base_.path());
            } catch (...) {
            }
            ::_exit(0);
        }
        EXPECT_TRUE(waitFor([&] { return readText(pause) == "before"; }, std::chrono::minutes(2)));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        fs::remove(pause);
        const fs::path leftover = parent / fmt::format(".other.converting-{}", child);
        EXPECT_TRUE(ml::isWholeConversion(leftover));
        return leftover;
    };
    const fs::path changed = killedAtTheSwap();
    std::ofstream(changed / "config.json", std::ios::app) << " ";
    const auto changedBefore = fileHashes(changed);
    const fs::path asWritten = killedAtTheSwap();
    ml::convertCheckpointOnce(kCheckpoint, parent / "other", base_.path());
    EXPECT_EQ(fileHashes(changed), changedBefore);
    EXPECT_FALSE(fs::exists(asWritten));
}

// The weights go from the folder that was checked, through its descriptor: a download folder
// exchanged for a link to the user's folder, for the user's folder itself or for a bind mount of
// it, between the last check and the removal, costs the user nothing.
class ReleaseRounds {
public:
    enum class Swap { link, folder, bind };

    ReleaseRounds(const fs::path& base, const fs::path& repository, const fs::path& conversion,
                  const fs::path& mine)
        : cache_(base),
          repository_(repository),
          conversion_(conversion),
          mine_(mine),
          spare_(base.parent_path() / (base.filename().string() + "-spare.safetensors")),
          aside_(repository.parent_path() / "aside"),
          pause_(base.parent_path() / (base.filename().string() + "-pause")) {
        // Another name of the downloaded file: put back in place, it is the very file again.
        fs::create_hard_link(repository / "model.safetensors", spare_);
    }
    ~ReleaseRounds() {
        std::error_code ignored;
        fs::remove(spare_, ignored);
    }

    // Runs `count` rounds; what went wrong, or nothing.
    std::string run(Swap swap, int count) {
        const auto before = fileHashes(mine_);
        ::setenv("QUILLORA_INTERNAL_RELEASE_PAUSE", pause_.c_str(), 1);
        std::string failure;
        for (int round = 0; round < count && failure.empty(); ++round) {
            failure = once(swap, before);
            if (!failure.empty()) {
                failure = fmt::format("round {}: {}", round, failure);
            }
        }
        ::unsetenv("QUILLORA_INTERNAL_RELEASE_PAUSE");
        restore();
        return failure;
    }

private:
    void restore() const {
        if (!fs::exists(repository_ / "model.safetensors")) {
            fs::create_hard_link(spare_, repository_ / "model.safetensors");
        }
    }

    std::string once(Swap swap, const std::map<std::string, std::string>& before) {
        restore();
        std::future<bool> released = std::async(
            std::launch::async, [this] { return cache_.releaseDownloadedWeights(conversion_); });
        if (!waitFor([&] { return readText(pause_) == "checked"; }, std::chrono::minutes(1))) {
            return "the release never reached its last check";
        }
        // Where the user's folder is while the download's name stands for it.
        fs::path users = mine_;
        switch (swap) {
            case Swap::link:
                fs::rename(repository_, aside_);
                fs::create_directory_symlink(mine_, repository_);
                break;
            case Swap::folder:
                ::renameat2(AT_FDCWD, repository_.c_str(), AT_FDCWD, mine_.c_str(),
                            RENAME_EXCHANGE);
                users = repository_;
                break;
            case Swap::bind:
                fs::rename(repository_, aside_);
                fs::create_directory(repository_);
                if (::mount(mine_.c_str(), repository_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                    return "cannot bind-mount";
                }
                break;
        }
        fs::remove(pause_);
        const bool went = released.get();
        const bool kept = fileHashes(users) == before;
        switch (swap) {
            case Swap::link:
                fs::remove(repository_);
                fs::rename(aside_, repository_);
                break;
            case Swap::folder:
                ::renameat2(AT_FDCWD, repository_.c_str(), AT_FDCWD, mine_.c_str(),
                            RENAME_EXCHANGE);
                break;
            case Swap::bind:
                ::umount(repository_.c_str());
                fs::remove(repository_);
                fs::rename(aside_, repository_);
                break;
        }
        if (!kept) {
            return "the user's folder changed";
        }
        if (!went || fs::exists(repository_ / "model.safetensors")) {
            return "the downloaded weights stayed";
        }
        return {};
    }

    const ModelCache cache_;
    const fs::path repository_;
    const fs::path conversion_;
    const fs::path mine_;
    const fs::path spare_;
    const fs::path aside_;
    const fs::path pause_;
};

// Runs `rounds` in a child process with a mount namespace of its own, where one can be made (as
// root), so that its mounts never reach the machine's; says so where none can be made.
void inMountNamespace(const std::function<std::string()>& rounds, const char* skipped) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(77);
        }
        std::string failure;
        try {
            failure = rounds();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        std::fprintf(stderr, "%s\n", failure.c_str());
        ::_exit(failure.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        std::printf("no mount namespace can be made here: %s did not run\n", skipped);
    } else {
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST_F(ModelCacheTest, WeightsGoFromTheFolderThatWasCheckedWhateverTakesItsName) {
    ASSERT_EQ(downloadInto(base_.path()), conversion_);
    usersCheckpoint(mine_.path());
    {
        ReleaseRounds rounds(base_.path(), model_, conversion_, mine_.path());
        EXPECT_EQ(rounds.run(ReleaseRounds::Swap::link, 10), "");
        EXPECT_EQ(rounds.run(ReleaseRounds::Swap::folder, 10), "");
    }
    inMountNamespace(
        [&] {
            ReleaseRounds rounds(base_.path(), model_, conversion_, mine_.path());
            return rounds.run(ReleaseRounds::Swap::bind, 10);
        },
        "the rounds with a bind mount");
}

// A link planted at a name the program writes, locks or reads in the cache never leads it to the
// file the link names: the run either goes on beside the link or stops, naming it.
TEST_F(ModelCacheTest, ALinkAtANameTheProgramUsesLeadsNowhere) {
    const std::string etag = hub_.sha256(repo_, "tiny/model.safetensors");
    const fs::path records = fs::path("models/owner/models/.cache/modelhub/download/tiny");
    const fs::path converted = fs::path("converted/models/owner/models");
    const std::vector<fs::path> names = {
        converted / ".tiny.lock",
        converted / ".tiny.fetched",
        converted / ".tiny.fetched.writing",
        records / ("model.safetensors." + etag + ".incomplete"),
        records / "model.safetensors.lock",
        records / "model.safetensors.identity",
        records / "model.safetensors.metadata",
        records / "config.json.metadata",
        records / (".listing-" + hub_.commit(repo_)),
        records / ".quillora-Ab12Cd",
    };
    testing::writeText(mine_.path() / "victim.txt", "mine");
    const auto minesBefore = fileHashes(mine_.path());
    for (const fs::path& name : names) {
        SCOPED_TRACE(name.string());
        testing::TempFolder base;
        fs::create_directories((base.path() / name).parent_path());
        fs::create_symlink(mine_.path() / "victim.txt", base.path() / name);
        try {
            const fs::path conversion = downloadInto(base.path());
            ModelCache(base.path()).releaseDownloadedWeights(conversion);
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(name.filename().string()), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(fileHashes(mine_.path()), minesBefore);
    }

    // And in a conversion, at the names its records were once written through.
    const fs::path conversion = downloadInto(base_.path());
    for (const char* name : {".weights-released", ".weights-released.writing",
                             ".converted-files.writing", ".converted-identities"}) {
        fs::remove(conversion / name);
        fs::create_symlink(mine_.path() / "victim.txt", conversion / name);
    }
    EXPECT_TRUE(ModelCache(base_.path()).releaseDownloadedWeights(conversion));
    EXPECT_EQ(fileHashes(mine_.path()), minesBefore);
}

// The user's checkpoint in the place of an earlier download whose folders were removed, as the
// README says to free the space (the repository's download records stay), is the user's: neither
// the hub client nor the release touches it, with the hub serving and without it.
TEST_F(ModelCacheTest, AUsersCheckpointWhereADownloadWasStaysTheUsers) {
    ASSERT_TRUE(ModelCache(base_.path()).releaseDownloadedWeights(downloadInto(base_.path())));
    const std::string dead =
        "http://127.0.0.1:" + std::to_string(hub::testing::unusedLoopbackPort());
    for (const bool serving : {true, false}) {
        SCOPED_TRACE(serving ? "hub serving" : "hub out of reach");
        fs::remove_all(model_);
        fs::remove_all(conversion_);
        usersCheckpoint(model_);
        const auto before = fileHashes(model_);
        fs::path loaded;
        try {
            loaded = downloadInto(base_.path(), serving ? hub_.endpoint() : dead);
        } catch (const std::exception& e) {
            EXPECT_FALSE(serving) << e.what();
            loaded = ModelCache(base_.path()).modelFolderOfDownload(model_).value();
        }
        EXPECT_FALSE(ModelCache(base_.path()).releaseDownloadedWeights(loaded));
        // What the hub client added beside the user's files aside, they are as they were.
        auto after = fileHashes(model_);
        std::erase_if(after, [&](const auto& entry) { return !before.contains(entry.first); });
        EXPECT_EQ(after, before);
    }
}

// A FIFO at the weights' place, beside their download record, is a named error at once: reading
// it for its checksum would wait for a writer for ever.
TEST_F(ModelCacheTest, AFifoAtTheWeightsPlaceIsANamedError) {
    downloadInto(base_.path());
    fs::remove(model_ / "model.safetensors");
    ASSERT_EQ(::mkfifo((model_ / "model.safetensors").c_str(), 0600), 0);
    try {
        downloadInto(base_.path());
        ADD_FAILURE() << "a FIFO served as the weights";
    } catch (const std::exception& e) {
        EXPECT_NE(
            std::string(e.what()).find((model_ / "model.safetensors").string() + " is a FIFO"),
            std::string::npos)
            << e.what();
    }
}

// A run killed between putting the weights in place and writing their download record leaves
// them the hub client's own: the next run records them without fetching them again, and they are
// released as any download is.
TEST_F(ModelCacheTest, WeightsWhoseRecordWasLostAreAdopted) {
    const fs::path pause = base_.path() / "pause";
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("QUILLORA_INTERNAL_RECORD_PAUSE", pause.c_str(), 1);
        try {
            downloadInto(base_.path());
        } catch (...) {
        }
        ::_exit(0);
    }
    // Each file placed pauses in turn; the weights' is where the run is killed.
    ASSERT_TRUE(waitFor(
        [&] {
            const std::string step = readText(pause);
            if (!step.empty() && step != "placed tiny/model.safetensors") {
                fs::remove(pause);
            }
            return step == "placed tiny/model.safetensors";
        },
        std::chrono::minutes(2)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    fs::remove(pause);
    ASSERT_TRUE(fs::exists(model_ / "model.safetensors"));
    ASSERT_FALSE(
        fs::exists(repository_ / ".cache/modelhub/download/tiny/model.safetensors.metadata"));

    hub_.clearRequests();
    const fs::path conversion = downloadInto(base_.path());
    for (const auto& request : hub_.requests()) {
        EXPECT_FALSE(request.method == "GET" &&
                     request.target.find("model.safetensors") != std::string::npos)
            << request.target;
    }
    EXPECT_TRUE(ModelCache(base_.path()).releaseDownloadedWeights(conversion));
    EXPECT_FALSE(fs::exists(model_ / "model.safetensors"));
}

// A file of a new commit that cannot be placed (the user edited the earlier one) never makes a
// model of two commits: the model converted before serves, and the log names the file and why;
// without one, the call fails naming it. The user's file stays as it is.
TEST_F(ModelCacheTest, AFileOfANewCommitThatCannotBePlacedKeepsTheEarlierModel) {
    ASSERT_EQ(downloadInto(base_.path()), conversion_);
    const auto converted = fileHashes(conversion_);
    std::ofstream(model_ / "config.json", std::ios::app) << " ";
    const std::string edited = readText(model_ / "config.json");
    for (const auto& entry : fs::directory_iterator(kRandom)) {
        const std::string name = entry.path().filename().string();
        hub_.addFile(repo_, "tiny/" + name, readText(entry.path()),
                     {.large = name == "model.safetensors"});
    }
    std::vector<std::string> logged;
    Logging::shared().setLoggingCallback([&logged](const std::string& line) {
        logged.push_back(line);
    });
    EXPECT_EQ(downloadInto(base_.path()), conversion_);
    Logging::shared().setLoggingCallback({});
    EXPECT_EQ(fileHashes(conversion_), converted);
    EXPECT_EQ(readText(model_ / "model.safetensors"), readText(kRandom / "model.safetensors"));
    EXPECT_EQ(readText(model_ / "config.json"), edited);
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
        return line.find("config.json is of commit") != std::string::npos &&
               line.find("not the file the hub client downloaded there") != std::string::npos;
    })) << ::testing::PrintToString(logged);

    fs::remove_all(conversion_);
    try {
        downloadInto(base_.path());
        ADD_FAILURE() << "a model of two commits was converted";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("config.json is of commit"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(fs::exists(conversion_));
    EXPECT_EQ(readText(model_ / "config.json"), edited);
}

// A download base the user cannot write to hands on its intact conversion, without the
// conversion's lock, and keeps the weights.
TEST_F(ModelCacheTest, AReadOnlyBaseLoadsAndKeepsTheWeights) {
    const fs::path conversion = downloadInto(base_.path());
    const auto before = fileHashes(base_.path());
    // Write permission taken from everyone on everything below the base, and given back to its
    // owner; the base is open to every user to read.
    const auto allowWriting = [&](bool allowed) {
        const fs::perms write =
            allowed ? fs::perms::owner_write
                    : fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
        const fs::perm_options how = allowed ? fs::perm_options::add : fs::perm_options::remove;
        for (const auto& entry : fs::recursive_directory_iterator(base_.path())) {
            if (!entry.is_symlink()) {
                fs::permissions(entry.path(), write, how);
            }
        }
        fs::permissions(base_.path(), write, how);
    };
    fs::permissions(base_.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    allowWriting(false);
    // Root writes anywhere: the program runs as nobody then.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        try {
            const ModelCache cache(base_.path());
            const bool same = cache.modelFolderOfDownload(model_) == conversion;
            const bool kept = !cache.releaseDownloadedWeights(conversion);
            ::_exit(same && kept ? 0 : 1);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            ::_exit(3);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    allowWriting(true);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(fileHashes(base_.path()), before);
}

// The files that make a model's text: each stage's weights and what is copied beside them.
std::map<std::string, std::string> modelHashes(const fs::path& model) {
    std::map<std::string, std::string> hashes;
    for (const char* name :
         {"AudioEncoder.mlmodelc/weights.safetensors", "TextDecoder.mlmodelc/weights.safetensors",
          "config.json", "tokenizer.json"}) {
        hashes[name] = hub::HubApi::computeFileHash(model / name);
    }
    return hashes;
}

// What conversions under way, or killed, left beside the conversion `name` in `parent`.
std::vector<std::string> conversionsUnderWay(const fs::path& parent, const std::string& name) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(parent)) {
        if (entry.path().filename().string().starts_with("." + name + ".converting-")) {
            found.push_back(entry.path().filename().string());
        }
    }
    return found;
}

std::uintmax_t bytesIn(const fs::path& folder) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        bytes += entry.is_regular_file() ? entry.file_size() : 0;
    }
    return bytes;
}

// The hub serving `checkpoint` as the model folder "tiny": a new commit.
void serve(TestHub& hub, const hub::Repo& repo, const fs::path& checkpoint) {
    for (const auto& entry : fs::directory_iterator(checkpoint)) {
        const std::string name = entry.path().filename().string();
        hub.addFile(repo, "tiny/" + name, readText(entry.path()),
                    {.large = name == "model.safetensors"});
    }
}

// The lines the library logs while it lives, at every level; the level and callback before it
// come back after it.
class LoggedLines {
public:
    LoggedLines() : level_(Logging::shared().logLevel()) {
        Logging::shared().setLogLevel(Logging::LogLevel::debug);
        Logging::shared().setLoggingCallback([this](const std::string& line) {
            const std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LoggedLines() {
        Logging::shared().setLoggingCallback({});
        Logging::shared().setLogLevel(level_);
    }
    // How many lines hold `text`.
    std::size_t count(const std::string& text) const {
        const std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            lines_.begin(), lines_.end(),
            [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

private:
    Logging::LogLevel level_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// New weights of the size of the earlier ones, placed within the same tick of the file system's
// clock as those were written (coarse on most file systems: runs at once do it), are told apart
// by their download record: the conversion is made anew from them, and stands for them once they
// are released.
TEST_F(ModelCacheTest, NewWeightsOfOneSizeAndTimeAreConvertedAnew) {
    ASSERT_EQ(downloadInto(base_.path()), conversion_);
    const auto earlier = fs::last_write_time(model_ / "model.safetensors");
    hub_.addFile(repo_, "tiny/model.safetensors", readText(kRandom / "model.safetensors"),
                 {.large = true});
    ASSERT_EQ(fs::file_size(kRandom / "model.safetensors"),
              fs::file_size(model_ / "model.safetensors"));
    fetchInto(base_.path(), repo_, hub_.endpoint());
    ASSERT_EQ(readText(model_ / "model.safetensors"), readText(kRandom / "model.safetensors"));
    fs::last_write_time(model_ / "model.safetensors", earlier);

    // What a fresh base makes of the same files.
    const auto fresh = modelHashes(downloadInto(mine_.path()));
    const ModelCache cache(base_.path());
    ASSERT_EQ(cache.modelFolderOfDownload(model_), conversion_);
    EXPECT_EQ(modelHashes(conversion_), fresh);
    EXPECT_TRUE(cache.releaseDownloadedWeights(conversion_));
    EXPECT_EQ(downloadInto(base_.path()), conversion_);
    EXPECT_EQ(modelHashes(conversion_), fresh);

    // Where such weights were released into the earlier conversion all the same (as a run of an
    // earlier program at once with another could), the conversion does not stand for them: they
    // are fetched again, and converted.
    serve(hub_, repo_, kCheckpoint);
    const auto synth = modelHashes(downloadInto(mine_.path()));
    ASSERT_EQ(downloadInto(base_.path()), conversion_);
    ASSERT_EQ(modelHashes(conversion_), synth);
    ASSERT_TRUE(cache.releaseDownloadedWeights(conversion_));
    hub_.addFile(repo_, "tiny/model.safetensors", readText(kRandom / "model.safetensors"),
                 {.large = true});
    fetchInto(base_.path(), repo_, hub_.endpoint());
    fs::remove(model_ / "model.safetensors");
    EXPECT_EQ(downloadInto(base_.path()), conversion_);
    EXPECT_EQ(modelHashes(conversion_), fresh);
}

// A download of a new commit that failed part way leaves files of two commits: the model
// converted before serves, and the log says which file's download did not arrive.
TEST_F(ModelCacheTest, ANewCommitWhoseDownloadFailedKeepsTheEarlierModel) {
    ASSERT_EQ(downloadInto(base_.path()), conversion_);
    const auto converted = fileHashes(conversion_);
    const std::string earlier = hub_.commit(repo_);
    serve(hub_, repo_, kRandom);
    hub_.addFault({.method = "GET", .pathContains = "model.safetensors", .status = 404});
    EXPECT_ANY_THROW(downloadInto(base_.path()));
    const LoggedLines logged;
    EXPECT_EQ(ModelCache(base_.path()).modelFolderOfDownload(model_), conversion_);
    EXPECT_EQ(fileHashes(conversion_), converted);
    EXPECT_EQ(logged.count("model.safetensors is of commit " + earlier +
                           " (the download of the new one did not arrive)"),
              1);
}

// Conversions killed mid-way (a power cut, the OOM killer, a forced quit) leave their folders
// behind; the next run removes each with the temporaries in it, and after any number of kills the
// disk holds one model again. A record's temporary that a killed writer left in a conversion does
// not make it a leftover; a file of the user's in a killed conversion's folder keeps the folder,
// named once.
TEST_F(ModelCacheTest, KilledConversionsLeaveOneModel) {
    const fs::path parent = conversion_.parent_path();
    ASSERT_EQ(downloadInto(base_.path()), conversion_);
    const std::uintmax_t oneModel = bytesIn(base_.path() / "converted");
    ml::convertCheckpointInto(kRandom, mine_.path() / "random");
    const auto random = modelHashes(mine_.path() / "random");
    const auto synth = modelHashes(conversion_);

    // A run of a new commit killed once the encoder is written, at a pause, or as soon as its
    // conversion's folder appears; the folder it was building.
    const fs::path pause = base_.path() / "pause";
    const auto killed = [&](bool atPause) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (atPause) {
                ::setenv("QUILLORA_INTERNAL_CONVERSION_PAUSE", pause.c_str(), 1);
            }
            try {
                downloadInto(base_.path());
            } catch (...) {
            }
            ::_exit(0);
        }
        const fs::path building = parent / fmt::format(".tiny.converting-{}", child);
        const bool reached = waitFor(
            [&] { return atPause ? readText(pause) == "encoder written" : fs::exists(building); },
            std::chrono::minutes(2));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        fs::remove(pause);
        EXPECT_TRUE(reached);
        return building;
    };
    serve(hub_, repo_, kRandom);
    for (int kill = 0; kill < 5; ++kill) {
        SCOPED_TRACE(kill);
        killed(kill % 2 == 0);
        EXPECT_LE(conversionsUnderWay(parent, "tiny").size(), 1u);
    }
    EXPECT_EQ(downloadInto(base_.path()), conversion_);
    EXPECT_EQ(modelHashes(conversion_), random);
    EXPECT_EQ(conversionsUnderWay(parent, "tiny"), std::vector<std::string>());
    EXPECT_LE(bytesIn(base_.path() / "converted"), oneModel + 64 * 1024);

    // A writer killed between writing a record and putting it in place.
    testing::writeText(conversion_ / ".quillora-Ab12Cd", "commit ");
    serve(hub_, repo_, kCheckpoint);
    EXPECT_EQ(downloadInto(base_.path()), conversion_);
    EXPECT_EQ(modelHashes(conversion_), synth);
    EXPECT_EQ(conversionsUnderWay(parent, "tiny"), std::vector<std::string>());
    EXPECT_LE(bytesIn(base_.path() / "converted"), oneModel + 64 * 1024);

    // Under the name this process's own conversion would take: the id of a killed process
    // comes round again.
    serve(hub_, repo_, kRandom);
    const fs::path kept = parent / fmt::format(".tiny.converting-{}", ::getpid());
    fs::rename(killed(true), kept);
    testing::writeText(kept / "notes.txt", "mine");
    const auto keptBefore = fileHashes(kept);
    const LoggedLines log;
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(downloadInto(base_.path()), conversion_);
    }
    EXPECT_EQ(modelHashes(conversion_), random);
    EXPECT_EQ(fileHashes(kept), keptBefore);
    EXPECT_EQ(log.count(kept.string() + " is left as it is: notes.txt"), 1u);
}

// A run that waits for another run's conversion, or its release of the weights, says what it
// waits for.
TEST_F(ModelCacheTest, AWaitForAConversionSaysWhatItWaitsFor) {
    ASSERT_EQ(downloadInto(base_.path()), conversion_);
    const LoggedLines log;
    std::optional<ml::ConversionLock> held =
        ml::ConversionLock::take(Folder::open(conversion_.parent_path()), "tiny");
    std::future<std::optional<fs::path>> waiting = std::async(
        std::launch::async, [&] { return ModelCache(base_.path()).modelFolderOfDownload(model_); });
    EXPECT_TRUE(
        waitFor([&] { return log.count("Waiting for " + conversion_.string() + ": ") == 1; }));
    held.reset();
    EXPECT_EQ(waiting.get(), conversion_);
}

// The entries below `folder` whose name holds `part`.
std::vector<std::string> namesHolding(const fs::path& folder, const std::string& part) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().filename().string().find(part) != std::string::npos) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// Runs killed (a power cut, the OOM killer) at the steps that leave files behind: between the two
// moves that replace the weights where the file system cannot swap two names, three times in a
// row (the last one's id coming round again in this process); while a record's temporary is in
// the download's records (and again where the hub then serves the earlier commit once more,
// also where the record is the one that names the new weights as the client's own);
// while one of the release's records is in the conversion; between placing a file of a new commit
// and recording it, on a base whose weights were released. Each time, without the hub the base
// serves the model converted from the files it holds, and with it the hub's, every file of it in
// the download; nothing stays set aside, no temporary of a record stays, no earlier conversion
// stays, and the disk holds one model again. An earlier file set aside that changed since never
// goes back: without the hub the run says that its name is empty, and why. The user's file in the
// download keeps its every byte.
TEST_F(ModelCacheTest, RunsKilledWhileTheyChangeFilesLeaveNothingBehind) {
    ASSERT_EQ(downloadInto(base_.path()), conversion_);
    const auto synth = modelHashes(conversion_);
    ml::convertCheckpointInto(kRandom, mine_.path() / "random");
    const auto random = modelHashes(mine_.path() / "random");
    testing::writeText(model_ / "notes.txt", "mine");
    const std::string notes = fileHashes(model_).at("notes.txt");
    const fs::path pause = mine_.path() / "pause";
    const std::string records = (repository_ / ".cache/modelhub/download/tiny").string();

    struct Kill {
        const char* where;
        const char* pause;  // the test switch that stops the run where it is killed
        std::string step;
        int times;
        bool releasing;  // the killed run releases the weights rather than fetching a commit
        const std::map<std::string, std::string>* offline;  // the model served without the hub
        fs::path served;           // by the hub, to the killed runs and the one after them
        bool release;              // the run with the hub releases the weights after it
        std::string offlineError;  // what the run without the hub says instead
        std::function<void()> afterKills = {};  // what happens to the base meanwhile
        fs::path servedAfter = {};  // by the hub after the kills, where it moved back meanwhile
    };
    // The earlier file that the last killed run set aside carries the id of this process, as a
    // killed run's id comes round again.
    const auto ownIdSetAside = [&] {
        for (const std::string& aside : namesHolding(records, ".earlier-")) {
            fs::rename(aside, aside.substr(0, aside.rfind('-') + 1) + std::to_string(::getpid()));
        }
    };
    // The earlier file that the last killed run set aside changes.
    const auto changeSetAside = [&] {
        for (const std::string& aside : namesHolding(records, ".earlier-")) {
            std::ofstream(aside, std::ios::app) << " ";
        }
    };
    const Kill kills[] = {
        {"between the two moves of the weights' replacement", "QUILLORA_INTERNAL_ASIDE_PAUSE",
         "stepped aside model.safetensors", 3, false, &synth, kRandom, true, "", ownIdSetAside},
        // The weights are in place, recorded as the client's own, and their download record
        // still names the earlier commit: what they hold makes the new commit whole.
        {"at the temporary of the weights' download record", "QUILLORA_INTERNAL_WRITE_PAUSE",
         records + "/model.safetensors.metadata", 1, false, &synth, kCheckpoint, false, ""},
        // The weights of the same size, their record naming the commit the hub serves again; the
        // tokenizer of the new commit never came.
        {"at the temporary of the weights' download record, the hub serving the earlier commit "
         "after it",
         "QUILLORA_INTERNAL_WRITE_PAUSE", records + "/model.safetensors.metadata", 1, false,
         &synth, kRandom, false, "", {}, kCheckpoint},
        // The new weights are recorded as the client's own, not yet in place; the hub serves the
        // earlier commit after it, so that only files known as the client's are brought to it.
        {"at the temporary of the record that names the new weights as the client's own",
         "QUILLORA_INTERNAL_WRITE_PAUSE", records + "/model.safetensors.identity", 1, false,
         &synth, kRandom, false, "", {}, kCheckpoint},
        {"at a temporary of the release's records in the conversion",
         "QUILLORA_INTERNAL_WRITE_PAUSE", (conversion_ / ".converted-identities").string(), 1, true,
         &synth, kRandom, true, ""},
        {"between the two moves of the configuration's replacement, its earlier file changed",
         "QUILLORA_INTERNAL_ASIDE_PAUSE", "stepped aside config.json", 1, false, nullptr,
         kCheckpoint, true,
         (model_ / "config.json").string() +
             " is missing: a run that was replacing it was cut short, and its earlier file, set "
             "aside at " +
             records + "/config.json.",
         changeSetAside},
        // The new configuration is in place, recorded as the client's own, and its download
        // record still names the commit the weights were released from (the row before released
        // them): the model converted from that commit serves until the hub brings the rest.
        {"between placing the configuration and writing its download record, the weights "
         "released",
         "QUILLORA_INTERNAL_RECORD_PAUSE", "placed tiny/config.json", 1, false, &synth, kRandom,
         true, ""},
    };
    for (const Kill& kill : kills) {
        SCOPED_TRACE(kill.where);
        serve(hub_, repo_, kill.served);
        for (int time = 0; time < kill.times; ++time) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::setenv(kill.pause, pause.c_str(), 1);
                ::setenv("QUILLORA_INTERNAL_SWAP_STEPS", "1", 1);
                try {
                    if (kill.releasing) {
                        ModelCache(base_.path()).releaseDownloadedWeights(conversion_);
                    } else {
                        downloadInto(base_.path());
                    }
                } catch (...) {
                }
                ::_exit(0);
            }
            // Each step the switch stops at goes on, up to the one where the run is killed.
            bool ended = false;
            const bool reached = waitFor(
                [&] {
                    const std::string step = readText(pause);
                    if (!step.empty() && step != kill.step) {
                        fs::remove(pause);
                    }
                    ended = ended || ::waitpid(child, nullptr, WNOHANG) == child;
                    return step == kill.step || ended;
                },
                std::chrono::minutes(2));
            if (!ended) {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
            }
            fs::remove(pause);
            EXPECT_TRUE(reached && !ended) << "the run was not cut short at " << kill.step;
        }

        if (kill.afterKills) {
            kill.afterKills();
        }
        const fs::path servedAfter = kill.servedAfter.empty() ? kill.served : kill.servedAfter;
        serve(hub_, repo_, servedAfter);
        const ModelCache cache(base_.path());
        if (kill.offline != nullptr) {
            EXPECT_EQ(cache.modelFolderOfDownload(model_), conversion_);
            EXPECT_EQ(modelHashes(conversion_), *kill.offline);
        } else {
            try {
                cache.modelFolderOfDownload(model_);
                ADD_FAILURE() << "a model served where a file's name is empty";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find(kill.offlineError), std::string::npos)
                    << e.what();
            }
        }
        EXPECT_EQ(downloadInto(base_.path()), conversion_);
        EXPECT_EQ(modelHashes(conversion_), servedAfter == kRandom ? random : synth);
        const auto hubs = fileHashes(servedAfter);
        const auto held = fileHashes(model_);
        for (const auto& [name, hash] : hubs) {
            EXPECT_EQ(held.count(name) == 0 ? "" : held.at(name), hash) << name;
        }
        if (kill.release) {
            EXPECT_TRUE(cache.releaseDownloadedWeights(conversion_));
            EXPECT_LT(bytesIn(base_.path()),
                      bytesIn(conversion_) + fs::file_size(kCheckpoint / "model.safetensors") / 2);
        }
        EXPECT_EQ(namesHolding(base_.path(), ".earlier-"), std::vector<std::string>());
        EXPECT_EQ(namesHolding(base_.path(), ".quillora-"), std::vector<std::string>());
        EXPECT_EQ(namesHolding(base_.path(), ".incomplete"), std::vector<std::string>());
        EXPECT_EQ(conversionsUnderWay(conversion_.parent_path(), "tiny"),
                  std::vector<std::string>());
        EXPECT_EQ(fileHashes(model_).at("notes.txt"), notes);
    }
}

// models/, converted/ and a repository's folder that the user placed on another disk, linked
// back or mounted there, serve as the folders themselves: a fresh base downloads and converts
// through them, a new commit replaces the model whole, and the base serves offline; the user's
// files beside them keep every byte. A link to nothing is an error naming it.
class PlacedElsewhereTest : public ModelCacheTest {
protected:
    enum class How { link, mount };

    PlacedElsewhereTest() {
        ml::convertCheckpointInto(kCheckpoint, references_.path() / "synth");
        ml::convertCheckpointInto(kRandom, references_.path() / "random");
        synth_ = modelHashes(references_.path() / "synth");
        random_ = modelHashes(references_.path() / "random");
    }

    // Each place in turn placed elsewhere as `how` says, the model coming from `hub`; what went
    // wrong, or nothing.
    std::string run(How how, TestHub& hub) {
        std::string failures;
        for (const char* place : {"models", "converted", "models/owner/models"}) {
            const std::string failure = once(how, place, hub);
            if (!failure.empty()) {
                failures +=
                    fmt::format("{} {}: {}\n", how == How::link ? "link" : "mount", place, failure);
            }
        }
        return failures;
    }

    std::string once(How how, const fs::path& place, TestHub& hub) {
        serve(hub, repo_, kCheckpoint);
        testing::TempFolder base;
        testing::TempFolder disk;
        const fs::path elsewhere = disk.path() / "moved";
        testing::writeText(elsewhere / "notes.txt", "mine");
        const auto minesBefore = fileHashes(elsewhere);
        const fs::path at = base.path() / place;
        fs::create_directories(at.parent_path());
        if (!placeAt(how, elsewhere, at)) {
            return "cannot bind-mount";
        }
        const fs::path model = base.path() / "models/owner/models/tiny";
        const fs::path conversion = base.path() / "converted/models/owner/models/tiny";
        std::string failure;
        try {
            if (downloadInto(base.path(), hub.endpoint()) != conversion ||
                modelHashes(conversion) != synth_) {
                failure = "a fresh base does not serve the hub's model";
            } else if (!ModelCache(base.path()).releaseDownloadedWeights(conversion)) {
                failure = "the downloaded weights were kept";
            } else {
                serve(hub, repo_, kRandom);
                if (downloadInto(base.path(), hub.endpoint()) != conversion ||
                    modelHashes(conversion) != random_) {
                    failure = "a new commit does not serve the new model";
                } else if (!conversionsUnderWay(conversion.parent_path(), "tiny").empty()) {
                    failure = "the earlier conversion was left beside the new one";
                } else if (!ModelCache(base.path()).releaseDownloadedWeights(conversion)) {
                    failure = "the new commit's downloaded weights were kept";
                } else if (ModelCache(base.path()).modelFolderOfDownload(model) != conversion ||
                           modelHashes(conversion) != random_) {
                    failure = "offline, the base does not serve the new model";
                }
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // What is below the place is where it leads.
        const fs::path within = (place == "converted" ? conversion : model).lexically_relative(at);
        if (failure.empty() && !fs::is_directory(elsewhere / within)) {
            failure = "nothing was written where the place leads";
        }
        auto mine = fileHashes(elsewhere);
        std::erase_if(mine, [&](const auto& entry) { return !minesBefore.contains(entry.first); });
        if (failure.empty() && mine != minesBefore) {
            failure = "the user's file changed";
        }
        if (how == How::mount) {
            ::umount(at.c_str());
        }
        return failure;
    }

    // Places the folder `elsewhere` at `at` as `how` says; false where it cannot be mounted.
    static bool placeAt(How how, const fs::path& elsewhere, const fs::path& at) {
        if (how == How::link) {
            fs::create_directory_symlink(elsewhere, at);
            return true;
        }
        fs::create_directory(at);
        return ::mount(elsewhere.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }

    // A link to nothing at `place` in a fresh base: the run fails naming it, and nothing is
    // served.
    void expectALinkToNothingNamed(const fs::path& place) {
        serve(hub_, repo_, kCheckpoint);
        testing::TempFolder base;
        const fs::path at = base.path() / place;
        fs::create_directories(at.parent_path());
        fs::create_directory_symlink(base.path() / "unplugged-disk", at);
        try {
            downloadInto(base.path());
            ADD_FAILURE() << "a link to nothing served a model";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(at.string()), std::string::npos) << e.what();
        }
    }

    testing::TempFolder references_;
    std::map<std::string, std::string> synth_;
    std::map<std::string, std::string> random_;
};

TEST_F(PlacedElsewhereTest, LinksAndMountsAtTheBasesPlacesServeAsTheFoldersThemselves) {
    EXPECT_EQ(run(How::link, hub_), "");

    // A link to nothing at a place: the run fails naming it, and nothing is served.
    for (const char* place : {"models", "converted", "models/owner/models"}) {
        SCOPED_TRACE(place);
        expectALinkToNothingNamed(place);
    }

    inMountNamespace(
        [&] {
            // A hub of its own: the test's answers from the process that made it.
            TestHub hub;
            return run(How::mount, hub);
        },
        "the mounted places");
}

// Two commits of one model whose other files are byte for byte the same: the new one changes
// only the weights (the usual new commit), or only the tokenizer.
enum class Changed { weights, tokenizer };
// Whether the hub's listing names the commit it is of, or holds the bare list of files.
enum class Listing { namingCommit, bare };

// Rounds of the tests of runs at once: QUILLORA_RACE_ROUNDS where it is set (50, with every core
// kept busy, shows races that a quiet machine hides), `usual` otherwise.
int raceRounds(int usual) {
    const char* asked = std::getenv("QUILLORA_RACE_ROUNDS");
    return asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : usual;
}

// Checkpoints of the tiny one's kind, small enough that a run costs little (narrow, with a small
// vocabulary and small tokenizer files: what is tested is which files a download takes, not what
// they say): the earlier commit, the weights of another, and the earlier commit with another
// tokenizer; each model as its conversion holds it.
class TwoCommitsAtOnce : public ::testing::TestWithParam<std::tuple<Changed, int, Listing>> {
protected:
    static void SetUpTestSuite() {
        folder_ = new testing::TempFolder;
        constexpr bench::Shape kShape{"small", 64, 4, 8, 256, 512};
        bench::makeCheckpoint(kShape, checkpoint(0));
        bench::makeCheckpoint(kShape, checkpoint(1), 0x2545F4914F6CDD1Dull);
        for (const int i : {0, 1}) {
            for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
                fs::remove(checkpoint(i) / name);
                testing::writeText(checkpoint(i) / name, R"({"model": {"type": "BPE"}})");
            }
        }
        fs::copy(checkpoint(0), checkpoint(2));
        fs::remove(checkpoint(2) / "tokenizer.json");
        testing::writeText(checkpoint(2) / "tokenizer.json", R"({"model": {"type": "WordPiece"}})");
        for (int i = 0; i < 3; ++i) {
            ml::WhisperConverter::convert(checkpoint(i), folder_->path() / std::to_string(i));
            models_[i] = modelHashes(folder_->path() / std::to_string(i));
        }
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    static fs::path checkpoint(int i) { return folder_->path() / fmt::format("checkpoint-{}", i); }
    static fs::path later() {
        return checkpoint(std::get<0>(GetParam()) == Changed::weights ? 1 : 2);
    }

    // A run as the programs make one, in a process of its own, from the hub at `endpoint`: it
    // brings the download up to date, converts it, reads the model it got as the loader would
    // (again where another run replaced it meanwhile) and releases the weights. Exits with
    // 10 + the model's number; 2 where it logged a model of two commits; 1 with the reason on
    // standard error where it got none.
    static pid_t startRun(const fs::path& base, const hub::Repo& repo,
                          const std::string& endpoint) {
        const pid_t child = ::fork();
        if (child != 0) {
            return child;
        }
        try {
            const LoggedLines logged;
            const fs::path model = bringUpToDate(base, repo, endpoint);
            std::optional<std::map<std::string, std::string>> got;
            for (int attempt = 0; attempt < 20 && !got; ++attempt) {
                struct stat before {};
                struct stat after {};
                try {
                    if (::stat(model.c_str(), &before) == 0) {
                        got = modelHashes(model);
                    }
                } catch (const std::exception&) {
                }
                if (got && (::stat(model.c_str(), &after) != 0 || after.st_ino != before.st_ino)) {
                    got.reset();
                }
            }
            ModelCache(base).releaseDownloadedWeights(model);
            if (logged.count("two commits") != 0) {
                ::_exit(2);
            }
            for (int i = 0; got && i < 3; ++i) {
                if (*got == models_[i]) {
                    ::_exit(10 + i);
                }
            }
            std::fprintf(stderr, "%s is no model of one commit\n", model.c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
        ::_exit(1);
    }

    static int endOf(pid_t run) {
        int status = 0;
        ::waitpid(run, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    static testing::TempFolder* folder_;
    static std::map<std::string, std::string> models_[3];
};
testing::TempFolder* TwoCommitsAtOnce::folder_ = nullptr;
std::map<std::string, std::string> TwoCommitsAtOnce::models_[3];

// Test hubs, each serving one checkpoint as the model folder "tiny" of a repository, in a process
// of their own: runs forked from the test then copy no serving thread's memory.
class HubsApart {
public:
    HubsApart(const hub::Repo& repo, const std::vector<fs::path>& checkpoints,
              Listing listing = Listing::namingCommit) {
        int told[2];
        int stay[2];
        if (::pipe2(told, O_CLOEXEC) != 0 || ::pipe2(stay, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(told[0]);
            ::close(stay[1]);
            {
                std::vector<std::unique_ptr<TestHub>> hubs;
                std::string endpoints;
                for (const fs::path& checkpoint : checkpoints) {
                    hubs.push_back(std::make_unique<TestHub>());
                    hubs.back()->nameCommitInListing(listing == Listing::namingCommit);
                    serve(*hubs.back(), repo, checkpoint);
                    endpoints += hubs.back()->endpoint() + "\n";
                }
                [[maybe_unused]] const ssize_t written =
                    ::write(told[1], endpoints.data(), endpoints.size());
                ::close(told[1]);
                // Until the test lets go of its end.
                char byte = 0;
                while (::read(stay[0], &byte, 1) != 0 && errno == EINTR) {
                }
            }
            ::_exit(0);
        }
        ::close(told[1]);
        ::close(stay[0]);
        stay_ = stay[1];
        std::string endpoints;
        char buffer[256];
        for (ssize_t n; (n = ::read(told[0], buffer, sizeof buffer)) != 0;) {
            if (n > 0) {
                endpoints.append(buffer, static_cast<std::size_t>(n));
            } else if (errno != EINTR) {
                break;
            }
        }
        ::close(told[0]);
        std::istringstream lines(endpoints);
        for (std::string line; std::getline(lines, line);) {
            endpoints_.push_back(line);
        }
    }
    ~HubsApart() {
        ::close(stay_);
        ::waitpid(pid_, nullptr, 0);
    }
    HubsApart(const HubsApart&) = delete;
    HubsApart& operator=(const HubsApart&) = delete;

    const std::string& endpoint(std::size_t i) const { return endpoints_.at(i); }

private:
    pid_t pid_ = -1;
    int stay_ = -1;
    std::vector<std::string> endpoints_;
};

// Runs at once on a fresh base, half of them served the earlier commit and half the later one
// (two hubs stand for one whose revision moved between the runs): each ends with one commit's
// whole model, none logs a model of two commits, and a run served the later commit afterwards
// has every file of it. A file of the user's in the download stays as it is. The bases lie in
// memory where the system has such a file system, and rounds run side by side: a run waits on
// the disk far longer than it computes.
TEST_P(TwoCommitsAtOnce, EachRunServesOneCommitWhole) {
    const auto [changed, runs, listing] = GetParam();
    const hub::testing::ScopedEnvironment online{"CI_DISABLE_NETWORK_MONITOR", "1"};
    const hub::Repo repo("owner/models");
    const HubsApart hubs(repo, {checkpoint(0), later()}, listing);
    // The hub client's HTTP library is loaded here once, not in each run.
    hub::HubApi(hub::HubApi::Options{.hubToken = "", .endpoint = hubs.endpoint(0)})
        .getFilenames(repo, "main", {});
    const int laterModel = changed == Changed::weights ? 1 : 2;
#if defined(__SANITIZE_ADDRESS__)
    const int rounds = raceRounds(2);
#else
    const int rounds = raceRounds(20);
#endif
    constexpr int sideBySide = 5;
    std::optional<hub::testing::ScopedEnvironment> inMemory;
    if (fs::is_directory("/dev/shm")) {
        inMemory.emplace("TMPDIR", "/dev/shm");
    }
    for (int first = 0; first < rounds; first += sideBySide) {
        const testing::TempFolder bases;
        const int count = std::min(sideBySide, rounds - first);
        const auto notes = [&](int round) {
            return bases.path() / std::to_string(round) / "models/owner/models/tiny/notes.txt";
        };
        std::vector<std::pair<int, pid_t>> started;
        for (int round = 0; round < count; ++round) {
            testing::writeText(notes(round), "mine");
            for (int i = 0; i < runs; ++i) {
                started.emplace_back(round, startRun(bases.path() / std::to_string(round), repo,
                                                     hubs.endpoint(i % 2)));
            }
        }
        for (const auto& [round, run] : started) {
            EXPECT_THAT(endOf(run), ::testing::AnyOf(10, 10 + laterModel))
                << "round " << first + round;
        }
        started.clear();
        for (int round = 0; round < count; ++round) {
            started.emplace_back(
                round, startRun(bases.path() / std::to_string(round), repo, hubs.endpoint(1)));
        }
        for (const auto& [round, run] : started) {
            SCOPED_TRACE(fmt::format("round {}", first + round));
            EXPECT_EQ(endOf(run), 10 + laterModel);
            const fs::path repository =
                bases.path() / std::to_string(round) / "models/owner/models";
            for (const auto& entry : fs::directory_iterator(later())) {
                const std::string name = entry.path().filename().string();
                const std::string wanted = hub::HubApi::computeFileHash(entry.path());
                if (fs::exists(repository / "tiny" / name)) {
                    EXPECT_EQ(hub::HubApi::computeFileHash(repository / "tiny" / name), wanted)
                        << name;
                } else {
                    EXPECT_EQ(name, "model.safetensors");
                    EXPECT_NE(readText(repository / ".cache/modelhub/download/tiny" /
                                       (name + ".metadata"))
                                  .find(wanted),
                              std::string::npos);
                }
            }
            EXPECT_EQ(readText(notes(round)), "mine");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    WeightsOrTokenizer, TwoCommitsAtOnce,
    ::testing::Combine(::testing::Values(Changed::weights, Changed::tokenizer),
                       ::testing::Values(2, 4, 8),
                       ::testing::Values(Listing::namingCommit, Listing::bare)),
    [](const ::testing::TestParamInfo<std::tuple<Changed, int, Listing>>& info) {
        return fmt::format("{}{}RunsAtOnce{}",
                           std::get<0>(info.param) == Changed::weights ? "Weights" : "Tokenizer",
                           std::get<1>(info.param),
                           std::get<2>(info.param) == Listing::bare ? "BareListing" : "");
    });

// The model's own folder in its repository, moved to another disk after its download and linked
// back or mounted in its place, is the folder itself: a new commit replaces its files there (told
// by their content, since the move gave them other inodes), the new weights are released from it,
// and the base serves the new model without the hub; the user's file in it keeps every byte. A
// link to nothing there is an error naming it.
TEST_F(PlacedElsewhereTest, TheModelsFolderMovedElsewhereTakesNewCommits) {
    const auto moved = [&](How how, TestHub& hub) -> std::string {
        serve(hub, repo_, kCheckpoint);
        testing::TempFolder base;
        testing::TempFolder disk;
        const fs::path model = base.path() / "models/owner/models/tiny";
        const fs::path conversion = base.path() / "converted/models/owner/models/tiny";
        const fs::path elsewhere = disk.path() / "tiny";
        const ModelCache cache(base.path());
        if (downloadInto(base.path(), hub.endpoint()) != conversion ||
            !cache.releaseDownloadedWeights(conversion)) {
            return "a fresh base does not serve the hub's model";
        }
        testing::writeText(model / "notes.txt", "mine");
        const std::string command = "cp -a " + model.string() + " " + elsewhere.string();
        if (std::system(command.c_str()) != 0) {
            return "cannot copy the model's folder";
        }
        fs::remove_all(model);
        if (!placeAt(how, elsewhere, model)) {
            return "cannot bind-mount";
        }
        std::string failure;
        try {
            serve(hub, repo_, kRandom);
            if (downloadInto(base.path(), hub.endpoint()) != conversion ||
                modelHashes(conversion) != random_) {
                failure = "a new commit does not serve the new model";
            } else if (!cache.releaseDownloadedWeights(conversion)) {
                failure = "the new commit's downloaded weights were kept";
            } else if (cache.modelFolderOfDownload(model) != conversion ||
                       modelHashes(conversion) != random_) {
                failure = "offline, the base does not serve the new model";
            } else if (readText(elsewhere / "config.json") != readText(kRandom / "config.json")) {
                failure = "the new commit's files are not where the folder leads";
            } else if (!namesHolding(disk.path(), ".incomplete").empty() ||
                       !namesHolding(disk.path(), ".earlier-").empty()) {
                failure = "a partial or earlier file was left in the folder";
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure.empty() && readText(elsewhere / "notes.txt") != "mine") {
            failure = "the user's file changed";
        }
        if (how == How::mount) {
            ::umount(model.c_str());
        }
        return failure;
    };
    EXPECT_EQ(moved(How::link, hub_), "");

    expectALinkToNothingNamed("models/owner/models/tiny");

    inMountNamespace(
        [&] {
            TestHub hub;
            return moved(How::mount, hub);
        },
        "the mounted model's folder");
}

// A new commit with a folder where the one before had a file, in a model's folder the user
// mounted from another disk: the folder's file is written on that disk, takes the earlier file's
// place once it has arrived, and the base serves the new model without the hub.
TEST_F(PlacedElsewhereTest, AFolderWhereAFileWasArrivesOnTheModelsOwnDisk) {
    inMountNamespace(
        [&]() -> std::string {
            TestHub hub;
            serve(hub, repo_, kCheckpoint);
            testing::TempFolder base;
            testing::TempFolder disk;
            const fs::path model = base.path() / "models/owner/models/tiny";
            const fs::path conversion = base.path() / "converted/models/owner/models/tiny";
            fs::create_directories(model);
            if (!placeAt(How::mount, disk.path(), model)) {
                return "cannot bind-mount";
            }
            std::string failure;
            try {
                const ModelCache cache(base.path());
                if (downloadInto(base.path(), hub.endpoint()) != conversion ||
                    !cache.releaseDownloadedWeights(conversion)) {
                    throw std::runtime_error("a fresh base does not serve the hub's model");
                }
                serve(hub, repo_, kRandom);
                hub.removeFile(repo_, "tiny/generation_config.json");
                hub.addFile(repo_, "tiny/generation_config.json/extra.json", "{}");
                if (downloadInto(base.path(), hub.endpoint()) != conversion ||
                    modelHashes(conversion) != random_) {
                    failure = "the new commit does not serve the new model";
                } else if (readText(disk.path() / "generation_config.json/extra.json") != "{}") {
                    failure = "the folder's file is not where the model's folder leads";
                } else if (!namesHolding(base.path(), ".incomplete").empty() ||
                           !namesHolding(disk.path(), ".incomplete").empty()) {
                    failure = "a partial file was left";
                } else if (cache.modelFolderOfDownload(model) != conversion) {
                    failure = "offline, the base does not serve the new model";
                }
            } catch (const std::exception& e) {
                failure = e.what();
            }
            ::umount(model.c_str());
            return failure;
        },
        "the mounted model's folder");
}

}  // namespace
}  // namespace vevidocore
