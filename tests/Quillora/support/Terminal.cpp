#include "Terminal.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "WaitFor.h"

namespace quillora::testing {

namespace {

// The first window xdotool lists, or 0.
unsigned long firstWindow(const std::string& output) {
    std::istringstream lines(output);
    unsigned long window = 0;
    lines >> window;
    return window;
}

}  // namespace

Terminal::Terminal(const std::string& program, const std::filesystem::path& folder,
                   Accessibility accessibility)
    : output_(folder / (program + ".out")) {
    std::filesystem::remove(output_);
    ChildProcess::Options options;
    // No accessibility bus and no session bus of the user's for a GTK terminal to start or find,
    // unless the test has its own.
    if (accessibility == Accessibility::off) {
        options.environment = {
            {"NO_AT_BRIDGE", "1"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder / "no-session-bus").string()}};
    }
    const std::string command = "exec cat > '" + output_.string() + "'";
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{program, "-e", "sh", "-c", command}, options);
    const bool shown = waitFor(
        [&] {
            window_ = firstWindow(
                runProgram({"xdotool", "search", "--onlyvisible", "--classname", program}).output);
            return window_ != 0 && std::filesystem::exists(output_);
        },
        std::chrono::seconds(20));
    if (!shown) {
        throw std::runtime_error("Terminal: " + program + " did not show its window");
    }
}

Terminal::~Terminal() = default;

bool Terminal::takeFocus() {
    const std::string id = std::to_string(window_);
    return runProgram({"xdotool", "windowfocus", "--sync", id}).exitCode == 0 && waitFor([&] {
               return firstWindow(runProgram({"xdotool", "getwindowfocus"}).output) == window_;
           });
}

std::string Terminal::received() const {
    std::ifstream in(output_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace quillora::testing
