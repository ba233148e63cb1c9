// Text insertion on a private X server: the receiver window gets the text through the clipboard
// and a synthetic Control+V, and the clipboard gets back what another client offered before.

#include <QBuffer>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "KeyboardDevice.h"
#include "PrivateHome.h"
#include "Receiver.h"
#include "SessionBus.h"
#include "Terminal.h"
#include "WaitFor.h"
#include "quillora/text/TextInserter.h"

// Xlib's macros clash with Qt's names: it comes after every Qt header.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::PrivateHome;
using testing::processEvents;
using testing::Receiver;
using testing::waitFor;

// Another X client with a window of its own, whose events a thread of its own hands to
// handle() until the object goes; idle() runs between them, every few milliseconds.
class OtherClient {
public:
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;

    unsigned long window() const { return window_; }

protected:
    OtherClient(unsigned width, unsigned height) : display_(XOpenDisplay(nullptr)) {
        if (!display_) {
            throw std::runtime_error("no X display for another client");
        }
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, width, height, 0,
                                      0, 0);
    }
    // The derived class's members go before ours: it stops the thread first.
    virtual ~OtherClient() {
        stop();
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }

    void start() {
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                idle();
                if (XPending(display_) == 0) {
                    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
                    poll(&fd, 1, 20);
                    continue;
                }
                XEvent event;
                XNextEvent(display_, &event);
                handle(event);
            }
        });
    }
    void stop() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
    }
    virtual void handle(XEvent& event) = 0;
    virtual void idle() {}

    Display* display_;
    Window window_ = 0;

private:
    std::jthread thread_;
};

// Another X client that owns the clipboard (or another selection) and offers fixed formats
// (target name -> bytes) until a third client takes the selection or it is destroyed.
class ForeignClipboard : public OtherClient {
public:
    explicit ForeignClipboard(const std::map<std::string, std::string>& formats,
                              const char* selection = "CLIPBOARD")
        : OtherClient(1, 1), formats_(formats) {
        clipboard_ = XInternAtom(display_, selection, False);
        targets_ = XInternAtom(display_, "TARGETS", False);
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        XSync(display_, False);
        if (XGetSelectionOwner(display_, clipboard_) != window_) {
            throw std::runtime_error("ForeignClipboard: could not take the clipboard");
        }
        start();
    }
    ~ForeignClipboard() override { stop(); }

    bool lost() const { return lost_; }

private:
    void handle(XEvent& event) override {
        if (event.type == SelectionClear) {
            lost_ = true;
        } else if (event.type == SelectionRequest) {
            answer(event.xselectionrequest);
        }
    }

    void answer(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = request.display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = request.property != None ? request.property : request.target;
        if (request.target == targets_) {
            std::vector<Atom> atoms{targets_};
            for (const auto& [name, data] : formats_) {
                atoms.push_back(XInternAtom(display_, name.c_str(), False));
            }
            XChangeProperty(display_, request.requestor, reply.property, XA_ATOM, 32,
                            PropModeReplace, reinterpret_cast<unsigned char*>(atoms.data()),
                            static_cast<int>(atoms.size()));
        } else {
            char* name = XGetAtomName(display_, request.target);
            const auto format = formats_.find(name ? name : "");
            if (name) {
                XFree(name);
            }
            if (format == formats_.end()) {
                reply.property = None;
            } else {
                XChangeProperty(display_, request.requestor, reply.property, request.target, 8,
                                PropModeReplace,
                                reinterpret_cast<const unsigned char*>(format->second.data()),
                                static_cast<int>(format->second.size()));
            }
        }
        XSendEvent(display_, request.requestor, False, NoEventMask,
                   reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
    }

    std::map<std::string, std::string> formats_;
    Atom clipboard_ = 0;
    Atom targets_ = 0;
    std::atomic<bool> lost_{false};
};

// A window of another X client that pastes as a busy application does: its Control+V arrives,
// and it fetches the clipboard only a while later.
class SlowWindow : public OtherClient {
public:
    explicit SlowWindow(std::chrono::milliseconds lateBy) : OtherClient(200, 100), lateBy_(lateBy) {
        XClassHint hint{const_cast<char*>("slow"), const_cast<char*>("Slow")};
        XSetClassHint(display_, window_, &hint);
        XSelectInput(display_, window_, KeyPressMask | PropertyChangeMask | ExposureMask);
        XMapRaised(display_, window_);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        utf8_ = XInternAtom(display_, "UTF8_STRING", False);
        property_ = XInternAtom(display_, "SLOW_PASTE", False);
        incr_ = XInternAtom(display_, "INCR", False);
        XSync(display_, False);
        start();
    }
    ~SlowWindow() override { stop(); }

    bool takeFocus() {
        return waitFor([&] {
            Display* display = XOpenDisplay(nullptr);
            XSetInputFocus(display, window_, RevertToParent, CurrentTime);
            Window focus = 0;
            int revert = 0;
            XGetInputFocus(display, &focus, &revert);
            XCloseDisplay(display);
            return focus == window_;
        });
    }
    // What its paste got, once it has fetched it.
    std::optional<std::string> pasted() const {
        std::lock_guard lock(mutex_);
        return pasted_;
    }

private:
    void idle() override {
        if (fetchAt_ && std::chrono::steady_clock::now() >= *fetchAt_) {
            fetchAt_.reset();
            XConvertSelection(display_, clipboard_, utf8_, property_, window_, CurrentTime);
            XFlush(display_);
        }
    }

    void handle(XEvent& event) override {
        if (event.type == KeyPress && (event.xkey.state & ControlMask) &&
            XLookupKeysym(&event.xkey, 0) == XK_v) {
            fetchAt_ = std::chrono::steady_clock::now() + lateBy_;
        } else if (event.type == SelectionNotify && event.xselection.property != None) {
            std::string value;
            if (takeProperty(value) == incr_) {
                // Pieces follow, each once we have taken the last; an empty one ends it.
                incoming_ = std::string();
            } else {
                std::lock_guard lock(mutex_);
                pasted_ = std::move(value);
            }
        } else if (event.type == PropertyNotify && incoming_ && event.xproperty.atom == property_ &&
                   event.xproperty.state == PropertyNewValue) {
            std::string piece;
            takeProperty(piece);
            if (piece.empty()) {
                std::lock_guard lock(mutex_);
                pasted_ = std::exchange(incoming_, std::nullopt);
            } else {
                *incoming_ += piece;
            }
        }
    }

    // Reads our property whole and deletes it; its type.
    Atom takeProperty(std::string& value) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, window_, property_, 0, 1 << 24, True, AnyPropertyType, &type,
                           &format, &items, &after, &data);
        if (data) {
            value.assign(reinterpret_cast<char*>(data), items * (format / 8));
            XFree(data);
        }
        return type;
    }

    std::chrono::milliseconds lateBy_;
    Atom clipboard_ = 0;
    Atom utf8_ = 0;
    Atom property_ = 0;
    Atom incr_ = 0;
    // The thread's own.
    std::optional<std::chrono::steady_clock::time_point> fetchAt_;
    std::optional<std::string> incoming_;  // an INCR transfer under way
    mutable std::mutex mutex_;
    std::optional<std::string> pasted_;
};

unsigned long clipboardOwner() {
    Display* display = XOpenDisplay(nullptr);
    const Window owner = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False));
    XCloseDisplay(display);
    return owner;
}

// What another client gets when it asks the clipboard (or another selection) for `target`, or
// nothing when the request fails. The event loop runs meanwhile: the owner may be this very
// process.
std::optional<std::string> readClipboard(const PrivateHome& home, const std::string& target,
                                         const std::string& selection = "clipboard") {
    const auto file = home.path() / "clipboard.out";
    std::filesystem::remove(file);
    ChildProcess reader({"sh", "-c",
                         "exec xclip -o -selection " + selection + " -t '" + target + "' > '" +
                             file.string() + "'"});
    if (!waitFor([&] { return !reader.running(); }, 10s, processEvents) || reader.wait(0ms) != 0) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

std::string pngOfASmallPicture() {
    QImage image(8, 6, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    image.setPixel(3, 2, qRgb(250, 10, 10));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

class TextInserterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(receiver_.takeFocus()); }

    PrivateHome home_;
    Receiver receiver_;
};

TEST_F(TextInserterTest, PastesIntoTheFocusedWindowAndPutsTheClipboardBack) {
    const std::string png = pngOfASmallPicture();
    ForeignClipboard before(std::map<std::string, std::string>{
        {"UTF8_STRING", "what the user copied"}, {"image/png", png}});

    // A restore far off, so that the marks are read while our text is still on the clipboard
    // however slowly this machine runs; letting go of the inserter restores at once.
    auto inserter = std::make_unique<TextInserter>(std::chrono::hours{1});
    inserter->insert(QStringLiteral("Dictated words."));
    EXPECT_TRUE(receiver_.waitForText("Dictated words.")) << receiver_.text().toStdString();
    EXPECT_TRUE(before.lost());
    // Clipboard managers are told not to keep it.
    EXPECT_EQ(readClipboard(home_, TextInserter::transientType), "");
    EXPECT_EQ(readClipboard(home_, TextInserter::passwordManagerHintType), "secret");
    EXPECT_TRUE(inserter->restorePending());
    inserter.reset();

    // Now this process serves both formats to the others.
    EXPECT_NE(clipboardOwner(), before.window());
    EXPECT_EQ(readClipboard(home_, "UTF8_STRING"), "what the user copied");
    EXPECT_EQ(readClipboard(home_, "image/png"), png);
    EXPECT_EQ(receiver_.text(), QStringLiteral("Dictated words."));
}

TEST_F(TextInserterTest, AnEmptyClipboardIsLeftEmpty) {
    ASSERT_EQ(clipboardOwner(), 0u);
    TextInserter inserter;
    inserter.insert(QStringLiteral("words"));
    EXPECT_TRUE(receiver_.waitForText("words"));
    EXPECT_NE(clipboardOwner(), 0u);
    EXPECT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 10s, processEvents));
    EXPECT_EQ(clipboardOwner(), 0u);
}

// Two dictations within the delay: the second snapshot would be the first dictation's text. The
// delays below are long enough for a busy machine to get through the steps inside them.
TEST_F(TextInserterTest, ASecondPasteKeepsTheFirstSnapshot) {
    ForeignClipboard before(std::map<std::string, std::string>{{"UTF8_STRING", "the user's text"}});
    TextInserter inserter(5s);
    inserter.insert(QStringLiteral("first "));
    ASSERT_TRUE(receiver_.waitForText("first "));
    ASSERT_TRUE(inserter.restorePending());
    inserter.insert(QStringLiteral("second"));
    EXPECT_TRUE(receiver_.waitForText("first second")) << receiver_.text().toStdString();
    EXPECT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 20s, processEvents));
    EXPECT_EQ(readClipboard(home_, "UTF8_STRING"), "the user's text");
}

// A copy made elsewhere during the delay is what the user wants on the clipboard now.
TEST_F(TextInserterTest, ACopyMadeMeanwhileIsLeftAlone) {
    ForeignClipboard before(std::map<std::string, std::string>{{"UTF8_STRING", "older text"}});
    TextInserter inserter(5s);
    inserter.insert(QStringLiteral("dictated"));
    ASSERT_TRUE(receiver_.waitForText("dictated"));
    const unsigned long ours = clipboardOwner();

    ChildProcess::Options input;
    input.standardInput = "copied meanwhile";
    ChildProcess copier({"xclip", "-selection", "clipboard", "-i", "-quiet"}, input);
    ASSERT_TRUE(waitFor([&] { return clipboardOwner() != ours; }, 10s, processEvents));
    ASSERT_TRUE(inserter.restorePending());
    EXPECT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 20s, processEvents));
    EXPECT_EQ(readClipboard(home_, "UTF8_STRING"), "copied meanwhile");
}

// Two dictations in a row into one window read as two sentences; another window starts afresh,
// and a dictation there in between does not make the first window forget where its text ends.
TEST_F(TextInserterTest, ASecondDictationIntoTheSameWindowIsSetApartByABlank) {
    TextInserter inserter;
    inserter.insert(QStringLiteral("Red blue Saturday."));
    ASSERT_TRUE(receiver_.waitForText("Red blue Saturday."));
    inserter.insert(QStringLiteral("Two two eight three."));
    EXPECT_TRUE(receiver_.waitForText("Red blue Saturday. Two two eight three."))
        << receiver_.text().toStdString();

    Receiver other(QStringLiteral("Other"));
    ASSERT_TRUE(other.takeFocus());
    inserter.insert(QStringLiteral("Elsewhere."));
    EXPECT_TRUE(other.waitForText("Elsewhere."));
    EXPECT_EQ(other.text(), QStringLiteral("Elsewhere."));

    ASSERT_TRUE(receiver_.takeFocus());
    inserter.insert(QStringLiteral("Back again."));
    EXPECT_TRUE(receiver_.waitForText("Red blue Saturday. Two two eight three. Back again."))
        << receiver_.text().toStdString();
}

// Control+V is quoted-insert in a terminal: the text would be lost and the user's next key taken
// literally. Each terminal gets its own paste, and the key typed after it ends the line as usual.
TEST_F(TextInserterTest, TerminalsGetTheirOwnPasteAndTheNextKeyIsOrdinary) {
    constexpr unsigned kReturn = 36;
    testing::KeyboardDevice keyboard;
    for (const std::string program : {"xterm", "lxterminal"}) {
        SCOPED_TRACE(program);
        testing::Terminal terminal(program, home_.path());
        ASSERT_TRUE(terminal.takeFocus());
        ForeignClipboard clipboard(
            std::map<std::string, std::string>{{"UTF8_STRING", "copied by the user"}});
        ForeignClipboard selection(
            std::map<std::string, std::string>{{"UTF8_STRING", "selected by the user"}}, "PRIMARY");

        TextInserter inserter;
        inserter.insert(QStringLiteral("Dictated into a terminal."));
        ASSERT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 10s, processEvents));
        keyboard.tap(kReturn);
        EXPECT_TRUE(waitFor([&] { return terminal.received() == "Dictated into a terminal.\n"; },
                            10s, processEvents))
            << terminal.received();

        // Xterm pastes the PRIMARY selection: it held our text for the paste and has the user's
        // back; the others paste the clipboard and PRIMARY is left alone.
        EXPECT_EQ(selection.lost(), program == "xterm");
        EXPECT_EQ(readClipboard(home_, "UTF8_STRING"), "copied by the user");
        EXPECT_EQ(readClipboard(home_, "UTF8_STRING", "primary"), "selected by the user");
    }
}

// A busy window fetches the text long after its Control+V: the clipboard holds the dictation
// until then, and the user's text after. A text too long for one request comes in pieces (INCR).
TEST_F(TextInserterTest, AWindowThatFetchesLateGetsTheDictationAndTheUserTheirText) {
    const std::string longText = [] {
        std::string text;
        while (text.size() < 17'000'000) {
            text += "A dictation that goes on. ";
        }
        return text;
    }();
    for (const std::string& dictated : {std::string("Dictated slowly."), longText}) {
        SCOPED_TRACE(dictated.size());
        SlowWindow slow(2s);
        ASSERT_TRUE(slow.takeFocus());
        ForeignClipboard before(std::map<std::string, std::string>{{"UTF8_STRING", "a password"}});
        TextInserter inserter;
        inserter.insert(QString::fromStdString(dictated));
        EXPECT_TRUE(waitFor([&] { return slow.pasted().has_value(); }, 20s, processEvents));
        EXPECT_TRUE(slow.pasted() == dictated) << slow.pasted().value_or("(nothing)").size();
        EXPECT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 20s, processEvents));
        EXPECT_EQ(readClipboard(home_, "UTF8_STRING"), "a password");
    }
}

// The keycodes that type anything, and the active group, of the display's keyboard now.
std::pair<int, int> keyboardNow() {
    Display* display = XOpenDisplay(nullptr);
    int first = 0;
    int last = 0;
    XDisplayKeycodes(display, &first, &last);
    int perKey = 0;
    KeySym* symbols =
        XGetKeyboardMapping(display, static_cast<KeyCode>(first), last - first + 1, &perKey);
    int typing = 0;
    for (int key = 0; key <= last - first; ++key) {
        for (int level = 0; level < perKey; ++level) {
            if (symbols[key * perKey + level] != NoSymbol) {
                ++typing;
                break;
            }
        }
    }
    XFree(symbols);
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    XCloseDisplay(display);
    return {typing, state.group};
}

// Layouts without Latin letters: where another group has "v", the paste uses it for the moment;
// where none has, a key that types nothing gets "v" for the paste and nothing again afterwards.
TEST_F(TextInserterTest, PastesUnderLayoutsWithoutLatinLetters) {
    for (const std::string layout : {"ru", "ru,us"}) {
        SCOPED_TRACE(layout);
        ASSERT_EQ(testing::runProgram({"setxkbmap", "-layout", layout}).exitCode, 0);
        const std::pair<int, int> before = keyboardNow();
        ASSERT_EQ(before.second, 0);
        Receiver field(QString::fromStdString(layout));
        for (const std::string program : {"", "lxterminal"}) {
            SCOPED_TRACE(program);
            std::unique_ptr<testing::Terminal> terminal;
            if (program.empty()) {
                ASSERT_TRUE(field.takeFocus());
            } else {
                terminal = std::make_unique<testing::Terminal>(program, home_.path());
                ASSERT_TRUE(terminal->takeFocus());
            }
            bool told = false;
            TextInserter inserter;
            QObject::connect(&inserter, &TextInserter::keystrokeUnavailable, [&] { told = true; });
            inserter.insert(QStringLiteral("Written in Latin."));
            if (program.empty()) {
                EXPECT_TRUE(field.waitForText("Written in Latin.")) << field.text().toStdString();
            } else {
                // The terminal's line ends with a Return in the active layout.
                ASSERT_TRUE(
                    waitFor([&] { return !inserter.restorePending(); }, 20s, processEvents));
                testing::KeyboardDevice().tap(36);
                EXPECT_TRUE(waitFor([&] { return terminal->received() == "Written in Latin.\n"; },
                                    10s, processEvents))
                    << terminal->received();
            }
            EXPECT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 20s, processEvents));
            EXPECT_FALSE(told);
        }
        EXPECT_EQ(keyboardNow(), before);
    }
    ASSERT_EQ(testing::runProgram({"setxkbmap", "-layout", "us"}).exitCode, 0);
}

// Without a key for "v" and without a key to spare for it, nothing can paste: the text stays on
// the clipboard for the user, who is told.
TEST_F(TextInserterTest, WithoutAnyKeyForThePasteTheTextStaysOnTheClipboard) {
    ASSERT_EQ(testing::runProgram({"setxkbmap", "-layout", "ru"}).exitCode, 0);
    Display* display = XOpenDisplay(nullptr);
    int first = 0;
    int last = 0;
    XDisplayKeycodes(display, &first, &last);
    for (int key = first; key <= last; ++key) {
        KeySym symbol = NoSymbol;
        if (XkbKeycodeToKeysym(display, static_cast<KeyCode>(key), 0, 0) == NoSymbol) {
            symbol = XK_F35;
            XChangeKeyboardMapping(display, key, 1, &symbol, 1);
        }
    }
    XCloseDisplay(display);
    ForeignClipboard before(std::map<std::string, std::string>{{"UTF8_STRING", "older text"}});

    bool told = false;
    TextInserter inserter;
    QObject::connect(&inserter, &TextInserter::keystrokeUnavailable, [&] { told = true; });
    inserter.insert(QStringLiteral("Kept for the user."));
    EXPECT_TRUE(waitFor([&] { return told; }, 10s, processEvents));
    EXPECT_FALSE(inserter.restorePending());
    EXPECT_EQ(readClipboard(home_, "UTF8_STRING"), "Kept for the user.");
    EXPECT_EQ(receiver_.text(), QString());
    ASSERT_EQ(testing::runProgram({"setxkbmap", "-layout", "us"}).exitCode, 0);
}

// What the user typed after a dictation decides the blank before the next: none at the start
// of a cleared field or of a line, nor after a blank they typed.
TEST_F(TextInserterTest, TheBlankFollowsWhatWasTypedSince) {
    constexpr unsigned kControl = 37;
    constexpr unsigned kA = 38;
    constexpr unsigned kBackSpace = 22;
    constexpr unsigned kReturn = 36;
    constexpr unsigned kSpace = 65;
    const struct {
        const char* name;
        std::vector<std::vector<unsigned>> chords;  // each pressed in order, released after
        QString typed;                              // what the field shows after them
        QString expected;
    } cases[] = {
        {"a cleared field", {{kControl, kA}, {kBackSpace}}, "", "Two two eight."},
        {"after Return", {{kReturn}}, "Red blue Saturday.\n", "Red blue Saturday.\nTwo two eight."},
        {"after a typed blank",
         {{kSpace}},
         "Red blue Saturday. ",
         "Red blue Saturday. Two two eight."},
        {"after other text", {{kA}}, "Red blue Saturday.a", "Red blue Saturday.a Two two eight."},
    };
    testing::KeyboardDevice keyboard;
    TextInserter inserter;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver field(QString::fromLatin1(c.name));
        ASSERT_TRUE(field.takeFocus());
        inserter.insert(QStringLiteral("Red blue Saturday."));
        ASSERT_TRUE(field.waitForText("Red blue Saturday."));
        for (const auto& chord : c.chords) {
            for (unsigned key : chord) {
                keyboard.press(key);
            }
            for (auto key = chord.rbegin(); key != chord.rend(); ++key) {
                keyboard.release(*key);
            }
        }
        ASSERT_TRUE(waitFor([&] { return field.text() == c.typed; }, 10s, processEvents))
            << field.text().toStdString();
        inserter.insert(QStringLiteral("Two two eight."));
        EXPECT_TRUE(waitFor([&] { return field.text() == c.expected; }, 10s, processEvents))
            << field.text().toStdString();
    }
}

// A window that tells assistive technologies what stands before its caret decides the blank,
// also where typed keys cannot follow the caret (after a click).
TEST_F(TextInserterTest, TheBlankFollowsWhatTheWindowSaysStandsBeforeTheCaret) {
    testing::SessionBus bus(home_, {.keyring = false});
    testing::ChildProcess accessibility(
        {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    ASSERT_TRUE(waitFor([] {
        return testing::runProgram({"gdbus", "call", "--session", "--dest", "org.a11y.Bus",
                                    "--object-path", "/org/a11y/bus", "--method",
                                    "org.a11y.Bus.GetAddress"})
                   .exitCode == 0;
    }));
    testing::Terminal terminal("lxterminal", home_.path(), testing::Terminal::Accessibility::on);
    ASSERT_TRUE(terminal.takeFocus());
    TextInserter inserter;
    inserter.insert(QStringLiteral("Red blue Saturday."));
    ASSERT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 20s, processEvents));
    ASSERT_EQ(testing::runProgram({"xdotool", "click", "1"}).exitCode, 0);
    inserter.insert(QStringLiteral("Two two eight."));
    ASSERT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 20s, processEvents));
    testing::KeyboardDevice().tap(36);
    EXPECT_TRUE(
        waitFor([&] { return terminal.received() == "Red blue Saturday. Two two eight.\n"; }, 10s,
                processEvents))
        << terminal.received();
}

}  // namespace
}  // namespace quillora
