// The settings window at its default size on the screen this test runs on (ctest runs it again
// on a 1366×768 screen, and at scale 2 on a 2732×1536 one): every control fits, no scroll bar.
// A picture of it goes into the build folder.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QWindow>

#include <cmath>
#include <filesystem>

#include "PrivateHome.h"
#include "Receiver.h"
#include "SessionBus.h"
#include "WaitFor.h"
#include "quillora/input/X11HotkeyMonitor.h"
#include "quillora/settings/AppSettings.h"
#include "quillora/text/ModelFetcher.h"
#include "quillora/ui/SettingsWindow.h"

namespace quillora {
namespace {

const std::filesystem::path kBuild = QUILLORA_BINARY_DIR;

TEST(SettingsWindowFit, EverythingFitsAtTheDefaultSize) {
    testing::PrivateHome home;
    testing::SessionBus bus(home);
    // As long as it gets on a first launch: the note on the AltGr default, no microphone yet, no
    // tray, a model downloading.
    AppSettings settings(Hotkey::altGrDefaultKey());
    X11HotkeyMonitor monitor;
    SettingsWindow window(settings, monitor);
    window.setAccessibilityGranted(true);
    window.setMicrophoneGranted(false);
    window.setStatusText(QStringLiteral("Downloading small.en… 41% (203 of 484 MB)"));
    window.setLoadState(ModelProgress{ModelProgress::Stage::downloading, 203'000'000, 483'600'000},
                        true, false);
    window.setTrayAvailable(false);

    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect available = screen->availableGeometry();
    window.setGeometry(
        QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window.size(), available));
    window.show();
    ASSERT_TRUE(testing::waitFor(
        [&] { return window.windowHandle() && window.windowHandle()->isExposed(); },
        std::chrono::seconds(10), testing::processEvents));
    testing::processEvents();

    EXPECT_EQ(window.size(), SettingsWindow::defaultSize);
    EXPECT_TRUE(available.contains(window.geometry()))
        << available.width() << "x" << available.height();
    auto* scroll = window.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    // Nothing cut at an edge: every control lies inside the part of the window that shows.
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
        // Nor a text squeezed into fewer lines than it wraps to.
        if (widget->hasHeightForWidth()) {
            EXPECT_GE(widget->height(), widget->heightForWidth(widget->width()))
                << widget->metaObject()->className() << " " << widget->objectName().toStdString();
        }
    }

    const QString name = QStringLiteral("quillora-settings-%1x%2-scale%3.png")
                             .arg(screen->geometry().width() * screen->devicePixelRatio())
                             .arg(screen->geometry().height() * screen->devicePixelRatio())
                             .arg(screen->devicePixelRatio());
    const QImage picture = testing::grabScreen(window.geometry());
    EXPECT_TRUE(picture.save(QString::fromStdString((kBuild / name.toStdString()).string())));
}

}  // namespace
}  // namespace quillora
