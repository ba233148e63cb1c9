// Dictations pasted into real programs of other toolkits, each of which asks for the clipboard its
// own way: a Qt line edit (stamped with the last event Qt handled), a Tk entry (naming no time),
// xterm (stamped with its key, from PRIMARY), and a program that reads the clipboard through a
// process it runs for the purpose. Each is given its dictation at once, late (stopped past the
// restore's fallback) and busy (its event loop held while our keystroke and other events come):
// it gets the dictation once, never the user's clipboard, and nobody is told that a text that was
// typed was not.

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "PrivateHome.h"
#include "ProgramWindow.h"
#include "Receiver.h"
#include "WaitFor.h"
#include "quillora/text/TextInserter.h"

// Xlib's macros clash with Qt's names: it comes after every Qt header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::PrivateHome;
using testing::processEvents;
using testing::waitFor;

constexpr const char* kUsersClipboard = "a password";

// Changes a property on the window from a connection of the test's own: the program gets an event
// with a time later than anything before it.
void touchWindow(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    const Atom atom = XInternAtom(display, "QUILLORA_TEST_TOUCH", False);
    XChangeProperty(display, window, atom, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XSync(display, False);
    XCloseDisplay(display);
}

// A program whose window takes a paste, and what it shows.
class Program {
public:
    enum class Kind { qt, tk, xterm, helper };

    // `helperLate`: how late the program that reads through a helper runs it.
    Program(Kind kind, const std::filesystem::path& folder, std::chrono::milliseconds busy,
            std::chrono::milliseconds helperLate = {})
        : kind_(kind), output_(folder / "xterm.out") {
        const std::string ms = std::to_string(busy.count());
        ChildProcess::Options options;
        options.captureStandardOutput = kind != Kind::xterm;
        options.environment = {{"QT_QPA_PLATFORM", "xcb"}, {"NO_AT_BRIDGE", "1"}};
        std::vector<std::string> argv;
        switch (kind) {
            case Kind::qt:
                argv = {QUILLORA_TEST_LINE_EDIT, ms};
                break;
            case Kind::tk:
                argv = {"/usr/bin/python3", QUILLORA_TEST_TK_ENTRY, ms};
                break;
            case Kind::helper:
                argv = {"/usr/bin/python3", QUILLORA_TEST_TK_ENTRY, ms, "--helper",
                        std::to_string(helperLate.count())};
                break;
            case Kind::xterm:
                // Raw, so that what is pasted reaches the file without a line's end.
                argv = {"xterm", "-e", "sh", "-c",
                        "stty raw -echo; exec cat > '" + output_.string() + "'"};
                break;
        }
        process_ = std::make_unique<ChildProcess>(argv, options);
        if (kind != Kind::xterm && process_->readLine(20s) != "ready") {
            throw std::runtime_error("the program did not show its window");
        }
        window_ = testing::waitForWindow(kind == Kind::qt      ? "quillora-test-line-edit"
                                         : kind == Kind::xterm ? "xterm"
                                                               : "quillora-test-tk-entry",
                                         20s);
        if (window_ == 0 ||
            (kind == Kind::xterm && !waitFor([&] { return std::filesystem::exists(output_); }))) {
            throw std::runtime_error("the program did not show its window");
        }
    }

    bool takeFocus() const { return testing::focusWindow(window_); }
    unsigned long window() const { return window_; }

    // Holds its event loop for the time it was started with, and returns once it is held.
    void busy() {
        if (kind_ == Kind::xterm) {
            stop();
            return;
        }
        kill(process_->pid(), SIGUSR1);
        while (const auto line = process_->readLine(10s)) {
            if (*line == "busy") {
                return;
            }
            lines_.push_back(*line);
        }
    }
    void stop() { kill(process_->pid(), SIGSTOP); }
    void resume() { kill(process_->pid(), SIGCONT); }

    // Every text it has shown, in order; for xterm, what reached its file.
    std::vector<std::string> shown() {
        if (kind_ == Kind::xterm) {
            const std::string text = testing::fileContents(output_);
            return text.empty() ? std::vector<std::string>{} : std::vector<std::string>{text};
        }
        while (const auto line = process_->readLine(10ms)) {
            lines_.push_back(*line);
        }
        return lines_;
    }

private:
    Kind kind_;
    std::filesystem::path output_;
    std::unique_ptr<ChildProcess> process_;
    unsigned long window_ = 0;
    std::vector<std::string> lines_;
};

enum class Timing { plain, late, busy };

struct Case {
    const char* name;
    Program::Kind program;
    Timing timing;
    std::chrono::milliseconds held;      // busy or stopped for
    std::chrono::milliseconds fallback;  // the restore's
    std::chrono::milliseconds helperLate = {};
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class PasteIntoPrograms : public ::testing::TestWithParam<Case> {
protected:
    PrivateHome home_;
};

// The user's clipboard, owned by another program (xclip) until the dictation takes it.
std::unique_ptr<ChildProcess> userClipboard() {
    ChildProcess::Options options;
    options.standardInput = kUsersClipboard;
    auto owner = std::make_unique<ChildProcess>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-i"}, options);
    waitFor([] {
        // Its one line, which has no end of its own.
        return testing::runProgram({"xclip", "-o", "-selection", "clipboard"}).output ==
               std::string(kUsersClipboard) + "\n";
    });
    return owner;
}

TEST_P(PasteIntoPrograms, GetsItsDictationOnceAndNeverTheUsersClipboard) {
    const Case c = GetParam();
    Program program(c.program, home_.path(), c.held, c.helperLate);
    ASSERT_TRUE(program.takeFocus());
    const auto owner = userClipboard();
    constexpr std::chrono::milliseconds kBound = 6s;
    TextInserter inserter(c.fallback, kBound);
    std::vector<QString> kept;
    QObject::connect(&inserter, &TextInserter::textKept,
                     [&kept](const QString& text) { kept.push_back(text); });

    const std::string dictation = "Dictated into a real program.";
    if (c.timing == Timing::busy) {
        program.busy();
    } else if (c.timing == Timing::late) {
        program.stop();
    }
    const auto sent = std::chrono::steady_clock::now();
    inserter.insert(QString::fromStdString(dictation));
    if (c.timing != Timing::plain) {
        // Other events come meanwhile: a busy toolkit names the last it handled.
        waitFor([&] { return std::chrono::steady_clock::now() - sent >= c.held / 2; }, 10s,
                processEvents);
        touchWindow(program.window());
        waitFor([&] { return std::chrono::steady_clock::now() - sent >= c.held; }, 10s,
                processEvents);
        program.resume();
    }
    EXPECT_TRUE(waitFor(
        [&] {
            const auto shown = program.shown();
            return !shown.empty() && shown.back() == dictation;
        },
        20s, processEvents))
        << ::testing::PrintToString(program.shown());
    // Past the bound: nothing told, the user's clipboard back.
    waitFor([&] { return std::chrono::steady_clock::now() - sent > kBound + 500ms; }, 20s,
            processEvents);
    EXPECT_TRUE(kept.empty()) << kept.front().toStdString();
    for (const std::string& text : program.shown()) {
        EXPECT_EQ(text.find(kUsersClipboard), std::string::npos) << text;
    }
    EXPECT_EQ(program.shown(), std::vector<std::string>{dictation});
    EXPECT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 10s, processEvents));
    // Asked of this very process, which answers while it waits.
    ChildProcess::Options capture;
    capture.captureStandardOutput = true;
    ChildProcess reader({"xclip", "-o", "-selection", "clipboard"}, capture);
    EXPECT_TRUE(waitFor([&] { return !reader.running(); }, 10s, processEvents));
    EXPECT_EQ(reader.readLine(1s), kUsersClipboard);
}

using Kind = Program::Kind;
INSTANTIATE_TEST_SUITE_P(
    Real, PasteIntoPrograms,
    ::testing::Values(Case{"Qt_plain", Kind::qt, Timing::plain, 0ms, 3s},
                      Case{"Qt_late", Kind::qt, Timing::late, 2500ms, 500ms},
                      Case{"Qt_busy_1500ms_within_the_fallback", Kind::qt, Timing::busy, 1500ms,
                           3s},
                      Case{"Qt_busy_2500ms", Kind::qt, Timing::busy, 2500ms, 500ms},
                      Case{"Qt_busy_past_the_fallback", Kind::qt, Timing::busy, 4s, 3s},
                      Case{"Tk_plain", Kind::tk, Timing::plain, 0ms, 3s},
                      Case{"Tk_late", Kind::tk, Timing::late, 2500ms, 500ms},
                      Case{"Tk_busy", Kind::tk, Timing::busy, 2500ms, 500ms},
                      Case{"xterm_plain", Kind::xterm, Timing::plain, 0ms, 3s},
                      Case{"xterm_late", Kind::xterm, Timing::late, 2500ms, 500ms},
                      Case{"xterm_busy", Kind::xterm, Timing::busy, 1500ms, 3s},
                      Case{"helper_at_once", Kind::helper, Timing::plain, 0ms, 3s},
                      Case{"helper_late", Kind::helper, Timing::plain, 0ms, 500ms, 1500ms}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillora
