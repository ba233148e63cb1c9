/*
 * Tests model discovery against a loopback test hub. It covers finding the one repository folder
 * that matches a variant, errors for no match or several matches, and loading through the facade.
 * It also covers falling back to the download folder when the hub cannot be reached, converting a
 * repository of checkpoints, reading model-support config with a fallback, finding a tokenizer
 * locally before asking the hub, and detecting the variant from two dimensions. The fixture builds
 * one hub for the whole suite, so files added by one test stay for later ones. Each test gets a
 * fresh scratch base folder.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../LogCapture.h"
#include "../PipelineFixtures.h"
#include "TestHub.h"
#include "TestSupport.h"
#include "ml/whisper/WhisperConverter.h"
#include "rararozuvu/models/Constants.h"
#include "rararozuvu/models/ModelUtilities.h"

namespace rararozuvu {
namespace {

using hub::testing::ScopedEnvironment;

namespace fs = std::filesystem;
using testing::expectWhisperError;

// Downloads land under models/<repo>/ in the base folder, so the expected paths below are built
// from this repository name.
constexpr const char* kRepo = RararozUvu::defaultModelRepo;

// Reads in binary so bytes come back unchanged, which lets two files be compared exactly.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A loopback address where nothing listens: a port the system handed out and took back.
std::string closedEndpoint() {
    // Connections to the returned address are refused, which stands in for a hub that cannot be
    // reached without waiting on a real network.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port is zero after value-initialisation, so bind takes any free loopback port, and
    // getsockname then reads back which one it was.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The socket is closed without ever listening, so nothing answers at that port afterwards.
    close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// Every file of `folder` served below `prefix` in the repository.
void serveFolder(hub::testing::TestHub& hub, const hub::Repo& repo, const fs::path& folder,
                 const std::string& prefix) {
    // Each regular file is served under prefix plus its path relative to folder, in generic form
    // with forward slashes. For example, TextDecoder.mlmodelc/model.json becomes
    // openai_whisper-tiny.en/TextDecoder.mlmodelc/model.json. Directories and other entries are
    // skipped.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        hub.addFile(repo, prefix + entry.path().lexically_relative(folder).generic_string(),
                    readFile(entry.path()));
    }
}

// A loopback hub serving the converted tiny model as "openai_whisper-tiny.en" of the model
// repository, beside a folder whose name also ends in the variant.
class ModelDiscovery : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        hub_ = std::make_unique<hub::testing::TestHub>();
        serveFolder(*hub_, hub::Repo(kRepo), testing::tinyModelFolder(), "openai_whisper-tiny.en/");
        hub_->addFile(hub::Repo(kRepo), "other_tiny.en/README.md", "not a model");
        hub_->addFile(hub::Repo(kRepo), "distil_a-tiny/x", "a");
        hub_->addFile(hub::Repo(kRepo), "openai_b-tiny/x", "b");
        hub_->addFile(hub::Repo(kRepo), "openai_c-tiny/x", "c");
    }
    static void TearDownTestSuite() { hub_.reset(); }

    // The monitor of this machine's network would otherwise decide whether to go online.
    ScopedEnvironment online_{"CI_DISABLE_NETWORK_MONITOR", "1"};
    // A fresh download base for each test, so no test sees another's downloads.
    testing::ScratchFolder base_;
    // Static and shared by every test of the suite; repositories added inside a test remain for
    // the tests after it.
    static std::unique_ptr<hub::testing::TestHub> hub_;
};

std::unique_ptr<hub::testing::TestHub> ModelDiscovery::hub_;

// Downloads tiny.en and checks where it lands, that only the matching folder was fetched, and how
// progress is reported.
TEST_F(ModelDiscovery, DownloadsTheOneMatchingFolder) {
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    const fs::path folder =
        RararozUvu::download("tiny.en", base_.path(), false, kRepo, std::nullopt, hub_->endpoint(),
                             [&](const hub::Progress& p) {
                                 reports.emplace_back(p.completedUnitCount(), p.totalUnitCount());
                             });
    // The local folder keeps the repository folder's name:
    // <base>/models/<repo>/openai_whisper-tiny.en.
    EXPECT_EQ(folder, base_.path() / "models" / kRepo / "openai_whisper-tiny.en");
    EXPECT_EQ(readFile(folder / "TextDecoder.mlmodelc/model.json"),
              readFile(testing::tinyModelFolder() / "TextDecoder.mlmodelc/model.json"));
    // The decoy that lacks "openai" must not be downloaded alongside.
    EXPECT_FALSE(fs::exists(base_.path() / "models" / kRepo / "other_tiny.en"));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().first, 0);
    EXPECT_EQ(reports.back().first, reports.back().second);
    // Pairs compare the completed count first, so being sorted means the completed count never
    // falls between reports.
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
}

TEST_F(ModelDiscovery, NamesNoOrSeveralMatches) {
    const struct {
        const char* variant;
        const char* message;
    } cases[] = {
        {"base.en",
         "No models found matching \"*openai*base.en/*\" in vevidoinc/rararozuvu-coreml"},
        {"tiny",
         "Multiple models found matching \"*openai*tiny/*\" in vevidoinc/rararozuvu-coreml"},
    };
    for (const auto& c : cases) {
        expectWhisperError(
            [&] {
                RararozUvu::download(c.variant, base_.path(), false, kRepo, std::nullopt,
                                     hub_->endpoint());
            },
            WhisperError::Case::modelsUnavailable, c.message);
    }
    // Construction wraps the cause.
    try {
        // Through create, the download's message follows a "Model not found…" line and "Error: ".
        RararozUvu::create(RararozUvuConfig{.model = "base.en",
                                            .downloadBase = base_.path(),
                                            .modelEndpoint = hub_->endpoint(),
                                            .verbose = false});
        ADD_FAILURE() << "no error";
    } catch (const WhisperError& e) {
        EXPECT_EQ(
            e.message(),
            "Model not found. Please check the model or repo name and try again.\nError: No models "
            "found matching \"*openai*base.en/*\" in vevidoinc/rararozuvu-coreml");
    }
}

// The first create downloads and loads. The later ones run with the hub unreachable and must
// resolve from what is already on disk.
TEST_F(ModelDiscovery, FacadeDownloadsLoadsAndLaterWorksWithoutTheHub) {
    RararozUvuConfig config{.model = "tiny.en",
                            .downloadBase = base_.path(),
                            .modelEndpoint = hub_->endpoint(),
                            .verbose = false,
                            .load = true};
    const fs::path expected = base_.path() / "models" / kRepo / "openai_whisper-tiny.en";
    {
        const auto facade = RararozUvu::create(config);
        EXPECT_EQ(facade->modelFolder(), expected);
        EXPECT_EQ(facade->modelState(), vevidocore::ModelState::loaded);
        EXPECT_EQ(facade->modelVariant(), ModelVariant::tinyEn);
        EXPECT_TRUE(facade->tokenizer());
    }

    // A hub that cannot be reached: the copy in the download folder is found instead.
    config.modelEndpoint = closedEndpoint();
    // With load off, this create only has to find the folder, so the test shows that discovery
    // itself works offline.
    config.load = false;
    const auto offline = RararozUvu::create(config);
    EXPECT_EQ(offline->modelFolder(), expected);

    // What is not in the download folder still fails, with the hub's error as the cause.
    config.model = "small.en";
    try {
        RararozUvu::create(config);
        ADD_FAILURE() << "no error";
    } catch (const WhisperError& e) {
        EXPECT_TRUE(
            e.message().starts_with("Model not found. Please check the model or repo name and "
                                    "try again.\nError: "))
            << e.message();
        EXPECT_EQ(e.message().find("No models found"), std::string::npos) << e.message();
    }
}

// A repository that publishes the standard checkpoint in place of stage bundles: the facade
// converts it once and transcribes with it, also later with the hub out of reach.
TEST_F(ModelDiscovery, ACheckpointRepositoryIsConvertedAndTranscribes) {
    // This repository serves a checkpoint in place of stage bundles, added to the shared hub under
    // its own repository name.
    const fs::path synth = fs::path(QUILLORA_SHARED_DIR) / "models" / "tiny-en-synth";
    const std::string repo = "owner/checkpoints";
    serveFolder(*hub_, hub::Repo(repo), synth, "openai_whisper-tiny.en/");
    // base.en here holds only a README, so it fits neither layout and is used for the error at the
    // end.
    hub_->addFile(hub::Repo(repo), "openai_whisper-base.en/README.md", "neither layout");
    const std::string sample =
        (fs::path(QUILLORA_SHARED_DIR) / "data" / "audio-synth" / "sample_001.wav").string();

    RararozUvuConfig config{.model = "tiny.en",
                            .downloadBase = base_.path(),
                            .modelRepo = repo,
                            .modelEndpoint = hub_->endpoint(),
                            .verbose = false};
    // A converted checkpoint is kept under <base>/converted/models/<repo>/<folder>, apart from
    // plain downloads.
    const fs::path converted =
        base_.path() / "converted" / "models" / repo / "openai_whisper-tiny.en";
    std::string viaHub;
    {
        const auto facade = RararozUvu::create(config);
        EXPECT_EQ(facade->modelFolder(), converted);
        viaHub = facade->transcribeFirst(sample)->text();
    }
    // The same text as the checkpoint converted by hand.
    const fs::path byHand = base_.path() / "by-hand";
    // Converting the same checkpoint directly gives a reference; equal transcripts show the
    // facade's conversion used the same inputs.
    ml::WhisperConverter::convert(synth, byHand);
    EXPECT_EQ(RararozUvu::create(RararozUvuConfig{.modelFolder = byHand.string(), .verbose = false})
                  ->transcribeFirst(sample)
                  ->text(),
              viaHub);
    EXPECT_FALSE(viaHub.empty());

    // Out of reach, the downloaded checkpoint's conversion is used as it is.
    const auto before = fs::last_write_time(converted / "TextDecoder.mlmodelc");
    config.modelEndpoint = closedEndpoint();
    EXPECT_EQ(RararozUvu::create(config)->modelFolder(), converted);
    EXPECT_EQ(fs::last_write_time(converted / "TextDecoder.mlmodelc"), before);

    config.modelEndpoint = hub_->endpoint();
    config.model = "base.en";
    try {
        RararozUvu::create(config);
        ADD_FAILURE() << "no error";
    } catch (const WhisperError& e) {
        EXPECT_NE(e.message().find("holds neither model bundles"), std::string::npos)
            << e.message();
    }
}

// Three repositories drive the fallback paths: bare has no config.json, broken has invalid JSON,
// and deep nests arrays too far. listed has a valid config for the recommendation and availability
// queries.
TEST_F(ModelDiscovery, ModelSupportComesFromTheRepositoryOrTheFallback) {
    const hub::Repo bare("owner/bare");
    hub_->addFile(bare, "README.md", "nothing");
    const hub::Repo broken("owner/broken");
    hub_->addFile(broken, "config.json", "{ not json");
    const hub::Repo listed("owner/listed");
    hub_->addFile(listed, "config.json", R"({"name": "owner/listed", "version": "1",
        "device_support": [{"identifiers": [""], "models": {"default": "openai_whisper-tiny.en",
        "supported": ["openai_whisper-tiny.en", "openai_whisper-base", "openai_whisper-tiny"]}}]})");

    // Collects log lines from info level up, so the fallback messages can be looked for.
    testing::LogCapture log(vevidocore::Logging::LogLevel::info);
    const ModelSupportConfig fallback = Constants::fallbackModelSupportConfig();
    EXPECT_EQ(RararozUvu::fetchModelSupportConfig(bare.id, base_.path(), std::nullopt,
                                                  "config.json", hub_->endpoint())
                  .repoName,
              fallback.repoName);
    EXPECT_NE(
        std::find(log.lines.begin(), log.lines.end(),
                  "No config files found matching \"config.json\" in owner/bare, using fallback"),
        log.lines.end());
    // A file that cannot be read leaves the fallback, and the log says why: nesting past every
    // reader's limit is refused as such, naming the file.
    const hub::Repo deep("owner/deep");
    // 100000 opening brackets are far past the 512 levels that the expected message names.
    hub_->addFile(deep, "config.json",
                  R"({"name": "owner/deep", "x": )" + std::string(100000, '[') +
                      std::string(100000, ']') + "}");
    // For broken, the expected text is empty and find always succeeds, so only the log prefix is
    // checked.
    for (const auto& [repo, said] :
         {std::pair{broken, ""},
          std::pair{deep,
                    "config.json: The given data could not be read: nesting deeper than "
                    "512 levels."}}) {
        log.lines.clear();
        EXPECT_EQ(RararozUvu::fetchModelSupportConfig(repo.id, base_.path(), std::nullopt,
                                                      "config.json", hub_->endpoint())
                      .repoName,
                  fallback.repoName);
        EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [&](const std::string& line) {
            return line.starts_with("Fetch model support config failed with error: ") &&
                   line.find(said) != std::string::npos;
        })) << ::testing::PrintToString(log.lines);
    }

    EXPECT_EQ(RararozUvu::recommendedRemoteModels(listed.id, base_.path(), std::nullopt,
                                                  "config.json", hub_->endpoint())
                  .defaultModel,
              "openai_whisper-tiny.en");
    // Of the supported names, openai_whisper-base fits neither glob, so only the two tiny names
    // come back.
    EXPECT_EQ(RararozUvu::fetchAvailableModels(listed.id, {"*tiny*", "*tiny.en"}, base_.path(),
                                               std::nullopt, "config.json", hub_->endpoint()),
              (std::vector<std::string>{"openai_whisper-tiny", "openai_whisper-tiny.en"}));
}

// HUB_ENDPOINT points the tokenizer fetch at the test hub. The incomplete folder has
// tokenizer.json but no tokenizer_config.json, so it is skipped and the tokenizer is fetched into
// <base>/models/openai/whisper-tiny.en.
TEST_F(ModelDiscovery, TokenizerIsReadLocallyElseFetchedFromTheHub) {
    const hub::Repo tokenizerRepo("openai/whisper-tiny.en");
    for (const char* file : {"tokenizer.json", "tokenizer_config.json", "config.json"}) {
        hub_->addFile(tokenizerRepo, file, readFile(testing::kTinyCheckpoint / file));
    }
    const ScopedEnvironment endpoint("HUB_ENDPOINT", hub_->endpoint());
    // A folder with a tokenizer but no tokenizer configuration is passed over.
    const fs::path incomplete = base_.path() / "incomplete";
    fs::create_directories(incomplete);
    fs::copy_file(testing::kTinyCheckpoint / "tokenizer.json", incomplete / "tokenizer.json");

    testing::LogCapture log(vevidocore::Logging::LogLevel::debug);
    const auto fetched =
        ModelUtilities::loadTokenizer(ModelVariant::tinyEn, base_.path(), {incomplete});
    const fs::path hubFolder = base_.path() / "models/openai/whisper-tiny.en";
    EXPECT_EQ(dynamic_cast<const WhisperTokenizerWrapper&>(*fetched).tokenizerFolder(), hubFolder);
    EXPECT_EQ(fetched->specialTokens().endToken,
              testing::tinyTokenizer()->specialTokens().endToken);
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                        "Tokenizer configuration not found in local config"),
              log.lines.end());

    // The second load with the same base must find the fetched copy on disk; an unchanged request
    // count proves the hub was not asked.
    const std::size_t requests = hub_->requests().size();
    log.lines.clear();
    const auto local = ModelUtilities::loadTokenizer(ModelVariant::tinyEn, base_.path());
    EXPECT_EQ(hub_->requests().size(), requests);
    EXPECT_EQ(log.lines.front(), "Checking for local tokenizer at " +
                                     (hubFolder / "tokenizer.json").string() + " - found");
    // Both tokenizers must encode alike, so the local copy is the same tokenizer that was fetched.
    EXPECT_EQ(local->encode(" Hello"), fetched->encode(" Hello"));

    // A hub folder that cannot be looked into (a loop of links here; a home this user may not
    // enter is the same to the search) is passed over for the next place.
    const fs::path loop = base_.path() / "loop";
    // A link to itself cannot be resolved, so using it as the base makes the hub folder lookup
    // fail, and the search has to move on to the own folder.
    fs::create_directory_symlink(loop, loop);
    const fs::path own = base_.path() / "own";
    fs::create_directories(own);
    for (const char* file : {"tokenizer.json", "tokenizer_config.json"})
        fs::copy_file(testing::kTinyCheckpoint / file, own / file);
    const auto beside = ModelUtilities::loadTokenizer(ModelVariant::tinyEn, loop, {own});
    EXPECT_EQ(dynamic_cast<const WhisperTokenizerWrapper&>(*beside).tokenizerFolder(), own);
    EXPECT_EQ(hub_->requests().size(), requests);
}

// Per this table, 51864 logits give English-only variants chosen by width, and an unlisted width
// (1280) gives baseEn. 51865 gives multilingual ones, and 51866 gives largev3 whatever the width.
// An unknown count (50000) becomes base and logs exactly one error line.
TEST(ModelUtilities, DetectsTheVariantFromTwoDimensions) {
    const struct {
        std::int64_t logits;
        std::int64_t width;
        ModelVariant expected;
    } cases[] = {
        {51864, 384, ModelVariant::tinyEn},   {51864, 512, ModelVariant::baseEn},
        {51864, 1280, ModelVariant::baseEn},  {51864, 1024, ModelVariant::mediumEn},
        {51865, 512, ModelVariant::base},     {51865, 640, ModelVariant::base},
        {51865, 1280, ModelVariant::largev2}, {51865, 768, ModelVariant::small},
        {51866, 384, ModelVariant::largev3},  {50000, 384, ModelVariant::base},
    };
    testing::LogCapture log(vevidocore::Logging::LogLevel::error);
    for (const auto& c : cases) {
        EXPECT_EQ(ModelUtilities::detectVariant(c.logits, c.width), c.expected)
            << c.logits << " " << c.width;
    }
    EXPECT_EQ(log.lines, std::vector<std::string>{
                             "Unrecognized vocabulary size: 50000, defaulting to base variant"});
    EXPECT_EQ(ModelUtilities::tokenizerNameForVariant(ModelVariant::largev2),
              "openai/whisper-large-v2");
}

// Only top-level folder names are listed, each once, in the order tiny, base, base.en, large-v3,
// not in input order. The top-level config.json and openai_whisper-tinyish are absent from the
// expected list.
TEST(ModelUtilities, ListsModelFoldersInFamilyOrder) {
    EXPECT_TRUE(ModelUtilities::formatModelFiles({}).empty());
    EXPECT_EQ(
        ModelUtilities::formatModelFiles(
            {"openai_whisper-large-v3_947MB/AudioEncoder.mlmodelc/a", "openai_whisper-base.en/x",
             "openai_whisper-tiny/x", "openai_whisper-base/x", "openai_whisper-base.en/y",
             "openai_whisper-tiny/y", "config.json", "openai_whisper-large-v3_947MB/b",
             "openai_whisper-tinyish/x"}),
        (std::vector<std::string>{"openai_whisper-tiny", "openai_whisper-base",
                                  "openai_whisper-base.en", "openai_whisper-large-v3_947MB"}));
}

}  // namespace
}  // namespace rararozuvu
