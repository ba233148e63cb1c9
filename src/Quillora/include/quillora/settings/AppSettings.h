#pragma once

// Every user choice, kept in the user's settings file (QSettings, INI form, in
// $XDG_CONFIG_HOME/Quillora/Quillora.conf) under the keys older versions used. Each assignment
// signals the new value, then writes it straight through, also when it did not change. Main thread
// only.

#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <initializer_list>
#include <memory>
#include <utility>

#include "quillora/settings/Hotkey.h"
#include "quillora/settings/ModelChoice.h"

namespace quillora {

class AppSettings : public QObject {
    Q_OBJECT
public:
    // Loads every setting; what is missing or unreadable takes its default. A settings file that
    // cannot be read at all is moved aside (see unreadableFileKeptAs) and the defaults are used.
    // Never fails.
    explicit AppSettings(QObject* parent = nullptr);
    // The same, with the dictation key to use when none is stored (Hotkey::altGrDefaultKey()
    // where Right Alt is AltGr).
    explicit AppSettings(const Hotkey& defaultKey, QObject* parent = nullptr);
    ~AppSettings() override;

    // The settings file for the current XDG_CONFIG_HOME (or ~/.config).
    static QString storePath();

    QSettings& defaults() { return *defaults_; }

    const Hotkey& hotkey() const { return hotkey_; }
    // The key used when none is stored.
    const Hotkey& defaultHotkey() const { return defaultHotkey_; }
    // Another default for another keyboard layout: a key the user never chose moves with it, as
    // at a start on that layout (announced as a new key, and not stored).
    void setDefaultHotkey(const Hotkey& key);
    void setHotkey(const Hotkey& hotkey);
    ModelChoice model() const { return model_; }
    void setModel(ModelChoice model);
    bool cleanupEnabled() const { return cleanupEnabled_; }
    void setCleanupEnabled(bool enabled);
    bool soundsEnabled() const { return soundsEnabled_; }
    void setSoundsEnabled(bool enabled);
    bool avoidBluetoothMic() const { return avoidBluetoothMic_; }
    void setAvoidBluetoothMic(bool avoid);
    // Loaded for completeness; nothing writes it.
    const QString& microphoneUID() const { return microphoneUID_; }
    // The model hub's address; empty for the default (HUB_ENDPOINT, else the built-in hub).
    const QString& hubEndpoint() const { return hubEndpoint_; }
    void setHubEndpoint(const QString& endpoint);
    // A model folder or checkpoint folder of the user's, used in place of the model choice;
    // empty when the choice decides.
    const QString& modelFolder() const { return modelFolder_; }
    void setModelFolder(const QString& folder);

    // Where a settings file that could not be read was kept, when that happened at this load.
    const QString& unreadableFileKeptAs() const { return unreadableFileKeptAs_; }

Q_SIGNALS:
    void hotkeyChanged(const quillora::Hotkey& hotkey);
    void modelChanged(quillora::ModelChoice model);
    void cleanupEnabledChanged(bool enabled);
    void soundsEnabledChanged(bool enabled);
    void avoidBluetoothMicChanged(bool avoid);
    void hubEndpointChanged(const QString& endpoint);
    void modelFolderChanged(const QString& folder);

private:
    // The key the file holds, else the default.
    Hotkey storedHotkey() const;
    void write(std::initializer_list<std::pair<QString, QVariant>> values);

    std::unique_ptr<QSettings> defaults_;
    Hotkey defaultHotkey_;
    Hotkey hotkey_;
    ModelChoice model_ = ModelChoice::balanced;
    bool cleanupEnabled_ = false;
    bool soundsEnabled_ = true;
    bool avoidBluetoothMic_ = true;
    QString microphoneUID_;
    QString hubEndpoint_;
    QString modelFolder_;
    QString unreadableFileKeptAs_;
};

}  // namespace quillora
