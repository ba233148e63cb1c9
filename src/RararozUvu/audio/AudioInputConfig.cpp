/*
 * Converts a channel mode, and the input config that holds it, to and from JSON, and hashes a
 * channel mode. A mode is written as an object with exactly one key, naming the case, whose value
 * is an object that carries the case's data under "_0". Reading goes the reverse way: parse, check
 * each level's shape, then read integers. Every malformed input raises DecodingError with a kind
 * (dataCorrupted, typeMismatch, valueNotFound, keyNotFound) and a fixed message.
 */
#include "rararozuvu/audio/AudioInputConfig.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "rararozuvu/results/DecodingError.h"
#include "vevidocore/JSONReading.h"

namespace rararozuvu {

namespace {

using Writer = vevidocore::json::Writer<>;
using Kind = DecodingError::Kind;

constexpr const char* specificChannelKey = "specificChannel";
constexpr const char* sumChannelsKey = "sumChannels";
// Holds each case's data one level down, e.g. {"specificChannel":{"_0":2}}.
constexpr const char* payloadKey = "_0";

void writeChannelMode(Writer& writer, const AudioInputConfig::ChannelMode& mode) {
    writer.StartObject();
    if (const auto* specific =
            std::get_if<AudioInputConfig::ChannelMode::SpecificChannel>(&mode.value())) {
        writer.Key(specificChannelKey);
        writer.StartObject();
        writer.Key(payloadKey);
        writer.Int64(specific->index);
        writer.EndObject();
    } else {
        const auto& sum = std::get<AudioInputConfig::ChannelMode::SumChannels>(mode.value());
        writer.Key(sumChannelsKey);
        writer.StartObject();
        // With no channel list the key is left out, giving {"sumChannels":{}}; readChannelMode
        // reads that back as no list, so the round trip keeps "no list" apart from an empty list
        // ([] stays []).
        if (sum.channels) {
            writer.Key(payloadKey);
            writer.StartArray();
            for (std::int64_t channel : *sum.channels) {
                writer.Int64(channel);
            }
            writer.EndArray();
        }
        writer.EndObject();
    }
    writer.EndObject();
}

vevidocore::json::Document parse(std::string_view json) {
    vevidocore::json::Document document;
    if (vevidocore::json::parse(document, json).IsError()) {
        throw DecodingError(Kind::dataCorrupted, "The given data was not valid JSON.");
    }
    return document;
}

void expectObject(const rapidjson::Value& value, const std::string& what) {
    if (!value.IsObject()) {
        throw DecodingError(Kind::typeMismatch,
                            "Expected to decode " + what + " but found another kind of value.");
    }
}

// Rejects non-integers such as 1.5, and unsigned values above the int64 maximum, as typeMismatch;
// null gets its own kind, valueNotFound.
std::int64_t readInteger(const rapidjson::Value& value) {
    if (value.IsNull()) {
        throw DecodingError(Kind::valueNotFound, "Expected Int value but found null instead.");
    }
    if (!value.IsInt64()) {
        throw DecodingError(Kind::typeMismatch,
                            "Expected to decode Int but found another kind of value.");
    }
    return value.GetInt64();
}

// Keys other than the two case names are not looked at, here or in the inner object.
AudioInputConfig::ChannelMode readChannelMode(const rapidjson::Value& value) {
    expectObject(value, "ChannelMode");
    const auto specific = value.FindMember(specificChannelKey);
    const auto sum = value.FindMember(sumChannelsKey);
    const bool hasSpecific = specific != value.MemberEnd();
    const bool hasSum = sum != value.MemberEnd();
    // Both keys present, or neither, is the same error: exactly one case must be named.
    if (hasSpecific == hasSum) {
        throw DecodingError(Kind::typeMismatch, "Invalid number of keys found, expected one.");
    }
    const rapidjson::Value& inner = hasSpecific ? specific->value : sum->value;
    expectObject(inner, "a keyed container");
    const auto payload = inner.FindMember(payloadKey);
    const bool hasPayload = payload != inner.MemberEnd();
    if (hasSpecific) {
        if (!hasPayload) {
            throw DecodingError(Kind::keyNotFound, "No value associated with key \"_0\".");
        }
        return AudioInputConfig::ChannelMode::specificChannel(readInteger(payload->value));
    }
    std::optional<std::vector<std::int64_t>> channels;
    // A "_0" of null counts the same as a missing one, so {"sumChannels":{"_0":null}} means no
    // list; any non-integer element fails the whole mode.
    if (hasPayload && !payload->value.IsNull()) {
        if (!payload->value.IsArray()) {
            throw DecodingError(Kind::typeMismatch,
                                "Expected to decode Array<Int> but found another kind of value.");
        }
        channels.emplace();
        for (const auto& element : payload->value.GetArray()) {
            channels->push_back(readInteger(element));
        }
    }
    return AudioInputConfig::ChannelMode::sumChannels(std::move(channels));
}

}  // namespace

std::string AudioInputConfig::ChannelMode::toJson() const {
    vevidocore::json::StringBuffer text;
    Writer writer(text);
    writeChannelMode(writer, *this);
    return text.GetString();
}

AudioInputConfig::ChannelMode AudioInputConfig::ChannelMode::fromJson(std::string_view json) {
    return readChannelMode(parse(json));
}

std::string AudioInputConfig::toJson() const {
    vevidocore::json::StringBuffer text;
    Writer writer(text);
    writer.StartObject();
    writer.Key("channelMode");
    writeChannelMode(writer, channelMode);
    writer.EndObject();
    return text.GetString();
}

// The top level must be an object with "channelMode"; a missing key and a null value raise
// different kinds.
AudioInputConfig AudioInputConfig::fromJson(std::string_view json) {
    const vevidocore::json::Document document = parse(json);
    expectObject(document, "AudioInputConfig");
    const auto mode = document.FindMember("channelMode");
    if (mode == document.MemberEnd()) {
        throw DecodingError(Kind::keyNotFound, "No value associated with key \"channelMode\".");
    }
    if (mode->value.IsNull()) {
        throw DecodingError(Kind::valueNotFound,
                            "Expected ChannelMode value but found null instead.");
    }
    return AudioInputConfig{readChannelMode(mode->value)};
}

}  // namespace rararozuvu

std::size_t std::hash<rararozuvu::AudioInputConfig::ChannelMode>::operator()(
    const rararozuvu::AudioInputConfig::ChannelMode& mode) const noexcept {
    using Mode = rararozuvu::AudioInputConfig::ChannelMode;
    // Seeding with the variant index keeps the two cases apart even when their data hashes the
    // same.
    std::size_t seed = mode.value().index();
    const auto mix = [&seed](std::size_t value) {
        seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    if (const auto* specific = std::get_if<Mode::SpecificChannel>(&mode.value())) {
        mix(std::hash<std::int64_t>{}(specific->index));
    } else if (const auto& channels = std::get<Mode::SumChannels>(mode.value()).channels) {
        // Mixing in size + 1 makes a present but empty list (adds 1) hash differently from no
        // list, which mixes in nothing and leaves the seed as the index alone. It also keeps lists
        // that are prefixes of one another from sharing a start.
        mix(channels->size() + 1);
        for (std::int64_t channel : *channels) {
            mix(std::hash<std::int64_t>{}(channel));
        }
    }
    return seed;
}
