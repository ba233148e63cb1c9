// The settings window on a laptop's desktop, where a window manager's title bar and a 32-pixel
// panel take their share of a screen that is wide but short (ctest runs this on a 1366×768
// screen, and at scale 2 on a 2732×1536 one, besides the usual one). In the tallest state the
// window can be in, it opens whole in the area the panel leaves free, at its default size, and
// shows every control without a scroll bar; where the area is lower than that, it opens smaller
// and scrolls. Pictures of it go into the build folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWindow>

#include <filesystem>
#include <optional>

#include "../ControllerFakes.h"
#include "Receiver.h"
#include "SessionBus.h"
#include "WaitFor.h"
#include "WindowManager.h"
#include "quillora/ui/SettingsWindow.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kBuild = QUILLORA_BINARY_DIR;

// Everything in the scroll area that shows lies inside the part of it that shows, and no
// text is squeezed into fewer lines than it wraps to.
void expectNothingCut(QScrollArea* scroll) {
    const QRect shown = scroll->viewport()->rect();
    for (QWidget* widget : scroll->widget()->findChildren<QWidget*>()) {
        if (!widget->isVisible()) {
            continue;
        }
        const QRect place(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size());
        EXPECT_TRUE(shown.contains(place))
            << widget->metaObject()->className() << " " << widget->objectName().toStdString()
            << " at " << place.x() << "," << place.y() << " " << place.width() << "x"
            << place.height() << " in " << shown.width() << "x" << shown.height();
        if (widget->hasHeightForWidth()) {
            EXPECT_GE(widget->height(), widget->heightForWidth(widget->width()))
                << widget->metaObject()->className() << " " << widget->objectName().toStdString();
        }
    }
}

// The rig's settings window in its tallest state, opened by the controller once the desktop (a
// window manager, perhaps a panel) leaves `freeHeight` pixels of the screen's own to windows.
class SettingsWindowFit : public ::testing::Test {
protected:
    void open(int freeHeight) {
        QScreen* screen = QGuiApplication::primaryScreen();
        ASSERT_TRUE(testing::waitFor(
            [&] {
                return screen->availableGeometry().height() * screen->devicePixelRatio() ==
                       freeHeight;
            },
            10s, testing::processEvents))
            << screen->availableGeometry().height();
        available_ = screen->availableGeometry();

        // As the program fills it in before it shows: a model that could not be loaded, with
        // Retry and details; no microphone; no tray, so the note and Quit show.
        rig_.controller->setSettingsWindowFactory([&] {
            window_ = new SettingsWindow(*rig_.settings, rig_.hotkeys);
            window_->setAccessibilityGranted(true);
            window_->setMicrophoneGranted(false);
            window_->setStatusText(
                QStringLiteral(
                    "Couldn't load speech model: TextDecoder.mlmodelc/weights/weight.bin "
                    "in the model folder is cut short (it holds 96 of the 218 MB its "
                    "description names)"),
                QStringLiteral("the whole of it"));
            window_->setLoadState(std::nullopt, false, true);
            window_->setTrayAvailable(false);
            return window_;
        });
        rig_.controller->showSettings();
        ASSERT_NE(window_, nullptr);
        auto* keyStatus = window_->findChild<QLabel*>(QStringLiteral("keyStatus"));
        ASSERT_TRUE(testing::waitFor(
            [&] {
                return window_->windowHandle() && window_->windowHandle()->isExposed() &&
                       keyStatus->isVisible();
            },
            10s, testing::processEvents));
        // Framed by the window manager, and placed for good.
        ASSERT_TRUE(testing::waitFor(
            [&] {
                return window_->frameGeometry() != window_->geometry() &&
                       available_.contains(window_->frameGeometry());
            },
            10s, testing::processEvents))
            << "frame " << window_->frameGeometry().x() << "," << window_->frameGeometry().y()
            << " " << window_->frameGeometry().width() << "x" << window_->frameGeometry().height()
            << " in " << available_.x() << "," << available_.y() << " " << available_.width() << "x"
            << available_.height();
        testing::processEvents();
        scroll_ = window_->findChild<QScrollArea*>();
        ASSERT_NE(scroll_, nullptr);
    }

    // The whole screen, into the build folder.
    void savePicture(const QString& what) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        const QString name = QStringLiteral("quillora-settings-%1%2x%3-scale%4.png")
                                 .arg(what)
                                 .arg(screen->geometry().width() * screen->devicePixelRatio())
                                 .arg(screen->geometry().height() * screen->devicePixelRatio())
                                 .arg(screen->devicePixelRatio());
        const QImage picture = testing::grabScreen(screen->geometry());
        EXPECT_TRUE(picture.save(QString::fromStdString((kBuild / name.toStdString()).string())));
    }

    testing::ControllerRig rig_{[](testing::ControllerRig& r) {
        // The default key of a layout where Right Alt is AltGr, with the note saying so, and a
        // model folder, whose path shows under the picker.
        r.settings = std::make_unique<AppSettings>(Hotkey::altGrDefaultKey());
        const QString folder =
            QDir::homePath() + QStringLiteral("/Downloads/whisper-models/openai_whisper-small.en");
        QDir().mkpath(folder);
        r.settings->setModelFolder(folder);
    }};
    // No keyring on the bus: the window says it could not read the saved key.
    testing::SessionBus bus_{*rig_.home, {.keyring = false}};
    std::optional<testing::WindowManager> windowManager_;
    std::optional<testing::Panel> panel_;
    QRect available_;
    SettingsWindow* window_ = nullptr;  // the controller's
    QScrollArea* scroll_ = nullptr;
};

// The screen's own pixels.
int screenHeight() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return static_cast<int>(screen->geometry().height() * screen->devicePixelRatio());
}

TEST_F(SettingsWindowFit, TheTallestStateFitsAtTheDefaultSize) {
    windowManager_.emplace(*rig_.home);
    panel_.emplace(testing::Panel::Edge::bottom, 32);
    ASSERT_NO_FATAL_FAILURE(open(screenHeight() - 32));
    EXPECT_EQ(window_->width(), SettingsWindow::defaultSize.width());
    EXPECT_LE(window_->height(), SettingsWindow::defaultSize.height());
    EXPECT_FALSE(scroll_->horizontalScrollBar()->isVisible());
    EXPECT_FALSE(scroll_->verticalScrollBar()->isVisible());
    EXPECT_LE(scroll_->widget()->minimumSizeHint().height(), scroll_->viewport()->height());
    expectNothingCut(scroll_);
    // And no empty band at the bottom: the window is as tall as its content.
    const QLayout* form = scroll_->widget()->layout();
    EXPECT_LE(scroll_->viewport()->height(),
              form->totalHeightForWidth(scroll_->viewport()->width()) + 2);

    // A longer status while it shows makes it taller rather than scroll.
    const int before = window_->height();
    window_->setStatusText(QStringLiteral("Couldn't load speech model: a reason as long as two "
                                          "lines of the status, with more words, and more words "
                                          "after them, and then some more still, to be sure"),
                           QStringLiteral("the whole of it\nover\nfour\nlines"));
    window_->findChild<QWidget*>(QStringLiteral("showDetails"))->setProperty("checked", true);
    EXPECT_TRUE(
        testing::waitFor([&] { return window_->height() > before; }, 10s, testing::processEvents))
        << before;
    testing::processEvents();
    EXPECT_FALSE(scroll_->verticalScrollBar()->isVisible());
    expectNothingCut(scroll_);
    savePicture(QString());
}

// Where the panels leave less than the default size, the window takes what there is, its title
// bar on the screen, and its content scrolls.
TEST_F(SettingsWindowFit, ALowerAreaMakesItSmallerAndScroll) {
    const qreal scale = QGuiApplication::primaryScreen()->devicePixelRatio();
    const int freeHeight = static_cast<int>(420 * scale);
    windowManager_.emplace(*rig_.home, screenHeight() - freeHeight);
    ASSERT_NO_FATAL_FAILURE(open(freeHeight));
    EXPECT_LT(window_->height(), 420);
    EXPECT_EQ(window_->width(), SettingsWindow::defaultSize.width());
    EXPECT_LE(window_->minimumHeight(), window_->height());
    EXPECT_TRUE(scroll_->verticalScrollBar()->isVisible());
    EXPECT_FALSE(scroll_->horizontalScrollBar()->isVisible());
    savePicture(QStringLiteral("lower-"));
}

}  // namespace
}  // namespace quillora
