#include "TextEditor.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "WaitFor.h"

namespace quillora::testing {

namespace {

unsigned long firstWindow(const std::string& output) {
    std::istringstream lines(output);
    unsigned long window = 0;
    lines >> window;
    return window;
}

}  // namespace

TextEditor::TextEditor(const std::filesystem::path& file) : file_(file) {
    ChildProcess::Options options;
    options.environment = {{"NO_AT_BRIDGE", "1"}, {"GSETTINGS_BACKEND", "memory"}};
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"mousepad", "--disable-server", file.string()}, options);
    const bool shown = waitFor(
        [&] {
            window_ = firstWindow(
                runProgram({"xdotool", "search", "--onlyvisible", "--classname", "mousepad"})
                    .output);
            return window_ != 0;
        },
        std::chrono::seconds(20));
    if (!shown) {
        throw std::runtime_error("TextEditor: mousepad did not show its window");
    }
}

TextEditor::~TextEditor() = default;

bool TextEditor::takeFocus() {
    const std::string id = std::to_string(window_);
    return runProgram({"xdotool", "windowfocus", "--sync", id}).exitCode == 0 && waitFor([&] {
               return firstWindow(runProgram({"xdotool", "getwindowfocus"}).output) == window_;
           });
}

std::string TextEditor::saved() const {
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace quillora::testing
