#include "quillora/ui/SettingsWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtGlobal>

#include <algorithm>
#include <exception>
#include <utility>

#include "quillora/input/HotkeyMonitor.h"
#include "quillora/settings/AppSettings.h"
#include "quillora/settings/ModelChoice.h"
#include "quillora/text/Keychain.h"
#include "quillora/text/Permissions.h"
#include "quillora/ui/Autostart.h"

namespace quillora {

namespace {

constexpr uint16_t kFnKey = 63;

// The sizes are those of the public checkpoints, the download a first start without a hub of
// our own makes.
QString modelLabel(ModelChoice choice) {
    switch (choice) {
        case ModelChoice::fast:
            return QStringLiteral("Fast (English, ~290 MB download)");
        case ModelChoice::balanced:
            return QStringLiteral("Balanced (English, ~970 MB download)");
        case ModelChoice::best:
            return QStringLiteral("Most accurate (multilingual, ~1.6 GB download)");
    }
    return {};
}

// The picker's entry after the three choices.
constexpr int kFolderEntry = static_cast<int>(allModelChoices.size());

// Small text in the secondary colour, under the control it explains.
QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QLabel* secondary(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// A check box whose text wraps onto more lines where the window is narrow: Qt's own keeps its
// text on one line, however long. A click on the text toggles it, as on Qt's.
class WrappingCheckBox : public QWidget {
public:
    WrappingCheckBox(const QString& text, QWidget* parent)
        : QWidget(parent), box_(new QCheckBox(this)) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(box_, 0, Qt::AlignTop);
        auto* label = new QLabel(text, this);
        label->setWordWrap(true);
        row->addWidget(label, 1);
        box_->setAccessibleName(text);
    }
    QCheckBox* box() const { return box_; }

protected:
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            box_->click();
        }
    }

private:
    QCheckBox* box_;
};

// Spaced closely, so that a laptop's screen shows the whole window at its default size.
QGroupBox* section(const QString& title, QWidget* parent) {
    auto* box = new QGroupBox(title, parent);
    auto* rows = new QVBoxLayout(box);
    rows->setContentsMargins(10, 4, 10, 6);
    rows->setSpacing(4);
    return box;
}

void addRow(QGroupBox* box, QLayout* row) {
    static_cast<QVBoxLayout*>(box->layout())->addLayout(row);
}

void addWidget(QGroupBox* box, QWidget* widget) {
    box->layout()->addWidget(widget);
}

void setMark(QLabel* mark, bool granted) {
    mark->setText(granted ? QStringLiteral("✔") : QStringLiteral("✖"));
    mark->setStyleSheet(granted ? QStringLiteral("color: #2e9d46;")
                                : QStringLiteral("color: #d23c3c;"));
}

}  // namespace

SettingsWindow::SettingsWindow(AppSettings& settings, HotkeyMonitor& monitor, QWidget* parent)
    : QWidget(parent), settings_(settings), monitor_(monitor) {
    setWindowTitle(QStringLiteral("Quillora Settings"));
    setMinimumSize(minimumSize);
    resize(defaultSize);
    keychainThread_.setMaxThreadCount(1);
    buildInterface();

    connect(&settings_, &AppSettings::hotkeyChanged, this, [this] { refreshShortcut(); });
    connect(&settings_, &AppSettings::avoidBluetoothMicChanged, this, [this](bool avoid) {
        const QSignalBlocker block(avoidBluetoothMic_);
        avoidBluetoothMic_->setChecked(avoid);
    });
    connect(&settings_, &AppSettings::modelChanged, this, [this] { refreshModel(); });
    connect(&settings_, &AppSettings::modelFolderChanged, this, [this] { refreshModel(); });
    connect(&settings_, &AppSettings::hubEndpointChanged, this, [this](const QString& endpoint) {
        if (hubEndpoint_->text().trimmed() != endpoint) {
            hubEndpoint_->setText(endpoint);
        }
    });
    connect(&settings_, &AppSettings::cleanupEnabledChanged, this, [this](bool enabled) {
        const QSignalBlocker block(cleanupEnabled_);
        cleanupEnabled_->setChecked(enabled);
    });
    connect(&settings_, &AppSettings::soundsEnabledChanged, this, [this](bool enabled) {
        const QSignalBlocker block(soundsEnabled_);
        soundsEnabled_->setChecked(enabled);
    });
}

SettingsWindow::~SettingsWindow() {
    if (recordingShortcut_) {
        monitor_.cancelCapture();
        monitor_.onCaptureRefused = nullptr;
    }
    // A request still queued is not worth waiting for; one already talking to the keyring is.
    keychainThread_.clear();
    keychainThread_.waitForDone();
}

void SettingsWindow::buildInterface() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The content fits the default size; below it (the user made the window smaller) it scrolls
    // up and down, and its texts wrap rather than run off to the right.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    content_ = content;
    scroll->setWidget(content);
    // A status that grows while the window shows makes it taller, where there is room.
    content->installEventFilter(this);
    auto* form = new QVBoxLayout(content);
    form->setContentsMargins(10, 6, 10, 6);
    // Two columns, side by side or (a narrow window) the first above the second; the sections
    // keep to the top of their column.
    columns_ = new QBoxLayout(QBoxLayout::LeftToRight);
    columns_->setSpacing(10);
    auto* first = new QVBoxLayout;
    auto* second = new QVBoxLayout;
    for (QVBoxLayout* column : {first, second}) {
        column->setSpacing(4);
        columns_->addLayout(column, 1);
    }
    form->addLayout(columns_);
    form->addStretch();

    // Shortcut
    auto* shortcut = section(QStringLiteral("Shortcut"), content);
    auto* shortcutRow = new QHBoxLayout;
    shortcutRow->addWidget(new QLabel(QStringLiteral("Hold to dictate"), shortcut));
    shortcutRow->addStretch();
    shortcutName_ = new QLabel(shortcut);
    shortcutName_->setObjectName(QStringLiteral("shortcutName"));
    QFont semibold = shortcutName_->font();
    semibold.setWeight(QFont::DemiBold);
    shortcutName_->setFont(semibold);
    shortcutRow->addWidget(shortcutName_);
    changeShortcut_ = new QPushButton(QStringLiteral("Change…"), shortcut);
    changeShortcut_->setObjectName(QStringLiteral("changeShortcut"));
    shortcutRow->addWidget(changeShortcut_);
    shortcutWaiting_ = secondary(QStringLiteral("Press any key… (Esc to cancel)"), shortcut);
    shortcutWaiting_->setObjectName(QStringLiteral("shortcutWaiting"));
    shortcutRow->addWidget(shortcutWaiting_);
    cancelShortcut_ = new QPushButton(QStringLiteral("Cancel"), shortcut);
    cancelShortcut_->setObjectName(QStringLiteral("cancelShortcut"));
    shortcutRow->addWidget(cancelShortcut_);
    addRow(shortcut, shortcutRow);
    shortcutHint_ = caption(QString(), shortcut);
    shortcutHint_->setObjectName(QStringLiteral("shortcutHint"));
    addWidget(shortcut, shortcutHint_);
    first->addWidget(shortcut);
    connect(changeShortcut_, &QPushButton::clicked, this, [this] { changeShortcut(); });
    connect(cancelShortcut_, &QPushButton::clicked, this, [this] { cancelShortcut(); });

    // Microphone
    auto* microphone = section(QStringLiteral("Microphone"), content);
    auto* avoidBluetooth = new WrappingCheckBox(
        QStringLiteral("Use this computer's own microphone when Bluetooth headphones are "
                       "connected"),
        microphone);
    avoidBluetoothMic_ = avoidBluetooth->box();
    avoidBluetoothMic_->setObjectName(QStringLiteral("avoidBluetoothMic"));
    avoidBluetoothMic_->setChecked(settings_.avoidBluetoothMic());
    addWidget(microphone, avoidBluetooth);
    addWidget(microphone,
              caption(QStringLiteral("Recommended. Bluetooth headset mics send low-quality audio, "
                                     "so Quillora listens with your computer's built-in "
                                     "microphone instead. Your headphones keep playing sound "
                                     "normally."),
                      microphone));
    first->addWidget(microphone);
    connect(avoidBluetoothMic_, &QCheckBox::toggled, this,
            [this](bool checked) { settings_.setAvoidBluetoothMic(checked); });

    // Speech model
    first->addWidget(buildSpeechModel(content));
    first->addStretch();

    // AI cleanup
    auto* cleanup = section(QStringLiteral("AI cleanup (optional)"), content);
    cleanupEnabled_ = new QCheckBox(QStringLiteral("Polish dictation with Claude"), cleanup);
    cleanupEnabled_->setObjectName(QStringLiteral("cleanupEnabled"));
    cleanupEnabled_->setChecked(settings_.cleanupEnabled());
    addWidget(cleanup, cleanupEnabled_);
    auto* keyRow = new QHBoxLayout;
    auto* keyLabel = new QLabel(QStringLiteral("Anthropic API key"), cleanup);
    keyRow->addWidget(keyLabel);
    apiKey_ = new QLineEdit(cleanup);
    apiKey_->setObjectName(QStringLiteral("apiKey"));
    apiKey_->setEchoMode(QLineEdit::Password);
    apiKey_->setPlaceholderText(QStringLiteral("Anthropic API key"));
    keyLabel->setBuddy(apiKey_);
    keyRow->addWidget(apiKey_, 1);
    addRow(cleanup, keyRow);
    auto* saveRow = new QHBoxLayout;
    saveKey_ = new QPushButton(QStringLiteral("Save Key"), cleanup);
    saveKey_->setObjectName(QStringLiteral("saveKey"));
    saveRow->addWidget(saveKey_, 0, Qt::AlignTop);  // level with a long error's first line
    keyStatus_ = secondary(QString(), cleanup);
    keyStatus_->setObjectName(QStringLiteral("keyStatus"));
    keyStatus_->setWordWrap(true);
    keyStatus_->hide();
    saveRow->addWidget(keyStatus_, 1);
    saveRow->addStretch();
    addRow(cleanup, saveRow);
    addWidget(cleanup,
              caption(QStringLiteral("Removes filler words, fixes punctuation and applies "
                                     "corrections like “no, I mean…”. Only the text is sent to "
                                     "Anthropic, never your audio. If cleanup fails, the raw "
                                     "transcript is pasted instead."),
                      cleanup));
    second->addWidget(cleanup);
    connect(cleanupEnabled_, &QCheckBox::toggled, this,
            [this](bool checked) { settings_.setCleanupEnabled(checked); });
    connect(apiKey_, &QLineEdit::textEdited, this, [this] {
        ++keyEdits_;
        keyStatus_->hide();
    });
    connect(saveKey_, &QPushButton::clicked, this, [this] { saveApiKey(); });

    // General
    auto* general = section(QStringLiteral("General"), content);
    soundsEnabled_ =
        new QCheckBox(QStringLiteral("Play a sound when listening starts and stops"), general);
    soundsEnabled_->setObjectName(QStringLiteral("soundsEnabled"));
    soundsEnabled_->setChecked(settings_.soundsEnabled());
    addWidget(general, soundsEnabled_);
    launchAtLogin_ = new QCheckBox(QStringLiteral("Open Quillora at login"), general);
    launchAtLogin_->setObjectName(QStringLiteral("launchAtLogin"));
    addWidget(general, launchAtLogin_);
    second->addWidget(general);
    connect(soundsEnabled_, &QCheckBox::toggled, this,
            [this](bool checked) { settings_.setSoundsEnabled(checked); });
    connect(launchAtLogin_, &QCheckBox::toggled, this,
            [this](bool checked) { setLaunchAtLogin(checked); });
    addWidget(general, buildNoTrayRow(general));

    // Permissions
    auto* permissions = section(QStringLiteral("Permissions"), content);
    auto permissionRow = [&](const QString& title, const QString& name, QLabel*& mark,
                             QPushButton*& help, Permissions::Pane pane) {
        auto* row = new QHBoxLayout;
        mark = new QLabel(permissions);
        mark->setObjectName(name + QStringLiteral("Mark"));
        row->addWidget(mark);
        auto* titleLabel = new QLabel(title, permissions);
        titleLabel->setWordWrap(true);
        row->addWidget(titleLabel, 1);
        help = new QPushButton(QStringLiteral("Show How…"), permissions);
        help->setObjectName(name + QStringLiteral("Help"));
        row->addWidget(help);
        addRow(permissions, row);
        connect(help, &QPushButton::clicked, this,
                [this, pane] { Permissions::openPrivacyPane(pane, this); });
    };
    permissionRow(QStringLiteral("Microphone"), QStringLiteral("microphone"), microphoneMark_,
                  microphoneHelp_, Permissions::Pane::microphone);
    permissionRow(QStringLiteral("Keyboard access (reads the dictation key, types into other "
                                 "windows)"),
                  QStringLiteral("accessibility"), accessibilityMark_, accessibilityHelp_,
                  Permissions::Pane::accessibility);
    second->addWidget(permissions);
    second->addStretch();

    refreshShortcut();
    refreshPermissions();
}

// Without a system tray the icon's menu is nowhere: its Quit comes here, with the reason.
QWidget* SettingsWindow::buildNoTrayRow(QWidget* parent) {
    noTray_ = new QWidget(parent);
    noTray_->setObjectName(QStringLiteral("noTray"));
    auto* row = new QHBoxLayout(noTray_);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(caption(QStringLiteral("This desktop has no system tray for Quillora's icon. "
                                          "Dictation works all the same; start Quillora again "
                                          "to bring back this window."),
                           noTray_),
                   1);
    auto* quit = new QPushButton(QStringLiteral("Quit Quillora"), noTray_);
    quit->setObjectName(QStringLiteral("quit"));
    row->addWidget(quit);
    connect(quit, &QPushButton::clicked, this, &SettingsWindow::quitRequested);
    noTray_->hide();
    return noTray_;
}

void SettingsWindow::setTrayAvailable(bool available) {
    noTray_->setVisible(!available);
}

QString SettingsWindow::shortcutHint() const {
    const Hotkey& key = settings_.hotkey();
    if (!hasAccessibility_) {
        return QStringLiteral("Without keyboard access (below) the shortcut can't be changed.");
    }
    if (key == settings_.defaultHotkey() && key != Hotkey::defaultKey()) {
        return Hotkey::defaultKey().name +
               QStringLiteral(" is AltGr in your keyboard layout, so Quillora uses ") + key.name +
               QStringLiteral(
                   " instead. Pressing another key while holding cancels, so your "
                   "normal shortcuts still work.");
    }
    if (key.keyCode == kFnKey) {
        // The keyboard handles fn itself; the X server never passes it on to a program.
        return QStringLiteral(
            "The fn / Globe key never reaches programs on this desktop. Click Change… and press "
            "another key, such as Right Control or an F-key.");
    }
    if (Hotkey::modifierMasks().contains(key.keyCode)) {
        return QStringLiteral(
            "Click Change… and press any key, such as Left Control or an F-key. Pressing another "
            "key while holding cancels, so your normal shortcuts still work.");
    }
    return QStringLiteral("While it's your dictation key, ") + key.name +
           QStringLiteral(" won't do its usual job in other apps.");
}

void SettingsWindow::refreshShortcut() {
    shortcutName_->setText(settings_.hotkey().name);
    shortcutName_->setVisible(!recordingShortcut_);
    changeShortcut_->setVisible(!recordingShortcut_);
    changeShortcut_->setEnabled(hasAccessibility_);
    shortcutWaiting_->setVisible(recordingShortcut_);
    cancelShortcut_->setVisible(recordingShortcut_);
    // While waiting for a key, why the last one was refused.
    shortcutHint_->setText(recordingShortcut_ && !captureRefusal_.isEmpty() ? captureRefusal_
                                                                            : shortcutHint());
}

QWidget* SettingsWindow::buildSpeechModel(QWidget* parent) {
    auto* speech =
        section(QStringLiteral("Speech model — runs privately on this computer"), parent);
    auto* modelRow = new QHBoxLayout;
    auto* modelLabelText = new QLabel(QStringLiteral("Model"), speech);
    modelRow->addWidget(modelLabelText);
    model_ = new QComboBox(speech);
    model_->setObjectName(QStringLiteral("model"));
    // A folder's long name must not make the window wider.
    model_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    model_->setMinimumContentsLength(24);
    for (ModelChoice choice : allModelChoices) {
        model_->addItem(modelLabel(choice), rawValue(choice));
    }
    model_->addItem(QString());  // the folder entry; refreshModel() names it
    modelLabelText->setBuddy(model_);
    modelRow->addWidget(model_, 1);
    addRow(speech, modelRow);
    modelFolder_ = caption(QString(), speech);
    modelFolder_->setObjectName(QStringLiteral("modelFolder"));
    modelFolder_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    addWidget(speech, modelFolder_);

    auto* progressRow = new QHBoxLayout;
    loadProgress_ = new QProgressBar(speech);
    loadProgress_->setObjectName(QStringLiteral("loadProgress"));
    loadProgress_->setTextVisible(false);
    loadProgress_->hide();
    progressRow->addWidget(loadProgress_, 1);
    cancelLoad_ = new QPushButton(QStringLiteral("Cancel"), speech);
    cancelLoad_->setObjectName(QStringLiteral("cancelLoad"));
    cancelLoad_->hide();
    progressRow->addWidget(cancelLoad_);
    retryLoad_ = new QPushButton(QStringLiteral("Retry"), speech);
    retryLoad_->setObjectName(QStringLiteral("retryLoad"));
    retryLoad_->hide();
    progressRow->addWidget(retryLoad_);
    progressRow->addStretch();  // the buttons keep their size when the bar is away
    addRow(speech, progressRow);
    auto* statusRow = new QHBoxLayout;
    status_ = caption(QString(), speech);
    status_->setObjectName(QStringLiteral("status"));
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusRow->addWidget(status_, 1);
    showDetails_ = new QToolButton(speech);
    showDetails_->setObjectName(QStringLiteral("showDetails"));
    showDetails_->setText(QStringLiteral("Details"));
    showDetails_->setCheckable(true);
    showDetails_->setAutoRaise(true);
    showDetails_->hide();
    statusRow->addWidget(showDetails_, 0, Qt::AlignTop);
    addRow(speech, statusRow);
    // The whole failure, file names and all: the user may want to copy it.
    statusDetails_ = caption(QString(), speech);
    statusDetails_->setObjectName(QStringLiteral("statusDetails"));
    statusDetails_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusDetails_->hide();
    addWidget(speech, statusDetails_);
    connect(showDetails_, &QToolButton::toggled, statusDetails_, &QWidget::setVisible);

    auto* hubRow = new QHBoxLayout;
    auto* hubLabel = new QLabel(QStringLiteral("Model hub"), speech);
    hubRow->addWidget(hubLabel);
    hubEndpoint_ = new QLineEdit(settings_.hubEndpoint(), speech);
    hubEndpoint_->setObjectName(QStringLiteral("hubEndpoint"));
    hubEndpoint_->setPlaceholderText(QString::fromStdString(defaultHubEndpoint()));
    hubEndpoint_->setClearButtonEnabled(true);
    hubLabel->setBuddy(hubEndpoint_);
    hubRow->addWidget(hubEndpoint_, 1);
    addRow(speech, hubRow);
    addWidget(speech,
              caption(QStringLiteral("Where models are downloaded from the first time. Leave it "
                                     "empty for the default; a model folder needs no hub."),
                      speech));

    connect(model_, &QComboBox::activated, this, [this](int index) {
        if (index == kFolderEntry) {
            chooseModelFolder();
            return;
        }
        if (auto choice = modelChoiceFromRawValue(model_->itemData(index).toString())) {
            // The choice first, so that leaving the folder loads the new choice only.
            settings_.setModel(*choice);
            if (!settings_.modelFolder().isEmpty()) {
                settings_.setModelFolder(QString());
            }
        }
    });
    connect(hubEndpoint_, &QLineEdit::editingFinished, this, [this] {
        const QString endpoint = hubEndpoint_->text().trimmed();
        if (endpoint != settings_.hubEndpoint()) {
            settings_.setHubEndpoint(endpoint);
        }
    });
    connect(cancelLoad_, &QPushButton::clicked, this, &SettingsWindow::cancelRequested);
    connect(retryLoad_, &QPushButton::clicked, this, &SettingsWindow::retryRequested);
    refreshModel();
    return speech;
}

void SettingsWindow::refreshModel() {
    const QSignalBlocker block(model_);
    const QString folder = settings_.modelFolder();
    if (folder.isEmpty()) {
        model_->setItemText(kFolderEntry, QStringLiteral("Use a model folder…"));
        model_->setCurrentIndex(model_->findData(rawValue(settings_.model())));
        modelFolder_->hide();
    } else {
        model_->setItemText(
            kFolderEntry, QStringLiteral("Model folder: ") +
                              QString::fromStdString(folderModelSource(folder.toStdString()).name));
        model_->setCurrentIndex(kFolderEntry);
        modelFolder_->setText(folder);
        lastModelFolder_ = folder;
        modelFolder_->show();
    }
}

void SettingsWindow::chooseModelFolder() {
    // One dialog at a time; a closed one may still wait for its deletion.
    if (folderDialog_ && folderDialog_->isVisible()) {
        folderDialog_->raise();
        return;
    }
    // Not the desktop's own dialog: one that behaves the same everywhere, and that a test can
    // drive.
    auto* dialog = new QFileDialog(this, QStringLiteral("Choose a model folder"));
    dialog->setObjectName(QStringLiteral("modelFolderDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    // Not the folder the program happened to be started in.
    dialog->setDirectory(lastModelFolder_.isEmpty() ? QDir::homePath() : lastModelFolder_);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Use This Folder"));
    folderDialog_ = dialog;
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& folder) {
        if (!folder.isEmpty()) {
            settings_.setModelFolder(QDir::cleanPath(folder));
        }
    });
    // Without a folder the picker shows the model in use again.
    connect(dialog, &QDialog::finished, this, [this] { refreshModel(); });
    dialog->open();
}

void SettingsWindow::setLoadState(const std::optional<ModelProgress>& progress, bool canCancel,
                                  bool canRetry) {
    if (progress) {
        if (progress->stage == ModelProgress::Stage::downloading && progress->bytesTotal > 0) {
            loadProgress_->setRange(0, 1000);
            loadProgress_->setValue(
                static_cast<int>(1000 * static_cast<double>(progress->bytesDone) /
                                 static_cast<double>(progress->bytesTotal)));
        } else {
            loadProgress_->setRange(0, 0);  // busy, for as long as it takes
        }
    }
    loadProgress_->setVisible(progress.has_value() || canCancel);
    if (!progress && canCancel) {
        loadProgress_->setRange(0, 0);
    }
    cancelLoad_->setVisible(canCancel);
    retryLoad_->setVisible(canRetry);
}

void SettingsWindow::refreshPermissions() {
    setMark(microphoneMark_, hasMicrophone_);
    microphoneHelp_->setVisible(!hasMicrophone_);
    setMark(accessibilityMark_, hasAccessibility_);
    accessibilityHelp_->setVisible(!hasAccessibility_);
}

void SettingsWindow::setStatusText(const QString& text, const QString& details) {
    status_->setText(text);
    statusDetails_->setText(details);
    showDetails_->setVisible(!details.isEmpty());
    statusDetails_->setVisible(!details.isEmpty() && showDetails_->isChecked());
}

void SettingsWindow::setAccessibilityGranted(bool granted) {
    hasAccessibility_ = granted;
    refreshShortcut();
    refreshPermissions();
}

void SettingsWindow::setMicrophoneGranted(bool granted) {
    hasMicrophone_ = granted;
    refreshPermissions();
}

void SettingsWindow::changeShortcut() {
    recordingShortcut_ = true;
    captureRefusal_.clear();
    refreshShortcut();
    // The monitor keeps the handlers only until it reports, and the window cancels the capture
    // before it goes, so `this` is alive whenever they run.
    monitor_.onCaptureRefused = [this](const QString& reason) {
        captureRefusal_ = reason;
        refreshShortcut();
    };
    monitor_.startCapture([this](std::optional<Hotkey> key) {
        if (key) {
            settings_.setHotkey(*key);
        }
        endShortcutCapture();
    });
}

void SettingsWindow::cancelShortcut() {
    if (!recordingShortcut_) {
        return;
    }
    monitor_.cancelCapture();
    endShortcutCapture();
}

void SettingsWindow::endShortcutCapture() {
    monitor_.onCaptureRefused = nullptr;
    recordingShortcut_ = false;
    captureRefusal_.clear();
    refreshShortcut();
}

void SettingsWindow::showKeyStatus(const QString& text) {
    keyStatus_->setText(text);
    keyStatus_->show();
}

void SettingsWindow::loadApiKey() {
    keyStatus_->hide();
    const std::uint64_t edits = keyEdits_;
    keychainThread_.start([this, edits] {
        std::optional<std::string> key;
        QString error;
        try {
            key = Keychain::get(std::string(Keychain::apiKeyAccount));
        } catch (const std::exception& e) {
            error = QString::fromStdString(e.what());
        }
        QMetaObject::invokeMethod(
            this,
            [this, edits, key = std::move(key), error] {
                // What the user typed meanwhile wins over what the keyring held.
                if (edits != keyEdits_) {
                    return;
                }
                apiKey_->setText(key ? QString::fromStdString(*key) : QString());
                if (!error.isEmpty()) {
                    showKeyStatus(QStringLiteral("Couldn't read the saved key: ") + error);
                }
            },
            Qt::QueuedConnection);
    });
}

void SettingsWindow::saveApiKey() {
    keyStatus_->hide();
    // The field keeps what the user typed; the keyring gets it without surrounding blanks, and
    // a blank field removes the stored key.
    const std::string value = apiKey_->text().trimmed().toStdString();
    const std::uint64_t edits = keyEdits_;
    keychainThread_.start([this, edits, value] {
        QString error;
        try {
            Keychain::set(value, std::string(Keychain::apiKeyAccount));
        } catch (const std::exception& e) {
            error = QString::fromStdString(e.what());
        }
        QMetaObject::invokeMethod(
            this,
            [this, edits, error] {
                if (!error.isEmpty()) {
                    // Never "Saved" for a key the keyring did not take.
                    showKeyStatus(QStringLiteral("Not saved: ") + error);
                } else if (edits == keyEdits_) {
                    showKeyStatus(QStringLiteral("Saved"));
                }
            },
            Qt::QueuedConnection);
    });
}

void SettingsWindow::setLaunchAtLogin(bool enabled) {
    // The box keeps the user's choice; the next time the window opens it shows the entry as it
    // really is.
    try {
        Autostart::setEnabled(enabled, Autostart::currentProgram());
    } catch (const Autostart::Error& e) {
        qWarning("Quillora: could not change opening at login: %s", e.what());
    }
}

int SettingsWindow::contentHeight(int width) const {
    const QLayout* form = content_->layout();
    return form->hasHeightForWidth() ? form->totalHeightForWidth(width)
                                     : form->totalSizeHint().height();
}

QSize SettingsWindow::sizeHint() const {
    return {defaultSize.width(),
            std::min(contentHeight(defaultSize.width()), defaultSize.height())};
}

bool SettingsWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == content_ && event->type() == QEvent::LayoutRequest && isVisible()) {
        growToContent();
    }
    return QWidget::eventFilter(watched, event);
}

void SettingsWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // The window manager has placed the frame: content that grew before it did fits now. Only
    // the first time after a show, so that a window the user made shorter stays so as it moves.
    if (!framed_ && frameGeometry() != geometry()) {
        framed_ = true;
        growToContent();
    }
}

void SettingsWindow::growToContent() {
    // Until the window manager has framed the window its title bar is not in frameGeometry(),
    // and growing then would push the frame's bottom off the screen once it is added.
    if (!isVisible() || frameGeometry() == geometry()) {
        return;
    }
    int room = defaultSize.height();
    if (const QScreen* shown = screen()) {
        // The bottom of the frame stays on the screen.
        room = std::min(room,
                        shown->availableGeometry().bottom() - frameGeometry().bottom() + height());
    }
    const int wanted = std::min(contentHeight(width()), room);
    if (height() < wanted) {
        resize(width(), wanted);
    }
}

void SettingsWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const bool sideBySide = width() >= twoColumnsWidth;
    if (sideBySide == (columns_->direction() == QBoxLayout::LeftToRight)) {
        return;
    }
    columns_->setDirection(sideBySide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    // Halves of the width side by side; one above the other, each as tall as it needs, with
    // the room left over below both.
    columns_->setStretch(0, sideBySide ? 1 : 0);
    columns_->setStretch(1, sideBySide ? 1 : 0);
}

void SettingsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) {
        return;
    }
    loadApiKey();
    const QSignalBlocker block(launchAtLogin_);
    launchAtLogin_->setChecked(Autostart::isEnabled());
    // An entry an older build left, perhaps starting a program in a build folder since deleted,
    // starts this program from now on.
    try {
        Autostart::update(Autostart::currentProgram());
    } catch (const Autostart::Error& e) {
        qWarning("Quillora: could not update the entry that opens it at login: %s", e.what());
    }
}

void SettingsWindow::hideEvent(QHideEvent* event) {
    framed_ = false;
    // A hidden window waiting for a key would make whatever key the user presses next the
    // dictation key, without telling them.
    cancelShortcut();
    QWidget::hideEvent(event);
}

}  // namespace quillora
