#pragma once

// The program's only window: the dictation key, the microphone choice, the speech model, the
// optional clean-up with its API key, sounds, open at login, and the two things the program needs
// from the desktop. Closing it only hides it; the owner shows the same window again.
//
// The settings controls write straight through to AppSettings. What the window shows of the
// running application (the status line, the two permissions) it is told through its slots, so the
// dictation controller connects its own signals to them. Main thread only.

#include <QPointer>
#include <QSize>
#include <QString>
#include <QThreadPool>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>

#include "quillora/settings/Hotkey.h"
#include "quillora/text/ModelFetcher.h"

class QCheckBox;
class QBoxLayout;
class QComboBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace quillora {

class AppSettings;
class HotkeyMonitor;

class SettingsWindow : public QWidget {
    Q_OBJECT

public:
    // The most the window opens at (its width, and up to its height as much as its content
    // needs; less where the desktop leaves less room), and the least it can be made. From
    // twoColumnsWidth on the sections stand in two columns, so that the window fits the height a
    // laptop's screen leaves under a title bar and a panel; narrower, they stand in one.
    static constexpr QSize defaultSize{860, 520};
    static constexpr QSize minimumSize{480, 360};
    static constexpr int twoColumnsWidth = 760;

    // Both must outlive the window. Capturing a new dictation key goes through the monitor's
    // capture mode (which ends a hold in progress with an interrupt first).
    SettingsWindow(AppSettings& settings, HotkeyMonitor& monitor, QWidget* parent = nullptr);
    ~SettingsWindow() override;
    SettingsWindow(const SettingsWindow&) = delete;
    SettingsWindow& operator=(const SettingsWindow&) = delete;

    // The default width, and the height the content needs there (at most the default height).
    QSize sizeHint() const override;
    // The hint under the dictation key for the current key and permission.
    QString shortcutHint() const;
    // Whether the window waits for the next key to become the dictation key.
    bool isRecordingShortcut() const { return recordingShortcut_; }

public Q_SLOTS:
    // The controller's status line, shown under the model picker, with the whole of a failure
    // it gives in short behind a Details button.
    void setStatusText(const QString& text, const QString& details = {});
    // Whether global keys can be read and text typed into other windows (keyboard access);
    // without it the dictation key cannot be changed.
    void setAccessibilityGranted(bool granted);
    // Whether there is a microphone to record from.
    void setMicrophoneGranted(bool granted);
    // The model in preparation: a bar for its progress (nothing: none runs or it has not said
    // yet), and whether it can be stopped or tried again.
    void setLoadState(const std::optional<quillora::ModelProgress>& progress, bool canCancel,
                      bool canRetry);
    // Whether the desktop has a system tray for the icon and its menu. Without one the window
    // says so and offers the menu's Quit itself.
    void setTrayAvailable(bool available);

Q_SIGNALS:
    // The user pressed Cancel while a model was being prepared.
    void cancelRequested();
    // The user pressed Retry after a model could not be had.
    void retryRequested();
    // The user chose to quit the program (offered only while there is no tray).
    void quitRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // What the content needs at that width of the window, without scrolling.
    int contentHeight(int width) const;
    // Makes the window as tall as its content, within the default size and the screen.
    void growToContent();
    void buildInterface();
    QWidget* buildNoTrayRow(QWidget* parent);
    QWidget* buildSpeechModel(QWidget* parent);
    // The picker follows the model settings: a choice, or the user's folder.
    void refreshModel();
    void chooseModelFolder();
    void refreshShortcut();
    void refreshPermissions();
    void changeShortcut();
    void cancelShortcut();
    void endShortcutCapture();
    void loadApiKey();
    void saveApiKey();
    void setLaunchAtLogin(bool enabled);
    void showKeyStatus(const QString& text);

    AppSettings& settings_;
    HotkeyMonitor& monitor_;

    bool hasAccessibility_ = false;
    bool hasMicrophone_ = false;
    bool recordingShortcut_ = false;
    // Framed by the window manager since it was last shown.
    bool framed_ = false;
    // Why the key last pressed while capturing was refused; empty when none was.
    QString captureRefusal_;
    // Counts the user's edits of the key field, so that a keyring answer that arrives after the
    // user typed neither replaces the typing nor claims it was saved.
    std::uint64_t keyEdits_ = 0;

    QLabel* shortcutName_ = nullptr;
    QPushButton* changeShortcut_ = nullptr;
    QLabel* shortcutWaiting_ = nullptr;
    QPushButton* cancelShortcut_ = nullptr;
    QLabel* shortcutHint_ = nullptr;
    QCheckBox* avoidBluetoothMic_ = nullptr;
    QComboBox* model_ = nullptr;
    QLabel* modelFolder_ = nullptr;
    QProgressBar* loadProgress_ = nullptr;
    QPushButton* cancelLoad_ = nullptr;
    QPushButton* retryLoad_ = nullptr;
    QLabel* status_ = nullptr;
    QToolButton* showDetails_ = nullptr;
    QLabel* statusDetails_ = nullptr;
    QLineEdit* hubEndpoint_ = nullptr;
    QPointer<QFileDialog> folderDialog_;
    QCheckBox* cleanupEnabled_ = nullptr;
    QLineEdit* apiKey_ = nullptr;
    QPushButton* saveKey_ = nullptr;
    QLabel* keyStatus_ = nullptr;
    QCheckBox* soundsEnabled_ = nullptr;
    QCheckBox* launchAtLogin_ = nullptr;
    QLabel* microphoneMark_ = nullptr;
    QPushButton* microphoneHelp_ = nullptr;
    QLabel* accessibilityMark_ = nullptr;
    QPushButton* accessibilityHelp_ = nullptr;
    QWidget* noTray_ = nullptr;
    QBoxLayout* columns_ = nullptr;
    QWidget* content_ = nullptr;  // what scrolls
    // Where the folder dialog starts: the folder chosen last, also after the user went back to
    // one of the choices.
    QString lastModelFolder_;

    // The keyring is a D-Bus round trip away and may wait for the user to unlock it: its calls
    // run here, one at a time and in order, so a save is never overtaken by an older read.
    // Destroyed (and waited for) before the widget, so no answer is delivered to a dead window.
    QThreadPool keychainThread_;
};

}  // namespace quillora
