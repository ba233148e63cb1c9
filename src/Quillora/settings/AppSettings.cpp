#include "quillora/settings/AppSettings.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QVariant>

#include <limits>

namespace quillora {

namespace {

// The INI file keeps every value as text; Qt writes a Boolean as "true" or "false". Anything
// else under a Boolean key (a number, "yes", a list) is not a Boolean.
std::optional<bool> storedBoolean(const QVariant& value) {
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        if (text == QLatin1String("true")) {
            return true;
        }
        if (text == QLatin1String("false")) {
            return false;
        }
    }
    return std::nullopt;
}

// A stored code is a key code only when it is a whole number in 0...65535; anything else counts
// as no stored key, so a damaged file falls back to the legacy rule instead of naming a key that
// cannot exist.
std::optional<uint16_t> storedKeyCode(const QVariant& value) {
    bool ok = false;
    const qlonglong code = value.toLongLong(&ok);
    if (!ok || code < 0 || code > std::numeric_limits<uint16_t>::max()) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(code);
}

Hotkey legacyHotkey(const QVariant& triggerKey, const Hotkey& defaultKey) {
    const QString text =
        triggerKey.typeId() == QMetaType::QString ? triggerKey.toString() : QString();
    if (text == QLatin1String("rightCommand")) {
        return Hotkey::make(54, {});
    }
    if (text == QLatin1String("fn")) {
        return Hotkey::make(63, {});
    }
    return defaultKey;
}

// Moves a settings file that cannot be read out of the way, so that the defaults take its place
// without the user's old choices being lost: they stay for the user (or a later version) to
// look at. Returns where it went; empty when it could not be moved.
QString keepAside(const QString& path) {
    QString aside = path + QStringLiteral(".unreadable");
    if (QFileInfo::exists(aside)) {
        aside += QStringLiteral("-") +
                 QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    }
    if (!QDir().rename(path, aside)) {
        return {};
    }
    return aside;
}

}  // namespace

QString AppSettings::storePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Quillora/Quillora.conf");
}

AppSettings::AppSettings(QObject* parent) : AppSettings(Hotkey::defaultKey(), parent) {}

AppSettings::AppSettings(const Hotkey& defaultKey, QObject* parent)
    : QObject(parent),
      defaults_(std::make_unique<QSettings>(storePath(), QSettings::IniFormat)),
      defaultHotkey_(defaultKey) {
    // The file is read at the first look into it, and only then is its status known.
    defaults_->allKeys();
    if (defaults_->status() != QSettings::NoError) {
        // Left as it is, the file would be overwritten at the first change of a setting.
        defaults_.reset();
        unreadableFileKeptAs_ = keepAside(storePath());
        qWarning("Quillora: the settings file %s cannot be read; %s", qPrintable(storePath()),
                 unreadableFileKeptAs_.isEmpty()
                     ? "it cannot be moved aside either, and the defaults are used"
                     : qPrintable(QStringLiteral("it was kept as %1 and the defaults are used")
                                      .arg(unreadableFileKeptAs_)));
        defaults_ = std::make_unique<QSettings>(storePath(), QSettings::IniFormat);
    }
    QSettings& store = *defaults_;

    hotkey_ = storedHotkey();

    soundsEnabled_ = storedBoolean(store.value(QStringLiteral("soundsEnabled"))).value_or(true);
    microphoneUID_ = store.value(QStringLiteral("microphoneUID")).toString();
    avoidBluetoothMic_ =
        storedBoolean(store.value(QStringLiteral("avoidBluetoothMic"))).value_or(true);
    model_ = modelChoiceFromRawValue(store.value(QStringLiteral("model")).toString())
                 .value_or(ModelChoice::balanced);
    // The store's own conversion: any text but "", "0" and "false" is true.
    cleanupEnabled_ = store.value(QStringLiteral("cleanupEnabled"), false).toBool();
    hubEndpoint_ = store.value(QStringLiteral("hubEndpoint")).toString();
    modelFolder_ = store.value(QStringLiteral("modelFolder")).toString();
}

AppSettings::~AppSettings() = default;

Hotkey AppSettings::storedHotkey() const {
    const QSettings& store = *defaults_;
    const QVariant storedName = store.value(QStringLiteral("hotkeyName"));
    std::optional<uint16_t> storedCode;
    if (store.contains(QStringLiteral("hotkeyCode"))) {
        storedCode = storedKeyCode(store.value(QStringLiteral("hotkeyCode")));
    }
    if (storedName.typeId() == QMetaType::QString && storedCode) {
        // A key of the tables goes by the name this keyboard gives it, also when an earlier
        // version stored another platform's ("Right Option (⌥)").
        const QString tableName = Hotkey::tableName(*storedCode);
        return Hotkey{*storedCode, tableName.isEmpty() ? storedName.toString() : tableName};
    }
    return legacyHotkey(store.value(QStringLiteral("triggerKey")), defaultHotkey_);
}

void AppSettings::write(std::initializer_list<std::pair<QString, QVariant>> values) {
    for (const auto& [key, value] : values) {
        defaults_->setValue(key, value);
    }
    // Straight to the file, so another instance or a crash right after sees the choice.
    defaults_->sync();
}

void AppSettings::setHotkey(const Hotkey& hotkey) {
    hotkey_ = hotkey;
    Q_EMIT hotkeyChanged(hotkey_);
    write({{QStringLiteral("hotkeyCode"), static_cast<int>(hotkey_.keyCode)},
           {QStringLiteral("hotkeyName"), hotkey_.name}});
}

void AppSettings::setDefaultHotkey(const Hotkey& key) {
    if (key == defaultHotkey_) {
        return;
    }
    defaultHotkey_ = key;
    // The key a start on this layout would read; also announced when it stays, since what is
    // said about it may depend on the default.
    hotkey_ = storedHotkey();
    Q_EMIT hotkeyChanged(hotkey_);
}

void AppSettings::setModel(ModelChoice model) {
    model_ = model;
    Q_EMIT modelChanged(model_);
    write({{QStringLiteral("model"), rawValue(model_)}});
}

void AppSettings::setCleanupEnabled(bool enabled) {
    cleanupEnabled_ = enabled;
    Q_EMIT cleanupEnabledChanged(cleanupEnabled_);
    write({{QStringLiteral("cleanupEnabled"), cleanupEnabled_}});
}

void AppSettings::setSoundsEnabled(bool enabled) {
    soundsEnabled_ = enabled;
    Q_EMIT soundsEnabledChanged(soundsEnabled_);
    write({{QStringLiteral("soundsEnabled"), soundsEnabled_}});
}

void AppSettings::setHubEndpoint(const QString& endpoint) {
    hubEndpoint_ = endpoint.trimmed();
    Q_EMIT hubEndpointChanged(hubEndpoint_);
    write({{QStringLiteral("hubEndpoint"), hubEndpoint_}});
}

void AppSettings::setModelFolder(const QString& folder) {
    modelFolder_ = folder;
    Q_EMIT modelFolderChanged(modelFolder_);
    write({{QStringLiteral("modelFolder"), modelFolder_}});
}

void AppSettings::setAvoidBluetoothMic(bool avoid) {
    avoidBluetoothMic_ = avoid;
    Q_EMIT avoidBluetoothMicChanged(avoidBluetoothMic_);
    write({{QStringLiteral("avoidBluetoothMic"), avoidBluetoothMic_}});
}

}  // namespace quillora
