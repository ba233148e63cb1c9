#include "Terminal.h"

#include <stdexcept>

#include "ProgramWindow.h"
#include "WaitFor.h"

namespace quillora::testing {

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
    window_ = waitForWindow(program, std::chrono::seconds(20));
    if (window_ == 0 || !waitFor([&] { return std::filesystem::exists(output_); })) {
        throw std::runtime_error("Terminal: " + program + " did not show its window");
    }
}

Terminal::~Terminal() = default;

bool Terminal::takeFocus() {
    return focusWindow(window_);
}

std::string Terminal::received() const {
    return fileContents(output_);
}

}  // namespace quillora::testing
