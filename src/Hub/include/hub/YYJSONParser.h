#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "hub/Config.h"

namespace hub {

// Reads the bytes of one JSON file into one Config. Besides standard JSON it accepts the literals
// for infinity and not-a-number; it rejects comments, trailing commas, content after the root
// value, invalid UTF-8, nesting deeper than maxDepth levels and values that would take more memory
// than memoryBound() of the text's size.
//
// Mapping: integers within the signed 64-bit range become integers, every other number a 32-bit
// floating value (beyond the float range, an infinity); a key that occurs twice in one object
// keeps its last value; strings keep every byte, embedded NUL characters included.
class YYJSONParser {
public:
    YYJSONParser() = delete;

    class ParseError : public std::exception {
    public:
        enum class Case { readFailed, nullDocument };

        // `position` is the byte offset at which reading stopped.
        static ParseError readFailed(std::uint32_t code, std::string message,
                                     std::size_t position) {
            return ParseError(Case::readFailed, code, std::move(message), position);
        }
        static ParseError nullDocument() { return ParseError(Case::nullDocument, 0, {}, 0); }

        Case errorCase() const noexcept { return case_; }
        std::uint32_t code() const noexcept { return code_; }
        const std::string& message() const noexcept { return message_; }
        std::size_t position() const noexcept { return position_; }

        // "yyjson read failed (code <c>) at position <p>: <message>", or
        // "yyjson returned null document".
        const std::string& errorDescription() const noexcept { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        ParseError(Case c, std::uint32_t code, std::string message, std::size_t position);

        Case case_;
        std::uint32_t code_;
        std::string message_;
        std::size_t position_;
        std::string description_;
    };

    // Arrays and objects nested deeper than this are rejected rather than risking the stack of
    // every later walk over the value.
    static constexpr std::size_t maxDepth = 512;

    // The most memory the values read from `textBytes` bytes may take: twice the text, so that
    // with the text itself a reading holds at most three times its size; but at least what the
    // tree of every real configuration and tokenizer description takes (a value per entry of a
    // tokenizer's tables makes its tree several times its text: 56 MB for a 17 MB Unigram
    // description of a quarter of a million pieces, 100 MB for a BPE one of 262 144 tokens and as
    // many merges), and never so much that a file at the bound of model files (128 MiB) takes
    // more than 300 MB in all.
    static constexpr std::size_t memoryBound(std::size_t textBytes) {
        constexpr std::size_t floor = std::size_t{128} << 20;
        constexpr std::size_t ceiling = std::size_t{144} << 20;
        return std::max(floor, std::min(2 * textBytes, ceiling));
    }

    static Config parseToConfig(std::string_view bytes);
    // The same, from text the caller gives up: its strings are decoded where they lie, so that a
    // long one is not gathered into a second buffer before it is kept.
    static Config parseToConfig(std::string&& bytes);
    static Config parseToConfig(const char* bytes) {
        return parseToConfig(std::string_view(bytes));
    }
};

}  // namespace hub
