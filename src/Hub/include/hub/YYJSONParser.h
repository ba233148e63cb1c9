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
// value, invalid UTF-8, and past its limits (pastLimit) nesting deeper than maxDepth levels and
// values that would take more memory than memoryBound() of the text's size. That last is known from
// a skim over the text before any of it is read, so a document refused for it costs about the time
// of reading an ordinary one of its size and no memory beside its text; such a document is refused
// for its size even where it is malformed besides.
//
// Mapping: integers within the signed 64-bit range become integers, every other number a 32-bit
// floating value (beyond the float range, an infinity); a key that occurs twice in one object
// keeps its last value; strings keep every byte, embedded NUL characters included.
class YYJSONParser {
public:
    YYJSONParser() = delete;

    class ParseError : public std::exception {
    public:
        enum class Case { readFailed, nullDocument, pastLimit };

        // `position` is the byte offset at which reading stopped.
        static ParseError readFailed(std::uint32_t code, std::string message,
                                     std::size_t position) {
            return ParseError(Case::readFailed, code, std::move(message), position);
        }
        static ParseError nullDocument() { return ParseError(Case::nullDocument, 0, {}, 0); }
        // Well-formed or not, the document is more than this reader holds: `message` says in
        // the user's words which limit it passes (the memory its values would take, or the
        // depth of its nesting); reading stopped at `position`. Code 0: the reader has none.
        static ParseError pastLimit(std::string message, std::size_t position) {
            return ParseError(Case::pastLimit, 0, std::move(message), position);
        }

        Case errorCase() const noexcept { return case_; }
        std::uint32_t code() const noexcept { return code_; }
        const std::string& message() const noexcept { return message_; }
        std::size_t position() const noexcept { return position_; }

        // "yyjson read failed (code <c>) at position <p>: <message>",
        // "yyjson returned null document", or for pastLimit the message alone.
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

    // The most memory the values read from `textBytes` bytes may take: ten times the text, and
    // 512 MiB whatever its size, which any file from outside may cost. A value per entry of a
    // tokenizer description's tables makes its tree several times its text: 3.4 times for a
    // multilingual Unigram vocabulary and about 4 for BPE ones of a quarter of a million tokens
    // and twice as many merges, written out a line per value; 6 for WordPiece; 9 for five million
    // tokens of a few letters; and about 11 for the largest real BPE vocabularies (262 144 tokens,
    // 515 000 merges as pairs) written without blanks, some 150 MB for 14 MB of text. Every
    // description the tokenizer loader reads from its tables is read here too. Files are bounded
    // in size (128 MiB), and a reading with them; what stops here is text of many tiny values,
    // such as a long list of zeros, whose tree would be tens of times the text.
    static constexpr std::size_t memoryBound(std::size_t textBytes) {
        constexpr std::size_t floor = std::size_t{512} << 20;
        return std::max(floor, 10 * textBytes);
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
