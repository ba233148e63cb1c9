#pragma once

// Mousepad, Xfce's GTK text editor, on the test's display with one file open: a window whose text
// is typed into and pasted into as a GTK application takes it, and saved on Control+S for the test
// to read. No accessibility bus; its settings in memory. Stopped with the object. Uses $DISPLAY and
// the session bus of DBUS_SESSION_BUS_ADDRESS as they are at construction.

#include <filesystem>
#include <memory>
#include <string>

#include "ChildProcess.h"

namespace quillora::testing {

class TextEditor {
public:
    // Opens `file` (which must exist). Throws when its window does not show within 20 s.
    explicit TextEditor(const std::filesystem::path& file);
    ~TextEditor();
    TextEditor(const TextEditor&) = delete;
    TextEditor& operator=(const TextEditor&) = delete;

    // Gives the window the keyboard focus; true once it has it.
    bool takeFocus();
    // The file as last saved.
    std::string saved() const;
    ChildProcess& process() { return *process_; }

private:
    std::filesystem::path file_;
    std::unique_ptr<ChildProcess> process_;
    unsigned long window_ = 0;
};

}  // namespace quillora::testing
