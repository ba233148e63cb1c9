// Builds a tokenizer from arbitrary tokenizer.json bytes (with each of three fixed configurations,
// naming a BPE, a WordPiece and a Unigram class) and, when that succeeds, encodes and decodes a
// short text with it. Bad descriptions must fail with the library's errors, never crash. The
// description is also read the way a model folder is, its tables straight from the text: where
// that applies, it must build the same tokenizer, or fail with the same error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "hub/YYJSONParser.h"
#include "tokenizers/AutoTokenizer.h"
#include "tokenizers/PreTrainedTokenizer.h"
#include "tokenizers/TokenizerError.h"

namespace {

constexpr const char* sample = "Hello w\xC3\xB6rld <|endoftext|>  12 \xF0\x9F\x98\x80!";

// What a tokenizer makes of the sample, or the error that building or using it gave.
std::string outcome(const std::function<std::unique_ptr<tokenizers::Tokenizer>()>& build) {
    try {
        const auto tokenizer = build();
        if (!tokenizer)
            return "";
        const auto ids = tokenizer->encode(sample);
        std::string out;
        for (const int id : ids)
            out += std::to_string(id) + ",";
        return out + "|" + tokenizer->decode(ids) + "|" + tokenizer->decode(ids, true);
    } catch (const tokenizers::TokenizerError& e) {
        return std::string("error: ") + e.what();
    } catch (const hub::YYJSONParser::ParseError& e) {
        return std::string("refused: ") + e.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const hub::Config configs[] = {
        hub::YYJSONParser::parseToConfig(
            R"({"tokenizer_class":"GPT2Tokenizer","unk_token":"<unk>"})"),
        hub::YYJSONParser::parseToConfig(R"({"tokenizer_class":"BertTokenizer"})"),
        hub::YYJSONParser::parseToConfig(R"({"tokenizer_class":"T5Tokenizer","eos_token":"</s>"})"),
    };
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const hub::Config& config : configs) {
        const std::string ordinary = outcome([&] {
            return tokenizers::AutoTokenizer::from(config, hub::YYJSONParser::parseToConfig(text),
                                                   false);
        });
        const std::string fromText = outcome([&] {
            return tokenizers::PreTrainedTokenizer::fromDataText(config, std::string(text), false);
        });
        if (!fromText.empty() && fromText != ordinary)
            std::abort();
    }
    return 0;
}
