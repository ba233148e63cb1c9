/*
 * Tests LanguageModelConfigurationFromHub, which reads a model folder's tokenizer.json,
 * tokenizer_config.json, config.json and chat template files, or fetches them from the hub, into a
 * model configuration, tokenizer data and a tokenizer configuration. The chat template is merged
 * into the tokenizer configuration, and a tokenizer_class is filled in from the model type or from
 * a fallback in the test program's resources. loadConfig throws at once, while the constructor
 * keeps any loading error and each getter rethrows it. Tokenizer descriptions that are too large,
 * not regular files, too deeply nested or too dense are refused with a message naming the file. A
 * chat template that cannot be read is passed over with one log line.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../VevidoCore/HostileFiles.h"
#include "../VevidoCore/HostileJSON.h"
#include "../VevidoCore/LargeDescriptions.h"
#include "../VevidoCore/TempFolder.h"
#include "TestHub.h"
#include "TestSupport.h"
#include "hub/LanguageModelConfigurationFromHub.h"

namespace hub {
namespace {

using testing::TestHub;
using testing::writeFile;

using Files = std::vector<std::pair<std::string, std::string>>;

class LanguageModelConfiguration : public ::testing::Test {
protected:
    // Each call writes into a new folder numbered by the counter (1, 2, ...), so no case sees
    // another case's files.
    std::filesystem::path folder(const Files& files) {
        const std::filesystem::path path = temp.path() / std::to_string(++folders);
        std::filesystem::create_directories(path);
        for (const auto& [name, content] : files) {
            writeFile(path / name, content);
        }
        return path;
    }
    // The cache goes under temp/cache; the hub test expects the repository's files at
    // cache/models/owner/model.
    HubApi client() const {
        return HubApi({.downloadBase = temp.path() / "cache",
                       .hubToken = "",
                       .endpoint = hub.endpoint(),
                       .useOfflineMode = false});
    }

    vevidocore::testing::TempFolder temp;
    TestHub hub;
    int folders = 0;
};

// A .jinja template wins over chat_template.json; chat_template.json may use "chatTemplate" as
// well as "chat_template", and its text replaces a configuration's own template even when that one
// is an array. With no tokenizer_config.json, a template alone still yields {"chat_template":
// ...}, and nothing yields no configuration.
TEST_F(LanguageModelConfiguration, ReadsAFolderWithTheChatTemplateMergedIn) {
    const struct {
        const char* name;
        Files files;
        std::optional<std::string> tokenizerConfig;  // JSON of the merged configuration
    } cases[] = {
        {"tokenizer data only", {{"tokenizer.json", "{}"}}, std::nullopt},
        {"the text template wins over the JSON one",
         {{"tokenizer.json", "{}"},
          {"chat_template.jinja", "{{ text }}"},
          {"chat_template.json", R"({"chat_template": "ignored"})"}},
         R"({"chat_template":"{{ text }}"})"},
        {"a template replaces the configuration's own",
         {{"tokenizer.json", "{}"},
          {"tokenizer_config.json", R"({"chat_template": [{"name": "x"}], "a": 1})"},
          {"chat_template.json", R"({"chatTemplate": "new"})"}},
         R"({"a":1,"chat_template":"new"})"},
        {"a JSON template that is no text is passed over",
         {{"tokenizer.json", "{}"},
          {"tokenizer_config.json", R"({"a": 1})"},
          {"chat_template.json", R"({"chat_template": 3})"}},
         R"({"a":1})"},
        {"a broken JSON template is passed over",
         {{"tokenizer.json", "{}"}, {"chat_template.json", "{"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto loaded =
            LanguageModelConfigurationFromHub::loadConfig(folder(c.files), client());
        // No case writes config.json, and tokenizer.json is always "{}", so these two are the same
        // in every case.
        EXPECT_FALSE(loaded.modelConfig);
        EXPECT_EQ(loaded.tokenizerData, Config(Config::Dictionary{}));
        EXPECT_EQ(loaded.tokenizerConfig,
                  c.tokenizerConfig ? std::optional(Config::decodedJSON(*c.tokenizerConfig))
                                    : std::nullopt);
    }
}

// Construction succeeds even when loading fails; each of the four getters rethrows the same error,
// checked as a prefix because the parse message goes on past "JSON parsing failed for ".
TEST_F(LanguageModelConfiguration, EveryGetterReportsTheLoadingError) {
    const struct {
        const char* name;
        Files files;
        std::string message;
    } cases[] = {
        {"no tokenizer data",
         {{"config.json", "{}"}, {"tokenizer_config.json", "{}"}},
         "Required configuration file missing: tokenizer.json"},
        {"malformed JSON", {{"tokenizer.json", "{"}}, "JSON parsing failed for "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LanguageModelConfigurationFromHub configuration(folder(c.files), client());
        for (int getter = 0; getter < 4; ++getter) {
            try {
                switch (getter) {
                    case 0:
                        configuration.modelConfig();
                        break;
                    case 1:
                        configuration.tokenizerData();
                        break;
                    case 2:
                        configuration.modelType();
                        break;
                    default:
                        configuration.tokenizerConfig();
                }
                ADD_FAILURE() << "getter " << getter << " succeeded";
            } catch (const HubClientError& error) {
                EXPECT_TRUE(std::string(error.what()).starts_with(c.message)) << error.what();
            }
        }
    }
}

// A tokenizer description no real one is like is refused by name before it is read: one past any
// real one's size (a hole: growing it costs nothing), and a FIFO, which would wait for a writer.
TEST_F(LanguageModelConfiguration, RefusesATokenizerDescriptionThatCannotBeOne) {
    const struct {
        const char* name;
        void (*make)(const std::filesystem::path&);
        const char* message;
    } cases[] = {
        {"too large",
         [](const std::filesystem::path& file) {
             // One byte over HubApi::maximumConfigurationBytes, which the expected message gives
             // as 128 MiB.
             std::filesystem::resize_file(file, HubApi::maximumConfigurationBytes + 1);
         },
         " is larger than 128 MiB, more than a model's JSON file may hold"},
        {"a FIFO",
         [](const std::filesystem::path& file) {
             std::filesystem::remove(file);
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         },
         " is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path model = folder({{"tokenizer.json", "{}"}});
        c.make(model / "tokenizer.json");
        try {
            LanguageModelConfigurationFromHub::loadConfig(model, client());
            ADD_FAILURE() << "the description was read";
        } catch (const HubClientError& error) {
            // The message is the file's path followed at once by the reason.
            EXPECT_EQ(std::string(error.what()), (model / "tokenizer.json").string() + c.message);
        }
    }
}

// A tokenizer description's tree is several times its text (a value per entry of its tables);
// those of the largest real descriptions are read all the same.
TEST_F(LanguageModelConfiguration, ReadsTokenizerDescriptionsOfTheLargestRealSizes) {
    // Unigram gets the first 250,000 pieces and is expected to yield 250,001 vocabulary entries;
    // BPE gets all 262,144 pieces and 262,144 merges.
    const std::vector<std::string> pieces = vevidocore::testing::vocabularyPieces(262144, "\u2581");
    const struct {
        const char* name;
        std::string text;
        std::size_t entries;
    } cases[] = {
        // XLM-R's and mT5's size.
        {"Unigram",
         vevidocore::testing::unigramDescription(
             std::vector<std::string>(pieces.begin(), pieces.begin() + 250000)),
         250001},
        // 262 144 tokens and as many merges, Gemma's vocabulary.
        {"BPE", vevidocore::testing::bpeDescription(pieces, 262144), 262144},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each description is over 16,000,000 bytes of text, so the test really loads something of
        // that scale.
        EXPECT_GT(c.text.size(), std::size_t{16'000'000});
        const Config data = LanguageModelConfigurationFromHub::loadConfig(
                                folder({{"tokenizer.json", c.text}}), client())
                                .tokenizerData;
        const Config vocab = data["model"]["vocab"];
        // The vocabulary is counted whether it is an array or a dictionary.
        EXPECT_EQ(vocab.array() ? vocab.array()->size() : vocab.dictionary()->size(), c.entries);
    }
}

// Nesting past every reader's limit, or values that would take more memory than a file of that
// size may, are refused as they are read in the user's words: the file, the limit and what to do,
// without the reader's code.
TEST_F(LanguageModelConfiguration, RefusesADescriptionTooDeepOrTooDenseNamingIt) {
    // "deep" opens 1,048,576 arrays, far past the 512 levels the message names; "dense" is 16 MiB
    // of zeros, for which the message gives 512 MiB as the most a file of that size may take.
    const struct {
        const char* name;
        std::string text;
        // What the message says after the file's path.
        const char* message;
    } cases[] = {
        {"deep", std::string(1 << 20, '['), " is not read: nesting deeper than 512 levels."},
        {"dense", vevidocore::testing::zeros(std::size_t{16} << 20),
         " is not read: reading it would take more than 512 MiB of memory, the most a file of "
         "its size may take."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path model = folder({{"tokenizer.json", c.text}});
        try {
            LanguageModelConfigurationFromHub::loadConfig(model, client());
            ADD_FAILURE() << "the description was read";
        } catch (const HubClientError& error) {
            // After the reason comes the same advice for both cases, to choose another model or
            // restore the published file.
            EXPECT_EQ(std::string(error.what()),
                      (model / "tokenizer.json").string() + c.message +
                          " Choose another model, or replace the file with the one its publisher "
                          "released.");
        }
    }
}

// A chat template is read like the model's JSON files: a regular file within their bound. One
// that is not leaves the model without a template, as an unreadable one does, and the log names
// the file and why.
TEST_F(LanguageModelConfiguration, PassesOverAChatTemplateThatCannotBeOneWithAWord) {
    // The shared hostile file cases plus one that starts with a 0xff byte, which cannot begin
    // UTF-8 text.
    std::vector<vevidocore::testing::HostileFile> cases(
        std::begin(vevidocore::testing::hostileFiles), std::end(vevidocore::testing::hostileFiles));
    cases.push_back({"not UTF-8",
                     [](const std::filesystem::path& file) { writeFile(file, "\xff{{ x }}"); },
                     " is not UTF-8 text"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path model = folder({{"tokenizer.json", "{}"},
                                                    {"tokenizer_config.json", R"({"a": 1})"},
                                                    {"chat_template.jinja", "{{ x }}"}});
        // Only the template is spoiled; tokenizer.json and tokenizer_config.json stay sound.
        c.make(model / "chat_template.jinja");
        const testing::LoggedLines log;
        const auto loaded = LanguageModelConfigurationFromHub::loadConfig(model, client());
        // The configuration is read as if no template existed: {"a": 1} with no chat_template
        // added.
        EXPECT_EQ(loaded.tokenizerConfig, std::optional(Config::decodedJSON(R"({"a": 1})")));
        const std::vector<std::string> lines = log.lines();
        // Exactly one log line: the load logs nothing else besides the template's.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find((model / "chat_template.jinja").string() + c.said),
                  std::string::npos)
            << lines[0];
    }
}

// An existing tokenizer_class is kept; a missing or null one becomes the model type capitalized
// plus "Tokenizer" ("GPT2" to "Gpt2Tokenizer", "my model" to "My ModelTokenizer"). Without
// config.json nothing is added; without tokenizer_config.json only a resource fallback gives a
// configuration, and its values win over the file's (model_max_length 8 becomes 512, while "extra"
// stays). "../fallbacktest" and "brokenfallback" get only the class name.
TEST_F(LanguageModelConfiguration, TheTokenizerConfigurationNamesAClass) {
    // The test program's resource bundle has fallbacks for "fallbacktest" (a class and a
    // maximum length) and "brokenfallback" (no JSON object).
    const struct {
        std::optional<std::string> modelType;
        std::optional<std::string> tokenizerConfig;
        std::optional<std::string> expected;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, R"({"a": 1})", R"({"a": 1})"},
        {"llama", R"({"tokenizer_class": "Mine"})", R"({"tokenizer_class": "Mine"})"},
        {"llama", R"({"a": 1})", R"({"a": 1, "tokenizer_class": "LlamaTokenizer"})"},
        {"GPT2", "{}", R"({"tokenizer_class": "Gpt2Tokenizer"})"},
        {"t5", R"({"tokenizer_class": null})", R"({"tokenizer_class": "T5Tokenizer"})"},
        {"my model", "{}", R"({"tokenizer_class": "My ModelTokenizer"})"},
        {"../fallbacktest", "{}", R"({"tokenizer_class": "../fallbacktestTokenizer"})"},
        {"llama", std::nullopt, std::nullopt},
        {"fallbacktest", std::nullopt,
         R"({"tokenizer_class": "FallbackTestTokenizer", "model_max_length": 512})"},
        {"fallbacktest", R"({"model_max_length": 8, "extra": true})",
         R"({"tokenizer_class": "FallbackTestTokenizer", "model_max_length": 512,
             "extra": true})"},
        {"brokenfallback", "{}", R"({"tokenizer_class": "BrokenfallbackTokenizer"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modelType.value_or("no model type") + " / " +
                     c.tokenizerConfig.value_or("no tokenizer configuration"));
        Files files{{"tokenizer.json", "{}"}};
        if (c.modelType) {
            // The model type goes into the JSON text as it is, which the shown values allow
            // without escaping.
            files.emplace_back("config.json", R"({"model_type": ")" + *c.modelType + "\"}");
        }
        if (c.tokenizerConfig) {
            files.emplace_back("tokenizer_config.json", *c.tokenizerConfig);
        }
        const LanguageModelConfigurationFromHub configuration(folder(files), client());
        // The model type reads back exactly as config.json gave it, and as nothing without that
        // file.
        EXPECT_EQ(configuration.modelType(), c.modelType);
        EXPECT_EQ(configuration.tokenizerConfig(),
                  c.expected ? std::optional(Config::decodedJSON(*c.expected)) : std::nullopt);
    }
}

// The hub holds four files, but a snapshot fetches only what the configuration reads, so
// model.safetensors never reaches the cache.
TEST_F(LanguageModelConfiguration, LoadsFromTheHubThroughASnapshot) {
    const Repo repo("owner/model");
    hub.addFile(repo, "config.json", R"({"model_type": "llama"})");
    hub.addFile(repo, "tokenizer.json", R"({"model": {"type": "BPE"}})");
    hub.addFile(repo, "chat_template.jinja", "{{ messages }}");
    hub.addFile(repo, "model.safetensors", "not asked for");

    const LanguageModelConfigurationFromHub configuration("owner/model", "main", client());
    EXPECT_EQ(configuration.tokenizerData()["model"]["type"].string(), "BPE");
    // The hub has no tokenizer_config.json: the configuration is built from the .jinja template
    // and the class for "llama".
    EXPECT_EQ(configuration.tokenizerConfig(),
              Config::decodedJSON(
                  R"({"chat_template": "{{ messages }}", "tokenizer_class": "LlamaTokenizer"})"));
    EXPECT_FALSE(
        std::filesystem::exists(temp.path() / "cache/models/owner/model/model.safetensors"));

    // The client sends an empty token, so once the hub asks for "secret" the constructor still
    // returns and the getters throw authorizationRequired.
    hub.requireToken("secret");
    const LanguageModelConfigurationFromHub refused("owner/model", "main", client());
    EXPECT_THROW(refused.modelConfig(), HubClientError);
    try {
        refused.tokenizerData();
    } catch (const HubClientError& error) {
        EXPECT_EQ(error, HubClientError::authorizationRequired());
    }
}

}  // namespace
}  // namespace hub
