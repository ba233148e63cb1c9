/*
 * Clears the folders left by ended processes. removeLeftBehind walks a folder's entries and keeps
 * only names that are the prefix followed by nothing but a positive id. It removes such a tree
 * when hasEnded holds for that id; a tree removeEmptyTree cannot remove is reported through
 * nameLeftAsItIs.
 */
#include "LeftBehind.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "vevidocore/Logging.h"

namespace ml::detail {

std::optional<std::pair<pid_t, std::string_view>> processOf(std::string_view name,
                                                            std::string_view prefix) {
    if (!name.starts_with(prefix)) {
        return std::nullopt;
    }
    const std::string_view rest = name.substr(prefix.size());
    pid_t pid = 0;
    // Parses the leading digits. With prefix "conv", "conv12.tmp" gives 12 and ".tmp", while
    // "conv-5" or "convx" give nothing.
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (error != std::errc() || pid <= 0) {
        return std::nullopt;
    }
    return std::pair(pid, rest.substr(static_cast<std::size_t>(end - rest.data())));
}

void nameLeftAsItIs(const std::string& message) {
    if (vevidocore::isFirstMention(message)) {
        vevidocore::Logging::shared().log(vevidocore::Logging::LogType::error, message);
    }
}

bool hasEnded(pid_t pid) {
    // Signal 0 sends nothing and only checks the id. ESRCH means no such process; EPERM (a process
    // of another user) counts as running.
    return pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH);
}

void removeLeftBehind(const vevidocore::Folder& folder, std::string_view prefix) {
    for (const std::string& name : folder.names()) {
        const auto process = processOf(name, prefix);
        // A name with anything after the id is skipped.
        if (!process || !process->second.empty() || !hasEnded(process->first)) {
            continue;
        }
        if (!vevidocore::removeEmptyTree(folder, name)) {
            nameLeftAsItIs((folder.path() / name).string() +
                           " is left as it is: it holds files that no record names");
        }
    }
}

}  // namespace ml::detail
