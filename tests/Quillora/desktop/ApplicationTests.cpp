// The `quillora` program end to end on a private desktop: its own X server, sound server, session
// bus and model hub. The dictation key is held on the keyboard device while a recording plays into
// the pipe microphone in real time, and the words land in the window in front: a Qt window, or a
// terminal emulator.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRegularExpression>
#include <QScreen>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "ChildProcess.h"
#include "KeyboardDevice.h"
#include "PrivateHome.h"
#include "PulseServer.h"
#include "Receiver.h"
#include "SessionBus.h"
#include "Terminal.h"
#include "TestHub.h"
#include "WaitFor.h"
#include "quillora/settings/Hotkey.h"
#include "quillora/settings/KeyTable.h"
#include "rararozuvu/audio/AudioProcessor.h"

// Xlib's macros clash with Qt's names: it comes after every Qt header.
#include <X11/Xlib.h>
#include <signal.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kShared = QUILLORA_SHARED_DIR;
const fs::path kBuild = QUILLORA_BINARY_DIR;
const fs::path kCheckpoint = kShared / "models/tiny-en-synth";
constexpr unsigned kReturn = 36;  // X keycode

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Words only: what was said, whatever the punctuation and letter case.
QString words(const QString& text) {
    return text.toLower().remove(QRegularExpression(QStringLiteral("[^a-z0-9 ]"))).simplified();
}

bool windowShown(const std::string& name) {
    return testing::runProgram({"xdotool", "search", "--onlyvisible", "--name", name}).exitCode ==
           0;
}

bool selectionOwned(const char* selection) {
    Display* display = XOpenDisplay(nullptr);
    const bool owned = XGetSelectionOwner(display, XInternAtom(display, selection, False)) != 0;
    XCloseDisplay(display);
    return owned;
}

// What another client reads from the clipboard now (one line).
std::string clipboardText(const std::string& target = "UTF8_STRING") {
    std::string text =
        testing::runProgram({"xclip", "-o", "-selection", "clipboard", "-t", target}, 10s).output;
    if (text.ends_with('\n')) {
        text.pop_back();
    }
    return text;
}

// A recording and the words the command-line front end hears in it with the same model.
struct Recording {
    std::vector<float> samples;
    QString words;
};

class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kCheckpoint)) << kCheckpoint;
        home_.setEnvironment("XDG_SESSION_TYPE", "x11");
        home_.setEnvironment("WAYLAND_DISPLAY", "");
        bus_ = std::make_unique<testing::SessionBus>(home_);
        pulse_ = std::make_unique<testing::PulseServer>();
        ASSERT_EQ(pulse_->pactl({"set-default-source", "pipe"}).exitCode, 0);
    }
    void TearDown() override { app_.reset(); }

    static std::string cli() { return (kBuild / "tools/quillora-cli").string(); }

    // The checkpoint converted as the program converts a download, made on first use.
    fs::path converted() const {
        const fs::path folder = home_.path() / "converted";
        if (!fs::exists(folder)) {
            EXPECT_EQ(
                testing::runProgram({cli(), "convert", kCheckpoint.string(), folder.string()}, 2min)
                    .exitCode,
                0);
        }
        return folder;
    }

    Recording recording(const std::string& name) const {
        const fs::path file = kShared / "data/audio-synth" / name;
        const testing::RunResult heard =
            testing::runProgram({cli(), "--model-path", converted().string(), file.string()}, 2min);
        EXPECT_EQ(heard.exitCode, 0);
        Recording recording{
            rararozuvu::AudioProcessor::loadAudioAsFloatArray(
                file.string(), rararozuvu::AudioProcessor::ChannelMode::sumChannels()),
            words(QString::fromStdString(heard.output))};
        EXPECT_FALSE(recording.words.isEmpty()) << name;
        return recording;
    }

    // The model the default settings choose, where a download of it is kept: the program finds
    // it there with the hub out of reach.
    void installModel() const {
        const fs::path models = home_.dataHome() / "Quillora/Models/models" /
                                "vevidoinc/rararozuvu-coreml" / "openai_whisper-small.en";
        fs::create_directories(models.parent_path());
        fs::copy(converted(), models, fs::copy_options::recursive);
    }

    // Starts the program; without a tray on the display it opens its settings window, which is
    // also what a first launch does.
    void startProgram(std::map<std::string, std::string> environment = {
                          {"HUB_ENDPOINT", "http://127.0.0.1:9"}}) {
        testing::ChildProcess::Options options;
        options.environment = std::move(environment);
        options.environment["CI_DISABLE_NETWORK_MONITOR"] = "1";
        options.environment["QT_QPA_PLATFORM"] = "xcb";
        options.quiet = false;
        app_ = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{(kBuild / "src/Quillora/quillora").string()}, options);
        ASSERT_TRUE(testing::waitFor([] { return windowShown("Quillora Settings"); }, 20s,
                                     testing::processEvents));
        keyboard_ = std::make_unique<testing::KeyboardDevice>();
    }

    // Holds the dictation key down until the program records: it does nothing until its model is
    // ready.
    void holdKeyUntilRecording() {
        const bool recording = testing::waitFor(
            [&] {
                keyboard_->press(key_);
                if (testing::waitFor([] { return windowShown("Quillora Recording"); }, 2s,
                                     testing::processEvents)) {
                    return true;
                }
                keyboard_->release(key_);
                return false;
            },
            120s, testing::processEvents);
        ASSERT_TRUE(recording) << "the program never started recording";
    }

    // One dictation: the key held while the recording plays in real time.
    void dictate(const Recording& recording) {
        holdKeyUntilRecording();
        pulse_->writePipe(recording.samples, true);
        keyboard_->release(key_);
    }

    testing::PrivateHome home_;
    std::unique_ptr<testing::SessionBus> bus_;
    std::unique_ptr<testing::PulseServer> pulse_;
    std::unique_ptr<testing::ChildProcess> app_;
    std::unique_ptr<testing::KeyboardDevice> keyboard_;
    const unsigned key_ = keys::x11KeyCode(Hotkey::defaultKey().keyCode).value();
};

// The whole road: the model downloaded from the hub (a checkpoint, converted on arrival), the
// level bars standing up while the user speaks, the words pasted and the clipboard given back.
TEST_F(ApplicationTest, DictatesIntoTheWindowInFront) {
    const Recording spoken = recording("sample_001.wav");
    hub::testing::TestHub hub;
    for (const auto& entry : fs::recursive_directory_iterator(kCheckpoint)) {
        if (entry.is_regular_file()) {
            hub.addFile(hub::Repo("vevidoinc/rararozuvu-coreml"),
                        "openai_whisper-small.en/" +
                            entry.path().lexically_relative(kCheckpoint).generic_string(),
                        readFile(entry.path()));
        }
    }
    testing::Receiver receiver;
    QApplication::clipboard()->setText(QStringLiteral("earlier words"));
    startProgram({{"HUB_ENDPOINT", hub.endpoint()}});
    ASSERT_TRUE(receiver.takeFocus());
    holdKeyUntilRecording();

    // Paused for the picture just after the loudest tenth of a second of the middle, so the bars
    // stand up in it.
    const std::vector<float>& samples = spoken.samples;
    std::size_t half = samples.size() / 2;
    float loudest = 0;
    for (std::size_t end = samples.size() * 3 / 10; end < samples.size() * 7 / 10; end += 400) {
        float sum = 0;
        for (std::size_t i = end - 1600; i < end; ++i) {
            sum += samples[i] * samples[i];
        }
        if (sum > loudest) {
            loudest = sum;
            half = end;
        }
    }
    pulse_->writePipe(std::span(samples).first(half), true);
    const QRect capsule(545, 720, 190, 44);
    QImage picture;
    EXPECT_TRUE(testing::waitFor(
        [&] {
            // The middle bar stands well above its resting 5 pixels, though the synthetic voice
            // is quiet.
            picture = testing::grabScreen(capsule);
            int lit = 0;
            for (int y = 0; y < picture.height(); ++y) {
                lit += picture.pixelColor(50, y).lightness() > 128 ? 1 : 0;
            }
            return lit >= 10;
        },
        2s, testing::processEvents))
        << "the level bars did not move";
    picture.save(QString::fromStdString((kBuild / "quillora-overlay.png").string()));
    pulse_->writePipe(std::span(samples).subspan(half), true);
    keyboard_->release(key_);

    EXPECT_TRUE(testing::waitFor([&] { return words(receiver.text()) == spoken.words; }, 30s,
                                 testing::processEvents))
        << "received \"" << receiver.text().toStdString() << "\", the command line heard \""
        << spoken.words.toStdString() << "\"";
    EXPECT_TRUE(testing::waitFor(
        [] { return QApplication::clipboard()->text() == QStringLiteral("earlier words"); }, 10s,
        testing::processEvents))
        << QApplication::clipboard()->text().toStdString();
    EXPECT_TRUE(app_->running());
}

// A second dictation into the same window continues the text as a new sentence.
TEST_F(ApplicationTest, TwoDictationsInARowAreSetApartByABlank) {
    installModel();
    const Recording first = recording("sample_008.wav");
    const Recording second = recording("sample_006.wav");
    testing::Receiver receiver;
    startProgram();
    ASSERT_TRUE(receiver.takeFocus());

    dictate(first);
    ASSERT_TRUE(testing::waitFor([&] { return words(receiver.text()) == first.words; }, 30s,
                                 testing::processEvents))
        << receiver.text().toStdString();
    const QString afterFirst = receiver.text();
    dictate(second);
    ASSERT_TRUE(
        testing::waitFor([&] { return words(receiver.text()) == first.words + " " + second.words; },
                         30s, testing::processEvents))
        << receiver.text().toStdString();
    const QString text = receiver.text();
    EXPECT_TRUE(text.startsWith(afterFirst + " ") && !text.at(afterFirst.size() + 1).isSpace())
        << text.toStdString();
}

// Control+V is quoted-insert in a terminal. Each terminal gets its own paste: the words arrive,
// and the key typed next (Return) ends the line as it should.
TEST_F(ApplicationTest, DictatesIntoTerminalsAndTheNextKeyIsOrdinary) {
    installModel();
    const std::pair<std::string, Recording> cases[] = {
        {"xterm", recording("sample_008.wav")},
        {"lxterminal", recording("sample_002.wav")},
    };
    startProgram();
    for (const auto& [program, spoken] : cases) {
        SCOPED_TRACE(program);
        testing::Terminal terminal(program, home_.path());
        ASSERT_TRUE(terminal.takeFocus());
        testing::ChildProcess::Options input;
        input.standardInput = "copied by the user";
        testing::ChildProcess copied({"xclip", "-selection", "clipboard", "-i", "-quiet"}, input);
        ASSERT_TRUE(testing::waitFor([] { return clipboardText() == "copied by the user"; }));

        dictate(spoken);
        // The paste is over once the clipboard has been taken from its owner and given back.
        ASSERT_TRUE(testing::waitFor([&] { return !copied.running(); }, 60s));
        ASSERT_TRUE(testing::waitFor([] { return clipboardText() == "copied by the user"; }));
        keyboard_->tap(kReturn);
        EXPECT_TRUE(testing::waitFor(
            [&] {
                const std::string line = terminal.received();
                return line.ends_with("\n") && words(QString::fromStdString(line)) == spoken.words;
            },
            10s))
            << "received \"" << terminal.received() << "\", the command line heard \""
            << spoken.words.toStdString() << "\"";
    }
}

// Quitting, as at the end of a session, hands the clipboard the program gave back to the user
// over to the clipboard manager, which keeps it, in every format, after the program is gone.
TEST_F(ApplicationTest, TheClipboardOutlivesTheProgramWithAClipboardManager) {
    installModel();
    const Recording spoken = recording("sample_008.wav");
    testing::ChildProcess manager({"xfsettingsd", "-D"});
    ASSERT_TRUE(testing::waitFor([] { return selectionOwned("CLIPBOARD_MANAGER"); }, 20s));
    testing::Receiver receiver;
    startProgram();
    ASSERT_TRUE(receiver.takeFocus());
    const std::string copiedText = "<p>copied by the user</p>";
    testing::ChildProcess::Options input;
    input.standardInput = copiedText;
    testing::ChildProcess copied(
        {"xclip", "-selection", "clipboard", "-t", "text/html", "-i", "-quiet"}, input);
    ASSERT_TRUE(testing::waitFor([&] { return clipboardText("text/html") == copiedText; }));

    dictate(spoken);
    ASSERT_TRUE(testing::waitFor([&] { return words(receiver.text()) == spoken.words; }, 30s,
                                 testing::processEvents))
        << receiver.text().toStdString();
    // The program holds the user's clipboard now.
    ASSERT_TRUE(testing::waitFor([&] { return !copied.running(); }, 30s));
    ASSERT_TRUE(testing::waitFor([&] { return clipboardText("text/html") == copiedText; }));

    ASSERT_EQ(kill(app_->pid(), SIGTERM), 0);
    EXPECT_EQ(app_->wait(30s), 0);
    EXPECT_EQ(clipboardText("text/html"), copiedText);
}

// A panel that starts after the program (as at login) gets its icon.
TEST_F(ApplicationTest, TheTrayIconAppearsWhenAPanelStartsLater) {
    startProgram();
    testing::ChildProcess::Options options;
    options.environment = {{"NO_AT_BRIDGE", "1"}};
    testing::ChildProcess panel({"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                 "pixel", "--width", "96", "--height", "24"},
                                options);
    EXPECT_TRUE(testing::waitFor(
        [] {
            // The icon's window sits inside the panel's.
            const std::string windows =
                testing::runProgram({"xdotool", "search", "--class", "trayer"}).output;
            std::istringstream ids(windows);
            for (std::string id; ids >> id;) {
                const std::string tree =
                    testing::runProgram({"xwininfo", "-tree", "-id", id}).output;
                if (tree.find("\"quillora\"") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        20s));
    EXPECT_TRUE(app_->running());
}

}  // namespace
}  // namespace quillora
