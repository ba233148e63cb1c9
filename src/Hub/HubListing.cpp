/*
 * Lists the files of a hub repository at a revision, and reads model JSON files from disk into
 * Config values. listFiles builds an api/<type>/<id>/revision/<revision> URL, fetches it with
 * httpGet, decodes the siblings answer and filters the names by globs; the getFilenames overloads
 * reduce to it, with "main" as the default revision. Every configuration reader goes through
 * readConfigurationFile's size cap, and parser refusals become HubClientError through refusalOf.
 * getFileUrls walks a local folder without hidden entries or symbolic links, and whoami fetches
 * the caller's account record.
 */
#include <fmt/format.h>

#include <system_error>
#include <unordered_set>

#include "HubURL.h"
#include "SafePath.h"
#include "hub/ConfigError.h"
#include "hub/HubApi.h"
#include "hub/HubClientError.h"
#include "hub/YYJSONParser.h"
#include "vevidocore/FileReading.h"
#include "vevidocore/GlobMatching.h"
#include "vevidocore/KeyedHash.h"

namespace hub {

namespace {

// The value under `key` when `value` is a dictionary that has it (exact key, no lenient
// lookup), else null.
Config field(const Config& value, const char* key) {
    const auto* fields = value.dictionary();
    if (fields == nullptr) {
        return {};
    }
    const auto found = fields->find(BinaryDistinctString(key));
    return found == fields->end() ? Config() : found->second;
}

// The listing answer as the hub sends it; keys other than these are ignored.
HubApi::SiblingsResponse decodeSiblings(std::string_view body) {
    const Config answer = YYJSONParser::parseToConfig(body);
    const Config siblings = field(answer, "siblings");
    // A missing or non-array "siblings" rejects the whole answer, while "sha" below is optional
    // and is simply left unset when absent or not a string.
    if (siblings.array() == nullptr) {
        throw ConfigError::typeConversionFailed(answer.description(), "SiblingsResponse");
    }
    HubApi::SiblingsResponse response;
    for (const Config& sibling : *siblings.array()) {
        const Config name = field(sibling, "rfilename");
        // One entry without a string "rfilename" fails the whole listing rather than being
        // skipped.
        if (name.kind() != Config::Kind::string) {
            throw ConfigError::typeConversionFailed(sibling.description(), "Sibling");
        }
        response.siblings.push_back({*name.string()});
    }
    if (const Config sha = field(answer, "sha"); sha.kind() == Config::Kind::string) {
        response.sha = *sha.string();
    }
    return response;
}

// What a refusal of `file`'s text says. Where it is more than the reader holds (the memory its
// values would take, the depth of its nesting), that and what the user can do about it, naming
// the file; any other failure is the reader's, said as it says it, with `hint`. `named`: the
// file as that failure names it.
std::string refusalOf(const std::filesystem::path& file, const std::string& named,
                      const YYJSONParser::ParseError& error, std::string_view hint) {
    // A limit refusal names the file by its printable path, whatever `named` is; every other case
    // uses `named` and appends `hint`.
    if (error.errorCase() == YYJSONParser::ParseError::Case::pastLimit) {
        return detail::printable(file.string()) + " is not read: " + error.errorDescription() +
               ". Choose another model, or replace the file with the one its publisher released.";
    }
    return "JSON parsing failed for " + named + ": " + error.errorDescription() + std::string(hint);
}

std::string readConfigurationFile(const std::filesystem::path& path) {
    std::error_code error;
    std::optional<std::string> bytes =
        vevidocore::readFileBytes(path, HubApi::maximumConfigurationBytes, error);
    // Only these two errors get a user-facing explanation within the configuration byte limit; any
    // other failure that yields no bytes becomes a filesystem_error below.
    if (error == std::errc::file_too_large || error == std::errc::invalid_argument) {
        throw HubClientError::jsonSerialization(
            path, vevidocore::fileReadingProblem(path, error, HubApi::maximumConfigurationBytes,
                                                 "a model's JSON file"));
    }
    if (!bytes) {
        throw std::filesystem::filesystem_error("cannot read file", path, error);
    }
    return std::move(*bytes);
}

bool isHidden(const std::filesystem::path& path) {
    // Only the last component is checked, so ".git" or ".gitattributes" is hidden but "a/.b/c" is
    // judged by "c" alone.
    return path.filename().string().starts_with(".");
}

}  // namespace

std::vector<std::string> HubApi::getFilenames(const Repo& repo, const std::string& revision,
                                              const std::vector<std::string>& globs,
                                              std::stop_token stop) const {
    return listFiles(repo, revision, globs, std::move(stop)).names;
}

HubApi::Listing HubApi::listFiles(const Repo& repo, const std::string& revision,
                                  const std::vector<std::string>& globs,
                                  std::stop_token stop) const {
    // The URL layer would fold ".." segments away and ask for another repository.
    detail::requireSafeRelativePath(repo.id, "repository id");
    std::string url = detail::appendingPath(endpoint_, "api");
    url = detail::appendingPath(url, rawValue(repo.type));
    url = detail::appendingPath(url, repo.id);
    url = detail::appendingPath(url, "revision");
    url = detail::appendingPathComponent(url, revision);
    const auto [body, response] = httpGet(url, std::move(stop));
    SiblingsResponse answer = decodeSiblings(body);
    // The commit is whatever the answer's "sha" decoded to, including unset when the hub omitted
    // it.
    Listing listing{.commit = std::move(answer.sha), .names = {}};
    std::vector<std::string> names;
    for (auto& sibling : answer.siblings) {
        names.push_back(std::move(sibling.rfilename));
    }
    // With no globs, every name comes back in the hub's order, duplicates included.
    if (globs.empty()) {
        listing.names = std::move(names);
        return listing;
    }
    // Each selected name once, in the order in which the globs first select them.
    std::unordered_set<std::string, vevidocore::KeyedTextHash> seen;
    for (const std::string& glob : globs) {
        // Example: globs {"*.json", "config.json"} over {"config.json", "a.bin"} give
        // {"config.json"} once, because the second glob's match is already in `seen`.
        for (std::string& name : vevidocore::matching(names, glob)) {
            if (seen.insert(name).second) {
                listing.names.push_back(std::move(name));
            }
        }
    }
    return listing;
}

std::vector<std::string> HubApi::getFilenames(const Repo& repo,
                                              const std::vector<std::string>& globs) const {
    // Uses the "main" revision and the default stop token.
    return getFilenames(repo, "main", globs);
}

std::vector<std::string> HubApi::getFilenames(const Repo& repo, const std::string& glob) const {
    return getFilenames(repo, "main", std::vector<std::string>{glob});
}

Config HubApi::configuration(const std::filesystem::path& fileURL) const {
    std::string bytes = readConfigurationFile(fileURL);
    try {
        // Read failures propagate from readConfigurationFile unchanged; only parser refusals are
        // rewrapped, with the HUB_TOKEN hint.
        return YYJSONParser::parseToConfig(std::move(bytes));
    } catch (const YYJSONParser::ParseError& error) {
        throw HubClientError::jsonSerialization(
            fileURL, refusalOf(fileURL, detail::fileURLText(fileURL), error,
                               ". If this is a private model, verify that HUB_TOKEN is set."));
    }
}

// Reading and parsing are split so a caller can hold the text and parse it later through the
// two-argument overload.
Config HubApi::localConfiguration(const std::filesystem::path& file) {
    return localConfiguration(file, localConfigurationText(file));
}

std::string HubApi::localConfigurationText(const std::filesystem::path& file) {
    return readConfigurationFile(file);
}

Config HubApi::localConfiguration(const std::filesystem::path& file, std::string&& text) {
    try {
        return YYJSONParser::parseToConfig(std::move(text));
    } catch (const YYJSONParser::ParseError& error) {
        throw localConfigurationError(file, error);
    }
}

HubClientError HubApi::localConfigurationError(const std::filesystem::path& file,
                                               const YYJSONParser::ParseError& error) {
    // Local files get no hint, since no token is involved in reading them.
    return HubClientError::jsonSerialization(
        file, refusalOf(file, detail::printable(file.string()), error, ""));
}

Config HubApi::configuration(const std::string& fileName, const Repo& repo) const {
    // The file is looked up under the repository's local location, so nothing is downloaded here.
    return configuration(localRepoLocation(repo) / fileName);
}

std::vector<std::filesystem::path> HubApi::getFileUrls(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(
        folder, std::filesystem::directory_options::skip_permission_denied, error);
    // A folder that cannot be opened yields an empty list instead of an exception.
    if (error) {
        return files;
    }
    for (; walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
        // An error while advancing ends the walk, and the files found so far are returned.
        if (error) {
            break;
        }
        const std::filesystem::directory_entry& entry = *walk;
        if (isHidden(entry.path())) {
            // Stops a hidden folder's contents from being walked, since skipping the entry alone
            // would still descend into it.
            walk.disable_recursion_pending();  // a hidden folder is not entered
            continue;
        }
        // The entry itself, not what a symbolic link points at.
        if (entry.is_regular_file(error) && !entry.is_symlink(error)) {
            files.push_back(entry.path());
        }
    }
    return files;
}

Config HubApi::whoami(std::stop_token stop) const {
    // Without a token it fails before any request is made.
    if (!hubToken_) {
        throw HubClientError::authorizationRequired();
    }
    std::string url = detail::appendingPath(endpoint_, "api");
    url = detail::appendingPath(url, "whoami-v2");
    const auto [body, response] = httpGet(url, std::move(stop));
    Config account = YYJSONParser::parseToConfig(body);
    // Any parsed answer that is not a JSON object, such as an array or a string, is treated as a
    // parse failure.
    if (account.kind() != Config::Kind::dictionary) {
        throw HubClientError::parse();
    }
    return account;
}

}  // namespace hub
