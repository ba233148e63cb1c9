#include "hub/YYJSONParser.h"

#include <fmt/core.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "JSONReading.h"
#include "vevidocore/JSONReading.h"

namespace hub {

static_assert(YYJSONParser::maxDepth == vevidocore::json::maximumDepth,
              "the configuration reader stops where every other reader does");

YYJSONParser::ParseError::ParseError(Case c, std::uint32_t code, std::string message,
                                     std::size_t position)
    : case_(c), code_(code), message_(std::move(message)), position_(position) {
    switch (case_) {
        case Case::readFailed:
            description_ = fmt::format("yyjson read failed (code {}) at position {}: {}", code_,
                                       position_, message_);
            break;
        case Case::nullDocument:
            description_ = "yyjson returned null document";
            break;
        case Case::pastLimit:
            description_ = message_;
            break;
    }
}

Config YYJSONParser::parseToConfig(std::string_view bytes) {
    return detail::readJSON(bytes, detail::JSONDialect::loader);
}

Config YYJSONParser::parseToConfig(std::string&& bytes) {
    std::string text = std::move(bytes);
    return detail::readJSONInPlace(text, detail::JSONDialect::loader);
}

namespace detail {

namespace {

// A stack in blocks that stay where they are: growing moves nothing, and it takes what it holds
// (and a block), where a vector may take twice that, and while it grows keeps its old block
// beside the new one.
template <class T>
class BlockStack {
public:
    static constexpr std::size_t perBlock = 4096;

    std::size_t size() const noexcept { return size_; }
    T& operator[](std::size_t i) { return blocks_[i / perBlock][i % perBlock]; }

    template <class... Arguments>
    void emplace_back(Arguments&&... arguments) {
        if (size_ == blocks_.size() * perBlock) {
            blocks_.emplace_back().reserve(perBlock);
        }
        blocks_[size_ / perBlock].emplace_back(std::forward<Arguments>(arguments)...);
        ++size_;
    }

    // Drops the values from `size` on, keeping the blocks for the next ones.
    void truncate(std::size_t size) {
        while (size_ > size) {
            std::vector<T>& block = blocks_[(size_ - 1) / perBlock];
            const std::size_t drop = std::min(size_ - size, block.size());
            block.resize(block.size() - drop);
            size_ -= drop;
        }
    }

private:
    std::vector<std::vector<T>> blocks_;
    std::size_t size_ = 0;
};

// Reckons up what building a document's tree (below) would take, from its skimmed structure:
// the tree itself, the stacks on which the builder gathers the open containers' elements and
// keys, and the reader's stack for a text when it gathers texts there (it does unless it reads
// in place). It stops the skim past `bound` bytes, so that a document that may not be held is
// refused at the cost of a skim over its text, before any of it is read: many tiny values make
// a tree tens of times the text, which building up to the bound would cost in full. A token (the
// decoder's [id, text]) is reckoned as the array it is written as, a little more than it takes.
class TreeMeasure {
public:
    TreeMeasure(std::size_t bound, bool readerCopiesTexts)
        : bound_(bound), readerCopiesTexts_(readerCopiesTexts) {}

    bool exceeded() const noexcept { return exceeded_; }

    bool Null() { return add(); }
    bool String(const char*, rapidjson::SizeType length, bool) { return holdText(length) && add(); }
    bool Key(const char*, rapidjson::SizeType length, bool) {
        if (!holdText(length)) {
            return false;
        }
        ++keys_;
        highestKeys_ = std::max(highestKeys_, keys_);
        return fits();
    }
    bool StartObject() { return open(); }
    bool StartArray() { return open(); }
    bool EndObject(rapidjson::SizeType) {
        const Frame frame = close();
        held_ += dictionaryBytes + (values_ - frame.valueStart) * entryBytes;
        values_ = frame.valueStart;
        keys_ = frame.keyStart;
        return fits() && add();
    }
    bool EndArray(rapidjson::SizeType) {
        const Frame frame = close();
        held_ += arrayBytes + (values_ - frame.valueStart) * sizeof(Config);
        values_ = frame.valueStart;
        return fits() && add();
    }

private:
    struct Frame {
        std::size_t valueStart;
        std::size_t keyStart;
    };

    // What the heap takes beside the values themselves: a block of its own (with the
    // allocator's word) for a text too long to sit in its value, and the shared block of a long
    // text; the shared block of an array (its control block and vector); of a dictionary, its
    // block (control block and map) and per entry a node (link, key, value, hash) and a bucket.
    static constexpr std::size_t inPlaceText = 15;
    static constexpr std::size_t sharedText = 48;
    static constexpr std::size_t arrayBytes = 64;
    static constexpr std::size_t dictionaryBytes = 96;
    static constexpr std::size_t entryBytes =
        16 + sizeof(std::pair<const BinaryDistinctString, Config>) + 16;

    bool open() {
        frames_.push_back({values_, keys_});
        return true;
    }

    Frame close() {
        const Frame frame = frames_.back();
        frames_.pop_back();
        return frame;
    }

    bool holdText(std::size_t length) {
        if (readerCopiesTexts_) {
            longestText_ = std::max(longestText_, length);
        }
        if (length > inPlaceText) {
            held_ += length + 16 + (length >= 1024 ? sharedText : 0);
        }
        return fits();
    }

    bool fits() {
        // The builder's stacks grow in blocks; the reader's own stack holds the longest text and
        // grows by half again, by a reallocation that may move it.
        constexpr std::size_t blocks =
            BlockStack<Config>::perBlock * sizeof(Config) +
            BlockStack<BinaryDistinctString>::perBlock * sizeof(BinaryDistinctString);
        const std::size_t stacks = highestValues_ * sizeof(Config) +
                                   highestKeys_ * sizeof(BinaryDistinctString) + blocks +
                                   longestText_ * 5 / 2;
        if (held_ + stacks > bound_) {
            exceeded_ = true;
            return false;
        }
        return true;
    }

    bool add() {
        if (frames_.empty()) {
            return true;  // the root
        }
        ++values_;
        highestValues_ = std::max(highestValues_, values_);
        return fits();
    }

    std::size_t bound_;
    bool readerCopiesTexts_;
    // Nested no deeper than the skim lets them.
    std::vector<Frame> frames_;
    std::size_t values_ = 0, keys_ = 0;
    std::size_t held_ = 0, highestValues_ = 0, highestKeys_ = 0, longestText_ = 0;
    bool exceeded_ = false;
};

// Builds the Config tree straight from the reader's events, once TreeMeasure has found that it
// fits (the reader stops where the skim does, or before). Open arrays and objects are frames on an
// explicit stack (never the call stack), as deep as the reader lets them nest. The pending elements
// and keys of all open containers share one value stack and one key stack, which grow to the
// largest container once and are reused by every later one; each finished container is built at its
// exact size from the top of those stacks.
class TreeBuilder {
public:
    explicit TreeBuilder(JSONDialect dialect) : dialect_(dialect) {}

    Config takeRoot() { return std::move(root_); }

    bool Null() { return add(Config()); }
    bool Bool(bool b) { return add(Config(b)); }
    bool Int(int i) { return Int64(i); }
    bool Uint(unsigned u) { return Int64(u); }
    bool Int64(std::int64_t i) {
        return add(Config(i), i >= 0 ? std::optional(static_cast<std::uint64_t>(i)) : std::nullopt);
    }
    bool Uint64(std::uint64_t u) {
        // Past the signed range only a float can hold the value.
        return add(u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? Config(static_cast<std::int64_t>(u))
                       : Config(static_cast<float>(u)),
                   u);
    }
    bool Double(double d) {
        if (dialect_ == JSONDialect::loader) {
            return add(Config(static_cast<float>(d)));
        }
        // A decoder reads whole numbers as integers however they are spelt (1e2, 3.0) and
        // refuses a float for a number the float range cannot hold.
        constexpr double twoTo63 = 9223372036854775808.0;
        constexpr double twoTo64 = 18446744073709551616.0;
        const bool whole = std::trunc(d) == d;
        std::optional<std::uint64_t> unsignedValue;
        if (whole && d >= 0 && d < twoTo64) {
            unsignedValue = static_cast<std::uint64_t>(d);
        }
        if (whole && d >= -twoTo63 && d < twoTo63) {
            return add(Config(static_cast<std::int64_t>(d)), unsignedValue);
        }
        if (std::fabs(d) <= std::numeric_limits<float>::max()) {
            return add(Config(static_cast<float>(d)), unsignedValue);
        }
        return add(Config(), unsignedValue);
    }
    bool String(const char* s, rapidjson::SizeType length, bool) {
        // The length, not a terminating NUL, bounds the text: "\u0000" is a character like any.
        return add(Config(BinaryDistinctString(std::string_view(s, length))));
    }
    bool Key(const char* s, rapidjson::SizeType length, bool) {
        keys_.emplace_back(std::string_view(s, length));
        return true;
    }
    bool StartObject() { return open(); }
    bool StartArray() { return open(); }
    bool EndObject(rapidjson::SizeType) {
        const Frame frame = frames_.back();
        frames_.pop_back();
        Config::Dictionary dictionary;
        dictionary.reserve(values_.size() - frame.valueStart);
        for (std::size_t v = frame.valueStart, k = frame.keyStart; v < values_.size(); ++v, ++k) {
            // A repeated key keeps its last value.
            dictionary.insert_or_assign(std::move(keys_[k]), std::move(values_[v]));
        }
        keys_.truncate(frame.keyStart);
        values_.truncate(frame.valueStart);
        return add(Config(std::move(dictionary)));
    }
    bool EndArray(rapidjson::SizeType) {
        const Frame frame = frames_.back();
        frames_.pop_back();
        const std::size_t count = values_.size() - frame.valueStart;
        Config result;
        if (dialect_ == JSONDialect::decoder && count == 2 && frame.firstUnsigned &&
            values_[frame.valueStart + 1].kind() == Config::Kind::string) {
            result = Config::Token{*frame.firstUnsigned,
                                   *values_[frame.valueStart + 1].binaryDistinctString()};
        } else {
            Config::Array elements;
            elements.reserve(count);
            for (std::size_t v = frame.valueStart; v < values_.size(); ++v) {
                elements.push_back(std::move(values_[v]));
            }
            result = Config(std::move(elements));
        }
        values_.truncate(frame.valueStart);
        return add(std::move(result));
    }

private:
    struct Frame {
        std::size_t valueStart;
        std::size_t keyStart;
        // The first element as an unsigned integer, when it is one (for token detection).
        std::optional<std::uint64_t> firstUnsigned;
    };

    bool open() {
        frames_.push_back({values_.size(), keys_.size(), std::nullopt});
        return true;
    }

    bool add(Config&& value, std::optional<std::uint64_t> unsignedValue = std::nullopt) {
        if (frames_.empty()) {
            root_ = std::move(value);
            return true;
        }
        if (values_.size() == frames_.back().valueStart) {
            frames_.back().firstUnsigned = unsignedValue;
        }
        values_.emplace_back(std::move(value));
        return true;
    }

    JSONDialect dialect_;
    std::vector<Frame> frames_;
    BlockStack<Config> values_;
    BlockStack<BinaryDistinctString> keys_;
    Config root_;
};

void throwIfFailed(const vevidocore::json::ParseResult& result, std::size_t stoppedAt,
                   std::size_t size) {
    if (result.limit() != vevidocore::json::ParseResult::Limit::none) {
        throw YYJSONParser::ParseError::pastLimit(result.message(), result.Offset());
    }
    if (result.IsError()) {
        throw YYJSONParser::ParseError::readFailed(result.Code(), result.message(),
                                                   result.Offset());
    }
    // The reader takes a NUL byte for the end of input; anything after one is still content
    // after the root value.
    if (stoppedAt != size) {
        constexpr auto code = rapidjson::kParseErrorDocumentRootNotSingular;
        throw YYJSONParser::ParseError::readFailed(code, rapidjson::GetParseError_En(code),
                                                   stoppedAt);
    }
}

constexpr unsigned commonFlags =
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
constexpr unsigned loaderFlags = commonFlags | rapidjson::kParseNanAndInfFlag;

// Reads `text` through `build`, which runs the reader over it into a TreeBuilder, once a skim
// has found that its tree fits `bound`. `inPlace`: `build` decodes the strings where they lie.
template <class Build>
Config read(std::string_view text, JSONDialect dialect, bool inPlace, std::size_t bound,
            Build&& build) {
    if (text.empty()) {
        throw YYJSONParser::ParseError::readFailed(0, "empty data", 0);
    }
    std::size_t stoppedAt = 0;
    // A skim stopped by anything but the bound (a bracket, a quote, the depth) has met what the
    // reader stops at too, there or before, and the reading reports it.
    if (TreeMeasure measure(bound, !inPlace);
        !vevidocore::json::skim(text, measure, &stoppedAt) && measure.exceeded()) {
        throw YYJSONParser::ParseError::pastLimit(
            fmt::format("reading it would take more than {} MiB of memory, the most a file of "
                        "its size may take",
                        bound >> 20),
            stoppedAt);
    }
    TreeBuilder builder(dialect);
    const vevidocore::json::ParseResult result = build(builder, &stoppedAt);
    throwIfFailed(result, stoppedAt, text.size());
    return builder.takeRoot();
}

}  // namespace

Config readJSON(std::string_view bytes, JSONDialect dialect) {
    return read(bytes, dialect, false, YYJSONParser::memoryBound(bytes.size()),
                [&](TreeBuilder& builder, std::size_t* stoppedAt) {
                    return dialect == JSONDialect::loader
                               ? vevidocore::json::parse<loaderFlags>(bytes, builder, stoppedAt)
                               : vevidocore::json::parse<commonFlags>(bytes, builder, stoppedAt);
                });
}

Config readJSONInPlace(std::string& bytes, JSONDialect dialect) {
    return readJSONInPlace(bytes, dialect, YYJSONParser::memoryBound(bytes.size()));
}

Config readJSONInPlace(std::string& bytes, JSONDialect dialect, std::size_t memoryBound) {
    return read(
        bytes, dialect, true, memoryBound, [&](TreeBuilder& builder, std::size_t* stoppedAt) {
            return dialect == JSONDialect::loader
                       ? vevidocore::json::parseInPlace<loaderFlags>(bytes, builder, stoppedAt)
                       : vevidocore::json::parseInPlace<commonFlags>(bytes, builder, stoppedAt);
        });
}

}  // namespace detail

}  // namespace hub
