// Text insertion on a private X server: the receiver window gets the text through the clipboard
// and a synthetic Control+V, and the clipboard gets back what another client offered before.

#include <QBuffer>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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
#include "TextEditor.h"
#include "WaitFor.h"
#include "WindowManager.h"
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

// Reads a window's property whole into `value` and deletes it; its type.
Atom takeWindowProperty(Display* display, Window window, Atom property, std::string& value) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, window, property, 0, 1 << 24, True, AnyPropertyType, &type, &format,
                       &items, &after, &data);
    if (data) {
        value.assign(reinterpret_cast<char*>(data), items * (format / 8));
        XFree(data);
    }
    return type;
}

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
// (target name -> bytes) until a third client takes the selection or it is destroyed. It never
// answers for the format named `unanswered`.
class ForeignClipboard : public OtherClient {
public:
    explicit ForeignClipboard(const std::map<std::string, std::string>& formats,
                              const char* selection = "CLIPBOARD", std::string unanswered = {})
        : OtherClient(1, 1), formats_(formats), unanswered_(std::move(unanswered)) {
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
    // The targets asked of it, in order.
    std::vector<std::string> requested() const {
        std::lock_guard lock(mutex_);
        return requested_;
    }
    bool wasAsked(const std::string& target) const {
        const std::vector<std::string> asked = requested();
        return std::find(asked.begin(), asked.end(), target) != asked.end();
    }

private:
    void handle(XEvent& event) override {
        if (event.type == SelectionClear) {
            lost_ = true;
        } else if (event.type == SelectionRequest) {
            char* name = XGetAtomName(display_, event.xselectionrequest.target);
            const std::string target = name ? name : "";
            if (name) {
                XFree(name);
            }
            {
                std::lock_guard lock(mutex_);
                requested_.push_back(target);
            }
            if (target != unanswered_) {
                answer(event.xselectionrequest);
            }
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
    std::string unanswered_;
    Atom clipboard_ = 0;
    Atom targets_ = 0;
    std::atomic<bool> lost_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requested_;
};

// A window of another X client that pastes as an application does: on each Control+V it fetches
// the clipboard, `lateBy` later (as a busy application does), and not while the test holds its
// fetches. One fetch at a time, in the order of the keystrokes. It asks for the formats it
// takes in turn, each refused one for the next (text by default). A `stamped` one names the time
// of the key press in its requests, as toolkits do; else the time of the request.
class FetchingWindow : public OtherClient {
public:
    explicit FetchingWindow(std::chrono::milliseconds lateBy = {},
                            const std::vector<std::string>& formats = {"UTF8_STRING"},
                            bool stamped = false)
        : OtherClient(200, 100), lateBy_(lateBy), stamped_(stamped) {
        XClassHint hint{const_cast<char*>("fetching"), const_cast<char*>("Fetching")};
        XSetClassHint(display_, window_, &hint);
        XSelectInput(display_, window_, KeyPressMask | PropertyChangeMask | ExposureMask);
        XMapRaised(display_, window_);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        for (const std::string& format : formats) {
            formats_.push_back(XInternAtom(display_, format.c_str(), False));
        }
        property_ = XInternAtom(display_, "FETCHED_PASTE", False);
        incr_ = XInternAtom(display_, "INCR", False);
        XSync(display_, False);
        start();
    }
    ~FetchingWindow() override { stop(); }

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
    // What each paste got, once fetched.
    std::vector<std::string> pasted() const {
        std::lock_guard lock(mutex_);
        return pasted_;
    }
    int keystrokes() const { return keystrokes_; }
    void holdFetches(bool hold) { held_ = hold; }

private:
    void idle() override {
        if (!fetching_ && !held_ && !due_.empty() &&
            std::chrono::steady_clock::now() >= due_.front().first) {
            stamp_ = stamped_ ? due_.front().second : CurrentTime;
            due_.erase(due_.begin());
            fetching_ = true;
            ask(0);
        }
    }

    void ask(std::size_t format) {
        asking_ = format;
        XConvertSelection(display_, clipboard_, formats_[format], property_, window_, stamp_);
        XFlush(display_);
    }

    void handle(XEvent& event) override {
        if (event.type == KeyPress && (event.xkey.state & ControlMask) &&
            XLookupKeysym(&event.xkey, 0) == XK_v) {
            due_.emplace_back(std::chrono::steady_clock::now() + lateBy_, event.xkey.time);
            ++keystrokes_;
        } else if (event.type == SelectionNotify) {
            std::string value;
            if (event.xselection.property == None && asking_ + 1 < formats_.size()) {
                ask(asking_ + 1);
            } else if (event.xselection.property == None) {
                fetched("(refused)");
            } else if (takeProperty(value) == incr_) {
                // Pieces follow, each once we have taken the last; an empty one ends it.
                incoming_ = std::string();
            } else {
                fetched(std::move(value));
            }
        } else if (event.type == PropertyNotify && incoming_ && event.xproperty.atom == property_ &&
                   event.xproperty.state == PropertyNewValue) {
            std::string piece;
            takeProperty(piece);
            if (piece.empty()) {
                fetched(*std::exchange(incoming_, std::nullopt));
            } else {
                *incoming_ += piece;
            }
        }
    }

    void fetched(std::string value) {
        fetching_ = false;
        std::lock_guard lock(mutex_);
        pasted_.push_back(std::move(value));
    }

    // Reads our property whole and deletes it; its type.
    Atom takeProperty(std::string& value) {
        return takeWindowProperty(display_, window_, property_, value);
    }

    std::chrono::milliseconds lateBy_;
    bool stamped_;
    Atom clipboard_ = 0;
    std::vector<Atom> formats_;
    Atom property_ = 0;
    Atom incr_ = 0;
    std::atomic<bool> held_{false};
    std::atomic<int> keystrokes_{0};
    // The thread's own: when each keystroke's fetch is due, and the key press's time.
    std::vector<std::pair<std::chrono::steady_clock::time_point, Time>> due_;
    Time stamp_ = CurrentTime;  // of the fetch under way
    bool fetching_ = false;
    std::size_t asking_ = 0;               // of formats_
    std::optional<std::string> incoming_;  // an INCR transfer under way
    mutable std::mutex mutex_;
    std::vector<std::string> pasted_;
};

bool selectionOwned(const char* selection) {
    Display* display = XOpenDisplay(nullptr);
    const bool owned = XGetSelectionOwner(display, XInternAtom(display, selection, False)) != 0;
    XCloseDisplay(display);
    return owned;
}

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

// An empty clipboard stays ours past the fallback, offering nothing, until a window that fetches
// late has its text: with nobody owning it the window would get nothing at all.
TEST_F(TextInserterTest, AnEmptyClipboardIsLeftEmptyOnceALateWindowHasItsText) {
    ASSERT_EQ(clipboardOwner(), 0u);
    FetchingWindow window;
    ASSERT_TRUE(window.takeFocus());
    TextInserter inserter(300ms);
    window.holdFetches(true);
    inserter.insert(QStringLiteral("Dictated."));
    ASSERT_TRUE(waitFor([&] { return window.keystrokes() == 1; }, 10s, processEvents));
    ASSERT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 10s, processEvents));
    EXPECT_NE(clipboardOwner(), 0u);
    EXPECT_EQ(readClipboard(home_, "UTF8_STRING"), std::nullopt);
    window.holdFetches(false);
    EXPECT_TRUE(waitFor([&] { return !window.pasted().empty(); }, 10s, processEvents));
    EXPECT_EQ(window.pasted(), std::vector<std::string>{"Dictated."});
    EXPECT_TRUE(waitFor([&] { return clipboardOwner() == 0; }, 10s, processEvents));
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
// until then, and the user's text after, as soon as the window has it (the fallback is an hour).
// A text too long for one request comes in pieces (INCR), whose end the restore may miss: there
// the fallback's usual time.
TEST_F(TextInserterTest, AWindowThatFetchesLateGetsTheDictationAndTheUserTheirText) {
    const std::string longText = [] {
        std::string text;
        while (text.size() < 17'000'000) {
            text += "A dictation that goes on. ";
        }
        return text;
    }();
    const std::pair<std::string, std::chrono::milliseconds> cases[] = {
        {"Dictated slowly.", std::chrono::hours(1)},
        {longText, TextInserter::defaultRestoreFallback},
    };
    for (const auto& [dictated, fallback] : cases) {
        SCOPED_TRACE(dictated.size());
        FetchingWindow slow(2s);
        ASSERT_TRUE(slow.takeFocus());
        ForeignClipboard before(std::map<std::string, std::string>{{"UTF8_STRING", "a password"}});
        TextInserter inserter(fallback);
        inserter.insert(QString::fromStdString(dictated));
        EXPECT_TRUE(waitFor([&] { return !slow.pasted().empty(); }, 20s, processEvents));
        EXPECT_TRUE(slow.pasted() == std::vector{dictated}) << slow.pasted().size();
        EXPECT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 20s, processEvents));
        EXPECT_EQ(readClipboard(home_, "UTF8_STRING"), "a password");
    }
}

// Two dictations that finish in the same turn of the event loop: the end of the window's fetch
// of the first comes to the event loop only once the second is pasted. It must not give the user
// their clipboard back under the second, which the window would then paste in its place; the
// clipboard comes back once, after the second.
TEST_F(TextInserterTest, AFetchsEndUndoesOnlyThePasteItWasFor) {
    FetchingWindow window;
    ASSERT_TRUE(window.takeFocus());
    ForeignClipboard before(std::map<std::string, std::string>{{"UTF8_STRING", "a password"}});
    TextInserter inserter(std::chrono::hours(1));
    inserter.holdTransferEnds();
    inserter.insert(QStringLiteral("First dictation."));
    ASSERT_TRUE(
        waitFor([&] { return !window.pasted().empty() && inserter.heldTransferEnds() == 1; }, 10s,
                processEvents));
    window.holdFetches(true);
    inserter.insert(QStringLiteral("Second dictation."));
    ASSERT_TRUE(waitFor([&] { return window.keystrokes() == 2; }, 10s, processEvents));

    inserter.releaseTransferEnds();  // the first fetch's end, late
    processEvents();
    EXPECT_TRUE(QGuiApplication::clipboard()->ownsClipboard());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral(" Second dictation."));
    window.holdFetches(false);
    // The clipboard's owner sees the fetch end as the window reads the text, a moment before
    // the window's thread notes what it read.
    EXPECT_TRUE(waitFor([&] { return !inserter.restorePending() && window.pasted().size() == 2; },
                        10s, processEvents));
    EXPECT_EQ(window.pasted(),
              (std::vector<std::string>{"First dictation.", " Second dictation."}));
    EXPECT_EQ(readClipboard(home_, "UTF8_STRING"), "a password");
}

// A window slower to fetch than the next dictation is to come gets each text, in turn: the next
// paste waits for its fetch rather than replace the text under it.
TEST_F(TextInserterTest, APasteWaitsForTheWindowToFetchTheOneBefore) {
    FetchingWindow window(std::chrono::milliseconds(300));
    ASSERT_TRUE(window.takeFocus());
    ForeignClipboard before(std::map<std::string, std::string>{{"UTF8_STRING", "a password"}});
    TextInserter inserter(std::chrono::hours(1));
    inserter.insert(QStringLiteral("First dictation."));
    ASSERT_TRUE(waitFor([&] { return window.keystrokes() == 1; }, 10s, processEvents));
    inserter.insert(QStringLiteral("Second dictation."));
    ASSERT_TRUE(waitFor([&] { return window.pasted().size() == 2; }, 10s, processEvents));
    EXPECT_EQ(window.pasted(),
              (std::vector<std::string>{"First dictation.", " Second dictation."}));
    EXPECT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 10s, processEvents));
    EXPECT_EQ(readClipboard(home_, "UTF8_STRING"), "a password");
}

// A window of this very process (a field of the settings window) gets the text from Qt without
// any X request: its reading the text counts as the fetch, and the next dictation does not wait
// for one that never comes (here the fallback is an hour).
TEST_F(TextInserterTest, AWindowOfOurOwnTakesTheNextDictationWithoutWaiting) {
    TextInserter inserter(std::chrono::hours(1));
    inserter.insert(QStringLiteral("First dictation."));
    ASSERT_TRUE(receiver_.waitForText("First dictation."));
    inserter.insert(QStringLiteral("Second dictation."));
    EXPECT_TRUE(receiver_.waitForText("First dictation. Second dictation."))
        << receiver_.text().toStdString();
}

// A window that fetches seconds after its Control+V (an editor indexing, a loaded browser tab, a
// remote machine's window), with more dictations finishing meanwhile: each text reaches it once
// and in order, never the user's clipboard, which comes back once, after the last fetch.
TEST_F(TextInserterTest, AWindowFetchingSecondsLateGetsEachDictationOnceInOrder) {
    const QString dictations[] = {"First dictation.", "Second dictation.", "Third dictation."};
    for (const std::chrono::milliseconds late : {1500ms, 3000ms}) {
        for (const std::size_t count : {2, 3}) {
            SCOPED_TRACE(std::to_string(late.count()) + " ms late, " + std::to_string(count) +
                         " dictations");
            FetchingWindow window(late);
            ASSERT_TRUE(window.takeFocus());
            ForeignClipboard before(
                std::map<std::string, std::string>{{"UTF8_STRING", "a password"}});
            // What the clipboard holds at each change made while it is ours.
            std::vector<std::string> held;
            QClipboard* clipboard = QGuiApplication::clipboard();
            const QMetaObject::Connection changes =
                QObject::connect(clipboard, &QClipboard::dataChanged, [&] {
                    const std::string now = clipboard->text().toStdString();
                    if (clipboard->ownsClipboard() && (held.empty() || held.back() != now)) {
                        held.push_back(now);
                    }
                });
            TextInserter inserter;
            inserter.insert(dictations[0]);
            ASSERT_TRUE(waitFor([&] { return window.keystrokes() == 1; }, 10s, processEvents));
            std::string expected = dictations[0].toStdString();
            for (std::size_t i = 1; i < count; ++i) {
                inserter.insert(dictations[i]);
                expected += " " + dictations[i].toStdString();
            }
            EXPECT_TRUE(waitFor(
                [&] {
                    return !inserter.restorePending() &&
                           window.pasted().size() == static_cast<std::size_t>(window.keystrokes());
                },
                30s, processEvents));
            QObject::disconnect(changes);
            std::string received;
            for (const std::string& paste : window.pasted()) {
                received += paste;
            }
            EXPECT_EQ(received, expected) << ::testing::PrintToString(window.pasted());
            EXPECT_EQ(std::count(held.begin(), held.end(), "a password"), 1)
                << ::testing::PrintToString(held);
            EXPECT_EQ(held.back(), "a password");
            EXPECT_EQ(readClipboard(home_, "UTF8_STRING"), "a password");
        }
    }
}

// A window that fetches only after the restore's fallback (a frozen editor, a browser tab under
// load, a remote desktop), with one dictation after another finishing while it has not fetched
// the one before: each keystroke gets its own dictation, once and in order, and never the user's
// clipboard, which every other client gets from the fallback on. The later rows name the key
// press's time in their requests, as toolkits do.
struct LateFetch {
    std::chrono::milliseconds late;
    std::size_t dictations;
    bool stamped;
    std::chrono::milliseconds secondLate = {};  // a second window's first fetch
};

void PrintTo(const LateFetch& c, std::ostream* out) {
    *out << c.late.count() << " ms late, " << c.dictations << " dictations"
         << (c.stamped ? ", stamped" : "");
    if (c.secondLate.count() != 0) {
        *out << ", the second window " << c.secondLate.count() << " ms late";
    }
}

std::string nameOf(const ::testing::TestParamInfo<LateFetch>& info) {
    const LateFetch& c = info.param;
    return std::to_string(c.late.count() / 1000) + "s_" + std::to_string(c.dictations) +
           "_dictations" + (c.stamped ? "_stamped" : "") +
           (c.secondLate.count() != 0
                ? "_second_" + std::to_string(c.secondLate.count() / 1000) + "s_late"
                : "");
}

class AWindowFetchingAfterTheFallback : public TextInserterTest,
                                        public ::testing::WithParamInterface<LateFetch> {};

TEST_P(AWindowFetchingAfterTheFallback, GetsEachDictationOnceInOrderAndOthersTheUsersClipboard) {
    const LateFetch c = GetParam();
    FetchingWindow window(c.late, {"UTF8_STRING"}, c.stamped);
    ASSERT_TRUE(window.takeFocus());
    ForeignClipboard before(std::map<std::string, std::string>{{"UTF8_STRING", "a password"}});
    TextInserter inserter;
    const std::string dictations[] = {"First dictation.", "Second dictation.", "Third dictation."};
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.dictations; ++i) {
        // Each comes once the one before was typed: it waits for that one's fetch, up to the
        // fallback, and goes without it.
        inserter.insert(QString::fromStdString(dictations[i]));
        ASSERT_TRUE(waitFor([&] { return window.keystrokes() == static_cast<int>(i + 1); }, 20s,
                            processEvents));
        expected.push_back((i == 0 ? "" : " ") + dictations[i]);
    }
    ASSERT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 30s, processEvents));
    EXPECT_EQ(readClipboard(home_, "UTF8_STRING"), "a password");
    EXPECT_TRUE(waitFor([&] { return window.pasted().size() == c.dictations; }, c.late + 30s,
                        processEvents));
    EXPECT_EQ(window.pasted(), expected);
    EXPECT_EQ(readClipboard(home_, "UTF8_STRING"), "a password");
}

INSTANTIATE_TEST_SUITE_P(LateBy, AWindowFetchingAfterTheFallback,
                         ::testing::Values(LateFetch{6s, 1, false}, LateFetch{6s, 2, false},
                                           LateFetch{6s, 3, false}, LateFetch{12s, 1, true},
                                           LateFetch{12s, 2, true}, LateFetch{12s, 3, true}),
                         nameOf);

// Gathers in `kept` the texts `inserter` tells it kept, in order.
void keepTold(TextInserter& inserter, std::vector<QString>& kept) {
    QObject::connect(&inserter, &TextInserter::textKept,
                     [&kept](const QString& text) { kept.push_back(text); });
}

// A window that has not fetched its text within the bound has it no more: the text is kept, and
// the window's request for that keystroke, when it comes at last, is refused in every format it
// asks rather than answered with the user's clipboard, whether or not it names the key's time.
// The user's own paste there afterwards gets their clipboard.
class AWindowFetchingPastTheBound : public TextInserterTest,
                                    public ::testing::WithParamInterface<bool> {};

TEST_P(AWindowFetchingPastTheBound, GetsNeitherItsTextNorTheUsersClipboard) {
    FetchingWindow window({}, {"UTF8_STRING", "STRING"}, GetParam());
    ASSERT_TRUE(window.takeFocus());
    ForeignClipboard before(std::map<std::string, std::string>{{"UTF8_STRING", "a password"}});
    TextInserter inserter(500ms, 2s);
    std::vector<QString> kept;
    keepTold(inserter, kept);
    window.holdFetches(true);
    inserter.insert(QStringLiteral("Dictated."));
    ASSERT_TRUE(waitFor([&] { return !kept.empty(); }, 20s, processEvents));
    EXPECT_EQ(kept, std::vector<QString>{"Dictated."});
    ASSERT_EQ(window.keystrokes(), 1);
    window.holdFetches(false);
    ASSERT_TRUE(waitFor([&] { return !window.pasted().empty(); }, 10s, processEvents));
    EXPECT_EQ(window.pasted(), std::vector<std::string>{"(refused)"});

    // A request naming no time is refused a moment longer: the user pastes again until it goes.
    EXPECT_TRUE(waitFor(
        [&] {
            const std::size_t fetched = window.pasted().size();
            return testing::runProgram({"xdotool", "key", "ctrl+v"}).exitCode == 0 &&
                   waitFor([&] { return window.pasted().size() > fetched; }, 10s, processEvents) &&
                   window.pasted().back() == "a password";
        },
        10s, processEvents));
    if (GetParam()) {
        EXPECT_EQ(window.pasted().size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, AWindowFetchingPastTheBound, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Stamped" : "NamingNoTime";
                         });

// The moment a window past the bound has its requests naming no time refused holds only while the
// clipboard has our text or the user's put back: a text of ours the user copied meanwhile (a
// dictation that was not typed) is pasted there at once.
TEST_F(TextInserterTest, AWindowPastTheBoundPastesATextOfOursTheUserCopiedSince) {
    FetchingWindow window({}, {"UTF8_STRING", "STRING"});
    ASSERT_TRUE(window.takeFocus());
    ForeignClipboard before(std::map<std::string, std::string>{{"UTF8_STRING", "a password"}});
    TextInserter inserter(500ms, 2s);
    bool kept = false;
    QObject::connect(&inserter, &TextInserter::textKept, [&] { kept = true; });
    window.holdFetches(true);
    inserter.insert(QStringLiteral("Dictated."));
    ASSERT_TRUE(waitFor([&] { return kept; }, 20s, processEvents));
    window.holdFetches(false);
    ASSERT_TRUE(waitFor([&] { return !window.pasted().empty(); }, 10s, processEvents));
    EXPECT_EQ(window.pasted(), std::vector<std::string>{"(refused)"});

    QGuiApplication::clipboard()->setText(QStringLiteral("Not typed."));
    ASSERT_EQ(testing::runProgram({"xdotool", "key", "ctrl+v"}).exitCode, 0);
    ASSERT_TRUE(waitFor([&] { return window.pasted().size() == 2; }, 10s, processEvents));
    EXPECT_EQ(window.pasted().back(), "Not typed.");
}

// A program with windows of its own on one connection to the server, pasting as a toolkit does:
// on each Control+V in one of its windows it fetches the clipboard's text, as late after the key
// as the test gives for that window's keystrokes in turn (the rest at once; `untilReleased` until
// release()), stamped with the key's time or naming none. It asks through a window that is none of
// those it shows, as toolkits do, on its own connection or on a second one of its own (a clipboard
// thread's). One fetch at a time, the one due first.
class PastingProgram {
public:
    static constexpr std::chrono::milliseconds untilReleased = std::chrono::hours(24);
    struct Options {
        std::vector<std::vector<std::chrono::milliseconds>> late;  // one list for each window
        bool stamped = true;
        bool secondConnection = false;
    };

    explicit PastingProgram(Options options)
        : options_(std::move(options)), display_(XOpenDisplay(nullptr)) {
        asking_ = options_.secondConnection ? XOpenDisplay(nullptr) : display_;
        if (!display_ || !asking_) {
            throw std::runtime_error("PastingProgram: no X display");
        }
        for (std::size_t i = 0; i < options_.late.size(); ++i) {
            const Window window =
                XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
            XClassHint hint{const_cast<char*>("pasting"), const_cast<char*>("Pasting")};
            XSetClassHint(display_, window, &hint);
            XSelectInput(display_, window, KeyPressMask);
            XMapRaised(display_, window);
            windows_.push_back(window);
        }
        requestor_ = XCreateSimpleWindow(asking_, DefaultRootWindow(asking_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(asking_, "CLIPBOARD", False);
        utf8_ = XInternAtom(asking_, "UTF8_STRING", False);
        property_ = XInternAtom(asking_, "PASTED", False);
        XSync(display_, False);
        XSync(asking_, False);
        pasted_.resize(windows_.size());
        keystrokes_.resize(windows_.size());
        keyTimes_.resize(windows_.size());
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~PastingProgram() {
        thread_.request_stop();
        thread_.join();
        if (asking_ != display_) {
            XCloseDisplay(asking_);
        }
        XCloseDisplay(display_);
    }
    PastingProgram(const PastingProgram&) = delete;
    PastingProgram& operator=(const PastingProgram&) = delete;

    bool takeFocus(std::size_t window) const {
        return waitFor([&] {
            Display* display = XOpenDisplay(nullptr);
            XSetInputFocus(display, windows_.at(window), RevertToParent, CurrentTime);
            Window focus = 0;
            int revert = 0;
            XGetInputFocus(display, &focus, &revert);
            XCloseDisplay(display);
            return focus == windows_.at(window);
        });
    }
    // What each paste into the window got, in the order fetched.
    std::vector<std::string> pasted(std::size_t window) const {
        std::lock_guard lock(mutex_);
        return pasted_.at(window);
    }
    int keystrokes(std::size_t window) const {
        std::lock_guard lock(mutex_);
        return keystrokes_.at(window);
    }
    // The server's time of the window's Control+V number `keystroke` (from 0).
    Time keyTime(std::size_t window, std::size_t keystroke) const {
        std::lock_guard lock(mutex_);
        return keyTimes_.at(window).at(keystroke);
    }
    void release() { released_ = true; }

private:
    struct Keystroke {
        std::size_t window = 0;
        std::chrono::steady_clock::time_point due;
        bool held = false;
        Time time = CurrentTime;
    };

    void run(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            for (Display* display : {display_, asking_}) {
                while (XPending(display) > 0) {
                    XEvent event;
                    XNextEvent(display, &event);
                    handle(event);
                }
            }
            fetchDue();
            std::array<pollfd, 2> connections{
                {{ConnectionNumber(display_), POLLIN, 0}, {ConnectionNumber(asking_), POLLIN, 0}}};
            poll(connections.data(), connections.size(), 20);
        }
    }

    void handle(XEvent& event) {
        if (event.type == KeyPress && (event.xkey.state & ControlMask) &&
            XLookupKeysym(&event.xkey, 0) == XK_v) {
            const auto found = std::find(windows_.begin(), windows_.end(), event.xkey.window);
            if (found == windows_.end()) {
                return;
            }
            const auto window = static_cast<std::size_t>(found - windows_.begin());
            std::vector<std::chrono::milliseconds>& late = options_.late[window];
            const std::chrono::milliseconds by =
                late.empty() ? std::chrono::milliseconds{} : late[0];
            if (!late.empty()) {
                late.erase(late.begin());
            }
            due_.push_back({window, std::chrono::steady_clock::now() + by, by == untilReleased,
                            event.xkey.time});
            std::lock_guard lock(mutex_);
            ++keystrokes_[window];
            keyTimes_[window].push_back(event.xkey.time);
        } else if (event.type == SelectionNotify && event.xselection.requestor == requestor_ &&
                   fetching_) {
            std::string value = "(refused)";
            if (event.xselection.property != None) {
                value.clear();
                takeWindowProperty(asking_, requestor_, property_, value);
            }
            std::lock_guard lock(mutex_);
            pasted_[fetching_->window].push_back(std::move(value));
            fetching_.reset();
        }
    }

    void fetchDue() {
        const auto now = std::chrono::steady_clock::now();
        const auto next =
            std::min_element(due_.begin(), due_.end(),
                             [](const Keystroke& a, const Keystroke& b) { return a.due < b.due; });
        if (fetching_ || next == due_.end() || (next->held ? !released_ : next->due > now)) {
            return;
        }
        fetching_ = *next;
        due_.erase(next);
        XConvertSelection(asking_, clipboard_, utf8_, property_, requestor_,
                          options_.stamped ? fetching_->time : CurrentTime);
        XFlush(asking_);
    }

    Options options_;
    Display* display_;
    Display* asking_ = nullptr;
    std::vector<Window> windows_;
    Window requestor_ = 0;
    Atom clipboard_ = 0;
    Atom utf8_ = 0;
    Atom property_ = 0;
    std::atomic<bool> released_{false};
    // The thread's own.
    std::vector<Keystroke> due_;
    std::optional<Keystroke> fetching_;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> pasted_;
    std::vector<int> keystrokes_;
    std::vector<std::vector<Time>> keyTimes_;
    std::jthread thread_;  // last: gone before what it uses
};

std::vector<std::string> sorted(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
}

// One program with two windows: window A fetches its first dictation `late` (past the fallback),
// and the user dictates into window B a moment after A's (at the program's own timings, its text
// goes once the fallback is reached). With three dictations, the third goes back into A. Each
// window gets its own dictations once, and nothing of the other's. Where the program names no
// time in its requests, they cannot be told apart, whichever window asks first (B at once, or A
// before a late B, or both late): each request is refused, and both texts are kept and the user
// told rather than handed to whichever window asks.
class OneProgramWithTwoWindows : public TextInserterTest,
                                 public ::testing::WithParamInterface<LateFetch> {};

TEST_P(OneProgramWithTwoWindows, EachWindowGetsItsOwnDictationOnce) {
    const LateFetch c = GetParam();
    PastingProgram program({{{c.late}, {c.secondLate}}, c.stamped});
    ForeignClipboard before(std::map<std::string, std::string>{{"UTF8_STRING", "a password"}});
    TextInserter inserter;
    std::vector<QString> kept;
    keepTold(inserter, kept);
    const std::pair<std::size_t, std::string> dictations[] = {
        {0, "Dictated for A."}, {1, "Dictated for B."}, {0, "Dictated again for A."}};
    std::vector<std::string> expected[2];
    for (std::size_t i = 0; i < c.dictations; ++i) {
        const std::size_t window = dictations[i].first;
        const std::string& text = dictations[i].second;
        ASSERT_TRUE(program.takeFocus(window));
        const int keystrokes = program.keystrokes(window);
        inserter.insert(QString::fromStdString(text));
        ASSERT_TRUE(waitFor([&] { return program.keystrokes(window) == keystrokes + 1; }, 20s,
                            processEvents));
        expected[window].push_back(!c.stamped ? "(refused)"
                                              : (expected[window].empty() ? "" : " ") + text);
    }
    EXPECT_TRUE(waitFor(
        [&] {
            return program.pasted(0).size() == expected[0].size() &&
                   program.pasted(1).size() == expected[1].size();
        },
        c.late + c.secondLate + 30s, processEvents));
    if (c.stamped) {
        EXPECT_EQ(sorted(program.pasted(0)), sorted(expected[0]));
        EXPECT_TRUE(kept.empty()) << kept.front().toStdString();
    } else {
        EXPECT_EQ(program.pasted(0), expected[0]);
        EXPECT_TRUE(waitFor([&] { return kept.size() == 2; }, 10s, processEvents));
        EXPECT_EQ(kept, (std::vector<QString>{"Dictated for A.", "Dictated for B."}));
    }
    EXPECT_EQ(program.pasted(1), expected[1]);
    EXPECT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 20s, processEvents));
    EXPECT_EQ(readClipboard(home_, "UTF8_STRING"), "a password");
}

INSTANTIATE_TEST_SUITE_P(ALate, OneProgramWithTwoWindows,
                         ::testing::Values(LateFetch{7s, 2, true}, LateFetch{12s, 2, true},
                                           LateFetch{7s, 3, true}, LateFetch{7s, 2, false},
                                           LateFetch{6s, 2, false, 3s},
                                           LateFetch{7s, 2, false, 7s}),
                         nameOf);

// While a window's fetch of its dictation is late, the user pastes with Control+V, in another
// window of that program and in that very window, each request stamped with its own key's time:
// each gets the user's clipboard (back since the fallback), and the window's late fetch for our
// keystroke gets the dictation.
TEST_F(TextInserterTest, TheUsersOwnPasteWhileADictationWaitsGetsTheUsersClipboard) {
    PastingProgram program({{{PastingProgram::untilReleased}, {}}});
    ForeignClipboard before(std::map<std::string, std::string>{{"UTF8_STRING", "a password"}});
    TextInserter inserter;
    ASSERT_TRUE(program.takeFocus(0));
    inserter.insert(QStringLiteral("Dictated."));
    ASSERT_TRUE(waitFor([&] { return program.keystrokes(0) == 1; }, 10s, processEvents));
    ASSERT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 20s, processEvents));
    for (const std::size_t window : {1, 0}) {
        SCOPED_TRACE(window);
        ASSERT_TRUE(program.takeFocus(window));
        ASSERT_EQ(testing::runProgram({"xdotool", "key", "ctrl+v"}).exitCode, 0);
        EXPECT_TRUE(
            waitFor([&] { return program.pasted(window).size() == 1; }, 10s, processEvents));
        EXPECT_EQ(program.pasted(window), std::vector<std::string>{"a password"});
    }
    program.release();
    EXPECT_TRUE(waitFor([&] { return program.pasted(0).size() == 2; }, 10s, processEvents));
    EXPECT_EQ(program.pasted(0), (std::vector<std::string>{"a password", "Dictated."}));
    EXPECT_EQ(program.pasted(1), std::vector<std::string>{"a password"});
}

// The X server's time now, as a property change on a window of a connection of its own tells.
Time serverTimeNow() {
    Display* display = XOpenDisplay(nullptr);
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
    XChangeProperty(display, window, XA_INTEGER, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XEvent event;
    XWindowEvent(display, window, PropertyChangeMask, &event);
    XCloseDisplay(display);
    return event.xproperty.time;
}

// While a window's fetch of its dictation is late, the user presses Control+V some time after our
// keystroke (before the fallback and after it), in another window of that program or in that very
// window. A request stamped with the user's key is known to be theirs and gets their clipboard,
// also while our text stands in for it; the window's late fetch for our keystroke gets the
// dictation. One that names no time cannot be told from the late fetch: the first of the two gets
// the dictation and the other nothing, so that the slow window never gets the user's clipboard.
// Nothing is kept, and the user's clipboard comes back.
struct UsersOwnPaste {
    std::size_t window;
    bool stamped;
    std::chrono::milliseconds after;
};

void PrintTo(const UsersOwnPaste& c, std::ostream* out) {
    *out << "window " << c.window << (c.stamped ? ", stamped, " : ", naming no time, ")
         << c.after.count() << " ms after";
}

class TheUsersOwnPasteAfterOurKeystroke : public TextInserterTest,
                                          public ::testing::WithParamInterface<UsersOwnPaste> {};

TEST_P(TheUsersOwnPasteAfterOurKeystroke, NeverGivesTheSlowWindowTheUsersClipboard) {
    const UsersOwnPaste c = GetParam();
    PastingProgram program({{{PastingProgram::untilReleased}, {}}, c.stamped});
    ForeignClipboard before(std::map<std::string, std::string>{{"UTF8_STRING", "a password"}});
    TextInserter inserter;
    std::vector<QString> kept;
    keepTold(inserter, kept);
    ASSERT_TRUE(program.takeFocus(0));
    inserter.insert(QStringLiteral("Dictated."));
    ASSERT_TRUE(waitFor([&] { return program.keystrokes(0) == 1; }, 10s, processEvents));
    const Time ours = program.keyTime(0, 0);
    ASSERT_TRUE(program.takeFocus(c.window));
    ASSERT_TRUE(
        waitFor([&] { return serverTimeNow() - ours >= static_cast<Time>(c.after.count()); }, 10s,
                processEvents));
    ASSERT_EQ(testing::runProgram({"xdotool", "key", "ctrl+v"}).exitCode, 0);
    ASSERT_TRUE(waitFor([&] { return program.pasted(c.window).size() == 1; }, 10s, processEvents));
    const std::string users = c.stamped ? "a password" : "Dictated.";
    EXPECT_EQ(program.pasted(c.window), std::vector<std::string>{users});

    program.release();
    const std::string late = c.stamped ? "Dictated." : "(refused)";
    const std::vector<std::string> expected =
        c.window == 0 ? std::vector<std::string>{users, late} : std::vector<std::string>{late};
    EXPECT_TRUE(
        waitFor([&] { return program.pasted(0).size() == expected.size(); }, 10s, processEvents));
    EXPECT_EQ(program.pasted(0), expected);
    EXPECT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 10s, processEvents));
    EXPECT_EQ(readClipboard(home_, "UTF8_STRING"), "a password");
    EXPECT_TRUE(kept.empty()) << kept.front().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Windows, TheUsersOwnPasteAfterOurKeystroke, ::testing::ValuesIn([] {
        std::vector<UsersOwnPaste> cases;
        for (const std::size_t window : {0, 1}) {
            for (const bool stamped : {true, false}) {
                for (const std::chrono::milliseconds after : {300ms, 2000ms, 5800ms}) {
                    cases.push_back({window, stamped, after});
                }
            }
        }
        return cases;
    }()),
    [](const ::testing::TestParamInfo<UsersOwnPaste>& info) {
        return std::string(info.param.window == 0 ? "InTheSlowWindow" : "InAnotherWindow") +
               (info.param.stamped ? "_Stamped_" : "_NamingNoTime_") +
               std::to_string(info.param.after.count()) + "ms";
    });

// A text that went to no window leaves no blank behind: the next dictation into that window starts
// as if it had never been pasted there. Given up at the bound (a request naming the key's time
// tells the window's next keystroke from it), and given up with the program's other window's
// once that program, naming no time, asks while both wait (each late request is refused).
TEST_F(TextInserterTest, ATextThatWentToNoWindowLeavesNoBlankBehind) {
    {
        SCOPED_TRACE("past the bound");
        PastingProgram program({{{PastingProgram::untilReleased}}});
        TextInserter inserter(500ms, 2s);
        std::vector<QString> kept;
        keepTold(inserter, kept);
        ASSERT_TRUE(program.takeFocus(0));
        inserter.insert(QStringLiteral("Dictated."));
        ASSERT_TRUE(waitFor([&] { return !kept.empty(); }, 20s, processEvents));
        inserter.insert(QStringLiteral("Red blue Saturday."));
        ASSERT_TRUE(waitFor([&] { return !program.pasted(0).empty(); }, 10s, processEvents));
        EXPECT_EQ(program.pasted(0), std::vector<std::string>{"Red blue Saturday."});
    }
    {
        SCOPED_TRACE("given up for the program's other window");
        PastingProgram program({{{PastingProgram::untilReleased, 1500ms}, {}}, false});
        ForeignClipboard before(std::map<std::string, std::string>{{"UTF8_STRING", "a password"}});
        TextInserter inserter(500ms);
        std::vector<QString> kept;
        keepTold(inserter, kept);
        ASSERT_TRUE(program.takeFocus(0));
        inserter.insert(QStringLiteral("Dictated for A."));
        ASSERT_TRUE(waitFor([&] { return program.keystrokes(0) == 1; }, 10s, processEvents));
        ASSERT_TRUE(program.takeFocus(1));
        inserter.insert(QStringLiteral("Dictated for B."));
        ASSERT_TRUE(waitFor([&] { return !program.pasted(1).empty(); }, 10s, processEvents));
        EXPECT_EQ(program.pasted(1), std::vector<std::string>{"(refused)"});
        // The user is told once the answer has gone.
        EXPECT_TRUE(waitFor([&] { return kept.size() == 2; }, 10s, processEvents));
        EXPECT_EQ(kept, (std::vector<QString>{"Dictated for A.", "Dictated for B."}));
        program.release();
        ASSERT_TRUE(waitFor([&] { return !program.pasted(0).empty(); }, 10s, processEvents));
        ASSERT_TRUE(program.takeFocus(0));
        inserter.insert(QStringLiteral("Red blue Saturday."));
        ASSERT_TRUE(waitFor([&] { return program.pasted(0).size() == 2; }, 10s, processEvents));
        EXPECT_EQ(program.pasted(0), (std::vector<std::string>{"(refused)", "Red blue Saturday."}));
    }
}

// A program that reads the clipboard through a second connection of its own, at once or after the
// fallback, stamped or naming no time: its window gets its text, which counts as fetched; no
// notice that it was not typed comes at the bound. A window that never fetches, dictated into
// afterwards, shows when that bound has passed: its text alone is kept.
struct ThroughASecondConnection {
    std::chrono::milliseconds late;
    bool stamped;
};

void PrintTo(const ThroughASecondConnection& c, std::ostream* out) {
    *out << c.late.count() << " ms late" << (c.stamped ? ", stamped" : ", naming no time");
}

class AProgramFetchingThroughASecondConnection
    : public TextInserterTest,
      public ::testing::WithParamInterface<ThroughASecondConnection> {};

TEST_P(AProgramFetchingThroughASecondConnection, GetsItsTextAndNothingIsKept) {
    const ThroughASecondConnection c = GetParam();
    PastingProgram program({{{c.late}}, c.stamped, true});
    ForeignClipboard before(std::map<std::string, std::string>{{"UTF8_STRING", "a password"}});
    TextInserter inserter(TextInserter::defaultRestoreFallback, 10s);
    std::vector<QString> kept;
    keepTold(inserter, kept);
    ASSERT_TRUE(program.takeFocus(0));
    inserter.insert(QStringLiteral("Dictated."));
    ASSERT_TRUE(waitFor([&] { return !program.pasted(0).empty(); }, c.late + 20s, processEvents));
    EXPECT_EQ(program.pasted(0), std::vector<std::string>{"Dictated."});

    FetchingWindow still;
    still.holdFetches(true);
    ASSERT_TRUE(still.takeFocus());
    inserter.insert(QStringLiteral("Not fetched."));
    EXPECT_TRUE(waitFor([&] { return !kept.empty(); }, 30s, processEvents));
    EXPECT_EQ(kept, std::vector<QString>{"Not fetched."});
    EXPECT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 20s, processEvents));
    EXPECT_EQ(readClipboard(home_, "UTF8_STRING"), "a password");
}

INSTANTIATE_TEST_SUITE_P(Fetching, AProgramFetchingThroughASecondConnection,
                         ::testing::Values(ThroughASecondConnection{0ms, true},
                                           ThroughASecondConnection{6s, true},
                                           ThroughASecondConnection{6s, false}),
                         [](const ::testing::TestParamInfo<ThroughASecondConnection>& info) {
                             return (info.param.late.count() == 0
                                         ? std::string("AtOnce")
                                         : std::to_string(info.param.late.count() / 1000) +
                                               "sLate") +
                                    (info.param.stamped ? "_Stamped" : "_NamingNoTime");
                         });

// The X client a window belongs to: the server numbers each program's windows from a range of
// its own, 2^21 wide with the 256 clients Xvfb takes.
unsigned long clientOf(unsigned long window) {
    return window & ~0x1FFFFFUL;
}

// What the clipboard's text is for a request through `window` of `display`.
std::string askThrough(Display* display, Window window) {
    const Atom property = XInternAtom(display, "ASKED", False);
    XConvertSelection(display, XInternAtom(display, "CLIPBOARD", False),
                      XInternAtom(display, "UTF8_STRING", False), property, window, CurrentTime);
    XEvent event;
    if (!waitFor([&] { return XCheckTypedWindowEvent(display, window, SelectionNotify, &event); },
                 10s, processEvents) ||
        event.xselection.property == None) {
        return "(refused)";
    }
    std::string value;
    takeWindowProperty(display, window, property, value);
    return value;
}

// What a program gets that asks for the clipboard's text as X client `client`, which a program
// that left hands to the next one that connects; nothing when no connection gets that number.
std::optional<std::string> askAsClient(unsigned long client) {
    std::vector<std::unique_ptr<Display, decltype(&XCloseDisplay)>> connections;
    for (int i = 0; i < 64; ++i) {
        Display* display = connections.emplace_back(XOpenDisplay(nullptr), &XCloseDisplay).get();
        const Window window =
            XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        if (clientOf(window) == client) {
            return askThrough(display, window);
        }
    }
    return std::nullopt;
}

// A window whose program was closed or killed before it fetched its text never will: the text is
// kept at once, not at the bound, and the program that the server gives the same client number
// next is not taken for it: it gets the user's clipboard.
TEST_F(TextInserterTest, AWindowWhoseProgramWentBeforeItFetchedHasItsTextKept) {
    ForeignClipboard before(std::map<std::string, std::string>{{"UTF8_STRING", "a password"}});
    TextInserter inserter(500ms, std::chrono::hours(1));
    std::vector<QString> kept;
    keepTold(inserter, kept);
    unsigned long client = 0;
    {
        FetchingWindow window;
        ASSERT_TRUE(window.takeFocus());
        client = clientOf(window.window());
        window.holdFetches(true);
        inserter.insert(QStringLiteral("Dictated."));
        ASSERT_TRUE(waitFor([&] { return window.keystrokes() == 1; }, 10s, processEvents));
    }
    EXPECT_TRUE(waitFor([&] { return !kept.empty(); }, 10s, processEvents));
    EXPECT_EQ(kept, std::vector<QString>{"Dictated."});
    ASSERT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 10s, processEvents));
    EXPECT_EQ(askAsClient(client), "a password");
}

// Under a window manager a program's windows lie in its frames, not at the top of the tree: one
// that closed the window pasted into, and lives on, still gets the text from another of its own.
TEST_F(TextInserterTest, AProgramThatClosedTheWindowPastedIntoStillGetsItsText) {
    testing::WindowManager windowManager(home_);
    ForeignClipboard before(std::map<std::string, std::string>{{"UTF8_STRING", "a password"}});
    const std::unique_ptr<Display, decltype(&XCloseDisplay)> program(XOpenDisplay(nullptr),
                                                                     &XCloseDisplay);
    Display* display = program.get();
    Window windows[2];
    for (Window& window : windows) {
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
        XClassHint hint{const_cast<char*>("editor"), const_cast<char*>("Editor")};
        XSetClassHint(display, window, &hint);
        XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
        XMapWindow(display, window);
    }
    XEvent event;
    for (Window window : windows) {
        ASSERT_TRUE(waitFor(
            [&] { return XCheckTypedWindowEvent(display, window, ReparentNotify, &event); }));
    }
    ASSERT_TRUE(waitFor([&] {
        XSetInputFocus(display, windows[0], RevertToParent, CurrentTime);
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        return focus == windows[0];
    }));
    TextInserter inserter(500ms, std::chrono::hours(1));
    std::vector<QString> kept;
    keepTold(inserter, kept);
    inserter.insert(QStringLiteral("Dictated."));
    ASSERT_TRUE(
        waitFor([&] { return XCheckTypedWindowEvent(display, windows[0], KeyPress, &event); }, 10s,
                processEvents));
    XDestroyWindow(display, windows[0]);
    XSync(display, False);
    ASSERT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 10s, processEvents));
    EXPECT_EQ(askThrough(display, windows[1]), "Dictated.");
    EXPECT_TRUE(kept.empty());
}

// A window that goes takes what stood in it along: the server gives its number to the next
// program's first window, whose first dictation starts the text there without a blank.
TEST_F(TextInserterTest, AWindowUnderTheNumberOfOneClosedStartsWithoutABlank) {
    TextInserter inserter;
    unsigned long number = 0;
    {
        FetchingWindow window;
        ASSERT_TRUE(window.takeFocus());
        number = window.window();
        inserter.insert(QStringLiteral("First dictation."));
        ASSERT_TRUE(waitFor([&] { return !window.pasted().empty(); }, 10s, processEvents));
        ASSERT_EQ(window.pasted(), std::vector<std::string>{"First dictation."});
    }
    FetchingWindow next;
    ASSERT_EQ(next.window(), number);
    ASSERT_TRUE(next.takeFocus());
    inserter.insert(QStringLiteral("Second dictation."));
    ASSERT_TRUE(waitFor([&] { return !next.pasted().empty(); }, 10s, processEvents));
    EXPECT_EQ(next.pasted(), std::vector<std::string>{"Second dictation."});
}

// What the clipboard offers now, in the order given, and whether each only once.
std::vector<std::string> clipboardTargets(const PrivateHome& home) {
    std::istringstream lines(readClipboard(home, "TARGETS").value_or(""));
    std::vector<std::string> targets;
    for (std::string line; std::getline(lines, line);) {
        targets.push_back(line);
    }
    return targets;
}

bool eachOnce(std::vector<std::string> targets) {
    std::sort(targets.begin(), targets.end());
    return std::adjacent_find(targets.begin(), targets.end()) == targets.end();
}

// The clipboard is read as the dictation key goes down, and only its data: the protocol's targets
// are never asked (an owner might act on them, or never answer them) nor offered twice afterwards.
// A format its owner never answers is left out, and only that one.
TEST_F(TextInserterTest, OnlyTheClipboardsDataIsReadAndAFormatLeftUnansweredIsLeftOut) {
    const std::string png = pngOfASmallPicture();
    FetchingWindow window;
    ASSERT_TRUE(window.takeFocus());
    const std::vector<std::string> protocol{"MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE",
                                            "INSERT_SELECTION"};
    std::map<std::string, std::string> formats{{"UTF8_STRING", "the user's text"},
                                               {"text/html", "<b>the user's text</b>"},
                                               {"image/png", png}};
    for (const std::string& target : protocol) {
        formats[target] = "";
    }
    ForeignClipboard before(formats, "CLIPBOARD", "image/png");
    TextInserter inserter(std::chrono::hours(1));
    inserter.prepare();
    ASSERT_TRUE(waitFor([&] { return before.wasAsked("image/png"); }, 10s, processEvents));
    inserter.insert(QStringLiteral("Dictated."));
    EXPECT_TRUE(waitFor([&] { return !window.pasted().empty(); }, 10s, processEvents));
    EXPECT_EQ(window.pasted(), std::vector<std::string>{"Dictated."});
    EXPECT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 10s, processEvents));

    EXPECT_EQ(readClipboard(home_, "UTF8_STRING"), "the user's text");
    EXPECT_EQ(readClipboard(home_, "text/html"), "<b>the user's text</b>");
    const std::vector<std::string> offered = clipboardTargets(home_);
    EXPECT_TRUE(std::find(offered.begin(), offered.end(), "image/png") == offered.end());
    EXPECT_TRUE(eachOnce(offered)) << ::testing::PrintToString(offered);
    for (const std::string& target : protocol) {
        EXPECT_FALSE(before.wasAsked(target)) << target;
    }
}

// A format the clipboard's owner never answered is refused while the clipboard is back (not
// answered with nothing), so that a window asking for it takes another of the user's formats.
TEST_F(TextInserterTest, AFormatLeftOutIsRefusedAndAnotherAnswered) {
    FetchingWindow window;
    ASSERT_TRUE(window.takeFocus());
    ForeignClipboard before(
        std::map<std::string, std::string>{{"UTF8_STRING", "the user's text"},
                                           {"text/html", "<b>the user's text</b>"},
                                           {"image/png", pngOfASmallPicture()}},
        "CLIPBOARD", "image/png");
    TextInserter inserter(std::chrono::hours(1));
    inserter.prepare();
    ASSERT_TRUE(waitFor([&] { return before.wasAsked("image/png"); }, 10s, processEvents));
    inserter.insert(QStringLiteral("Dictated."));
    ASSERT_TRUE(waitFor([&] { return !window.pasted().empty(); }, 10s, processEvents));
    ASSERT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 10s, processEvents));

    // The user pastes what they copied into a window that takes a picture where there is one.
    FetchingWindow pictures({}, {"image/png", "text/html"});
    ASSERT_TRUE(pictures.takeFocus());
    ASSERT_EQ(testing::runProgram({"xdotool", "key", "ctrl+v"}).exitCode, 0);
    EXPECT_TRUE(waitFor([&] { return !pictures.pasted().empty(); }, 10s, processEvents));
    EXPECT_EQ(pictures.pasted(), std::vector<std::string>{"<b>the user's text</b>"});
    EXPECT_EQ(window.pasted(), std::vector<std::string>{"Dictated."});
}

// A format the clipboard's owner offered but never gave, and one it never offered, are refused
// (not answered with nothing) after each of several dictations in a row, while our text is on the
// clipboard and once the user's is back; the other formats come back byte for byte each time.
TEST_F(TextInserterTest, DroppedAndNeverOfferedFormatsAreRefusedAfterEveryDictation) {
    const std::string html = "<b>the user's</b> \xe2\x80\x9ctext\xe2\x80\x9d\r\n";
    FetchingWindow window;
    ASSERT_TRUE(window.takeFocus());
    ForeignClipboard before(std::map<std::string, std::string>{{"UTF8_STRING", "the user's text"},
                                                               {"text/html", html},
                                                               {"image/png", pngOfASmallPicture()}},
                            "CLIPBOARD", "image/png");
    TextInserter inserter(std::chrono::hours(1));
    for (std::size_t dictation = 1; dictation <= 3; ++dictation) {
        SCOPED_TRACE(dictation);
        inserter.prepare();
        if (dictation == 1) {
            ASSERT_TRUE(waitFor([&] { return before.wasAsked("image/png"); }, 10s, processEvents));
        }
        window.holdFetches(true);
        inserter.insert(QStringLiteral("Dictated."));
        ASSERT_TRUE(waitFor([&] { return window.keystrokes() == static_cast<int>(dictation); }, 10s,
                            processEvents));
        EXPECT_EQ(readClipboard(home_, "image/png"), std::nullopt);
        window.holdFetches(false);
        ASSERT_TRUE(
            waitFor([&] { return window.pasted().size() == dictation; }, 10s, processEvents));
        ASSERT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 10s, processEvents));

        EXPECT_EQ(readClipboard(home_, "image/png"), std::nullopt);
        EXPECT_EQ(readClipboard(home_, "image/gif"), std::nullopt);
        EXPECT_EQ(readClipboard(home_, "UTF8_STRING"), "the user's text");
        EXPECT_EQ(readClipboard(home_, "text/html"), html);
    }
    EXPECT_EQ(window.pasted(), (std::vector<std::string>{"Dictated.", " Dictated.", " Dictated."}));
}

// A copy made while the user speaks is read as it is made, and is what the clipboard gets back.
// Once a dictation brings no text, a later copy is not read while nothing is to be pasted; a paste
// after all still reads what the clipboard holds then.
TEST_F(TextInserterTest, ACopyMadeWhileTheUserSpeaksIsReadUnlessNoTextComes) {
    for (const bool textComes : {true, false}) {
        SCOPED_TRACE(textComes ? "text comes" : "no text comes");
        FetchingWindow window;
        ASSERT_TRUE(window.takeFocus());
        ForeignClipboard first(std::map<std::string, std::string>{{"UTF8_STRING", "copied first"}});
        TextInserter inserter(std::chrono::hours(1));
        inserter.prepare();
        ASSERT_TRUE(waitFor([&] { return first.wasAsked("UTF8_STRING"); }, 10s, processEvents));
        if (!textComes) {
            inserter.standDown();
        }
        ForeignClipboard last(std::map<std::string, std::string>{{"UTF8_STRING", "copied last"}});
        EXPECT_EQ(waitFor([&] { return last.wasAsked("UTF8_STRING"); }, textComes ? 10s : 1s,
                          processEvents),
                  textComes);
        inserter.insert(QStringLiteral("Dictated."));
        EXPECT_TRUE(waitFor([&] { return !window.pasted().empty(); }, 10s, processEvents));
        EXPECT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 10s, processEvents));
        EXPECT_EQ(readClipboard(home_, "UTF8_STRING"), "copied last");
    }
}

// Xfce's clipboard manager keeps what a program that quit had copied, and never answers some of
// the targets it offers: the paste does not wait for it (it used to, for seconds), and the copy
// comes back whole.
TEST_F(TextInserterTest, XfcesClipboardManagerHoldingTheClipboardDelaysNothing) {
    testing::SessionBus bus(home_, {.keyring = false});
    testing::ChildProcess manager({"xfsettingsd", "-D"});
    ASSERT_TRUE(waitFor([] { return selectionOwned("CLIPBOARD_MANAGER"); }, 20s));
    const std::string line = "A line copied in Mousepad.";
    {
        const auto file = home_.path() / "copied.txt";
        std::ofstream(file) << line;
        testing::TextEditor editor(file);
        ASSERT_TRUE(editor.takeFocus());
        ASSERT_EQ(testing::runProgram({"xdotool", "key", "ctrl+a", "ctrl+c"}).exitCode, 0);
        ASSERT_TRUE(waitFor([&] { return readClipboard(home_, "UTF8_STRING") == line; }, 10s,
                            processEvents));
        ASSERT_EQ(testing::runProgram({"xdotool", "key", "ctrl+q"}).exitCode, 0);
        ASSERT_TRUE(editor.process().wait(10s).has_value());
    }
    ASSERT_TRUE(
        waitFor([&] { return readClipboard(home_, "UTF8_STRING") == line; }, 10s, processEvents))
        << "the clipboard manager did not take the copy over";

    FetchingWindow window;
    ASSERT_TRUE(window.takeFocus());
    TextInserter inserter(std::chrono::hours(1));
    inserter.prepare();
    inserter.insert(QStringLiteral("Dictated."));
    // A loose bound, well below the time an owner is given to answer: a target that it never
    // answers would have kept the text waiting that long (Qt's time-out, five seconds and more,
    // where it asked on the paste's path).
    EXPECT_TRUE(waitFor([&] { return !window.pasted().empty(); }, 1500ms, processEvents))
        << "the paste waited for the clipboard manager";
    EXPECT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 10s, processEvents));
    EXPECT_EQ(window.pasted(), std::vector<std::string>{"Dictated."});
    EXPECT_EQ(readClipboard(home_, "UTF8_STRING"), line);
    EXPECT_TRUE(eachOnce(clipboardTargets(home_)));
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

// A key held down through XTest, as xdotool holds it, until the object goes.
class HeldThroughXTest {
public:
    explicit HeldThroughXTest(std::string keysym)
        : keysym_(std::move(keysym)),
          held_(testing::runProgram({"xdotool", "keydown", keysym_}).exitCode == 0) {}
    ~HeldThroughXTest() { testing::runProgram({"xdotool", "keyup", keysym_}); }
    HeldThroughXTest(const HeldThroughXTest&) = delete;
    HeldThroughXTest& operator=(const HeldThroughXTest&) = delete;

    bool held() const { return held_; }

private:
    std::string keysym_;
    bool held_;
};

// The dictation key held down through XTest (by a keyboard-sharing tool, or xdotool as on a test
// desktop) while a paste goes, as when a dictation waits for a late window and the user speaks
// the next: where it is a key of the paste's own (Left Control), the server makes no event of our
// press of it. Our keys are still told from the user's, and the next dictation keeps its blank.
TEST_F(TextInserterTest, APasteWhileTheDictationKeyIsHeldThroughXTestKeepsTheNextBlank) {
    FetchingWindow window;
    ASSERT_TRUE(window.takeFocus());
    TextInserter inserter;
    inserter.insert(QStringLiteral("Zero four nine."));
    ASSERT_TRUE(waitFor([&] { return window.pasted().size() == 1; }, 10s, processEvents));
    {
        const HeldThroughXTest dictationKey("Control_L");
        ASSERT_TRUE(dictationKey.held());
        inserter.insert(QStringLiteral("Six three two one three."));
        ASSERT_TRUE(waitFor([&] { return window.pasted().size() == 2; }, 10s, processEvents));
    }
    inserter.insert(QStringLiteral("Red blue Saturday."));
    ASSERT_TRUE(waitFor([&] { return window.pasted().size() == 3; }, 10s, processEvents));
    EXPECT_EQ(window.pasted(),
              (std::vector<std::string>{"Zero four nine.", " Six three two one three.",
                                        " Red blue Saturday."}));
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
    inserter.aim();  // as the dictation key goes up: asked off the main thread
    inserter.insert(QStringLiteral("Two two eight."));
    ASSERT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 20s, processEvents));
    testing::KeyboardDevice().tap(36);
    EXPECT_TRUE(
        waitFor([&] { return terminal.received() == "Red blue Saturday. Two two eight.\n"; }, 10s,
                processEvents))
        << terminal.received();
}

// The first dictation after text typed into a new document of a GTK editor is set apart from it
// by a blank: the keys typed since the window took focus tell what stands before the caret.
TEST_F(TextInserterTest, AFirstDictationAfterTypedTextInAGtkEditorGetsABlank) {
    constexpr unsigned kShift = 50;
    const unsigned typed[] = {40, 26, 38, 27, 65, 44, 32, 43, 57, 59};  // d e a r ␣ j o h n ,
    const auto file = home_.path() / "letter.txt";
    std::ofstream(file).flush();
    testing::TextEditor editor(file);
    ASSERT_TRUE(editor.takeFocus());
    TextInserter inserter;
    testing::KeyboardDevice keyboard;
    for (unsigned key : typed) {
        const bool capital = key == 40 || key == 44;
        if (capital) {
            keyboard.press(kShift);
        }
        keyboard.tap(key);
        if (capital) {
            keyboard.release(kShift);
        }
    }
    inserter.aim();
    inserter.insert(QStringLiteral("Thanks for the letter."));
    ASSERT_TRUE(waitFor([&] { return !inserter.restorePending(); }, 20s, processEvents));
    constexpr unsigned kControl = 37;
    constexpr unsigned kS = 39;
    keyboard.press(kControl);
    keyboard.tap(kS);
    keyboard.release(kControl);
    EXPECT_TRUE(waitFor([&] { return editor.saved() == "Dear John, Thanks for the letter."; }))
        << editor.saved();
}

}  // namespace
}  // namespace quillora
