#include "vevidocore/JSONReading.h"

#include <rapidjson/error/en.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "vevidocore/KeyedHash.h"

namespace vevidocore::json {

std::optional<Number> convertNumber(std::string_view text) {
    const bool minus = !text.empty() && text.front() == '-';
    const std::string_view body = minus ? text.substr(1) : text;
    if (body == "NaN") {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (body == "Inf" || body == "Infinity") {
        const double inf = std::numeric_limits<double>::infinity();
        return minus ? -inf : inf;
    }
    const char* const begin = text.data();
    const char* const end = text.data() + text.size();
    if (body.find_first_of(".eE") == std::string_view::npos) {
        std::int64_t i = 0;
        if (auto [stop, error] = std::from_chars(begin, end, i);
            error == std::errc() && stop == end) {
            return i;
        }
        std::uint64_t u = 0;
        if (auto [stop, error] = std::from_chars(begin, end, u);
            !minus && error == std::errc() && stop == end) {
            return u;
        }
    }
    double d = 0;
    const auto [stop, error] = std::from_chars(begin, end, d);
    if (error == std::errc::result_out_of_range) {
        // Beyond the double range: huge is an infinity, tiny a zero.
        const std::size_t exponent = body.find_first_of("eE");
        const bool huge = exponent == std::string_view::npos || exponent + 1 >= body.size() ||
                          body[exponent + 1] != '-';
        const double magnitude = huge ? std::numeric_limits<double>::infinity() : 0.0;
        return minus ? -magnitude : magnitude;
    }
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return d;
}

std::size_t detail::decodedLength(std::string_view written) {
    std::size_t length = 0;
    std::size_t at = 0;
    for (std::size_t escape; (escape = written.find('\\', at)) != std::string_view::npos;) {
        length += escape - at;
        if (escape + 1 < written.size() && written[escape + 1] == 'u') {
            unsigned code = 0;
            const std::string_view digits = written.substr(escape + 2, 4);
            std::from_chars(digits.data(), digits.data() + digits.size(), code, 16);
            // Each half of a surrogate pair stands for two of the four bytes of its character.
            length += code < 0x80 ? 1 : code < 0x800 || (code >= 0xD800 && code < 0xE000) ? 2 : 3;
            at = std::min(escape + 6, written.size());
        } else {
            length += 1;
            at = std::min(escape + 2, written.size());
        }
    }
    return length + (written.size() - at);
}

std::string ParseResult::message() const {
    switch (limit_) {
        case Limit::depth:
            return "nesting deeper than " + std::to_string(maximumDepth) + " levels";
        case Limit::memory:
            return "reading it would take more than " + std::to_string(memoryBound_ >> 20) +
                   " MiB of memory";
        case Limit::none:
            break;
    }
    return rapidjson::GetParseError_En(Code());
}

namespace {

// The members of one object at a time by name: open addressing over the members' positions, in
// a table that serves every object and of which each uses (and clears) only the part its own
// size needs, so that a small object after a large one costs what it holds.
class NameTable {
public:
    using Value = Document::ValueType;

    // The position of the first member named like members[i], which becomes that position
    // itself when no member before it has the name.
    rapidjson::SizeType firstOf(const Value::Member* members, rapidjson::SizeType i) {
        const std::string_view name = nameOf(members[i]);
        // Keyed: the names come from a file, which could otherwise choose names that all probe
        // one run of slots.
        for (std::size_t slot = keyedHash(name) & mask_;; slot = (slot + 1) & mask_) {
            if (slots_[slot] == empty) {
                slots_[slot] = i;
                return i;
            }
            if (nameOf(members[slots_[slot]]) == name) {
                return slots_[slot];
            }
        }
    }

    // Makes the table ready for an object of `count` members.
    void start(rapidjson::SizeType count) {
        std::size_t size = 8;
        while (size < std::size_t{count} * 2) {
            size *= 2;
        }
        if (slots_.size() < size) {
            slots_.resize(size);
        }
        std::fill_n(slots_.begin(), size, empty);
        mask_ = size - 1;
    }

private:
    static constexpr rapidjson::SizeType empty = std::numeric_limits<rapidjson::SizeType>::max();

    static std::string_view nameOf(const Value::Member& member) {
        return std::string_view(member.name.GetString(), member.name.GetStringLength());
    }

    std::vector<rapidjson::SizeType> slots_;
    std::size_t mask_ = 0;
};

}  // namespace

void keepLastOfRepeatedNames(Document::ValueType& root) {
    using Value = Document::ValueType;
    // Nesting as deep as the reader accepts: walked with a stack of our own.
    std::vector<Value*> pending{&root};
    NameTable names;
    std::vector<bool> dropped;
    while (!pending.empty()) {
        Value& value = *pending.back();
        pending.pop_back();
        if (value.IsArray()) {
            for (Value& element : value.GetArray()) {
                if (element.IsObject() || element.IsArray()) {
                    pending.push_back(&element);
                }
            }
            continue;
        }
        if (!value.IsObject()) {
            continue;
        }
        const rapidjson::SizeType count = value.MemberCount();
        if (count > 1) {
            const auto members = value.MemberBegin();
            names.start(count);
            dropped.assign(count, false);
            bool repeated = false;
            for (rapidjson::SizeType i = 0; i < count; ++i) {
                const rapidjson::SizeType first = names.firstOf(&*members, i);
                if (first != i) {
                    members[first].value = members[i].value;  // moves
                    dropped[i] = true;
                    repeated = true;
                }
            }
            if (repeated) {
                rapidjson::SizeType kept = 0;
                for (rapidjson::SizeType i = 0; i < count; ++i) {
                    if (dropped[i]) {
                        continue;
                    }
                    if (kept != i) {
                        members[kept].name.Swap(members[i].name);
                        members[kept].value.Swap(members[i].value);
                    }
                    ++kept;
                }
                value.EraseMember(members + kept, value.MemberEnd());
            }
        }
        // Indexed rather than iterated: the library's iterator comparison is ambiguous in C++20.
        const rapidjson::SizeType left = value.MemberCount();
        if (left == 0) {
            continue;
        }
        auto* const members = &*value.MemberBegin();
        for (rapidjson::SizeType i = 0; i < left; ++i) {
            if (members[i].value.IsObject() || members[i].value.IsArray()) {
                pending.push_back(&members[i].value);
            }
        }
    }
}

}  // namespace vevidocore::json
