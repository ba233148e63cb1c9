#pragma once

// A terminal emulator on the test's display with `cat` writing what it reads into a file: a line
// pasted or typed into the window lands in the file once it is ended, read through the terminal's
// line discipline as a shell would read it (where Control+V quotes the next key). Stopped with the
// object. Uses $DISPLAY, HOME and the XDG folders as they are at construction.

#include <filesystem>
#include <memory>
#include <string>

#include "ChildProcess.h"

namespace quillora::testing {

class Terminal {
public:
    // Whether it serves the accessibility bus of the session bus in DBUS_SESSION_BUS_ADDRESS
    // (the test's own), or finds no session bus at all.
    enum class Accessibility { off, on };

    // `program` is the emulator's command ("xterm", "lxterminal"); the file goes into `folder`.
    // Throws when its window does not show within 20 s.
    Terminal(const std::string& program, const std::filesystem::path& folder,
             Accessibility accessibility = Accessibility::off);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Gives the window the keyboard focus; true once it has it.
    bool takeFocus();
    // What `cat` has written so far.
    std::string received() const;
    unsigned long windowId() const { return window_; }

private:
    std::filesystem::path output_;
    std::unique_ptr<ChildProcess> process_;
    unsigned long window_ = 0;
};

}  // namespace quillora::testing
