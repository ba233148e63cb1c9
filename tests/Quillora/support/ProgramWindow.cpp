/*
 * Finds and focuses other programs' X windows by running xdotool and parsing the id it prints,
 * polling through waitFor, and reads back files those programs write.
 */
#include "ProgramWindow.h"

#include <fstream>
#include <sstream>

#include "ChildProcess.h"
#include "WaitFor.h"

namespace quillora::testing {

namespace {

// The first window xdotool lists, or 0.
unsigned long firstWindow(const std::string& output) {
    std::istringstream lines(output);
    unsigned long window = 0;
    // Only the first number is read. On empty or non-numeric output the extraction fails and
    // window stays 0, which callers take as no window.
    lines >> window;
    return window;
}

}  // namespace

unsigned long waitForWindow(const std::string& instance, std::chrono::milliseconds timeout) {
    unsigned long window = 0;
    waitFor(
        [&] {
            window = firstWindow(
                runProgram({"xdotool", "search", "--onlyvisible", "--classname", instance}).output);
            return window != 0;
        },
        timeout);
    return window;
}

bool focusWindow(unsigned long window) {
    const std::string id = std::to_string(window);
    // A zero exit is not enough on its own: getwindowfocus is polled until it reports this same
    // id.
    return runProgram({"xdotool", "windowfocus", "--sync", id}).exitCode == 0 && waitFor([&] {
               return firstWindow(runProgram({"xdotool", "getwindowfocus"}).output) == window;
           });
}

std::string fileContents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace quillora::testing
