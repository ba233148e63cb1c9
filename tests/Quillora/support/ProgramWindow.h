#pragma once

// Another program's window on the test's display, found and focused through xdotool, and the file
// the program writes what it got into. Uses $DISPLAY.

#include <chrono>
#include <filesystem>
#include <string>

namespace quillora::testing {

// The first visible window whose WM_CLASS instance is `instance`, once there is one; 0 when none
// shows within `timeout`.
unsigned long waitForWindow(const std::string& instance, std::chrono::milliseconds timeout);
// Gives the window the keyboard focus; true once it has it.
bool focusWindow(unsigned long window);
// The file as it is now; empty when it cannot be read.
std::string fileContents(const std::filesystem::path& file);

}  // namespace quillora::testing
