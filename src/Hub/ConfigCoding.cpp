/*
 * Turns a Config tree into JSON text and back. encode walks the tree recursively, writing each
 * kind of value through the JSON writer into a string buffer. encodedJSON returns that buffer's
 * bytes. decodedJSON hands parsing to detail::readJSON in its decoder dialect.
 */
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>

#include "FloatText.h"
#include "JSONReading.h"
#include "hub/Config.h"
#include "hub/ConfigError.h"
#include "vevidocore/JSONTypes.h"

namespace hub {

namespace {

using Writer = vevidocore::json::Writer<>;

void writeText(Writer& writer, const BinaryDistinctString& text) {
    const std::string utf8 = text.string();
    writer.String(utf8.data(), static_cast<rapidjson::SizeType>(utf8.size()));
}

void encode(const Config& config, Writer& writer) {
    switch (config.kind()) {
        case Config::Kind::string:
            // The text goes out as UTF-8 with an explicit length, so a NUL inside it does not cut
            // the string short.
            writeText(writer, *config.binaryDistinctString());
            break;
        case Config::Kind::integer:
            writer.Int64(*config.integer());
            break;
        case Config::Kind::boolean:
            writer.Bool(*config.boolean());
            break;
        case Config::Kind::floating: {
            const float f = *config.floating();
            // Infinity and NaN have no JSON number form, so they are refused with a conversion
            // error instead of being written.
            if (!std::isfinite(f)) {
                throw ConfigError::typeConversionFailed(detail::floatDescription(f), "JSON number");
            }
            const std::string text = detail::floatDescription(f);
            // The float's own description is written raw as a number token, so the digits come
            // from floatDescription and not from the writer's formatting of a double.
            writer.RawValue(text.data(), text.size(), rapidjson::kNumberType);
            break;
        }
        case Config::Kind::dictionary:
            writer.StartObject();
            // Keys are written in the dictionary's iteration order, and each value is encoded
            // recursively in place.
            for (const auto& [key, value] : *config.dictionary()) {
                const std::string utf8 = key.string();
                writer.Key(utf8.data(), static_cast<rapidjson::SizeType>(utf8.size()));
                encode(value, writer);
            }
            writer.EndObject();
            break;
        case Config::Kind::array:
            writer.StartArray();
            for (const Config& element : *config.array()) {
                encode(element, writer);
            }
            writer.EndArray();
            break;
        case Config::Kind::token: {
            // A token becomes a two-element array of id then text, e.g. id 7 with text "ab" is
            // written as [7,"ab"].
            const auto token = config.get<Config::Token>();
            writer.StartArray();
            writer.Uint64(token->id);
            writeText(writer, token->text);
            writer.EndArray();
            break;
        }
        case Config::Kind::null:
            writer.Null();
            break;
    }
}

}  // namespace

std::string Config::encodedJSON() const {
    vevidocore::json::StringBuffer buffer;
    Writer writer(buffer);
    encode(*this, writer);
    // The string is built with the buffer's size, so embedded NUL bytes are kept.
    return std::string(buffer.GetString(), buffer.GetSize());
}

Config Config::decodedJSON(std::string_view json) {
    return detail::readJSON(json, detail::JSONDialect::decoder);
}

}  // namespace hub
