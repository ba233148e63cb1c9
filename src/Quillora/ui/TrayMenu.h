#pragma once

// The application's place on the desktop: a tray icon whose symbol shows the dictation phase at a
// glance, and its menu with the status line and the few commands of the program. Both follow
// the controller: they are built again on each of its changes. Main thread only.

#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>

#include <memory>

class QFontMetrics;
class QSystemTrayIcon;

namespace quillora {

class DictationController;

class TrayMenu : public QObject {
    Q_OBJECT
public:
    // `controller` must outlive the menu. The tray icon is made only by showIcon().
    explicit TrayMenu(DictationController& controller, QObject* parent = nullptr);
    ~TrayMenu() override;

    // Puts the icon into the system tray, and into the tray that appears when there is none yet
    // (a panel that starts after the program, as at login).
    void showIcon();
    // Whether the desktop has a system tray now; followed every trayCheckInterval once the icon
    // is shown.
    bool trayAvailable() const { return trayAvailable_; }

    QMenu& menu() { return menu_; }
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }

    static constexpr std::chrono::milliseconds trayCheckInterval{2000};

    // The symbol of the controller's phase: "arrow.down.circle" (loading),
    // "exclamationmark.triangle" (error, or ready without a permission), "waveform" (ready),
    // "mic.fill" (recording), "ellipsis.circle" (transcribing).
    static QString iconName(const DictationController& controller);
    // The picture for a symbol name, drawn here so that it does not depend on an icon theme.
    static QIcon icon(const QString& name);
    // The same picture as an image of size x size pixels; the application's installed icon is
    // made from it too.
    static QImage symbol(const QString& name, int size);

    // About as many characters as a menu row of the status shows.
    static constexpr int maximumLineChars = 64;
    // And a tooltip of it.
    static constexpr int maximumTooltipChars = 120;
    // Every path on this computer in the text cut down to its last part: the menu is no place
    // for a user's folders (the settings window shows the whole text).
    static QString withoutLocalPaths(const QString& text);
    // The status as the menu shows it: without paths, on one line, elided.
    static QString shortened(const QString& status, const QFontMetrics& metrics);

Q_SIGNALS:
    void trayAvailableChanged(bool available);

private:
    // The symbol's strokes alone, without their edge.
    static QImage glyph(const QString& name, int size);
    void rebuild();
    void checkTray();

    DictationController& controller_;
    QMenu menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    QTimer trayCheck_;
    bool trayAvailable_ = false;
};

}  // namespace quillora
