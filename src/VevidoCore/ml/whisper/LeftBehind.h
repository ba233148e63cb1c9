#pragma once

// What conversions that were killed before their end leave behind: folders named after the
// process that built them. Private to the converter.

#include <filesystem>
#include <string_view>

namespace ml::detail {

// Removes each entry of `folder` whose name is `prefix`, a process id, and then nothing or
// `suffix`, when that process has ended (or is this one: nothing of ours is in use there yet).
void removeLeftBehind(const std::filesystem::path& folder, std::string_view prefix,
                      std::string_view suffix = {});

}  // namespace ml::detail
