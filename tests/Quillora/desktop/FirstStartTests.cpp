// A new user's first start on a private desktop (X server, sound server, session bus with a
// keyring and a notification server): the speech model is not on the computer yet. Without a hub
// the status and a notification name the hub and why; Retry once the hub is up downloads the
// public checkpoint with rising progress, converts it, and a dictation is typed into the window
// in front. A model folder of the user's needs no hub at all.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "InProcessApplication.h"
#include "TestHub.h"
#include "ml/whisper/CheckpointConversion.h"
#include "quillora/text/Transcriber.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::InProcessApplication;

const fs::path kBuild = QUILLORA_BINARY_DIR;
const fs::path kCheckpoint = fs::path(QUILLORA_SHARED_DIR) / "models/tiny-en-synth";

// Words only: what was said, whatever the punctuation and letter case.
QString words(const QString& text) {
    return text.toLower().remove(QRegularExpression(QStringLiteral("[^a-z0-9 ]"))).simplified();
}

class FirstStart : public testing::DesktopSession {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kCheckpoint)) << kCheckpoint;
        DesktopSession::SetUp();
    }

    // What the application's own transcriber makes of the recording with the model in `folder`.
    static QString heard(const fs::path& folder) {
        Transcriber transcriber;
        transcriber.load(folderModelSource(folder), "");  // a folder asks no hub
        return words(QString::fromStdString(transcriber.transcribe(sample(1))));
    }

    // Holds the dictation key while the recording plays into the microphone, then lets go; true
    // once the text arrived in the receiver.
    bool dictate(InProcessApplication& app, const QString& expected) {
        if (!receiver.takeFocus() || !press(app)) {
            release();
            return false;
        }
        sound->writePipe(sample(1), true);
        release();
        return app.waitFor([&] { return words(receiver.text()) == expected; },
                           std::chrono::seconds(60));
    }

    static void photograph(InProcessApplication& app, const char* name) {
        app.window()->grab().save(QString::fromStdString((kBuild / name).string()));
    }
};

TEST_F(FirstStart, NoHubThenRetryDownloadsWithProgressAndDictates) {
    const int port = hub::testing::unusedLoopbackPort();
    const std::string address = "http://127.0.0.1:" + std::to_string(port);
    home.setEnvironment("HUB_ENDPOINT", address);
    std::optional<InProcessApplication> app(std::in_place);
    app->controller.start();
    ASSERT_NE(app->window(), nullptr) << "a first start opens the settings window";

    // No hub: the status names it and the cause, a notification says so, Retry is offered.
    ASSERT_TRUE(app->waitForPhase(Kind::error)) << app->controller.statusText().toStdString();
    const QString unreachable =
        QStringLiteral("Couldn't load speech model: cannot reach the model hub at %1 (no network?)")
            .arg(QString::fromStdString(address));
    EXPECT_TRUE(app->controller.statusText().startsWith(unreachable))
        << app->controller.statusText().toStdString();
    EXPECT_TRUE(app->waitFor([&] { return notifications->received(unreachable); },
                             std::chrono::seconds(10)));
    auto* retry = app->windowChild<QPushButton>("retryLoad");
    ASSERT_NE(retry, nullptr);
    EXPECT_TRUE(retry->isVisible());
    photograph(*app, "quillora-settings-failure.png");

    // The hub comes up at that address with the public checkpoint; its weights pause on the way,
    // so the download is seen in the middle.
    std::optional<hub::testing::TestHub> hub(std::in_place, port);
    for (const auto& entry : fs::directory_iterator(kCheckpoint)) {
        std::ifstream in(entry.path(), std::ios::binary);
        hub->addFile(hub::Repo("openai/whisper-small.en"), entry.path().filename().string(),
                     std::string(std::istreambuf_iterator<char>(in), {}),
                     {.large = entry.path().filename() == "model.safetensors"});
    }
    hub->addFault({.method = "GET",
                   .pathContains = "/resolve-cache/",
                   .times = 1,
                   .stallAfter = std::size_t{30} << 20});
    QTest::mouseClick(retry, Qt::LeftButton);

    ASSERT_TRUE(app->waitFor([&] {
        const auto& progress = app->controller.loadProgress();
        return progress && progress->bytesDone >= (std::int64_t{30} << 20);
    })) << app->controller.statusText().toStdString();
    hub->waitUntilStalled();
    EXPECT_TRUE(app->controller.statusText().contains(QRegularExpression(
        QStringLiteral("^Downloading small\\.en… [1-9][0-9]?% \\([0-9]+ of [0-9]+ MB\\)$"))))
        << app->controller.statusText().toStdString();
    EXPECT_TRUE(app->windowChild<QPushButton>("cancelLoad")->isVisible());
    EXPECT_GT(app->windowChild<QProgressBar>("loadProgress")->value(), 0);
    photograph(*app, "quillora-settings-download.png");
    hub->releaseStalls();

    ASSERT_TRUE(app->waitForPhase(Kind::ready)) << app->controller.statusText().toStdString();
    // The bytes only ever rose, through several steps, and the conversion and load followed.
    ASSERT_GE(app->progress.size(), 3u);
    std::size_t downloading = 0;
    for (std::size_t i = 1; i < app->progress.size(); ++i) {
        if (app->progress[i].stage == ModelProgress::Stage::downloading &&
            app->progress[i - 1].stage == ModelProgress::Stage::downloading) {
            EXPECT_GE(app->progress[i].bytesDone, app->progress[i - 1].bytesDone);
            ++downloading;
        }
    }
    EXPECT_GE(downloading, 2u);
    const auto said = [&](const char* start) {
        return std::any_of(app->statuses.begin(), app->statuses.end(),
                           [&](const QString& status) { return status.startsWith(start); });
    };
    EXPECT_TRUE(said("Converting small.en…"));
    EXPECT_TRUE(said("Loading small.en…"));
    EXPECT_FALSE(retry->isVisible());

    const fs::path converted =
        Transcriber::modelsDirectory() / "converted/models/openai/whisper-small.en";
    ASSERT_TRUE(ml::isModelFolder(converted));
    const QString expected = heard(converted);
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_TRUE(dictate(*app, expected)) << "received \"" << receiver.text().toStdString()
                                         << "\", expected \"" << expected.toStdString() << "\"";

    // The model is on disk once, and the next start needs neither the hub nor a conversion.
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(Transcriber::modelsDirectory())) {
        bytes += entry.is_regular_file() ? entry.file_size() : 0;
    }
    EXPECT_LE(static_cast<double>(bytes),
              1.1 * static_cast<double>(fs::file_size(kCheckpoint / "model.safetensors")));
    app.reset();
    hub.reset();
    const auto made = fs::last_write_time(converted / "TextDecoder.mlmodelc");
    InProcessApplication again;
    again.controller.start();
    EXPECT_TRUE(again.waitForPhase(Kind::ready)) << again.controller.statusText().toStdString();
    EXPECT_EQ(fs::last_write_time(converted / "TextDecoder.mlmodelc"), made);
}

TEST_F(FirstStart, AModelFolderNeedsNoHub) {
    home.setEnvironment("HUB_ENDPOINT",
                        "http://127.0.0.1:" + std::to_string(hub::testing::unusedLoopbackPort()));
    InProcessApplication app;
    app.controller.start();
    ASSERT_TRUE(app.waitForPhase(Kind::error));

    // "Use a model folder…", and the checkpoint's folder chosen in the dialog.
    auto* model = app.windowChild<QComboBox>("model");
    ASSERT_NE(model, nullptr);
    const int folderEntry = model->count() - 1;
    EXPECT_EQ(model->itemText(folderEntry), "Use a model folder…");
    model->setCurrentIndex(folderEntry);
    Q_EMIT model->activated(folderEntry);
    auto* dialog = app.window()->findChild<QFileDialog*>(QStringLiteral("modelFolderDialog"));
    ASSERT_NE(dialog, nullptr);
    const QString folder = QString::fromStdString(kCheckpoint.string());
    dialog->setDirectory(folder);
    dialog->selectFile(folder);
    static_cast<QDialog*>(dialog)->accept();

    ASSERT_TRUE(app.waitForPhase(Kind::ready)) << app.controller.statusText().toStdString();
    EXPECT_EQ(model->itemText(folderEntry), "Model folder: tiny-en-synth");
    const fs::path converted =
        Transcriber::modelsDirectory() / "converted/folders" / kCheckpoint.relative_path();
    ASSERT_TRUE(ml::isModelFolder(converted));
    EXPECT_TRUE(fs::exists(kCheckpoint / "model.safetensors"));  // the user's files stay

    const QString expected = heard(converted);
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_TRUE(dictate(app, expected)) << "received \"" << receiver.text().toStdString()
                                        << "\", expected \"" << expected.toStdString() << "\"";
}

}  // namespace
}  // namespace quillora
