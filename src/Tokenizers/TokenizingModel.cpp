/*
 * Holds TokenizingModel's default methods, built on its single-token ones, and the table from
 * tokenizer class names to model kinds. It also holds the two factories that build a model of a
 * kind. One factory works from the parsed description; the other works from ModelTables that were
 * read apart from it, after checking that their shape matches the kind.
 */
#include "tokenizers/TokenizingModel.h"

#include <stdexcept>

#include "ModelTables.h"
#include "tokenizers/BPETokenizer.h"
#include "tokenizers/BertTokenizer.h"
#include "tokenizers/TokenizerError.h"
#include "tokenizers/UnigramTokenizer.h"

namespace tokenizers {

// Appends to `tokens` and leaves the existing entries untouched. PreTrainedTokenizer::tokenize
// relies on this to find one section's tokens by their starting position.
void TokenizingModel::tokenize(std::string_view text, std::vector<std::string>& tokens) const {
    std::vector<std::string> more = tokenize(text);
    tokens.insert(tokens.end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));
}

std::vector<std::optional<int>> TokenizingModel::convertTokensToIds(
    const std::vector<std::string>& tokens) const {
    return convertEach(tokens, [this](const std::string& t) { return convertTokenToId(t); });
}

std::vector<std::optional<std::string>> TokenizingModel::convertIdsToTokens(
    const std::vector<int>& ids) const {
    return convertEach(ids, [this](int id) { return convertIdToToken(id); });
}

// Names are kept without "Fast", matching how callers strip it. std::less<> lets callers look up
// without building a std::string. A name missing from the table is left to the caller, which falls
// back to BPE or refuses it.
const std::map<std::string, TokenizerModelKind, std::less<>>& TokenizerModel::knownTokenizers() {
    using K = TokenizerModelKind;
    static const std::map<std::string, TokenizerModelKind, std::less<>> table{
        {"BertTokenizer", K::bert},          {"CodeGenTokenizer", K::bpe},
        {"CodeLlamaTokenizer", K::bpe},      {"CohereTokenizer", K::bpe},
        {"DistilbertTokenizer", K::bert},    {"DistilBertTokenizer", K::bert},
        {"FalconTokenizer", K::bpe},         {"GemmaTokenizer", K::bpe},
        {"GPT2Tokenizer", K::bpe},           {"LlamaTokenizer", K::bpe},
        {"RobertaTokenizer", K::bpe},        {"T5Tokenizer", K::t5},
        {"TokenizersBackend", K::bpe},       {"PreTrainedTokenizer", K::bpe},
        {"Qwen2Tokenizer", K::bpe},          {"WhisperTokenizer", K::bpe},
        {"XLMRobertaTokenizer", K::unigram}, {"Xlm-RobertaTokenizer", K::unigram},
    };
    return table;
}

std::unique_ptr<TokenizingModel> TokenizerModel::make(TokenizerModelKind kind,
                                                      const hub::Config& tokenizerConfig,
                                                      const hub::Config& tokenizerData,
                                                      const TextToId& addedTokens) {
    // The throw after the switch is reached only for a value outside the enum's four kinds. The
    // unigram and T5 models are not given the added tokens.
    switch (kind) {
        case TokenizerModelKind::bpe:
            return BPETokenizer::fromConfig(tokenizerConfig, tokenizerData, addedTokens);
        case TokenizerModelKind::bert:
            return BertTokenizer::fromConfig(tokenizerConfig, tokenizerData, addedTokens);
        case TokenizerModelKind::unigram:
            return std::make_unique<UnigramTokenizer>(tokenizerConfig, tokenizerData);
        case TokenizerModelKind::t5:
            return std::make_unique<T5Tokenizer>(tokenizerConfig, tokenizerData);
    }
    throw TokenizerError::unsupportedTokenizer("unknown model kind");
}

std::unique_ptr<TokenizingModel> TokenizerModel::make(TokenizerModelKind kind,
                                                      const hub::Config& tokenizerConfig,
                                                      const hub::Config& tokenizerData,
                                                      ModelTables&& tables,
                                                      const TextToId& addedTokens) {
    // Tables read for another kind's shape are refused before anything is built, because each
    // model reads only its own shape's fields.
    if (tables.shape != tableShape(kind))
        throw std::logic_error("tables of another model kind");
    switch (kind) {
        // The BPE model is built from the configuration and the tables alone; tokenizerData is not
        // passed to it.
        case TokenizerModelKind::bpe:
            return BPETokenizer::fromTables(tokenizerConfig, std::move(tables), addedTokens);
        case TokenizerModelKind::bert:
            return BertTokenizer::fromTables(tokenizerConfig, tokenizerData, std::move(tables),
                                             addedTokens);
        case TokenizerModelKind::unigram:
            return std::make_unique<UnigramTokenizer>(tokenizerConfig, tokenizerData,
                                                      std::move(tables));
        case TokenizerModelKind::t5:
            return std::make_unique<T5Tokenizer>(tokenizerConfig, tokenizerData, std::move(tables));
    }
    throw TokenizerError::unsupportedTokenizer("unknown model kind");
}

}  // namespace tokenizers
