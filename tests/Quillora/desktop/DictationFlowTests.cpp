// Dictations as a person makes them, one after another, on a private desktop with the test model
// in a folder: a press while the last dictation is still being transcribed records the next one
// and both texts arrive in the order spoken, also when the model changes while they wait; a model
// change that fails keeps the model that worked; a press again within the release tail goes on
// with the same recording; a sound server that dies during a recording ends it where the user sees
// it, pastes what was heard, and a recording after the server is back works; a quiet speaker who
// waits before speaking is typed, and silence, or a click of a key in it, is told rather than
// typed; a text that waited while the user turned to another window is typed nowhere, and kept for
// them. Without a model a press says why it records nothing.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QRegularExpression>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <span>

#include "../QtMessages.h"
#include "InProcessApplication.h"
#include "TestHub.h"
#include "audio/AudioRecorder.h"
#include "quillora/text/TextInserter.h"
#include "ui/TrayMenu.h"

// Xlib's macros clash with Qt's names: it comes after every Qt header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::InProcessApplication;

const fs::path kCheckpoint = fs::path(QUILLORA_SHARED_DIR) / "models/tiny-en-synth";

int wordCount(const QString& text) {
    return static_cast<int>(
        text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts).size());
}

bool overlayShown() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->windowTitle() == QLatin1String("Quillora Recording") && widget->isVisible()) {
            return true;
        }
    }
    return false;
}

// A window of another program that takes the keyboard focus and never fetches what is pasted into
// it, as a frozen one does; it counts the Control+V it gets.
class StillWindow {
public:
    StillWindow() : display_(XOpenDisplay(nullptr)) {
        window_ =
            XCreateSimpleWindow(display_, DefaultRootWindow(display_), 600, 400, 200, 100, 0, 0, 0);
        XClassHint hint{const_cast<char*>("still"), const_cast<char*>("Still")};
        XSetClassHint(display_, window_, &hint);
        XSelectInput(display_, window_, KeyPressMask);
        XMapRaised(display_, window_);
        XSync(display_, False);
    }
    ~StillWindow() {
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    StillWindow(const StillWindow&) = delete;
    StillWindow& operator=(const StillWindow&) = delete;

    bool takeFocus() {
        return testing::waitFor([&] {
            XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
            Window focus = 0;
            int revert = 0;
            XGetInputFocus(display_, &focus, &revert);
            return focus == window_;
        });
    }
    int pastes() {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == KeyPress && (event.xkey.state & ControlMask) &&
                XLookupKeysym(&event.xkey, 0) == XK_v) {
                ++pastes_;
            }
        }
        return pastes_;
    }

private:
    Display* display_;
    Window window_ = 0;
    int pastes_ = 0;
};

using DictationWithoutAModel = testing::DesktopSession;

// The application with the test model from its folder, ready, and the receiver in front.
class DictationFlow : public testing::DesktopSession {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kCheckpoint)) << kCheckpoint;
        DesktopSession::SetUp();
        home.setEnvironment("HUB_ENDPOINT", "http://127.0.0.1:" +
                                                std::to_string(hub::testing::unusedLoopbackPort()));
        app.emplace();
        app->settings.setModelFolder(QString::fromStdString(kCheckpoint.string()));
        app->controller.start();
        ASSERT_TRUE(app->waitForPhase(Kind::ready)) << app->controller.statusText().toStdString();
        ASSERT_TRUE(receiver.takeFocus());
    }

    // Twenty seconds of speech: six recordings one after another.
    static std::vector<float> longSpeech() {
        std::vector<float> speech;
        for (int i = 0; i < 6; ++i) {
            const std::vector<float> part = sample(i);
            speech.insert(speech.end(), part.begin(), part.end());
        }
        return speech;
    }

    std::optional<InProcessApplication> app;
};

TEST_F(DictationFlow, APressWhileTranscribingRecordsTheNextDictation) {
    // Twenty seconds of speech, passed on by the pipe at once; the first text is held back until
    // the second dictation is recorded.
    const std::vector<float> longer = longSpeech();
    app->transcriptions->hold();
    ASSERT_TRUE(press(*app));
    sound->writePipe(longer, false);
    release();
    ASSERT_TRUE(app->waitForPhase(Kind::transcribing, std::chrono::seconds(10)));

    ASSERT_TRUE(press(*app)) << "the press while transcribing did not record";
    sound->writePipe(sample(7), true);
    release();
    ASSERT_TRUE(app->pasted.empty());
    app->transcriptions->letGo();

    ASSERT_TRUE(app->waitFor([&] { return app->pasted.size() == 2; }))
        << receiver.text().toStdString();
    const QString first = app->pasted[0];
    const QString second = app->pasted[1];
    EXPECT_GT(wordCount(first), wordCount(second))
        << first.toStdString() << " | " << second.toStdString();
    // The second text may well be a piece of the first (a short utterance, a weak model), so
    // what counts is the whole: the first, the blank between sentences, the second.
    const QString both = first + TextInserter::separator(first, second) + second;
    EXPECT_TRUE(app->waitFor([&] { return receiver.text().size() >= both.size(); },
                             std::chrono::seconds(10)));
    EXPECT_EQ(receiver.text().toStdString(), both.toStdString());
}

TEST_F(DictationFlow, DictationsQueuedAcrossAModelChangeAllArrive) {
    // Three dictations, the first a long one, all waiting for their text.
    const std::vector<float> longer = longSpeech();
    app->transcriptions->hold();
    for (const std::vector<float>& speech : {longer, sample(7), sample(1)}) {
        ASSERT_TRUE(press(*app));
        sound->writePipe(speech, false);
        release();
        ASSERT_TRUE(app->waitForPhase(Kind::transcribing, std::chrono::seconds(10)));
    }
    ASSERT_TRUE(app->pasted.empty());

    // The model choice in place of the folder: a model that is not on this computer, from a
    // hub that cannot be reached. The dictations recorded before still go to the one they were
    // recorded for, whether their text comes while the new model loads or after.
    app->settings.setModelFolder(QString());
    ASSERT_EQ(app->controller.phase().kind, Kind::loading);
    app->transcriptions->letGo();

    EXPECT_TRUE(app->waitFor([&] { return app->pasted.size() == 3; }))
        << app->pasted.size() << " of 3 pasted; " << app->controller.statusText().toStdString();
    EXPECT_FALSE(notifications->received(QStringLiteral("not transcribed")));
    ASSERT_EQ(app->pasted.size(), 3u);
    const QString& first = app->pasted[0];
    EXPECT_GT(wordCount(first), wordCount(app->pasted[1])) << "not in the order spoken";
    QString all = first;
    for (std::size_t i = 1; i < app->pasted.size(); ++i) {
        all += TextInserter::separator(app->pasted[i - 1], app->pasted[i]) + app->pasted[i];
    }
    EXPECT_TRUE(app->waitFor([&] { return receiver.text().size() >= all.size(); },
                             std::chrono::seconds(10)));
    EXPECT_EQ(receiver.text().toStdString(), all.toStdString());

    EXPECT_TRUE(app->waitForPhase(Kind::error)) << app->controller.statusText().toStdString();
}

// Another model whose download fails (the hub is out of reach): the user is told, and the model
// that worked goes on typing what they say.
TEST_F(DictationFlow, AFailedModelChangeKeepsTheModelThatWorks) {
    app->settings.setModelFolder(QString());
    ASSERT_TRUE(app->waitForPhase(Kind::error)) << app->controller.statusText().toStdString();
    EXPECT_TRUE(app->controller.statusText().startsWith(
        QStringLiteral("Couldn't load speech model: cannot reach the model hub")))
        << app->controller.statusText().toStdString();
    EXPECT_TRUE(app->controller.statusText().endsWith(
        QStringLiteral("still dictating with tiny-en-synth")));
    EXPECT_TRUE(
        app->waitFor([&] { return notifications->received(QStringLiteral("still dictating")); },
                     std::chrono::seconds(10)));

    ASSERT_TRUE(press(*app));
    sound->writePipe(sample(1), true);
    release();
    EXPECT_TRUE(app->waitFor([&] { return !app->pasted.empty(); }, std::chrono::seconds(30)))
        << app->controller.statusText().toStdString();
    EXPECT_TRUE(app->waitFor([&] { return !receiver.text().isEmpty(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(app->controller.statusText().endsWith(
        QStringLiteral("still dictating with tiny-en-synth")));
}

// Without a model the key records nothing, and a press says why rather than nothing at all.
TEST_F(DictationWithoutAModel, APressSaysWhyNothingIsRecorded) {
    home.setEnvironment("HUB_ENDPOINT",
                        "http://127.0.0.1:" + std::to_string(hub::testing::unusedLoopbackPort()));
    testing::InProcessApplication app;
    app.controller.start();
    ASSERT_TRUE(app.waitForPhase(Kind::error)) << app.controller.statusText().toStdString();
    const std::size_t before = notifications->received().size();
    keyboard.press(key);
    EXPECT_TRUE(app.waitFor(
        [&] {
            return notifications->received().size() > before &&
                   notifications->received().back().body.contains(
                       QStringLiteral("cannot reach the model hub"));
        },
        std::chrono::seconds(10)));
    release();
    EXPECT_EQ(app.controller.phase().kind, Kind::error);
}

TEST_F(DictationFlow, APressWithinTheReleaseTailKeepsTheSpeechAfterIt) {
    ASSERT_TRUE(press(*app));
    release();
    keyboard.press(key);  // at once: well within the tail

    // Spoken in real time, a tenth of a second at a time, while the key is held again and the
    // application runs.
    const std::vector<float> speech = sample(1);
    bool endedWhileHeld = false;
    for (std::size_t at = 0; at < speech.size() && !endedWhileHeld; at += 1600) {
        sound->writePipe(
            std::span(speech).subspan(at, std::min<std::size_t>(1600, speech.size() - at)), true);
        QCoreApplication::processEvents();
        endedWhileHeld = app->controller.phase().kind != Kind::recording;
    }
    EXPECT_FALSE(endedWhileHeld) << "the recording ended while the key was held";
    release();

    EXPECT_TRUE(app->waitFor([&] { return !app->pasted.empty(); }, std::chrono::seconds(30)));
    ASSERT_EQ(app->pasted.size(), 1u);
    EXPECT_GE(wordCount(app->pasted[0]), 2) << app->pasted[0].toStdString();
    EXPECT_TRUE(
        app->waitFor([&] { return receiver.text() == app->pasted[0]; }, std::chrono::seconds(10)))
        << receiver.text().toStdString();
}

TEST_F(DictationFlow, ASoundServerThatDiesEndsTheRecordingAndTheNextOneWorks) {
    const std::vector<float> speech = sample(1);
    ASSERT_TRUE(press(*app));
    sound->writePipe(speech, true);
    sound->stop();

    // The key is still held: the recording ends all the same, and says why. What was heard is
    // typed once the key is up.
    EXPECT_TRUE(app->waitFor([&] { return app->controller.phase().kind != Kind::recording; },
                             std::chrono::seconds(5)));
    EXPECT_TRUE(app->waitFor([&] { return notifications->received(QStringLiteral("microphone")); },
                             std::chrono::seconds(10)));
    release();
    EXPECT_TRUE(app->waitFor([&] { return !receiver.text().isEmpty(); }, std::chrono::seconds(30)))
        << "what was heard before the server died was not pasted";
    EXPECT_TRUE(app->waitFor([] { return !overlayShown(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(app->waitFor(
        [&] {
            return app->controller.statusText() ==
                   QStringLiteral("No microphone — check the sound settings");
        },
        std::chrono::seconds(10)))
        << app->controller.statusText().toStdString();

    // The server comes back; the next dictation is recorded and pasted.
    startSoundServer();
    ASSERT_TRUE(app->waitFor(
        [&] { return app->controller.statusText().startsWith(QStringLiteral("Ready")); },
        std::chrono::seconds(10)))
        << app->controller.statusText().toStdString();
    const QString before = receiver.text();
    ASSERT_TRUE(press(*app));
    sound->writePipe(speech, true);
    release();
    EXPECT_TRUE(app->waitFor([&] { return receiver.text().size() > before.size(); },
                             std::chrono::seconds(30)))
        << receiver.text().toStdString();
}

// A quiet speaker who waits before speaking is typed: words at -30 dBFS peak after 3 s of a
// quiet room (-70 dBFS), a recording whose level as a whole is below the silence level. A
// recording of silence alone types nothing, and the status line and the log say that nothing was
// heard.
TEST_F(DictationFlow, AQuietSpeakerWhoWaitsIsTypedAndSilenceIsTold) {
    testing::QtMessages messages;
    std::vector<float> quiet(3 * 16000);
    std::uint32_t state = 1;
    for (float& sample : quiet) {
        state = state * 1664525u + 1013904223u;
        sample = (state & 0x8000'0000u) ? 0.000316f : -0.000316f;
    }
    const std::vector<float> spoken = sample(1);
    float peak = 0;
    for (const float sample : spoken) {
        peak = std::max(peak, std::abs(sample));
    }
    for (const float sample : spoken) {
        quiet.push_back(sample * 0.0316f / peak);
    }
    ASSERT_LT(AudioRecorder::rms(quiet), DictationController::silenceLevel * 0.95f);

    ASSERT_TRUE(press(*app));
    sound->writePipe(quiet, true);
    release();
    EXPECT_TRUE(app->waitFor([&] { return !app->pasted.empty(); }, std::chrono::seconds(30)))
        << app->controller.statusText().toStdString();
    EXPECT_TRUE(app->waitFor([&] { return !receiver.text().isEmpty(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(messages.contains("nothing was heard"));

    const QString typed = receiver.text();
    ASSERT_TRUE(press(*app));
    sound->writePipe(std::vector<float>(2 * 16000, 0.0f), true);
    release();
    EXPECT_TRUE(app->waitFor(
        [&] {
            return app->controller.statusText() ==
                   QStringLiteral("Nothing was heard — hold Right Alt and speak again");
        },
        std::chrono::seconds(10)))
        << app->controller.statusText().toStdString();
    EXPECT_TRUE(messages.contains("Quillora: nothing was heard"));
    EXPECT_FALSE(overlayShown());
    EXPECT_EQ(app->pasted.size(), 1u);
    EXPECT_EQ(receiver.text(), typed);
}

// A click of 15 ms or of 50 ms at full scale in a hold of 3 s with nothing said: nothing is
// typed, the status line says that nothing was heard, and the log that the sound was too short
// to be words.
TEST_F(DictationFlow, AClickInASilentHoldIsToldRatherThanTyped) {
    testing::QtMessages messages;
    const auto told = [&] {
        const std::vector<std::string> lines = messages.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("Quillora: nothing was heard") &&
                   line.find("a click or a knock") != std::string::npos;
        });
    };
    for (const std::size_t length : {240, 800}) {
        std::vector<float> hold(3 * 16000, 0.0f);
        for (std::size_t i = 0; i < length; ++i) {
            hold[24000 + i] = (i / 3 % 2 == 0) ? 1.0f : -1.0f;
        }
        const auto before = told();
        ASSERT_TRUE(press(*app));
        sound->writePipe(hold, false);
        release();
        EXPECT_TRUE(app->waitFor([&] { return told() == before + 1; }, std::chrono::seconds(10)))
            << length << " samples: " << app->controller.statusText().toStdString();
        EXPECT_EQ(app->controller.statusText().toStdString(),
                  "Nothing was heard — hold Right Alt and speak again");
    }
    EXPECT_FALSE(overlayShown());
    EXPECT_TRUE(app->pasted.empty());
    EXPECT_TRUE(receiver.text().isEmpty());
}

// A dictation finishes while a window that has not fetched the one before is in front, and the
// user turns to another window before it may go: it is typed into neither, the user is told, and
// the menu holds it to copy.
TEST_F(DictationFlow, ATextWhoseWindowWasLeftWhileItWaitedIsKeptAndTheUserTold) {
    StillWindow still;
    ASSERT_TRUE(still.takeFocus());
    app->transcriptions->hold();
    for (const int number : {1, 7}) {
        ASSERT_TRUE(press(*app));
        sound->writePipe(sample(number), true);
        release();
        ASSERT_TRUE(app->waitForPhase(Kind::transcribing, std::chrono::seconds(10)));
    }
    ASSERT_TRUE(app->waitFor([&] { return app->transcriptions->heldBack() == 2; }));
    app->transcriptions->letGoOne();
    // Pasted into the window in front, which does not fetch it.
    ASSERT_TRUE(app->waitFor([&] { return still.pastes() == 1; }, std::chrono::seconds(10)));
    app->transcriptions->letGoOne();
    ASSERT_EQ(app->pasted.size(), 2u);
    ASSERT_TRUE(receiver.takeFocus());

    EXPECT_TRUE(app->waitFor(
        [&] { return notifications->received(QStringLiteral("A dictation was not typed")); },
        std::chrono::seconds(20)));
    EXPECT_EQ(app->controller.statusText(),
              QStringLiteral("A dictation was not typed — copy it from the menu"));
    ASSERT_FALSE(app->controller.notTyped().isEmpty());
    EXPECT_EQ(app->controller.notTyped().front(), app->pasted[1]);
    EXPECT_EQ(receiver.text(), QString());
    EXPECT_EQ(still.pastes(), 1);

    TrayMenu tray(app->controller);
    for (QAction* action : tray.menu().actions()) {
        if (action->text() == QLatin1String("Copy Dictations Not Typed")) {
            action->trigger();
        }
    }
    EXPECT_EQ(QApplication::clipboard()->text(), app->pasted[1]);
}

}  // namespace
}  // namespace quillora
