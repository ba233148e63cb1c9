// Where a model choice's files come from, against the loopback test hub: the hub's own layout,
// the public checkpoint in its place, the copy on this computer when no hub answers, and a folder
// of the user's.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "FileHashes.h"
#include "PrivateHome.h"
#include "TestHub.h"
#include "ml/whisper/CheckpointConversion.h"
#include "ml/whisper/WhisperConverter.h"
#include "quillora/text/ModelFetcher.h"
#include "rararozuvu/RararozUvu.h"
#include "vevidocore/CancellationError.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using Stage = ModelProgress::Stage;

// The synthetic checkpoint is looked up under the shared directory, and SetUp skips every test in
// this file when it is missing, because each test either publishes it or converts it.
const fs::path kCheckpoint = fs::path(QUILLORA_SHARED_DIR) / "models/tiny-en-synth";
const hub::Repo kLayout("vevidoinc/rararozuvu-coreml");
const hub::Repo kPublic("openai/whisper-tiny.en");
// The tiny.en source that every hub test fetches; its third field equals kPublic's id, the
// checkpoint repository that is tried after kLayout.
const ModelSource kTiny{"tiny.en", "tiny.en", "openai/whisper-tiny.en", {}};

// Sums the sizes of regular files anywhere below root and counts directories and links as zero.
// The iterator throws if root does not exist.
std::uintmax_t bytesUnder(const fs::path& root) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        bytes += entry.is_regular_file() ? entry.file_size() : 0;
    }
    return bytes;
}

// A loopback URL on a port with no listener, so connections are refused at once. This gives the
// "hub out of reach" case without touching a real network.
std::string nowhere() {
    return "http://127.0.0.1:" + std::to_string(hub::testing::unusedLoopbackPort());
}

class ModelFetcherTest : public ::testing::Test {
protected:
    // The variable is set with overwrite for each test and removed in TearDown, so no test leaks
    // it to the next.
    void SetUp() override {
        if (!fs::exists(kCheckpoint)) {
            GTEST_SKIP() << kCheckpoint << " is not on this machine";
        }
        setenv("CI_DISABLE_NETWORK_MONITOR", "1", 1);
    }
    void TearDown() override { unsetenv("CI_DISABLE_NETWORK_MONITOR"); }

    // The checkpoint as the public repository holds it, the weights from the content store.
    void publishCheckpoint() {
        // Only top-level files are published. Marking model.safetensors as large is what sends its
        // download through "/resolve-cache/", the path the fault tests match on.
        for (const auto& entry : fs::directory_iterator(kCheckpoint)) {
            const std::string name = entry.path().filename().string();
            hub_.addFile(kPublic, name, read(entry.path()), {.large = name == "model.safetensors"});
        }
    }

    // Reads the whole file in binary mode, so the hub serves byte-exact copies.
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    // Builds a fresh fetcher for each call, so two fetches in a test share only what is on disk
    // under models_.
    ModelFetcher fetcher(const std::string& endpoint) const { return {models_, endpoint}; }

    testing::PrivateHome home_;
    // This relies on home_ being declared first, because members are initialised in declaration
    // order. Moving home_ below this line would read an unconstructed home.
    fs::path models_ = home_.path() / "Models";
    hub::testing::TestHub hub_;
    std::vector<ModelProgress> reports_;
    // Keeps every progress report in arrival order, for the monotonic and exact-list checks.
    ModelFetcher::ProgressHandler record_ = [this](const ModelProgress& p) {
        reports_.push_back(p);
    };
};

TEST_F(ModelFetcherTest, TheHubsOwnLayoutComesFirst) {
    const fs::path bundles = home_.path() / "bundles";
    // The converted bundles go up under a folder named after the checkpoint, and the checkpoint is
    // published too. The fetch must therefore pick the layout over an equally available
    // checkpoint.
    ml::WhisperConverter::convert(kCheckpoint, bundles);
    for (const auto& entry : fs::recursive_directory_iterator(bundles)) {
        if (entry.is_regular_file()) {
            hub_.addFile(kLayout,
                         "openai_whisper-tiny.en/" +
                             entry.path().lexically_relative(bundles).generic_string(),
                         read(entry.path()));
        }
    }
    publishCheckpoint();

    const fs::path folder = fetcher(hub_.endpoint()).fetch(kTiny, record_);
    // The result mirrors the hub: models_/models/<repo id>/<model folder>.
    EXPECT_EQ(folder, models_ / "models" / kLayout.id / "openai_whisper-tiny.en");
    EXPECT_TRUE(ml::isModelFolder(folder));
    for (const auto& request : hub_.requests()) {
        // No request may name the public repo, not even a metadata lookup.
        EXPECT_EQ(request.target.find(kPublic.id), std::string::npos) << request.target;
    }
    // Bytes only ever grow, up to all of the folder's.
    ASSERT_GE(reports_.size(), 2u);
    // The expected total is the size of the converted bundles only, since only they should be
    // downloaded.
    const std::int64_t total = static_cast<std::int64_t>(bytesUnder(bundles));
    for (std::size_t i = 0; i < reports_.size(); ++i) {
        EXPECT_EQ(reports_[i].stage, Stage::downloading);
        EXPECT_EQ(reports_[i].bytesTotal, total);
        if (i > 0) {
            EXPECT_GE(reports_[i].bytesDone, reports_[i - 1].bytesDone);
        }
    }
    EXPECT_EQ(reports_.back().bytesDone, total);
}

// The hub's folder holds another platform's compiled models: the public checkpoint serves, is
// converted once, kept once after the model loaded, not fetched again while the hub serves it
// unchanged, and needs no hub at all when the hub is out of reach.
TEST_F(ModelFetcherTest, ThePublicCheckpointServesWhereTheHubHoldsNone) {
    // These two files have model-like names but are not a usable model folder here. The fetcher
    // has to reject them without downloading them, as the next assertions check.
    hub_.addFile(kLayout, "openai_whisper-tiny.en/TextDecoder.mlmodelc/coremldata.bin", "\x01");
    hub_.addFile(kLayout, "openai_whisper-tiny.en/TextDecoder.mlmodelc/model.mil", "program");
    publishCheckpoint();

    const fs::path folder = fetcher(hub_.endpoint()).fetch(kTiny, record_);
    // The raw download lands under models/<id>, and the conversion lands under
    // converted/models/<id>.
    EXPECT_EQ(folder, models_ / "converted/models" / kPublic.id);
    EXPECT_TRUE(ml::isModelFolder(folder));
    EXPECT_FALSE(fs::exists(models_ / "models" / kLayout.id));  // nothing of it was fetched
    const auto weights = static_cast<double>(fs::file_size(kCheckpoint / "model.safetensors"));
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.back().stage, Stage::converting);
    // The first report's total must already cover at least the weights, so the estimate includes
    // the large download.
    EXPECT_GE(reports_.front().bytesTotal, weights);
    EXPECT_TRUE(fs::exists(models_ / "models" / kPublic.id / "model.safetensors"));
    rararozuvu::RararozUvu::create(
        {.downloadBase = models_, .modelFolder = folder.string(), .verbose = false});
    // With weights of, for example, 100 MB, at most 110 MB may stay under models_ after loading.
    // That leaves no room for two full copies of the weights.
    EXPECT_LE(static_cast<double>(bytesUnder(models_)), 1.1 * weights);

    // Old requests are cleared so only the second fetch is inspected. Only a GET of the weights
    // fails the test, so metadata requests to check the hub are still allowed.
    hub_.clearRequests();
    EXPECT_EQ(fetcher(hub_.endpoint()).fetch(kTiny), folder);
    for (const auto& request : hub_.requests()) {
        EXPECT_FALSE(request.method == "GET" &&
                     request.target.find("model.safetensors") != std::string::npos)
            << request.target;
    }
    // With the hub refusing connections, the files already on disk are enough.
    EXPECT_EQ(fetcher(nowhere()).fetch(kTiny), folder);
}

TEST_F(ModelFetcherTest, FailuresSayWhatIsWrong) {
    const std::string unreachable = nowhere();
    // The cases run in order against one hub. Messages are checked as prefixes, so extra detail
    // may follow.
    const struct {
        const char* name;
        std::string endpoint;
        ModelFetchError::Case errorCase;
        std::string message;
        // Only the last case sets this, because publishing the checkpoint and adding the fault
        // would change the hub for any case after it.
        bool cutDownloads = false;
    } cases[] = {
        {"no hub answers", unreachable, ModelFetchError::Case::hubUnreachable,
         "cannot reach the model hub at " + unreachable + " (no network?)\n"},
        {"the hub has neither layout", hub_.endpoint(), ModelFetchError::Case::notFound,
         "the model hub at " + hub_.endpoint() +
             " has no tiny.en model\n(neither a folder \"*tiny.en/*\" in "
             "vevidoinc/rararozuvu-coreml nor the checkpoint openai/whisper-tiny.en)"},
        // Last: it publishes the checkpoint.
        {"a download that keeps breaking off", hub_.endpoint(),
         ModelFetchError::Case::hubUnreachable,
         "cannot reach the model hub at " + hub_.endpoint() + " (no network?)\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cutDownloads) {
            publishCheckpoint();
            // A broken-off transfer is expected to be reported as hubUnreachable, with the same
            // message as a refused connection.
            hub_.addFault({.method = "GET", .pathContains = "/resolve-cache/", .cutAfter = 1000});
        }
        try {
            fetcher(c.endpoint).fetch(kTiny);
            ADD_FAILURE() << "fetched a model that is nowhere";
        } catch (const ModelFetchError& e) {
            EXPECT_EQ(e.errorCase(), c.errorCase);
            EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
        }
    }
}

TEST_F(ModelFetcherTest, AStoppedDownloadEndsAndTheNextAttemptFinishesIt) {
    // A single fault stalls the weights after 1 << 20 = 1,048,576 bytes, so the fetch is
    // mid-download when stop is requested.
    publishCheckpoint();
    // The weights come from the content store, the only large file.
    hub_.addFault({.method = "GET",
                   .pathContains = "/resolve-cache/",
                   .times = 1,
                   .stallAfter = std::size_t{1} << 20});
    std::stop_source stop;
    // The stop is requested only once the hub reports the stall, so cancellation is tested during
    // a transfer and not before it starts.
    std::jthread stopper([&] {
        hub_.waitUntilStalled();
        stop.request_stop();
    });
    EXPECT_THROW(fetcher(hub_.endpoint()).fetch(kTiny, {}, stop.get_token()),
                 vevidocore::CancellationError);
    // Joining first guarantees the stop was requested. Releasing the stall then lets the hung
    // response end. The fault had times = 1, so the next fetch is not stalled.
    stopper.join();
    hub_.releaseStalls();
    EXPECT_TRUE(ml::isModelFolder(fetcher(hub_.endpoint()).fetch(kTiny)));
}

TEST_F(ModelFetcherTest, AFolderOfTheUsersNeedsNoHub) {
    const std::string endpoint = nowhere();
    const fs::path bundles = home_.path() / "mine/converted";
    ml::WhisperConverter::convert(kCheckpoint, bundles);
    // An already converted folder is returned at its own path, with no copy made.
    EXPECT_EQ(fetcher(endpoint).fetch(folderModelSource(bundles)), bundles);

    // A checkpoint is converted once, with the downloads, and stays whole.
    const fs::path converted = fetcher(endpoint).fetch(folderModelSource(kCheckpoint), record_);
    // relative_path drops the root, so a checkpoint at /a/b is converted into
    // converted/folders/a/b.
    EXPECT_EQ(converted, models_ / "converted/folders" / kCheckpoint.relative_path());
    EXPECT_TRUE(ml::isModelFolder(converted));
    EXPECT_TRUE(fs::exists(kCheckpoint / "model.safetensors"));
    // Exactly one report is expected, a converting one, and no downloading stage.
    EXPECT_EQ(reports_, std::vector<ModelProgress>{{Stage::converting}});

    try {
        fetcher(endpoint).fetch(folderModelSource(home_.path()));
        ADD_FAILURE() << "fetched a folder without a model";
    } catch (const ModelFetchError& e) {
        EXPECT_EQ(std::string(e.what()),
                  home_.path().string() +
                      " holds neither a model (TextDecoder.mlmodelc) nor a checkpoint "
                      "(config.json and model.safetensors)");
    }
    EXPECT_TRUE(hub_.requests().empty());
}

// The application's first start shares the protection of the user's files: a checkpoint of the
// user's that lies in the public checkpoint's place, linked there or copied by hand, is used as
// it is, loads, and keeps every byte, with the hub out of reach or serving.
TEST_F(ModelFetcherTest, AUsersCheckpointInTheHubsPlaceKeepsEveryByte) {
    publishCheckpoint();
    const fs::path mine = home_.path() / "mine";
    fs::create_directories(mine);
    for (const auto& entry : fs::directory_iterator(kCheckpoint)) {
        fs::copy_file(entry.path(), mine / entry.path().filename());
    }
    const fs::path place = models_ / "models" / kPublic.id;
    // Each iteration starts from an empty models_. remove_all deletes a symlink itself and does
    // not follow it, so mine survives the linked rounds.
    for (const bool linked : {true, false}) {
        for (const bool serving : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, hub {}", linked ? "linked" : "copied",
                                     serving ? "serving" : "out of reach"));
            fs::remove_all(models_);
            fs::create_directories(place.parent_path());
            if (linked) {
                fs::create_directory_symlink(mine, place);
            } else {
                fs::copy(mine, place);
            }
            // Hashes are taken before fetching and loading, so any rewrite of the place or of mine
            // shows up. This includes the round where the hub serves the same checkpoint.
            const auto before = hub::testing::fileHashes(place);
            const auto minesBefore = hub::testing::fileHashes(mine);
            const fs::path folder = fetcher(serving ? hub_.endpoint() : nowhere()).fetch(kTiny);
            rararozuvu::RararozUvu::create(
                {.downloadBase = models_, .modelFolder = folder.string(), .verbose = false});
            EXPECT_EQ(hub::testing::fileHashes(place), before);
            EXPECT_EQ(hub::testing::fileHashes(mine), minesBefore);
        }
    }
}

}  // namespace
}  // namespace quillora
