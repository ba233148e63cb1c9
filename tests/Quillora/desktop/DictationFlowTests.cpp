// Dictations as a person makes them, one after another, on a private desktop with the test model
// in a folder: a press while the last dictation is still being transcribed records the next one
// and both texts arrive in the order spoken; a sound server that dies during a recording ends it
// where the user sees it, pastes what was heard, and a recording after the server is back works.

#include <gtest/gtest.h>

#include <QApplication>
#include <QRegularExpression>
#include <QWidget>

#include <filesystem>
#include <optional>

#include "InProcessApplication.h"
#include "KeyboardDevice.h"
#include "NotificationServer.h"
#include "PrivateHome.h"
#include "PulseServer.h"
#include "Receiver.h"
#include "SessionBus.h"
#include "TestHub.h"
#include "quillora/settings/KeyTable.h"
#include "rararozuvu/audio/AudioProcessor.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::InProcessApplication;
using Kind = InProcessApplication::Kind;

const fs::path kShared = QUILLORA_SHARED_DIR;
const fs::path kCheckpoint = kShared / "models/tiny-en-synth";

std::vector<float> sample(int number) {
    return rararozuvu::AudioProcessor::loadAudioAsFloatArray(
        (kShared / "data/audio-synth" /
         QStringLiteral("sample_%1.wav").arg(number, 3, 10, QLatin1Char('0')).toStdString())
            .string(),
        rararozuvu::AudioProcessor::ChannelMode::sumChannels());
}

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

class DictationFlow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kCheckpoint)) << kCheckpoint;
        home_.setEnvironment("XDG_SESSION_TYPE", "x11");
        home_.setEnvironment("WAYLAND_DISPLAY", "");
        home_.setEnvironment(
            "HUB_ENDPOINT",
            "http://127.0.0.1:" + std::to_string(hub::testing::unusedLoopbackPort()));
        startSoundServer();
        notifications_.emplace();
        app_.emplace();
        app_->settings.setModelFolder(QString::fromStdString(kCheckpoint.string()));
        app_->controller.start();
        ASSERT_TRUE(app_->waitForPhase(Kind::ready)) << app_->controller.statusText().toStdString();
        ASSERT_TRUE(receiver_.takeFocus());
    }

    void startSoundServer() {
        pulse_.emplace();
        ASSERT_EQ(pulse_->pactl({"set-default-source", "pipe"}).exitCode, 0);
    }

    bool press() {
        keyboard_.press(key_);
        return app_->waitForPhase(Kind::recording, std::chrono::seconds(10));
    }
    void release() { keyboard_.release(key_); }

    testing::PrivateHome home_;
    std::optional<testing::PulseServer> pulse_;
    testing::SessionBus bus_{home_};
    std::optional<testing::NotificationServer> notifications_;
    testing::Receiver receiver_;
    std::optional<InProcessApplication> app_;
    testing::KeyboardDevice keyboard_;
    const unsigned key_ = keys::x11KeyCode(Hotkey::defaultKey().keyCode).value();
};

TEST_F(DictationFlow, APressWhileTranscribingRecordsTheNextDictation) {
    // Twenty seconds of speech take the model a while; the pipe passes them on at once.
    std::vector<float> longer;
    for (int i = 0; i < 6; ++i) {
        const std::vector<float> part = sample(i);
        longer.insert(longer.end(), part.begin(), part.end());
    }
    ASSERT_TRUE(press());
    pulse_->writePipe(longer, false);
    release();
    ASSERT_TRUE(app_->waitForPhase(Kind::transcribing, std::chrono::seconds(10)));

    ASSERT_TRUE(press()) << "the press while transcribing did not record";
    EXPECT_TRUE(app_->pasted.empty()) << "the first dictation was done before the second began";
    pulse_->writePipe(sample(7), true);
    release();

    ASSERT_TRUE(app_->waitFor([&] { return app_->pasted.size() == 2; }))
        << receiver_.text().toStdString();
    const QString first = app_->pasted[0];
    const QString second = app_->pasted[1];
    EXPECT_GT(wordCount(first), wordCount(second))
        << first.toStdString() << " | " << second.toStdString();
    EXPECT_TRUE(
        app_->waitFor([&] { return receiver_.text().contains(second); }, std::chrono::seconds(10)));
    const QString text = receiver_.text();
    EXPECT_TRUE(text.startsWith(first)) << text.toStdString();
    EXPECT_GT(text.indexOf(second, first.size()), -1) << text.toStdString();
}

TEST_F(DictationFlow, ASoundServerThatDiesEndsTheRecordingAndTheNextOneWorks) {
    const std::vector<float> speech = sample(1);
    ASSERT_TRUE(press());
    pulse_->writePipe(speech, true);
    pulse_->stop();

    // The key is still held: the recording ends all the same, and says why. What was heard is
    // typed once the key is up.
    EXPECT_TRUE(app_->waitFor([&] { return app_->controller.phase().kind != Kind::recording; },
                              std::chrono::seconds(5)));
    EXPECT_TRUE(
        app_->waitFor([&] { return notifications_->received(QStringLiteral("microphone")); },
                      std::chrono::seconds(10)));
    release();
    EXPECT_TRUE(
        app_->waitFor([&] { return !receiver_.text().isEmpty(); }, std::chrono::seconds(30)))
        << "what was heard before the server died was not pasted";
    EXPECT_TRUE(app_->waitFor([] { return !overlayShown(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(app_->waitFor(
        [&] {
            return app_->controller.statusText() ==
                   QStringLiteral("No microphone — check the sound settings");
        },
        std::chrono::seconds(10)))
        << app_->controller.statusText().toStdString();

    // The server comes back; the next dictation is recorded and pasted.
    startSoundServer();
    ASSERT_TRUE(app_->waitFor(
        [&] { return app_->controller.statusText().startsWith(QStringLiteral("Ready")); },
        std::chrono::seconds(10)))
        << app_->controller.statusText().toStdString();
    const QString before = receiver_.text();
    ASSERT_TRUE(press());
    pulse_->writePipe(speech, true);
    release();
    EXPECT_TRUE(app_->waitFor([&] { return receiver_.text().size() > before.size(); },
                              std::chrono::seconds(30)))
        << receiver_.text().toStdString();
}

}  // namespace
}  // namespace quillora
