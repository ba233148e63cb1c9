/*
 * Converts repository kinds to and from their text names, and a repository to and from a JSON
 * object with "id" and "type". Encoding passes each value through Config's JSON encoding. Decoding
 * parses with YYJSONParser and requires both keys spelled exactly, an id that is a string and a
 * type that is one of the three names. Any other shape raises a ConfigError.
 */
#include "hub/Repo.h"

#include <fmt/format.h>

#include "SafePath.h"
#include "hub/Config.h"
#include "hub/ConfigError.h"
#include "hub/YYJSONParser.h"

namespace hub {

// Any value outside the listed cases also falls through to "models".
std::string_view rawValue(RepoType type) noexcept {
    switch (type) {
        case RepoType::datasets:
            return "datasets";
        case RepoType::spaces:
            return "spaces";
        case RepoType::models:
            break;
    }
    return "models";
}

// The match is exact and case-sensitive, so "Models" gives none.
std::optional<RepoType> repoTypeFromRawValue(std::string_view text) noexcept {
    for (RepoType type : {RepoType::models, RepoType::datasets, RepoType::spaces}) {
        if (rawValue(type) == text) {
            return type;
        }
    }
    return std::nullopt;
}

// "org/name" passes, while "/x" or "a/../b" fails.
bool Repo::isValidId(std::string_view id) {
    return detail::isSafeRelativePath(id);
}

std::string Repo::encodedJSON() const {
    // Doubled braces are literal braces for fmt; each value is JSON-encoded by Config rather than
    // pasted in raw.
    return fmt::format(R"({{"id":{},"type":{}}})", Config(id).encodedJSON(),
                       Config(rawValue(type)).encodedJSON());
}

Repo Repo::decodedJSON(std::string_view json) {
    const Config value = YYJSONParser::parseToConfig(json);
    const auto* dictionary = value.dictionary();
    // Exact keys only: the lenient snake-case lookup of Config is not a coding rule.
    const auto field = [&](const char* key) -> Config {
        // A top-level value that is not an object fails on the first lookup.
        if (dictionary == nullptr) {
            throw ConfigError::typeConversionFailed(value.description(), "Repo");
        }
        const auto found = dictionary->find(BinaryDistinctString(key));
        if (found == dictionary->end()) {
            throw ConfigError::typeConversionFailed(fmt::format("no value for key \"{}\"", key),
                                                    "Repo");
        }
        return found->second;
    };
    const Config id = field("id");
    const Config type = field("type");
    // The kind check lets only a string id through.
    const std::optional<std::string> idText =
        id.kind() == Config::Kind::string ? id.string() : std::nullopt;
    if (!idText) {
        throw ConfigError::typeConversionFailed(fmt::format("\"id\": {}", id.description()),
                                                "String");
    }
    const std::optional<RepoType> repoType =
        type.kind() == Config::Kind::string ? repoTypeFromRawValue(*type.string()) : std::nullopt;
    if (!repoType) {
        throw ConfigError::typeConversionFailed(fmt::format("\"type\": {}", type.description()),
                                                "RepoType");
    }
    return Repo(*idText, *repoType);
}

}  // namespace hub
