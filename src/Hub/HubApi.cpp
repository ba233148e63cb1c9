/*
 * Builds a hub client's settings (token, download base, endpoint and offline choice), taking each
 * from the options when given and otherwise from the environment. The token comes from the first
 * non-empty source, in this order: two environment variables, a token file path, a hub home
 * folder's token file, and two fixed cache paths. Token files are read with a byte cap and a UTF-8
 * check. Downloads go under the user's documents folder, which comes from XDG user-dirs or falls
 * back to ~/Documents. Every client built starts the process-wide network monitor.
 */
#include "hub/HubApi.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "Utf8Text.h"
#include "vevidocore/AbsolutePath.h"
#include "vevidocore/FileReading.h"
#include "vevidocore/Logging.h"

#ifndef QUILLORA_HUB_ENDPOINT
#error "QUILLORA_HUB_ENDPOINT names the default hub endpoint"
#endif

namespace hub {

namespace {

std::optional<std::string> environmentValue(const char* name) {
    // std::getenv gives null for an unset variable, which becomes nullopt; a set but empty
    // variable yields an empty string, not nullopt.
    if (const char* value = std::getenv(name)) {
        return std::string(value);
    }
    return std::nullopt;
}

// A token is a line of text; a token file is small.
constexpr std::size_t maximumTokenFileBytes = 4096;

// The whole file as text; nothing when it is missing, unreadable, not a regular file, longer than
// a token file can be or not UTF-8.
std::optional<std::string> readTokenFile(const std::filesystem::path& path) {
    std::error_code error;
    std::optional<std::string> text = vevidocore::readFileBytes(path, maximumTokenFileBytes, error);
    // Only these three errors are logged; a missing or otherwise unreadable file is passed over
    // silently, as is the text that fails the UTF-8 check below.
    if (error == std::errc::invalid_argument || error == std::errc::is_a_directory ||
        error == std::errc::file_too_large) {
        HubApi::logger().log(
            vevidocore::Logging::LogType::error,
            fmt::format("Ignoring the token file {}: {}", path.string(),
                        error == std::errc::file_too_large
                            ? fmt::format("longer than {} bytes", maximumTokenFileBytes)
                            : std::string("not a regular file")));
    }
    if (!text || !detail::isValidUtf8(*text)) {
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> nonEmpty(std::optional<std::string> text) {
    // An empty value counts as absent, so a set but empty HUB_TOKEN falls through to
    // MODEL_HUB_TOKEN and the later sources.
    if (text && text->empty()) {
        return std::nullopt;
    }
    return text;
}

// The token sources, in order; the first non-empty text wins. Values are used exactly as they
// stand: a token file's final line break stays part of the token.
std::optional<std::string> hubTokenFromEnv() {
    if (auto token = nonEmpty(environmentValue("HUB_TOKEN"))) {
        return token;
    }
    if (auto token = nonEmpty(environmentValue("MODEL_HUB_TOKEN"))) {
        return token;
    }
    // A set HUB_TOKEN_PATH that cannot be read does not stop the search: HUB_HOME and the fixed
    // paths are still tried.
    if (const auto path = environmentValue("HUB_TOKEN_PATH")) {
        if (auto token = nonEmpty(readTokenFile(vevidocore::resolveAbsolutePath(*path)))) {
            return token;
        }
    }
    if (const auto home = environmentValue("HUB_HOME")) {
        const std::filesystem::path folder = vevidocore::resolveAbsolutePath(*home);
        if (auto token = nonEmpty(readTokenFile(folder / "token"))) {
            return token;
        }
    }
    for (const char* file : {"~/.cache/modelhub/token", "~/.modelhub/token"}) {
        if (auto token = nonEmpty(readTokenFile(vevidocore::resolveAbsolutePath(file)))) {
            return token;
        }
    }
    return std::nullopt;
}

std::string hubEndpointFromEnv() {
    // Unlike the token sources, a set but empty HUB_ENDPOINT is kept as it stands, since only an
    // unset variable gives nullopt.
    return environmentValue("HUB_ENDPOINT").value_or(HubApi::defaultEndpoint());
}

// The value of XDG_DOCUMENTS_DIR in the user's user-dirs.dirs, with "$HOME" expanded.
std::optional<std::filesystem::path> xdgDocumentsFolder(const std::filesystem::path& home) {
    const std::optional<std::string> configHome = environmentValue("XDG_CONFIG_HOME");
    // An empty XDG_CONFIG_HOME is treated as unset, so the lookup uses home/.config.
    const std::filesystem::path config =
        configHome && !configHome->empty() ? std::filesystem::path(*configHome) : home / ".config";
    // When the file cannot be opened, the first getline fails and the function returns nullopt.
    std::ifstream file(config / "user-dirs.dirs");
    std::string line;
    while (std::getline(file, line)) {
        constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
        if (!line.starts_with(key)) {
            continue;
        }
        std::string value = line.substr(key.size());
        // A quoted value such as "\"$HOME/Docs\"" becomes $HOME/Docs.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        if (value.starts_with("$HOME")) {
            // substr(5) drops the five characters of "$HOME": with home /home/u, $HOME/Docs
            // becomes /home/u/Docs.
            return std::filesystem::path(home.string() + value.substr(5));
        }
        // A relative value is skipped, and later XDG_DOCUMENTS_DIR lines are still tried.
        if (value.starts_with("/")) {
            return std::filesystem::path(value);
        }
    }
    return std::nullopt;
}

std::filesystem::path documentsFolder() {
    const std::filesystem::path home = vevidocore::resolveAbsolutePath("~");
    return xdgDocumentsFolder(home).value_or(home / "Documents");
}

}  // namespace

HubApi::HubApi() : HubApi(Options{}) {}

HubApi::HubApi(Options options)
    : networkMonitor_(options.networkMonitor ? std::move(options.networkMonitor)
                                             : NetworkMonitor::shared()) {
    // The environment is read at construction, so a later change to it does not reach an existing
    // client.
    hubToken_ = options.hubToken ? std::move(options.hubToken) : hubTokenFromEnv();
    // Comparing the optional with "1" is false when the variable is unset.
    if (environmentValue("CI_DISABLE_NETWORK_MONITOR") == "1") {
        fmt::print("{}\n", hubToken_ ? "\u2705 got token" : "\U0001F534 NO TOKEN **");
        std::fflush(stdout);
    }
    downloadBase_ =
        options.downloadBase ? std::move(*options.downloadBase) : documentsFolder() / "modelhub";
    endpoint_ = options.endpoint ? std::move(*options.endpoint) : hubEndpointFromEnv();
    useBackgroundSession_ = options.useBackgroundSession;
    useOfflineMode_ = options.useOfflineMode;
    // Every client keeps the process-wide monitor going; a running one keeps its state.
    NetworkMonitor::shared()->startMonitoring();
}

const HubApi& HubApi::shared() {
    // The function-local static is built once, with default options, on the first call; C++ makes
    // that initialisation thread-safe.
    static const HubApi client;
    return client;
}

vevidocore::Logging& HubApi::logger() {
    return vevidocore::Logging::shared();
}

const std::string& HubApi::defaultEndpoint() {
    static const std::string endpoint = QUILLORA_HUB_ENDPOINT;
    return endpoint;
}

bool HubApi::isOffline() const {
    const bool monitorSaysOffline = networkMonitor_->state().shouldUseOfflineMode();
    // An explicit offline choice in the options overrides the monitor. The monitor's state is
    // still queried on every call.
    return useOfflineMode_.value_or(monitorSaysOffline);
}

std::filesystem::path HubApi::localRepoLocation(const Repo& repo) const {
    return downloadBase_ / rawValue(repo.type) / repo.id;
}

}  // namespace hub
