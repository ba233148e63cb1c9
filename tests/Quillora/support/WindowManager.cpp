#include "WindowManager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "WaitFor.h"

namespace quillora::testing {

namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// The root window's property `name` as 32-bit values (longs, as Xlib hands them out); empty
// when it is not set.
std::vector<long> rootProperty(const char* name, Atom type) {
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) {
        return {};
    }
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display.get(), DefaultRootWindow(display.get()),
                                          XInternAtom(display.get(), name, False), 0, 64, False,
                                          type, &actualType, &format, &count, &remaining, &data);
    std::vector<long> values;
    if (status == Success && data && actualType == type && format == 32) {
        const auto* longs = reinterpret_cast<const long*>(data);
        values.assign(longs, longs + count);
    }
    if (data) {
        XFree(data);
    }
    return values;
}

int screenHeight() {
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    return display ? DisplayHeight(display.get(), DefaultScreen(display.get())) : 0;
}

}  // namespace

WindowManager::WindowManager(const PrivateHome& home, int reservedBottom) {
    // Openbox's defaults, as a fresh account has them, but for the margin and an empty menu
    // (Debian's is made by a package the tests do not need).
    const std::filesystem::path config = home.path() / "openbox.xml";
    const std::filesystem::path menu = home.path() / "openbox-menu.xml";
    {
        std::ofstream out(config);
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
               "  <margins><top>0</top><bottom>"
            << reservedBottom
            << "</bottom><left>0</left><right>0</right></margins>\n"
               "  <menu><file>"
            << menu.string()
            << "</file></menu>\n"
               "</openbox_config>\n";
        std::ofstream(menu) << "<openbox_menu xmlns=\"http://openbox.org/3.4/menu\"/>\n";
        if (!out) {
            throw std::runtime_error("WindowManager: cannot write " + config.string());
        }
    }
    // It runs the startup command once it is ready to manage windows. Its check window on the
    // root comes earlier, too early: a window mapped in between (the panel's) was seen never to
    // be managed.
    const std::filesystem::path started = home.path() / "openbox-started";
    std::filesystem::remove(started);
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"openbox", "--sm-disable", "--config-file", config.string(),
                                 "--startup", "touch " + started.string()});
    if (!waitFor([&] { return !process_->running() || std::filesystem::exists(started); }) ||
        !process_->running()) {
        throw std::runtime_error(
            "WindowManager: openbox did not manage the screen (is the openbox package "
            "installed?)");
    }
}

WindowManager::~WindowManager() = default;

Panel::Panel(Edge edge, int height) {
    ChildProcess::Options options;
    options.environment = {{"NO_AT_BRIDGE", "1"}};  // no accessibility bus to look for
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"trayer", "--edge", edge == Edge::top ? "top" : "bottom",
                                 "--align", "right", "--widthtype", "percent", "--width", "100",
                                 "--heighttype", "pixel", "--height", std::to_string(height),
                                 "--SetDockType", "true", "--SetPartialStrut", "true"},
        options);
    const int full = screenHeight();
    if (!waitFor([&] {
            if (!process_->running()) {
                return true;
            }
            const std::vector<long> area = rootProperty("_NET_WORKAREA", XA_CARDINAL);
            return area.size() >= 4 && area[3] <= full - height;
        }) ||
        !process_->running()) {
        throw std::runtime_error(
            "Panel: the work area does not leave out trayer's strip (is trayer installed, and a "
            "window manager running?)");
    }
}

Panel::~Panel() = default;

}  // namespace quillora::testing
