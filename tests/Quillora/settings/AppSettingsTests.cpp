// The settings as they load from, and go to, the user's settings file in a private
// XDG_CONFIG_HOME.

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QSignalSpy>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PrivateHome.h"
#include "quillora/settings/AppSettings.h"

namespace quillora {
namespace {

// Checks AppSettings against a settings file kept in a private XDG config home. It covers which
// values load from hand-written INI content, which defaults take over for missing, legacy or
// malformed entries, and that every setter signals and then writes to disk at once. storeFile()
// gives the path AppSettings is expected to use, writeStoreFile() fakes an existing file under a
// [General] group, and the fixture reads single values straight back with QSettings. The load
// tests create a PrivateHome per case because Qt caches settings files process-wide. The fixture
// tests instead share one home_ across the AppSettings objects they create one after another.
std::filesystem::path storeFile(const testing::PrivateHome& home) {
    return home.configHome() / "Quillora" / "Quillora.conf";
}

// Writes the settings file the way a user's older installation left it.
void writeStoreFile(const testing::PrivateHome& home, const std::string& lines) {
    // A fresh private home has no Quillora folder yet, so it is created before the file is
    // written.
    std::filesystem::create_directories(storeFile(home).parent_path());
    // The ofstream is a temporary, so it is flushed and closed at the end of this statement,
    // before any AppSettings reads the file.
    std::ofstream(storeFile(home)) << "[General]\n" << lines;
}

class AppSettingsTest : public ::testing::Test {
protected:
    void writeStore(const std::string& lines) { writeStoreFile(home_, lines); }

    // Reads the file with a separate QSettings in INI format rather than through AppSettings, so
    // the test sees only what reached disk. A missing key gives an empty string.
    QString storedText(const char* key) const {
        QSettings store(QString::fromStdString(storeFile(home_).string()), QSettings::IniFormat);
        return store.value(QLatin1String(key)).toString();
    }

    // Every AppSettings created within one fixture test reads and writes the file in this home.
    testing::PrivateHome home_;
};

TEST_F(AppSettingsTest, StoreLivesInThePrivateConfigFolder) {
    EXPECT_EQ(AppSettings::storePath().toStdString(), storeFile(home_).string());
}

// stored is the text placed after the [General] line; the remaining fields are the values the
// settings are expected to load.
struct LoadCase {
    const char* name;
    std::string stored;
    Hotkey hotkey;
    ModelChoice model;
    bool cleanupEnabled;
    bool soundsEnabled;
    bool avoidBluetoothMic;
    QString microphoneUID;
};

TEST(AppSettings, LoadsStoredValuesAndFallsBackToDefaults) {
    // These keys carry the table names. Right Alt (61) is the hotkey whenever nothing usable is
    // stored.
    const Hotkey rightOption{61, QStringLiteral("Right Alt")};
    const Hotkey fn{63, QStringLiteral("Fn")};
    const Hotkey rightCommand{54, QStringLiteral("Right Super")};
    // A hotkey is taken from the file only when hotkeyCode parses as a number that fits in 16 bits
    // and hotkeyName is also present. Otherwise triggerKey decides, and an unknown triggerKey or
    // none gives Right Alt. A foreign name for code 61 comes back as the table's "Right Alt".
    // Non-boolean text leaves sounds and Bluetooth avoidance on, while cleanupEnabled=1 converts
    // to true.
    const std::vector<LoadCase> cases{
        {"nothing stored", "", rightOption, ModelChoice::balanced, false, true, true, {}},
        {"every value stored",
         "hotkeyCode=12\nhotkeyName=Q\nmodel=best\ncleanupEnabled=true\nsoundsEnabled=false\n"
         "avoidBluetoothMic=false\nmicrophoneUID=alsa_input.usb-mic\n",
         {12, QStringLiteral("Q")},
         ModelChoice::best,
         true,
         false,
         false,
         QStringLiteral("alsa_input.usb-mic")},
        {"legacy fn", "triggerKey=fn\n", fn, ModelChoice::balanced, false, true, true, {}},
        {"legacy right command",
         "triggerKey=rightCommand\n",
         rightCommand,
         ModelChoice::balanced,
         false,
         true,
         true,
         {}},
        {"legacy unknown",
         "triggerKey=capsLock\n",
         rightOption,
         ModelChoice::balanced,
         false,
         true,
         true,
         {}},
        {"stored key wins over legacy",
         "triggerKey=fn\nhotkeyCode=100\nhotkeyName=F8\n",
         {100, QStringLiteral("F8")},
         ModelChoice::balanced,
         false,
         true,
         true,
         {}},
        {"name without code",
         "triggerKey=fn\nhotkeyName=F8\n",
         fn,
         ModelChoice::balanced,
         false,
         true,
         true,
         {}},
        {"code without name",
         "triggerKey=rightCommand\nhotkeyCode=100\n",
         rightCommand,
         ModelChoice::balanced,
         false,
         true,
         true,
         {}},
        {"code beyond 16 bits",
         "hotkeyCode=70000\nhotkeyName=Huge\n",
         rightOption,
         ModelChoice::balanced,
         false,
         true,
         true,
         {}},
        {"code not a number",
         "triggerKey=fn\nhotkeyCode=abc\nhotkeyName=Q\n",
         fn,
         ModelChoice::balanced,
         false,
         true,
         true,
         {}},
        {"unknown model",
         "model=huge\n",
         rightOption,
         ModelChoice::balanced,
         false,
         true,
         true,
         {}},
        {"fast model", "model=fast\n", rightOption, ModelChoice::fast, false, true, true, {}},
        {"another platform's name for a key of the tables",
         "hotkeyCode=61\nhotkeyName=Right Option (⌥)\n",
         rightOption,
         ModelChoice::balanced,
         false,
         true,
         true,
         {}},
        {"Booleans of the wrong type",
         "soundsEnabled=maybe\navoidBluetoothMic=2\n",
         rightOption,
         ModelChoice::balanced,
         false,
         true,
         true,
         {}},
        {"clean-up by the store's conversion",
         "cleanupEnabled=1\n",
         rightOption,
         ModelChoice::balanced,
         true,
         true,
         true,
         {}},
        {"clean-up false text",
         "cleanupEnabled=false\n",
         rightOption,
         ModelChoice::balanced,
         false,
         true,
         true,
         {}},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A home of its own per case: Qt keeps a process-wide cache of settings files.
        testing::PrivateHome home;
        writeStoreFile(home, c.stored);
        // Constructed with no argument, so Right Alt is the fallback key; the file is read during
        // construction.
        AppSettings settings;
        EXPECT_EQ(settings.hotkey().keyCode, c.hotkey.keyCode);
        // The names are compared as std::string so that a mismatch prints as readable text.
        EXPECT_EQ(settings.hotkey().name.toStdString(), c.hotkey.name.toStdString());
        EXPECT_EQ(settings.model(), c.model);
        EXPECT_EQ(settings.cleanupEnabled(), c.cleanupEnabled);
        EXPECT_EQ(settings.soundsEnabled(), c.soundsEnabled);
        EXPECT_EQ(settings.avoidBluetoothMic(), c.avoidBluetoothMic);
        EXPECT_EQ(settings.microphoneUID(), c.microphoneUID);
    }
}

// Where Right Alt is AltGr the program starts with another default; a stored choice still wins.
// A layout switch while it runs moves a key the user never chose, as a start on that layout
// would, and stores nothing.
TEST(AppSettings, TheKeyboardsDefaultKeyStandsInForAMissingKey) {
    // The default a layout with AltGr on Right Alt supplies; it is passed to the constructor
    // below.
    const Hotkey rightControl = Hotkey::altGrDefaultKey();
    const Hotkey rightAlt = Hotkey::defaultKey();
    // Only a stored code/name pair counts as the user's choice and survives the switch. Legacy fn
    // survives because it names a key other than either default. In the Right Control case the
    // stored key equals the old default yet stays, while the empty and unknown-legacy cases follow
    // the new default.
    const struct {
        std::string stored;
        Hotkey hotkey;
        Hotkey afterSwitch;  // to a layout whose Right Alt is not AltGr
    } cases[] = {
        {"", rightControl, rightAlt},
        {"triggerKey=capsLock\n", rightControl, rightAlt},
        {"triggerKey=fn\n", {63, QStringLiteral("Fn")}, {63, QStringLiteral("Fn")}},
        {"hotkeyCode=61\nhotkeyName=Right Alt\n", {61, QStringLiteral("Right Alt")}, rightAlt},
        {"hotkeyCode=62\nhotkeyName=Right Control\n", rightControl, rightControl},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        testing::PrivateHome home;
        writeStoreFile(home, c.stored);
        // The constructor argument stands in for Right Alt as the fallback when the file gives no
        // key.
        AppSettings settings(rightControl);
        EXPECT_EQ(settings.hotkey(), c.hotkey);
        EXPECT_EQ(settings.defaultHotkey(), rightControl);

        // The spy is attached after construction, so only the layout switch is counted.
        QSignalSpy announced(&settings, &AppSettings::hotkeyChanged);
        settings.setDefaultHotkey(rightAlt);
        EXPECT_EQ(settings.hotkey(), c.afterSwitch);
        EXPECT_EQ(settings.defaultHotkey(), rightAlt);
        // Exactly one hotkeyChanged per switch, even in the cases where the key stays the same.
        EXPECT_EQ(announced.size(), 1);
        // defaults() holds a hotkeyCode entry exactly when the case's file stored one, so a
        // default that was moved leaves no hotkeyCode behind.
        EXPECT_EQ(settings.defaults().contains(QStringLiteral("hotkeyCode")),
                  c.stored.starts_with("hotkeyCode"));
    }
}

// An address typed without a scheme is the web's usual one; what names a scheme stays as it is.
TEST(AppSettings, AHubAddressWithoutASchemeIsHttps) {
    // Surrounding spaces are dropped, while a port and a path are kept.
    const struct {
        const char* typed;
        const char* used;
    } cases[] = {
        {"hub.example.org", "https://hub.example.org"},
        {" hub.lan:8080/mirror ", "https://hub.lan:8080/mirror"},
        {"http://hub.lan:8080", "http://hub.lan:8080"},
        {"https://hub.example.org", "https://hub.example.org"},
    };
    for (const auto& c : cases) {
        // The typed text is streamed in so a failure shows which input it was.
        EXPECT_EQ(hubEndpoint(QString::fromUtf8(c.typed)), c.used) << c.typed;
    }
}

TEST_F(AppSettingsTest, LegacyKeyIsReadButNotRewrittenUntilTheUserChoosesAKey) {
    writeStore("triggerKey=fn\n");
    {
        // Loading maps the legacy fn entry to code 63 without writing anything.
        AppSettings settings;
        EXPECT_EQ(settings.hotkey().keyCode, 63);
    }
    // The object is gone by now, and still no hotkeyCode was written, so merely loading never
    // converts the legacy entry.
    EXPECT_TRUE(storedText("hotkeyCode").isEmpty());
    {
        AppSettings settings;
        settings.setHotkey({100, QStringLiteral("F8")});
    }
    EXPECT_EQ(storedText("hotkeyCode"), QStringLiteral("100"));
    EXPECT_EQ(storedText("triggerKey"), QStringLiteral("fn"));
    AppSettings reloaded;
    // The stored pair wins over the leftover triggerKey=fn on the next load.
    EXPECT_EQ(reloaded.hotkey(), (Hotkey{100, QStringLiteral("F8")}));
}

TEST_F(AppSettingsTest, EveryAssignmentSignalsThenStoresAtOnce) {
    AppSettings settings;
    QSignalSpy hotkeys(&settings, &AppSettings::hotkeyChanged);
    QSignalSpy models(&settings, &AppSettings::modelChanged);
    QSignalSpy sounds(&settings, &AppSettings::soundsEnabledChanged);
    QSignalSpy cleanups(&settings, &AppSettings::cleanupEnabledChanged);
    QSignalSpy bluetooth(&settings, &AppSettings::avoidBluetoothMicChanged);

    // A receiver already sees the new value when the signal comes.
    ModelChoice seen = ModelChoice::fast;
    // The lambda reads the getter instead of the signal argument, to prove the value is assigned
    // before the signal is emitted.
    QObject::connect(&settings, &AppSettings::modelChanged,
                     [&](ModelChoice) { seen = settings.model(); });

    const Hotkey leftControl{59, QStringLiteral("Left Control")};
    settings.setHotkey(leftControl);
    settings.setHotkey(leftControl);  // unchanged: still signalled and written
    settings.setModel(ModelChoice::best);
    settings.setSoundsEnabled(false);
    settings.setCleanupEnabled(true);
    settings.setAvoidBluetoothMic(false);

    // Two signals from the two identical setHotkey calls, so the setter does not skip unchanged
    // values.
    EXPECT_EQ(hotkeys.count(), 2);
    // The first signal's argument carries the Hotkey through QVariant.
    EXPECT_EQ(hotkeys.at(0).at(0).value<Hotkey>(), leftControl);
    EXPECT_EQ(models.count(), 1);
    EXPECT_EQ(seen, ModelChoice::best);
    EXPECT_EQ(sounds.count(), 1);
    EXPECT_EQ(cleanups.count(), 1);
    EXPECT_EQ(bluetooth.count(), 1);

    // On disk before this object goes away, in the forms older versions read.
    EXPECT_EQ(storedText("hotkeyCode"), QStringLiteral("59"));
    // Booleans are written as "true" and "false" text, which the load cases read back.
    EXPECT_EQ(storedText("hotkeyName"), QStringLiteral("Left Control"));
    EXPECT_EQ(storedText("model"), QStringLiteral("best"));
    EXPECT_EQ(storedText("soundsEnabled"), QStringLiteral("false"));
    EXPECT_EQ(storedText("cleanupEnabled"), QStringLiteral("true"));
    EXPECT_EQ(storedText("avoidBluetoothMic"), QStringLiteral("false"));

    // A new object reads everything back from disk, showing the values went through the file
    // rather than shared state.
    AppSettings reloaded;
    EXPECT_EQ(reloaded.hotkey(), leftControl);
    EXPECT_EQ(reloaded.model(), ModelChoice::best);
    EXPECT_FALSE(reloaded.soundsEnabled());
    EXPECT_TRUE(reloaded.cleanupEnabled());
    EXPECT_FALSE(reloaded.avoidBluetoothMic());
}

// A file that cannot be read is kept aside, under a name of its own each time, and the next
// start reads the defaults' file without a word.
TEST_F(AppSettingsTest, AnUnreadableFileIsKeptAsideNotReplaced) {
    const std::filesystem::path file = storeFile(home_);
    // The explicit length of 24 is needed because the data starts with a NUL byte; without it the
    // string would stop at that byte and be empty.
    const std::string garbage("\x00\x01\xff\xfe[General\nmodel=fast\n", 24);
    std::filesystem::create_directories(file.parent_path());
    // Written in binary mode so the bytes reach disk unchanged, and the later comparison can
    // expect them exactly.
    std::ofstream(file, std::ios::binary) << garbage;
    {
        AppSettings settings;
        // The first file kept aside takes the plain ".unreadable" suffix.
        EXPECT_EQ(settings.unreadableFileKeptAs().toStdString(), file.string() + ".unreadable");
        // Nothing of the unreadable file is used, so the model is the default balanced and not the
        // fast value inside it.
        EXPECT_EQ(settings.model(), ModelChoice::balanced);
        // Assigning a value writes a new file at the original path, which the next object reads.
        settings.setModel(ModelChoice::best);
    }
    std::ifstream aside(file.string() + ".unreadable", std::ios::binary);
    // The kept file has exactly the bytes written, so it was set aside unaltered.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), garbage);
    {
        AppSettings settings;
        // An empty QString means nothing had to be set aside on this start.
        EXPECT_EQ(settings.unreadableFileKeptAs(), QString());
        EXPECT_EQ(settings.model(), ModelChoice::best);
    }

    // A folder in the file's place cannot be read either; the first one kept stays.
    std::filesystem::remove(file);
    std::filesystem::create_directories(file);
    AppSettings settings;
    // ".unreadable" is already taken, so this one gets a name starting with ".unreadable-".
    EXPECT_TRUE(settings.unreadableFileKeptAs().startsWith(
        QString::fromStdString(file.string() + ".unreadable-")))
        << settings.unreadableFileKeptAs().toStdString();
    // The folder itself is moved aside under that name.
    EXPECT_TRUE(std::filesystem::is_directory(settings.unreadableFileKeptAs().toStdString()));
    // The first kept file is not overwritten by the second.
    EXPECT_TRUE(std::filesystem::exists(file.string() + ".unreadable"));
}

}  // namespace
}  // namespace quillora
