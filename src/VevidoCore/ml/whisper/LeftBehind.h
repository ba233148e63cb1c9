#pragma once

// What conversions that were killed before their end leave behind: entries named after the
// process that made them. Private to the converter.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vevidocore/OwnedFiles.h"

namespace ml::detail {

// The process id in a name that is `prefix` followed by the id, and what follows the id.
std::optional<std::pair<pid_t, std::string_view>> processOf(std::string_view name,
                                                            std::string_view prefix);

// Whether the process has ended, or is this one (nothing it left is in use here yet).
bool hasEnded(pid_t pid);

// Names in the log, once in a run however often it is come across, something left as it is
// because it cannot be shown to be the program's own: whatever the log level, since the user may
// want to remove it.
void nameLeftAsItIs(const std::string& message);

// Removes each folder of `folder` whose name is `prefix` followed by the id of a process that has
// ended, when it holds nothing but folders; one that holds files is named in the log and stays.
void removeLeftBehind(const vevidocore::Folder& folder, std::string_view prefix);

}  // namespace ml::detail
