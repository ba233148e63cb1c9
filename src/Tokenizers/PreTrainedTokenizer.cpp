/*
 * Builds a tokenizer from a tokenizer configuration and a tokenizer description, then runs the
 * text pipeline over the pieces it builds. fromDataText reads the description with the model's
 * tables kept apart and hands both to the private constructor. The constructor builds the
 * added-token matcher, the pre-tokenizer, normalizer, post-processor and decoder, then the model,
 * from those tables when it has them. tokenize sanitizes the text, splits out added tokens, then
 * normalizes, pre-tokenizes and model-tokenizes each other section. encode post-processes the
 * tokens and maps them to ids; decode maps ids back, runs the decoder and then cleanUp.
 */
#include "tokenizers/PreTrainedTokenizer.h"

#include <algorithm>
#include <iostream>
#include <limits>

#include "ModelTables.h"
#include "tokenizers/StringSplitting.h"
#include "tokenizers/TokenizerError.h"
#include "tokenizers/Utf8.h"

namespace tokenizers {

PreTrainedTokenizer::~PreTrainedTokenizer() = default;

PreTrainedTokenizer::PreTrainedTokenizer(const hub::Config& tokenizerConfig,
                                         const hub::Config& tokenizerData, bool strict)
    : PreTrainedTokenizer(tokenizerConfig, tokenizerData, strict, nullptr) {}

namespace {

// The kind of model the constructor builds for a configuration: the BPE model for a class it
// does not know, and for none (which it refuses).
TokenizerModelKind modelKindToRead(const hub::Config& tokenizerConfig) {
    // This follows the constructor's own choice of kind (the missing class and the unknown class
    // both become BPE), so the tables read here have the shape that TokenizerModel::make expects.
    // If the two choices disagreed, make would throw std::logic_error.
    const auto tokenizerClass = tokenizerConfig["tokenizerClass"].string();
    if (!tokenizerClass)
        return TokenizerModelKind::bpe;
    const auto& known = TokenizerModel::knownTokenizers();
    // The lookup ignores "Fast", so for example "GPT2TokenizerFast" finds the entry for
    // "GPT2Tokenizer".
    const auto it = known.find(replacingOccurrences(*tokenizerClass, "Fast", ""));
    return it == known.end() ? TokenizerModelKind::bpe : it->second;
}

}  // namespace

std::unique_ptr<PreTrainedTokenizer> PreTrainedTokenizer::fromDataText(
    const hub::Config& tokenizerConfig, std::string_view tokenizerData, bool strict) {
    // Lives only for this call: the constructor moves its contents into the model.
    ModelTables tables;
    const std::optional<hub::Config> data =
        readWithoutModelTables(tokenizerData, tableShape(modelKindToRead(tokenizerConfig)), tables);
    // Nothing is built when the description is not valid JSON or not of the plain shape that
    // readWithoutModelTables reads. The caller then reads it the ordinary way, which reports what
    // is wrong.
    if (!data)
        return nullptr;
    return std::unique_ptr<PreTrainedTokenizer>(
        new PreTrainedTokenizer(tokenizerConfig, *data, strict, &tables));
}

std::unique_ptr<PreTrainedTokenizer> PreTrainedTokenizer::fromDataText(
    const hub::Config& tokenizerConfig, std::string&& tokenizerData, bool strict) {
    ModelTables tables;
    // When nothing is returned, the text is left as it was, so the caller can still read it
    // another way. This call can throw hub::YYJSONParser::ParseError after the text has been
    // consumed.
    const std::optional<hub::Config> data = readWithoutModelTables(
        std::move(tokenizerData), tableShape(modelKindToRead(tokenizerConfig)), tables);
    if (!data)
        return nullptr;
    return std::unique_ptr<PreTrainedTokenizer>(
        new PreTrainedTokenizer(tokenizerConfig, *data, strict, &tables));
}

PreTrainedTokenizer::PreTrainedTokenizer(const hub::Config& tokenizerConfig,
                                         const hub::Config& tokenizerData, bool strict,
                                         ModelTables* tables)
    : tokenizerConfig_(tokenizerConfig) {
    const hub::Config addedConfig = tokenizerData["addedTokens"];
    // A static empty list, so the reference stays valid when "addedTokens" is missing or is not a
    // list.
    static const hub::Config::Array none;
    const hub::Config::Array& entries = addedConfig.array() ? *addedConfig.array() : none;

    // First, so that a description with too much of them fails before anything is built.
    std::vector<AddedTokenMatcher::Token> splitTokens;
    std::size_t splitBytes = 0;
    // Only the content is needed here, so an entry with a bad or missing id still splits text. The
    // running total goes to checkTotalBytes: contents of 5 and 7 bytes are checked at 5 and then
    // at 12.
    for (const hub::Config& entry : entries) {
        auto content = entry["content"].string();
        if (!content)
            continue;
        AddedTokenMatcher::checkTotalBytes(splitBytes += content->size());
        splitTokens.push_back(
            {std::move(*content), entry["lstrip"].boolean(false), entry["rstrip"].boolean(false)});
    }
    addedTokenMatcher_ = AddedTokenMatcher(std::move(splitTokens));

    TextToId addedTokenIds;
    // Second pass: an entry without a string content or an integer id, or whose id lies outside
    // int, gets no id. When a content appears twice, the later entry's id replaces the earlier
    // one.
    for (const hub::Config& entry : entries) {
        const auto id = entry["id"].integer();
        auto content = entry["content"].string();
        if (!id || !content || *id < std::numeric_limits<int>::min() ||
            *id > std::numeric_limits<int>::max()) {
            continue;
        }
        addedTokenIds.insert_or_assign(*content, static_cast<int>(*id));
        if (entry["special"].boolean(false)) {
            specialTokens_.insert_or_assign(*content, static_cast<int>(*id));
        }
    }
    // decode checks these ids when skipSpecialTokens is set.
    for (const auto& [content, id] : specialTokens_)
        specialTokenIds_.insert(id);

    // Only contents that have an id are passed through whole by tokenize. Text the matcher split
    // out for an id-less entry goes through the normal pipeline instead.
    for (const auto& [content, id] : addedTokenIds)
        addedTokens_.insert(content);

    // Each factory gets a pointer to a local sub-Config. The decoder also gets &addedTokens_,
    // which must already be filled at this point.
    const hub::Config preTokenizerConfig = tokenizerData["preTokenizer"];
    preTokenizer_ = PreTokenizerFactory::fromConfig(&preTokenizerConfig);
    const hub::Config normalizerConfig = tokenizerData["normalizer"];
    normalizer_ = NormalizerFactory::fromConfig(&normalizerConfig);
    const hub::Config postProcessorConfig = tokenizerData["postProcessor"];
    postProcessor_ = PostProcessorFactory::fromConfig(&postProcessorConfig);
    const hub::Config decoderConfig = tokenizerData["decoder"];
    decoder_ = DecoderFactory::fromConfig(&decoderConfig, &addedTokens_);

    // Defaults to true when the key is absent.
    cleanUpTokenizationSpaces_ = tokenizerConfig["cleanUpTokenizationSpaces"].boolean(true);

    // The class is required here, even though modelKindToRead treats a missing class as BPE. So
    // fromDataText still reads the description and then throws at this point.
    const auto tokenizerClass = tokenizerConfig["tokenizerClass"].string();
    if (!tokenizerClass)
        throw TokenizerError::missingTokenizerClassInConfig();
    const std::string className = replacingOccurrences(*tokenizerClass, "Fast", "");
    const auto& known = TokenizerModel::knownTokenizers();
    TokenizerModelKind kind = TokenizerModelKind::bpe;
    // The non-strict fallback to BPE matches modelKindToRead, so tables read for it have the BPE
    // shape.
    if (const auto it = known.find(className); it != known.end()) {
        kind = it->second;
    } else if (strict) {
        throw TokenizerError::unsupportedTokenizer(className);
    } else {
        std::cout << "Warning: Tokenizer model class " << className
                  << " is not registered, falling back to a standard BPE implementation."
                  << std::endl;
    }
    // With tables, make checks that their shape matches `kind` and throws std::logic_error if it
    // does not.
    model_ = tables ? TokenizerModel::make(kind, tokenizerConfig, tokenizerData, std::move(*tables),
                                           addedTokenIds)
                    : TokenizerModel::make(kind, tokenizerConfig, tokenizerData, addedTokenIds);
}

// Each stage is a pass-through when the description did not configure it.
std::vector<std::string> PreTrainedTokenizer::preTokenize(std::string_view text,
                                                          PreTokenizerOptions options) const {
    if (!preTokenizer_)
        return {std::string(text)};
    return (*preTokenizer_)(text, options);
}

std::string PreTrainedTokenizer::normalize(std::string_view text) const {
    if (!normalizer_)
        return std::string(text);
    return (*normalizer_)(text);
}

std::vector<std::string> PreTrainedTokenizer::postProcess(std::vector<std::string> tokens,
                                                          bool addSpecialTokens) const {
    if (!postProcessor_)
        return tokens;
    return (*postProcessor_)(std::move(tokens), std::nullopt, addSpecialTokens);
}

std::vector<std::string> PreTrainedTokenizer::decodeTokens(
    const std::vector<std::string>& tokens) const {
    if (!decoder_)
        return tokens;
    return (*decoder_)(tokens);
}

// Replacements run in table order, each over the whole text. For example, "it 's ." becomes "it
// 's." after " ." and then "it's." after " 's".
std::string PreTrainedTokenizer::cleanUp(std::string text) const {
    if (!cleanUpTokenizationSpaces_)
        return text;
    static constexpr std::pair<std::string_view, std::string_view> replacements[] = {
        {" .", "."},     {" ?", "?"},   {" !", "!"},   {" ,", ","},     {" ' ", "'"},
        {" n't", "n't"}, {" 'm", "'m"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
    };
    for (const auto& [target, with] : replacements)
        text = replacingOccurrences(text, target, with);
    return text;
}

// Collapses each run of consecutive unknown tokens into its first token, so [a, u1, u2, b] with u1
// and u2 unknown becomes [a, u1, b]. When the model has no unknown id, both sides of the
// comparison are empty, so any token without an id counts as unknown.
std::vector<std::string> PreTrainedTokenizer::fuseUnknown(std::vector<std::string> tokens) const {
    if (!model_->fuseUnknownTokens())
        return tokens;
    const std::optional<int> unknownId = model_->unknownTokenId();
    std::vector<std::string> out;
    out.reserve(tokens.size());
    bool previousUnknown = false;
    for (std::string& token : tokens) {
        const bool unknown = model_->convertTokenToId(token) == unknownId;
        if (!(unknown && previousUnknown))
            out.push_back(std::move(token));
        previousUnknown = unknown;
    }
    return out;
}

std::vector<std::string> PreTrainedTokenizer::tokenize(std::string_view rawText) const {
    // Text arrives from anywhere; the pipeline works on well-formed UTF-8 only.
    const std::string text = utf8::sanitized(rawText);
    // Sections alternate between added tokens and the text between them. Only a section whose text
    // is an added token with an id skips the model.
    std::vector<std::string> sections = addedTokenMatcher().split(text);
    std::vector<std::string> tokens;
    // A rough guess of one token per three bytes: 30 bytes reserves 14.
    tokens.reserve(text.size() / 3 + 4);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (addedTokens_.contains(sections[i])) {
            tokens.push_back(std::move(sections[i]));
            continue;
        }
        const PreTokenizerOptions options =
            i == 0 ? PreTokenizerOptions{PreTokenizerOption::firstSection} : PreTokenizerOptions{};
        // Marks where this section's tokens begin, so fusing covers only this section and never
        // joins unknown tokens across an added token.
        const std::size_t sectionStart = tokens.size();
        for (const std::string& piece : preTokenize(normalize(sections[i]), options)) {
            model_->tokenize(piece, tokens);
        }
        if (model_->fuseUnknownTokens()) {
            std::vector<std::string> sectionTokens(
                std::make_move_iterator(tokens.begin() + static_cast<std::ptrdiff_t>(sectionStart)),
                std::make_move_iterator(tokens.end()));
            tokens.resize(sectionStart);
            sectionTokens = fuseUnknown(std::move(sectionTokens));
            tokens.insert(tokens.end(), std::make_move_iterator(sectionTokens.begin()),
                          std::make_move_iterator(sectionTokens.end()));
        }
    }
    return tokens;
}

std::vector<int> PreTrainedTokenizer::encode(std::string_view text, bool addSpecialTokens) const {
    // Any token without an id throws, including tokens the post-processor added.
    const std::vector<std::string> tokens = postProcess(tokenize(text), addSpecialTokens);
    std::vector<int> ids;
    ids.reserve(tokens.size());
    for (const std::string& token : tokens) {
        const auto id = model_->convertTokenToId(token);
        if (!id) {
            throw TokenizerError::mismatchedConfig("the token '" + token +
                                                   "' has no id in the vocabulary");
        }
        ids.push_back(*id);
    }
    return ids;
}

std::string PreTrainedTokenizer::decode(const std::vector<int>& ids, bool skipSpecialTokens) const {
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    // Ids that are special, when skipSpecialTokens is set, and ids the model has no token for, are
    // dropped without error.
    for (int id : ids) {
        if (skipSpecialTokens && specialTokenIds_.contains(id))
            continue;
        if (auto token = model_->convertIdToToken(id))
            tokens.push_back(std::move(*token));
    }
    std::string text;
    for (const std::string& part : decodeTokens(tokens))
        text += part;
    return cleanUp(std::move(text));
}

std::optional<int> PreTrainedTokenizer::convertTokenToId(std::string_view token) const {
    return model_->convertTokenToId(token);
}

std::optional<std::string> PreTrainedTokenizer::convertIdToToken(int id) const {
    return model_->convertIdToToken(id);
}

bool PreTrainedTokenizer::hasChatTemplate() const {
    // True only when the key is present with a non-null value.
    return !tokenizerConfig_["chatTemplate"].isNull();
}

// Each token goes through the virtual convertTokenToId, so a subclass's lookup is used.
std::vector<std::optional<int>> Tokenizer::convertTokensToIds(
    const std::vector<std::string>& tokens) const {
    return convertEach(tokens, [this](const std::string& t) { return convertTokenToId(t); });
}

std::vector<std::optional<std::string>> Tokenizer::convertIdsToTokens(
    const std::vector<int>& ids) const {
    return convertEach(ids, [this](int id) { return convertIdToToken(id); });
}

}  // namespace tokenizers
