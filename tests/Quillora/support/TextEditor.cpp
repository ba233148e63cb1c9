/*
 * Starts mousepad on one file as a separate instance, with no accessibility bridge and its
 * settings kept in memory, then waits up to 20 s for its window. Focus goes through xdotool, and
 * the saved text is read back from the file.
 */
#include "TextEditor.h"

#include <stdexcept>

#include "ProgramWindow.h"

namespace quillora::testing {

TextEditor::TextEditor(const std::filesystem::path& file) : file_(file) {
    ChildProcess::Options options;
    options.environment = {{"NO_AT_BRIDGE", "1"}, {"GSETTINGS_BACKEND", "memory"}};
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"mousepad", "--disable-server", file.string()}, options);
    window_ = waitForWindow("mousepad", std::chrono::seconds(20));
    if (window_ == 0) {
        throw std::runtime_error("TextEditor: mousepad did not show its window");
    }
}

TextEditor::~TextEditor() = default;

bool TextEditor::takeFocus() {
    return focusWindow(window_);
}

std::string TextEditor::saved() const {
    return fileContents(file_);
}

}  // namespace quillora::testing
