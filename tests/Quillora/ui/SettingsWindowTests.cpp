// The settings window off screen, driven with QTest: its settings in a private config folder, its
// API key in a private Secret Service, and a fake key monitor whose capture mode the test answers.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../QtMessages.h"
#include "ChildProcess.h"
#include "PrivateHome.h"
#include "SessionBus.h"
#include "WaitFor.h"
#include "quillora/input/HotkeyMonitor.h"
#include "quillora/settings/AppSettings.h"
#include "quillora/settings/ModelChoice.h"
#include "quillora/text/Keychain.h"
#include "quillora/ui/Autostart.h"
#include "quillora/ui/SettingsWindow.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;

const std::string kAccount(Keychain::apiKeyAccount);
const Hotkey kF5{96, QStringLiteral("F5")};

// Capture mode as the window sees it; the test plays the user's next key with press().
class FakeMonitor : public HotkeyMonitor {
public:
    Hotkey hotkey() const override { return hotkey_; }
    void setHotkey(const Hotkey& hotkey) override { hotkey_ = hotkey; }
    bool start() override { return true; }
    void stop() override {}
    bool isRunning() const override { return true; }
    QString problem() const override { return {}; }
    void startCapture(CaptureHandler handler) override {
        ++captures;
        handler_ = std::move(handler);
    }
    void cancelCapture() override { handler_ = nullptr; }
    bool isCapturing() const override { return static_cast<bool>(handler_); }

    // The user pressed a key (nothing for Escape) while capturing.
    void press(std::optional<Hotkey> key) {
        ASSERT_TRUE(handler_);
        auto handler = std::move(handler_);
        handler_ = nullptr;
        handler(std::move(key));
    }

    int captures = 0;

private:
    Hotkey hotkey_ = Hotkey::defaultKey();
    CaptureHandler handler_;
};

// On its box: a click beside a short label does not toggle a check box.
void clickBox(QCheckBox* box) {
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What desktop-file-validate finds wrong with an entry, warnings included: nothing for a good one.
std::string entryProblems(const fs::path& entry) {
    const testing::RunResult result =
        testing::runProgram({"desktop-file-validate", entry.string()});
    return result.exitCode == 0 ? result.output
                                : "exit " + std::to_string(result.exitCode) + ": " + result.output;
}

bool processUntil(const std::function<bool()>& condition) {
    return testing::waitFor(condition, std::chrono::seconds(10),
                            [] { QCoreApplication::processEvents(); });
}

class SettingsWindowTest : public ::testing::Test {
protected:
    // A bus of its own even without a keyring: the window asks for the key whenever it opens,
    // and that must never reach the user's keyring. Settings load once the home is in place.
    void SetUp() override {
        bus_ = std::make_unique<testing::SessionBus>(
            home_, testing::SessionBus::Options{.keyring = keyring_});
        settings_ = std::make_unique<AppSettings>();
        window_ = std::make_unique<SettingsWindow>(*settings_, monitor_);
    }
    void TearDown() override {
        window_.reset();
        bus_.reset();
    }

    template <typename T>
    T* child(const char* name) const {
        T* widget = window_->findChild<T*>(QLatin1String(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QString hint() const { return child<QLabel>("shortcutHint")->text(); }
    bool showsKeyName() const {
        return child<QLabel>("shortcutName")->isVisible() &&
               child<QPushButton>("changeShortcut")->isVisible() &&
               !child<QPushButton>("cancelShortcut")->isVisible();
    }
    // As a click on an entry of the model picker does.
    void chooseModel(int index) {
        auto* model = child<QComboBox>("model");
        model->setCurrentIndex(index);
        Q_EMIT model->activated(index);
    }
    QString keyStatus() const {
        auto* label = child<QLabel>("keyStatus");
        return label->isHidden() ? QString() : label->text();
    }
    void reopen() {
        window_->hide();
        window_->show();
    }

    bool keyring_ = false;
    testing::PrivateHome home_;
    std::unique_ptr<testing::SessionBus> bus_;
    FakeMonitor monitor_;
    std::unique_ptr<AppSettings> settings_;
    std::unique_ptr<SettingsWindow> window_;
};

TEST_F(SettingsWindowTest, HintAndChangeButtonFollowTheKeyAndTheAccessibility) {
    struct Case {
        bool accessibility;
        Hotkey key;
        QString hint;
    };
    const QString modifierHint = QStringLiteral(
        "Click Change… and press any key, such as Left Control or an F-key. Pressing another key "
        "while holding cancels, so your normal shortcuts still work.");
    const std::vector<Case> cases{
        {false, kF5, "Without keyboard access (below) the shortcut can't be changed."},
        {false,
         {63, QStringLiteral("Fn")},
         "Without keyboard access (below) the shortcut can't be changed."},
        {true,
         {63, QStringLiteral("Fn")},
         "The fn / Globe key never reaches programs on this desktop. Click Change… and press "
         "another key, such as Right Control or an F-key."},
        {true, {54, QStringLiteral("Right Super")}, modifierHint},
        {true, {59, QStringLiteral("Left Control")}, modifierHint},
        {true, kF5, "While it's your dictation key, F5 won't do its usual job in other apps."},
        {true,
         {12, QStringLiteral("Q")},
         "While it's your dictation key, Q won't do its usual job in other apps."},
    };
    window_->show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.name.toStdString() + (c.accessibility ? " granted" : " denied"));
        // Both change while the window is open: it follows either.
        window_->setAccessibilityGranted(c.accessibility);
        settings_->setHotkey(c.key);
        EXPECT_EQ(hint(), c.hint);
        EXPECT_EQ(window_->shortcutHint(), c.hint);
        EXPECT_EQ(child<QLabel>("shortcutName")->text(), c.key.name);
        EXPECT_EQ(child<QPushButton>("changeShortcut")->isEnabled(), c.accessibility);
        EXPECT_EQ(child<QPushButton>("accessibilityHelp")->isVisible(), !c.accessibility);
    }

    window_->setMicrophoneGranted(false);
    EXPECT_TRUE(child<QPushButton>("microphoneHelp")->isVisible());
    window_->setMicrophoneGranted(true);
    EXPECT_FALSE(child<QPushButton>("microphoneHelp")->isVisible());
    window_->setStatusText(QStringLiteral("Couldn't load speech model: no network"));
    EXPECT_EQ(child<QLabel>("status")->text(), "Couldn't load speech model: no network");
}

TEST_F(SettingsWindowTest, ShortcutIsCapturedThroughTheMonitor) {
    window_->setAccessibilityGranted(true);
    window_->show();
    auto* change = child<QPushButton>("changeShortcut");

    // A key: stored, and the row shows its name again. A refused key before it only says why.
    QTest::mouseClick(change, Qt::LeftButton);
    EXPECT_TRUE(monitor_.isCapturing());
    EXPECT_TRUE(window_->isRecordingShortcut());
    EXPECT_TRUE(child<QLabel>("shortcutWaiting")->isVisible());
    EXPECT_FALSE(child<QLabel>("shortcutName")->isVisible());
    ASSERT_TRUE(monitor_.onCaptureRefused);
    monitor_.onCaptureRefused(QStringLiteral("Q types text, so it can't be the dictation key."));
    EXPECT_EQ(hint(), "Q types text, so it can't be the dictation key.");
    EXPECT_TRUE(child<QLabel>("shortcutWaiting")->isVisible());
    monitor_.press(kF5);
    EXPECT_EQ(hint(), "While it's your dictation key, F5 won't do its usual job in other apps.");
    EXPECT_FALSE(monitor_.onCaptureRefused);
    EXPECT_EQ(settings_->hotkey(), kF5);
    EXPECT_EQ(AppSettings().hotkey(), kF5);
    EXPECT_TRUE(showsKeyName());
    EXPECT_EQ(child<QLabel>("shortcutName")->text(), "F5");

    // Escape: the key stays.
    QTest::mouseClick(change, Qt::LeftButton);
    monitor_.press(std::nullopt);
    EXPECT_EQ(settings_->hotkey(), kF5);
    EXPECT_TRUE(showsKeyName());

    // Cancel: no key press is consumed, the monitor leaves capture mode.
    QTest::mouseClick(change, Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>("cancelShortcut"), Qt::LeftButton);
    EXPECT_FALSE(monitor_.isCapturing());
    EXPECT_EQ(settings_->hotkey(), kF5);
    EXPECT_TRUE(showsKeyName());

    // Closing the window while it waits ends the capture: the next key stays an ordinary key.
    QTest::mouseClick(change, Qt::LeftButton);
    window_->close();
    EXPECT_FALSE(monitor_.isCapturing());
    EXPECT_FALSE(window_->isRecordingShortcut());
    EXPECT_EQ(monitor_.captures, 4);

    // Without accessibility the button does nothing.
    window_->show();
    window_->setAccessibilityGranted(false);
    QTest::mouseClick(change, Qt::LeftButton);
    EXPECT_FALSE(monitor_.isCapturing());
    EXPECT_EQ(monitor_.captures, 4);
}

// Where Right Alt is AltGr, the window says why the key is another.
TEST(SettingsWindowHint, NamesTheReasonForTheAltGrDefault) {
    testing::PrivateHome home;
    testing::SessionBus bus(home, {.keyring = false});
    AppSettings settings(Hotkey::altGrDefaultKey());
    FakeMonitor monitor;
    SettingsWindow window(settings, monitor);
    window.setAccessibilityGranted(true);
    const QString note = QStringLiteral(
        "Right Alt is AltGr in your keyboard layout, so Quillora uses Right Control instead. "
        "Pressing another key while holding cancels, so your normal shortcuts still work.");
    EXPECT_EQ(window.shortcutHint(), note);
    settings.setHotkey(kF5);
    EXPECT_EQ(window.shortcutHint(),
              "While it's your dictation key, F5 won't do its usual job in other apps.");
    settings.setHotkey(Hotkey::altGrDefaultKey());
    EXPECT_EQ(window.shortcutHint(), note);
}

// Without a tray there is no menu to quit from: the window says so and offers Quit itself.
TEST_F(SettingsWindowTest, OffersQuitOnlyWithoutATray) {
    window_->show();
    auto* note = child<QWidget>("noTray");
    EXPECT_FALSE(note->isVisible());
    window_->setTrayAvailable(false);
    EXPECT_TRUE(note->isVisible());
    int quits = 0;
    QObject::connect(window_.get(), &SettingsWindow::quitRequested, [&] { ++quits; });
    QTest::mouseClick(child<QPushButton>("quit"), Qt::LeftButton);
    EXPECT_EQ(quits, 1);
    window_->setTrayAvailable(true);
    EXPECT_FALSE(note->isVisible());
}

// Side by side where the window is wide enough, one above the other in their order where it is
// not; either way nothing runs off to the right.
TEST_F(SettingsWindowTest, SectionsStandInTwoColumnsWhereTheWindowIsWideEnough) {
    // The widest rows show: Quit beside the note, Show How… beside the microphone, Retry.
    window_->setTrayAvailable(false);
    window_->setMicrophoneGranted(false);
    window_->setLoadState(std::nullopt, false, true);
    window_->show();
    const QList<QGroupBox*> sections = window_->findChildren<QGroupBox*>();
    ASSERT_EQ(sections.size(), 6);
    const auto place = [&](int i) {
        return QRect(sections[i]->mapTo(window_.get(), QPoint(0, 0)), sections[i]->size());
    };
    auto* scroll = window_->findChild<QScrollArea*>();
    for (const int width :
         {SettingsWindow::defaultSize.width(), SettingsWindow::twoColumnsWidth,
          SettingsWindow::twoColumnsWidth - 1, SettingsWindow::minimumSize.width()}) {
        SCOPED_TRACE(width);
        window_->resize(width, SettingsWindow::minimumSize.height());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const bool sideBySide = width >= SettingsWindow::twoColumnsWidth;
        for (int i = 1; i < sections.size(); ++i) {
            if (sideBySide && i == 3) {
                // "AI cleanup" heads the second column.
                EXPECT_EQ(place(i).top(), place(0).top());
                EXPECT_GT(place(i).left(), place(0).right());
            } else {
                EXPECT_GT(place(i).top(), place(i - 1).bottom()) << i;
                EXPECT_EQ(place(i).left(), place(i - 1).left()) << i;
            }
        }
        EXPECT_LE(scroll->widget()->minimumSizeHint().width(), scroll->viewport()->width());
    }
}

TEST_F(SettingsWindowTest, ChoicesAreStoredAtOnceAndFollowTheSettings) {
    window_->show();
    auto* model = child<QComboBox>("model");
    ASSERT_EQ(model->count(), 4);
    EXPECT_EQ(model->itemText(0), "Fast (English, ~290 MB download)");
    EXPECT_EQ(model->itemText(1), "Balanced (English, ~970 MB download)");
    EXPECT_EQ(model->itemText(2), "Most accurate (multilingual, ~1.6 GB download)");
    EXPECT_EQ(model->itemText(3), "Use a model folder…");
    EXPECT_EQ(model->currentIndex(), 1);

    chooseModel(2);
    EXPECT_EQ(settings_->model(), ModelChoice::best);
    EXPECT_EQ(AppSettings().model(), ModelChoice::best);
    settings_->setModel(ModelChoice::fast);
    EXPECT_EQ(model->currentIndex(), 0);

    struct Toggle {
        const char* name;
        bool (AppSettings::*get)() const;
        void (AppSettings::*set)(bool);
        bool initially;
    };
    const std::vector<Toggle> toggles{
        {"avoidBluetoothMic", &AppSettings::avoidBluetoothMic, &AppSettings::setAvoidBluetoothMic,
         true},
        {"cleanupEnabled", &AppSettings::cleanupEnabled, &AppSettings::setCleanupEnabled, false},
        {"soundsEnabled", &AppSettings::soundsEnabled, &AppSettings::setSoundsEnabled, true},
    };
    for (const Toggle& t : toggles) {
        SCOPED_TRACE(t.name);
        auto* box = child<QCheckBox>(t.name);
        EXPECT_EQ(box->isChecked(), t.initially);
        clickBox(box);
        EXPECT_EQ((settings_.get()->*t.get)(), !t.initially);
        EXPECT_EQ((AppSettings().*t.get)(), !t.initially);
        (settings_.get()->*t.set)(t.initially);
        EXPECT_EQ(box->isChecked(), t.initially);
    }
}

TEST_F(SettingsWindowTest, AModelFolderIsChosenInADialogAndShownWhole) {
    window_->show();
    auto* model = child<QComboBox>("model");
    const auto openDialog = [&] {
        chooseModel(3);
        auto* dialog = window_->findChild<QFileDialog*>(QStringLiteral("modelFolderDialog"));
        EXPECT_TRUE(dialog && dialog->isVisible());
        return dialog;
    };

    // Cancelled: the picker shows the model in use again. The dialog starts at home, not in
    // the folder the program was started in.
    ASSERT_NE(QDir::currentPath(), QDir::homePath());
    QFileDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->directory().absolutePath(), QDir::homePath());
    dialog->reject();
    EXPECT_EQ(model->currentIndex(), 1);
    EXPECT_EQ(settings_->modelFolder(), QString());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // it closed for good

    const QString folder = QString::fromStdString((home_.path() / "models/tiny").string());
    QDir().mkpath(folder);
    dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->setDirectory(folder);
    dialog->selectFile(folder);
    static_cast<QDialog*>(dialog)->accept();  // as its Use This Folder button does
    EXPECT_EQ(settings_->modelFolder(), folder);
    EXPECT_EQ(AppSettings().modelFolder(), folder);
    EXPECT_EQ(model->currentIndex(), 3);
    EXPECT_EQ(model->itemText(3), "Model folder: tiny");
    EXPECT_EQ(child<QLabel>("modelFolder")->text(), folder);
    EXPECT_TRUE(child<QLabel>("modelFolder")->isVisible());

    // A choice leaves the folder.
    chooseModel(0);
    EXPECT_EQ(settings_->model(), ModelChoice::fast);
    EXPECT_EQ(settings_->modelFolder(), QString());
    EXPECT_EQ(model->itemText(3), "Use a model folder…");
    EXPECT_FALSE(child<QLabel>("modelFolder")->isVisible());

    // Looking for another folder starts where the last one was.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->directory().absolutePath(), folder);
    dialog->reject();
}

TEST_F(SettingsWindowTest, TheHubAddressIsStoredWhenTheUserIsDone) {
    window_->show();
    auto* field = child<QLineEdit>("hubEndpoint");
    EXPECT_EQ(field->placeholderText().toStdString(), defaultHubEndpoint());
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral(" http://hub.lan:8080 "));
    EXPECT_EQ(settings_->hubEndpoint(), QString());  // not while typing
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(settings_->hubEndpoint(), "http://hub.lan:8080");
    EXPECT_EQ(AppSettings().hubEndpoint(), "http://hub.lan:8080");
    settings_->setHubEndpoint(QString());
    EXPECT_EQ(field->text(), QString());
}

TEST_F(SettingsWindowTest, AModelInPreparationShowsItsProgressWithCancelAndRetry) {
    window_->show();
    auto* bar = child<QProgressBar>("loadProgress");
    auto* cancel = child<QPushButton>("cancelLoad");
    auto* retry = child<QPushButton>("retryLoad");
    const auto shown = [&] {
        const QString busy =
            bar->maximum() == 0 ? QStringLiteral("bar busy")
                                : QStringLiteral("bar %1/%2").arg(bar->value()).arg(bar->maximum());
        return QStringList{bar->isVisible() ? busy : QStringLiteral("-"),
                           cancel->isVisible() ? QStringLiteral("cancel") : QStringLiteral("-"),
                           retry->isVisible() ? QStringLiteral("retry") : QStringLiteral("-")};
    };
    using Stage = ModelProgress::Stage;
    const struct {
        std::optional<ModelProgress> progress;
        bool canCancel;
        bool canRetry;
        QStringList shown;
    } cases[] = {
        {std::nullopt, false, false, {"-", "-", "-"}},
        {std::nullopt, true, false, {"bar busy", "cancel", "-"}},
        {ModelProgress{Stage::downloading, 250, 1000},
         true,
         false,
         {"bar 250/1000", "cancel", "-"}},
        {ModelProgress{Stage::converting}, true, false, {"bar busy", "cancel", "-"}},
        {std::nullopt, false, true, {"-", "-", "retry"}},
    };
    for (const auto& c : cases) {
        window_->setLoadState(c.progress, c.canCancel, c.canRetry);
        EXPECT_EQ(shown(), c.shown);
    }
    QSignalSpy retried(window_.get(), &SettingsWindow::retryRequested);
    QTest::mouseClick(retry, Qt::LeftButton);
    EXPECT_EQ(retried.count(), 1);
    window_->setLoadState(std::nullopt, true, false);
    QSignalSpy cancelled(window_.get(), &SettingsWindow::cancelRequested);
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_EQ(cancelled.count(), 1);
}

TEST_F(SettingsWindowTest, OpenAtLoginWritesAndRemovesTheAutostartEntry) {
    const fs::path entry = home_.configHome() / "autostart" / "quillora.desktop";
    EXPECT_EQ(Autostart::entryPath().toStdString(), entry.string());
    window_->show();
    auto* box = child<QCheckBox>("launchAtLogin");
    EXPECT_FALSE(box->isChecked());

    clickBox(box);
    ASSERT_TRUE(fs::exists(entry));
    QFile file(QString::fromStdString(entry.string()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("\nType=Application\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("\nExec=" + QCoreApplication::applicationFilePath() + "\n"))
        << text.toStdString();
    EXPECT_EQ(entryProblems(entry), "");
    EXPECT_TRUE(Autostart::isEnabled());
    reopen();
    EXPECT_TRUE(box->isChecked());

    clickBox(box);
    EXPECT_FALSE(fs::exists(entry));
    reopen();
    EXPECT_FALSE(box->isChecked());

    // An entry the desktop switched off reads as off; turning it on writes ours over it.
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=/usr/bin/quillora\n"
                            "X-GNOME-Autostart-enabled=false\n";
    reopen();
    EXPECT_FALSE(box->isChecked());
    clickBox(box);
    EXPECT_TRUE(Autostart::isEnabled());
    clickBox(box);
    EXPECT_FALSE(fs::exists(entry));

    // A failed attempt is not an error message: the box keeps the choice until the window next
    // opens and shows the real state.
    fs::create_directories(entry);  // a folder where the entry should go
    testing::QtMessages messages;
    clickBox(box);
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(messages.contains("could not change opening at login"));
    reopen();
    EXPECT_FALSE(box->isChecked());
}

TEST_F(SettingsWindowTest, ShowingTheWindowBringsAnEntryThatIsOnUpToDate) {
    const fs::path entry = home_.configHome() / "autostart" / "quillora.desktop";
    fs::create_directories(entry.parent_path());
    const std::string current = Autostart::desktopEntry(Autostart::currentProgram()).toStdString();
    struct Case {
        std::string left;  // what an older build or the desktop left
        bool on;
        std::string after;
    };
    const std::string older =
        "[Desktop Entry]\nType=Application\nName=Quillora\nExec=/gone/build/quillora\n";
    const std::string switchedOff = older + "Hidden=true\n";
    const std::vector<Case> cases{
        {older, true, current},
        // Off is the user's choice, whichever program it names.
        {switchedOff, false, switchedOff},
        {current, true, current},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.left);
        std::ofstream(entry, std::ios::binary | std::ios::trunc) << c.left;
        reopen();
        EXPECT_EQ(child<QCheckBox>("launchAtLogin")->isChecked(), c.on);
        EXPECT_EQ(readFile(entry), c.after);
    }
}

TEST(Autostart, ExecLineCarriesAnyProgramPath) {
    struct Case {
        QString program;
        QString exec;
    };
    const std::vector<Case> cases{
        {"/usr/bin/quillora", "Exec=/usr/bin/quillora\n"},
        {"/opt/My Apps/quillora", "Exec=\"/opt/My Apps/quillora\"\n"},
        // Inside quotes $ and " are escaped with a backslash, which the string escape doubles;
        // % starts a field code and is doubled.
        {"/home/a$b/\"q\"/100%/quillora", "Exec=\"/home/a\\\\$b/\\\\\"q\\\\\"/100%%/quillora\"\n"},
        {"/home/back\\slash/quillora", "Exec=\"/home/back\\\\\\\\slash/quillora\"\n"},
    };
    // The menu's launcher and the autostart entry carry the same Exec line; both must be entries
    // a desktop accepts, whatever the path.
    testing::PrivateHome home;
    const fs::path file = home.path() / "entry.desktop";
    for (const Case& c : cases) {
        for (const QString& text :
             {Autostart::desktopEntry(c.program), Autostart::launcherEntry(c.program)}) {
            EXPECT_TRUE(text.contains(c.exec)) << text.toStdString();
            std::ofstream(file, std::ios::binary | std::ios::trunc) << text.toStdString();
            EXPECT_EQ(entryProblems(file), "") << text.toStdString();
        }
    }
    EXPECT_THROW(Autostart::desktopEntry("/tmp/evil\nExec=/bin/sh"), Autostart::Error);
}

class SettingsWindowKeyTest : public SettingsWindowTest {
protected:
    SettingsWindowKeyTest() { keyring_ = true; }
};

TEST_F(SettingsWindowKeyTest, SaveKeyStoresTheTrimmedKeyAndABlankFieldDeletesIt) {
    Keychain::set("sk-ant-stored", kAccount);
    window_->show();
    auto* field = child<QLineEdit>("apiKey");
    auto* save = child<QPushButton>("saveKey");
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    ASSERT_TRUE(processUntil([&] { return field->text() == "sk-ant-stored"; }));
    EXPECT_EQ(keyStatus(), "");

    field->clear();
    QTest::keyClicks(field, "  sk-ant-new ");
    field->insert(QStringLiteral("\t"));
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return keyStatus() == "Saved"; }));
    EXPECT_EQ(Keychain::get(kAccount), "sk-ant-new");
    EXPECT_EQ(field->text().toStdString(), "  sk-ant-new \t");

    // Typing hides "Saved" until the next save.
    QTest::keyClicks(field, "x");
    EXPECT_EQ(keyStatus(), "");

    // Reopening shows the stored key, not what was typed and never saved.
    reopen();
    ASSERT_TRUE(processUntil([&] { return field->text() == "sk-ant-new"; }));

    field->clear();
    QTest::keyClicks(field, "   ");
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return keyStatus() == "Saved"; }));
    EXPECT_EQ(Keychain::get(kAccount), std::nullopt);
    reopen();
    ASSERT_TRUE(processUntil([&] { return field->text().isEmpty(); }));

    // The keyring answers the read of the reopened window only after the user typed (no event
    // is handled in between): the typing stays. The save is queued behind that read, so once
    // it lands the read has answered.
    Keychain::set("sk-ant-stored-again", kAccount);
    reopen();
    field->clear();
    QTest::keyClicks(field, "sk-ant-typed");
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return keyStatus() == "Saved"; }));
    EXPECT_EQ(field->text().toStdString(), "sk-ant-typed");
    EXPECT_EQ(Keychain::get(kAccount), "sk-ant-typed");
}

TEST(SettingsWindowKey, FailureToStoreIsNeverReportedAsSaved) {
    testing::PrivateHome home;
    testing::SessionBus bus(home, {.keyring = false});
    AppSettings settings;
    FakeMonitor monitor;
    SettingsWindow window(settings, monitor);
    window.show();
    auto* status = window.findChild<QLabel*>(QStringLiteral("keyStatus"));
    ASSERT_NE(status, nullptr);
    ASSERT_TRUE(processUntil([&] {
        return !status->isHidden() && status->text().startsWith("Couldn't read the saved key: ");
    }));

    auto* field = window.findChild<QLineEdit*>(QStringLiteral("apiKey"));
    QTest::keyClicks(field, "sk-ant-key");
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("saveKey")), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return !status->isHidden(); }));
    EXPECT_TRUE(status->text().startsWith("Not saved: No Secret Service is available"))
        << status->text().toStdString();
}

}  // namespace
}  // namespace quillora
