#include "vevidocore/JSONReading.h"

#include <charconv>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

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

void keepLastOfRepeatedNames(Document::ValueType& root) {
    using Value = Document::ValueType;
    // Nesting as deep as the iterative reader accepts: walked with a stack of our own.
    std::vector<Value*> pending{&root};
    std::unordered_map<std::string_view, rapidjson::SizeType> firstPlace;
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
            firstPlace.clear();
            dropped.assign(count, false);
            bool repeated = false;
            for (rapidjson::SizeType i = 0; i < count; ++i) {
                const Value& name = members[i].name;
                const auto [first, inserted] = firstPlace.try_emplace(
                    std::string_view(name.GetString(), name.GetStringLength()), i);
                if (!inserted) {
                    members[first->second].value = members[i].value;  // moves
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
        for (auto& member : value.GetObject()) {
            if (member.value.IsObject() || member.value.IsArray()) {
                pending.push_back(&member.value);
            }
        }
    }
}

}  // namespace vevidocore::json
