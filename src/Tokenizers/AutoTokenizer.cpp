#include "tokenizers/AutoTokenizer.h"

#include <system_error>

#include "hub/HubApi.h"
#include "tokenizers/LlamaPreTrainedTokenizer.h"
#include "tokenizers/PreTrainedTokenizer.h"
#include "tokenizers/StringSplitting.h"
#include "tokenizers/TokenizerError.h"

namespace tokenizers {
namespace {

// Throws missingConfig for a file that is not there.
void requireFile(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error))
        throw TokenizerError::missingConfig();
}

// Throws missingConfig for a file that is not there, and the hub client's errors naming the file
// for one that cannot be read, does not parse or is larger than any real description.
hub::Config readDescriptionFile(const std::filesystem::path& file) {
    requireFile(file);
    return hub::HubApi::localConfiguration(file);
}

bool namesLlama(const hub::Config& tokenizerConfig) {
    const auto name = tokenizerConfig["tokenizerClass"].string();
    return name && replacingOccurrences(*name, "Fast", "") == "LlamaTokenizer";
}

}  // namespace

std::unique_ptr<Tokenizer> AutoTokenizer::from(const hub::Config& tokenizerConfig,
                                               const hub::Config& tokenizerData, bool strict) {
    if (namesLlama(tokenizerConfig)) {
        return std::make_unique<LlamaPreTrainedTokenizer>(tokenizerConfig, tokenizerData, strict);
    }
    return std::make_unique<PreTrainedTokenizer>(tokenizerConfig, tokenizerData, strict);
}

std::unique_ptr<Tokenizer> AutoTokenizer::from(const std::filesystem::path& modelFolder,
                                               bool strict) {
    const hub::Config tokenizerConfig = readDescriptionFile(modelFolder / "tokenizer_config.json");
    const std::filesystem::path dataFile = modelFolder / "tokenizer.json";
    requireFile(dataFile);
    // The data is read once, its tables straight from the text where they have the usual shape,
    // and the text itself the ordinary way otherwise.
    std::string text = hub::HubApi::localConfigurationText(dataFile);
    try {
        if (auto tokenizer =
                PreTrainedTokenizer::fromDataText(tokenizerConfig, std::move(text), strict))
            return tokenizer;
    } catch (const hub::YYJSONParser::ParseError& error) {
        throw hub::HubApi::localConfigurationError(dataFile, error);
    }
    const hub::Config tokenizerData = hub::HubApi::localConfiguration(dataFile, std::move(text));
    return std::make_unique<PreTrainedTokenizer>(tokenizerConfig, tokenizerData, strict);
}

}  // namespace tokenizers
