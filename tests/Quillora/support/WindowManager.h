#pragma once

// The rest of a small desktop on the test's display: a window manager (openbox), which puts a
// title bar and a frame round every window, and a panel (trayer, which also hosts the tray)
// along one edge, which takes its strip from the area windows are placed in. Both use $DISPLAY
// and stop with the object.

#include <memory>

#include "ChildProcess.h"
#include "PrivateHome.h"

namespace quillora::testing {

class WindowManager {
public:
    // Keeps `reservedBottom` pixels at the bottom of the screen free of windows, as a tall panel
    // there would. Its settings go into the test's home. Throws when openbox does not manage the
    // screen within 10 s.
    explicit WindowManager(const PrivateHome& home, int reservedBottom = 0);
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

private:
    std::unique_ptr<ChildProcess> process_;
};

class Panel {
public:
    enum class Edge { top, bottom };

    // A strip of `height` pixels across the whole edge. Needs a window manager, which keeps the
    // strip out of the work area; throws when that has not happened within 10 s.
    Panel(Edge edge, int height);
    ~Panel();
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

private:
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace quillora::testing
