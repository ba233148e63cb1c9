/*
 * Loads a model's configuration files on a background thread and hands the result to readers
 * through a shared future. The files come either from a hub snapshot fetched by name and revision,
 * or from a local folder. Every accessor waits in configurations() until the loader is done and
 * rethrows anything the loader raised. Loading reads config.json when present, requires
 * tokenizer.json, reads tokenizer_config.json when present, and folds a chat template into the
 * tokenizer configuration. tokenizerConfig() then fills in a missing tokenizer class from a
 * bundled fallback file chosen by model type, or from a class name built from that type.
 */
#include "hub/LanguageModelConfigurationFromHub.h"

#include <fmt/core.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <iterator>

#include "SafePath.h"
#include "Utf8Text.h"
#include "hub/ModuleBundle.h"
#include "hub/YYJSONParser.h"
#include "vevidocore/FileReading.h"
#include "vevidocore/Logging.h"

namespace hub {

namespace {

// A path whose existence cannot be checked counts as absent, because the error_code overload
// reports failure as false instead of throwing.
bool isPresent(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// The text of a chat template file; none when it cannot be read or is not UTF-8. A template is
// text read whole like the model's JSON files, and bounded like them; one that is refused leaves
// the model without a template, and the log says why.
std::optional<std::string> readText(const std::filesystem::path& path) {
    std::error_code error;
    std::optional<std::string> text =
        vevidocore::readFileBytes(path, HubApi::maximumConfigurationBytes, error);
    if (!text) {
        HubApi::logger().log(
            vevidocore::Logging::LogType::error,
            "Ignoring the chat template: " +
                vevidocore::fileReadingProblem(path, error, HubApi::maximumConfigurationBytes,
                                               "a chat template"));
        return std::nullopt;
    }
    if (!detail::isValidUtf8(*text)) {
        HubApi::logger().log(vevidocore::Logging::LogType::error,
                             "Ignoring the chat template: " + detail::printable(path.string()) +
                                 " is not UTF-8 text");
        return std::nullopt;
    }
    return text;
}

// chat_template.jinja wins over chat_template.json when both exist, and an unreadable jinja file
// does not fall back to the JSON one. The JSON file's template is found under chatTemplate through
// Config's lenient snake-case lookup.
std::optional<std::string> chatTemplate(const std::filesystem::path& folder, const HubApi& hubApi) {
    const std::filesystem::path jinja = folder / "chat_template.jinja";
    if (isPresent(jinja)) {
        return readText(jinja);
    }
    const std::filesystem::path json = folder / "chat_template.json";
    if (!isPresent(json)) {
        return std::nullopt;
    }
    try {
        return hubApi.configuration(json)["chatTemplate"].string();
    } catch (const std::exception&) {
        return std::nullopt;  // a broken template file leaves the model without one
    }
}

// The template's text goes into the value as it is, not copied: a template may be as large as a
// model's file.
Config withChatTemplate(const std::optional<Config>& tokenizerConfig, std::string&& text) {
    // A missing or non-dictionary tokenizer configuration yields a dictionary that holds only
    // chat_template.
    Config::Dictionary fields;
    if (tokenizerConfig && tokenizerConfig->dictionary() != nullptr) {
        fields = *tokenizerConfig->dictionary();
    }
    // insert_or_assign lets the template file's text replace any chat_template that
    // tokenizer_config.json already carried.
    fields.insert_or_assign(BinaryDistinctString("chat_template"), Config(std::move(text)));
    return Config(std::move(fields));
}

// ASCII white space plus NEL (0x85) and the Unicode line and paragraph separators; other spaces,
// such as no-break space, do not start a word.
bool isWordSeparator(UChar32 c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

// Each word's first character upper-case and its others lower-case; words are separated by
// white space and line breaks.
std::string capitalized(const std::string& text) {
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(text);
    icu::UnicodeString result;
    bool wordStart = true;
    // The loop steps by code point: char32At reads the code point at i and moveIndex32 gives the
    // index after it, so a surrogate pair is cased as one character.
    for (int32_t i = 0; i < source.length();) {
        const UChar32 c = source.char32At(i);
        const int32_t next = source.moveIndex32(i, 1);
        icu::UnicodeString character(source, i, next - i);
        if (isWordSeparator(c)) {
            wordStart = true;
        } else if (wordStart) {
            // Casing uses the root locale, one character at a time, so "code llama" becomes "Code
            // Llama" and a character with a longer upper case, such as ß becoming SS, lengthens
            // the result.
            character.toUpper(icu::Locale::getRoot());
            wordStart = false;
        } else {
            character.toLower(icu::Locale::getRoot());
        }
        result += character;
        i = next;
    }
    std::string out;
    result.toUTF8String(out);
    return out;
}

// Accepts only non-empty, well-formed UTF-8 made of letters, marks, numbers, '_' and '-', so the
// name cannot bring '/', '.' or other characters into the bundle path built from it.
bool isFallbackName(const std::string& modelType) {
    if (modelType.empty()) {
        return false;
    }
    constexpr uint32_t allowed = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;
    const auto* bytes = reinterpret_cast<const uint8_t*>(modelType.data());
    const auto length = static_cast<int32_t>(modelType.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        // U8_NEXT moves i past one sequence and sets c negative on ill-formed UTF-8, which rejects
        // the name.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            return false;
        }
        if (c != '_' && c != '-' && (U_MASK(u_charType(c)) & allowed) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The loader is a jthread whose stop token is passed on to the snapshot download, so destroying
// the object asks a running download to stop before joining.
LanguageModelConfigurationFromHub::LanguageModelConfigurationFromHub(std::string modelName,
                                                                     std::string revision,
                                                                     HubApi hubApi) {
    std::promise<Configurations> promise;
    configPromise_ = promise.get_future().share();
    loader_ = std::jthread([promise = std::move(promise), modelName = std::move(modelName),
                            revision = std::move(revision),
                            hubApi = std::move(hubApi)](std::stop_token stop) mutable {
        try {
            // Catching everything lets any failure reach the callers of configurations() instead
            // of ending the thread.
            promise.set_value(loadConfig(modelName, revision, hubApi, std::move(stop)));
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    });
}

// The folder form captures a copy of the path and takes no stop token, since it only reads local
// files.
LanguageModelConfigurationFromHub::LanguageModelConfigurationFromHub(
    const std::filesystem::path& modelFolder, HubApi hubApi) {
    std::promise<Configurations> promise;
    configPromise_ = promise.get_future().share();
    loader_ = std::jthread(
        [promise = std::move(promise), modelFolder, hubApi = std::move(hubApi)]() mutable {
            try {
                promise.set_value(loadConfig(modelFolder, hubApi));
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        });
}

// Defaulted: the jthread member's own destructor requests a stop and joins the loader.
LanguageModelConfigurationFromHub::~LanguageModelConfigurationFromHub() = default;

const LanguageModelConfigurationFromHub::Configurations&
LanguageModelConfigurationFromHub::configurations() const {
    // This blocks until loading ends. A loading error is rethrown on every call, because a
    // shared_future keeps it.
    return configPromise_.get();
}

std::optional<Config> LanguageModelConfigurationFromHub::modelConfig() const {
    return configurations().modelConfig;
}

Config LanguageModelConfigurationFromHub::tokenizerData() const {
    return configurations().tokenizerData;
}

// None when no config.json was loaded.
std::optional<std::string> LanguageModelConfigurationFromHub::modelType() const {
    const std::optional<Config>& model = configurations().modelConfig;
    if (!model) {
        return std::nullopt;
    }
    return (*model)["modelType"].string();
}

// There are four cases. Without tokenizer_config.json, the fallback for the model type is
// returned, if there is one. A configuration naming a tokenizer class, or one with no model type
// to go by, is returned as loaded. Otherwise it is merged with the fallback or, with no fallback,
// given a class name built from the model type.
std::optional<Config> LanguageModelConfigurationFromHub::tokenizerConfig() const {
    const std::optional<Config>& loaded = configurations().tokenizerConfig;
    const std::optional<std::string> type = modelType();
    if (!loaded) {
        return type ? fallbackTokenizerConfig(*type) : std::nullopt;
    }
    if ((*loaded)["tokenizerClass"].string()) {
        return loaded;
    }
    if (!type) {
        return loaded;
    }
    const Config::Dictionary* loadedFields = loaded->dictionary();
    if (const std::optional<Config> fallback = fallbackTokenizerConfig(*type)) {
        // The fallback's values win; keys only the loaded configuration has are kept.
        Config::Dictionary fields =
            fallback->dictionary() ? *fallback->dictionary() : Config::Dictionary{};
        if (loadedFields != nullptr) {
            for (const auto& [key, value] : *loadedFields) {
                fields.try_emplace(key, value);
            }
        }
        return Config(std::move(fields));
    }
    // With model type "code_llama" and no bundled file, tokenizer_class becomes
    // "Code_llamaTokenizer", since '_' is not a word separator.
    Config::Dictionary fields = loadedFields ? *loadedFields : Config::Dictionary{};
    fields.insert_or_assign(BinaryDistinctString("tokenizer_class"),
                            Config(capitalized(*type) + "Tokenizer"));
    return Config(std::move(fields));
}

// Only the files in configurationFileNames are downloaded into the snapshot folder, which is then
// read exactly like a local folder.
LanguageModelConfigurationFromHub::Configurations LanguageModelConfigurationFromHub::loadConfig(
    const std::string& modelName, const std::string& revision, const HubApi& hubApi,
    std::stop_token stop) {
    try {
        const std::filesystem::path folder =
            hubApi.snapshot(Repo(modelName, RepoType::models), revision,
                            std::vector<std::string>(std::begin(configurationFileNames),
                                                     std::end(configurationFileNames)),
                            HubApi::ProgressHandler{}, std::move(stop));
        return loadConfig(folder, hubApi);
    } catch (const URLError& error) {
        throw HubClientError::networkError(error);
    }
}

LanguageModelConfigurationFromHub::Configurations LanguageModelConfigurationFromHub::loadConfig(
    const std::filesystem::path& modelFolder, const HubApi& hubApi) {
    try {
        Configurations loaded;
        if (const auto path = modelFolder / "config.json"; isPresent(path)) {
            loaded.modelConfig = hubApi.configuration(path);
        }
        const std::filesystem::path tokenizerPath = modelFolder / "tokenizer.json";
        // tokenizer.json is the only required file. Its absence is a HubClientError, which the
        // rethrow below passes on unchanged instead of turning it into a file-system error.
        if (!isPresent(tokenizerPath)) {
            throw HubClientError::configurationMissing("tokenizer.json");
        }
        loaded.tokenizerData = hubApi.configuration(tokenizerPath);
        if (const auto path = modelFolder / "tokenizer_config.json"; isPresent(path)) {
            loaded.tokenizerConfig = hubApi.configuration(path);
        }
        // The template is read after tokenizer_config.json, so its text can override that file's
        // chat_template.
        if (std::optional<std::string> text = chatTemplate(modelFolder, hubApi)) {
            loaded.tokenizerConfig = withChatTemplate(loaded.tokenizerConfig, std::move(*text));
        }
        return loaded;
    } catch (const HubClientError&) {
        throw;
    } catch (const std::exception& error) {
        // Any other standard exception becomes a file-system error carrying its message.
        throw HubClientError::fileSystemError(error.what());
    }
}

// Reads "<modelType>_tokenizer_config.json" from the module bundle. A refused name or a missing
// file gives none silently; a file that fails to read or parse, or is not a dictionary, gives none
// with a message on standard output.
std::optional<Config> LanguageModelConfigurationFromHub::fallbackTokenizerConfig(
    const std::string& modelType) {
    if (!isFallbackName(modelType)) {
        return std::nullopt;
    }
    const std::filesystem::path resource = moduleBundle() / (modelType + "_tokenizer_config.json");
    if (!isPresent(resource)) {
        return std::nullopt;
    }
    try {
        const std::string bytes = vevidocore::readBoundedFile(resource);
        Config config = YYJSONParser::parseToConfig(bytes);
        if (config.kind() != Config::Kind::dictionary) {
            throw HubClientError::parseError("Failed to parse fallback tokenizer config");
        }
        return config;
    } catch (const std::exception& error) {
        // The flush makes the message appear at once even when stdout is buffered.
        fmt::print("Error loading fallback tokenizer config: {}\n", error.what());
        std::fflush(stdout);
        return std::nullopt;
    }
}

}  // namespace hub
