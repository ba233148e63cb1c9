// The dictation controller over fakes: what each sequence of key presses, timer ticks, model loads
// and transcriptions leads to, as a table.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "ControllerFakes.h"
#include "QtMessages.h"
#include "audio/AudioRecorder.h"
#include "rararozuvu/audio/AudioProcessor.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::ControllerRig;
using testing::QtMessages;
using Kind = DictationController::Phase::Kind;

// The run steps below use 16000 samples for the one second the step list speaks of, and 3200 for a
// 0.2 s tap.
std::vector<float> tone(std::size_t count, float rms) {
    // A square wave's root mean square is its amplitude.
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = (i % 2 == 0) ? rms : -rms;
    }
    return samples;
}

// Turns a phase into the text the case table compares, so a failing case prints the kind and the
// message together.
QString describe(const DictationController::Phase& phase) {
    switch (phase.kind) {
        case Kind::loading:
            return "loading: " + phase.message;
        case Kind::error:
            return "error: " + phase.message;
        case Kind::ready:
            return "ready";
        case Kind::recording:
            return "recording";
        case Kind::transcribing:
            return "transcribing";
    }
    // Reached only for a kind the switch does not name; the empty text then matches no expected
    // phase.
    return {};
}

// One word per step:
//   start                 the controller's start-up (loads the balanced model, "small.en")
//   loaded NAME / failed NAME   the pending load of that model ends
//   press / release / interrupt the dictation key
//   wait MS               the clock moves on
//   speech / quiet / tap / level X   what the microphone gives at the next stop: 1 s of speech,
//                         1 s at rms 0.0019, 0.2 s of speech, 1 s at rms X
//   heard TEXT / unheard  the oldest pending transcription ends (TEXT "-" for empty)
//   heard-later TEXT      the second pending transcription ends
//   lost                  the microphone goes away during the recording
//   choose fast|best|balanced   the model setting
//   mic-broken / no-mic   the recorder fails to start / there is no microphone
//   cleanup / silent      clean-up on / sounds off
void run(ControllerRig& rig, const std::string& script) {
    // Words are read one at a time with >>, and a step with an argument reads it with the next >>.
    // Arguments are therefore single words, so a transcript cannot contain a space.
    std::istringstream in(script);
    for (std::string word; in >> word;) {
        if (word == "start") {
            rig.controller->start();
        } else if (word == "loaded" || word == "failed") {
            std::string name;
            in >> name;
            // The second field of LoadFailure is false here.
            // AnUnreachableHubIsAskedAgainWhenTheNetworkComesBack shows that a failure with false
            // is not tried again when the network returns.
            rig.transcriber->finishLoad(
                name, word == "failed" ? std::optional<DictationTranscriber::LoadFailure>(
                                             {"no such model", false})
                                       : std::nullopt);
        } else if (word == "press") {
            rig.hotkeys.onPress();
        } else if (word == "release") {
            rig.hotkeys.onRelease();
        } else if (word == "interrupt") {
            rig.hotkeys.onInterrupt();
        } else if (word == "wait") {
            int ms = 0;
            in >> ms;
            // Runs every controller timer that falls due within the step, such as the 350 ms
            // release tail that the cases wait through.
            rig.clock->advance(std::chrono::milliseconds(ms));
        } else if (word == "speech") {
            // Only sets what the next stop returns. The recorder keeps it, so each later dictation
            // hears the same samples until another of these steps.
            rig.recorder->samples = tone(16000, 0.1f);
        } else if (word == "quiet") {
            rig.recorder->samples = tone(16000, 0.0019f);
        } else if (word == "tap") {
            rig.recorder->samples = tone(3200, 0.1f);
        } else if (word == "level") {
            float level = 0;
            in >> level;
            rig.recorder->samples = tone(16000, level);
        } else if (word == "heard") {
            std::string text;
            in >> text;
            // "-" stands for the empty transcript, which a word read by >> cannot otherwise give;
            // heard-later has no such mapping.
            rig.transcriber->finishTranscription({text == "-" ? "" : text, std::nullopt});
        } else if (word == "heard-later") {
            std::string text;
            in >> text;
            // Index 1 is the second pending transcription in request order; it exists only while
            // the first is still pending, as FakeTranscriber::finishTranscription shows.
            rig.transcriber->finishTranscription({text, std::nullopt}, 1);
        } else if (word == "lost") {
            rig.recorder->onLost("The connection to the sound server was lost.");
        } else if (word == "unheard") {
            // The empty text together with the reason "boom" marks a failed transcription.
            rig.transcriber->finishTranscription({"", "boom"});
        } else if (word == "choose") {
            std::string choice;
            in >> choice;
            // The parse result is dereferenced unchecked, so a script may only use the choices
            // listed above.
            rig.settings->setModel(*modelChoiceFromRawValue(QString::fromStdString(choice)));
        } else if (word == "mic-broken") {
            rig.recorder->failure = "The sound server refused.";
        } else if (word == "no-mic") {
            rig.permissions->microphone = false;
            // Refreshes at once rather than waiting for the periodic check, so the next press
            // already sees no microphone.
            rig.controller->refreshPermissions();
        } else if (word == "cleanup") {
            rig.settings->setCleanupEnabled(true);
        } else if (word == "silent") {
            rig.settings->setSoundsEnabled(false);
        } else {
            // An unknown word throws, so a misspelt step fails the test instead of being skipped.
            throw std::logic_error("unknown step " + word);
        }
    }
}

TEST(DictationController, PhasesAndGates) {
    // Starts, finishes the balanced model's load and sets one second of speech. The trailing space
    // lets cases append their steps.
    const std::string ready = "start loaded small.en speech ";
    // The first pair of cases traces the 350 ms tail. After the release, wait 349 still shows
    // recording with only the start events, while wait 350 stops the microphone and asks for a
    // transcription of all 16000 samples.
    const struct {
        const char* name;
        std::string script;
        // The expected text of describe, where a failed load reads "error: " plus the message.
        const char* phase;
        // What the fakes did after `ready`'s steps, in order.
        QStringList events;
    } cases[] = {
        {"a dictation is pasted 0.35 s after the key goes up",
         ready + "press wait 1000 release wait 349",
         "recording",
         {"mic on (no bluetooth)", "overlay listening", "sound start"}},
        {"then transcribed and pasted",
         ready + "press wait 1000 release wait 350 heard Hello",
         "ready",
         {"mic on (no bluetooth)", "overlay listening", "sound start", "mic off", "sound end",
          "overlay working", "transcribe 16000", "overlay off", "paste Hello"}},
        {"the key records nothing before a model is ready, and says why",
         "start speech press wait 1000 release",
         "loading: Preparing speech model… the first time takes a few minutes",
         {"keys on", "load small.en", "notify Quillora cannot dictate yet"}},
        {"the key records nothing after a failed load, and says why",
         "start failed small.en press",
         "error: Couldn't load speech model: no such model",
         {"keys on", "load small.en", "notify Quillora cannot dictate yet",
          "notify Quillora cannot dictate yet"}},
        {"a tap types nothing",
         ready + "tap press release wait 350",
         "ready",
         {"mic on (no bluetooth)", "overlay listening", "sound start", "mic off", "sound end",
          "overlay off"}},
        {"silence types nothing",
         ready + "quiet press wait 500 release wait 350",
         "ready",
         {"mic on (no bluetooth)", "overlay listening", "sound start", "mic off", "sound end",
          "overlay off"}},
        {"just above the silence level is transcribed",
         ready + "level 0.0021 press wait 500 release wait 350",
         "transcribing",
         {"mic on (no bluetooth)", "overlay listening", "sound start", "mic off", "sound end",
          "overlay working", "transcribe 16000"}},
        {"a second press within the tail continues the recording past the first tail's end",
         ready + "press wait 500 release wait 200 press wait 1000",
         "recording",
         {"mic on (no bluetooth)", "overlay listening", "sound start"}},
        {"... which ends 0.35 s after the last release, as one dictation",
         ready + "press wait 500 release wait 200 press wait 1000 release wait 350 heard hi",
         "ready",
         {"mic on (no bluetooth)", "overlay listening", "sound start", "mic off", "sound end",
          "overlay working", "transcribe 16000", "overlay off", "paste hi"}},
        {"another key during the tail cancels without a sound",
         ready + "press wait 500 release wait 100 interrupt wait 1000",
         "ready",
         {"mic on (no bluetooth)", "overlay listening", "sound start", "mic off", "overlay off"}},
        {"the end of a cancelled recording does not cut the next one short",
         ready + "press wait 500 release wait 100 interrupt press wait 1000",
         "recording",
         {"mic on (no bluetooth)", "overlay listening", "sound start", "mic off", "overlay off",
          "mic on (no bluetooth)", "overlay listening", "sound start"}},
        {"a recorder that cannot start is an error",
         ready + "mic-broken press",
         "error: Microphone error: The sound server refused.",
         {}},
        {"without a microphone the press asks for one",
         ready + "no-mic press",
         "ready",
         {"ask microphone"}},
        {"a failed transcription is an error, and the next press records again",
         ready + "press wait 500 release wait 350 unheard press",
         "recording",
         {"mic on (no bluetooth)", "overlay listening", "sound start", "mic off", "sound end",
          "overlay working", "transcribe 16000", "notify A dictation was not transcribed",
          "overlay off", "mic on (no bluetooth)", "overlay listening", "sound start"}},
        {"a transcription that fails during a load is told too, and the load keeps the phase",
         ready + "press wait 500 release wait 350 choose fast unheard",
         "loading: Preparing speech model… the first time takes a few minutes",
         {"mic on (no bluetooth)", "overlay listening", "sound start", "mic off", "sound end",
          "overlay working", "transcribe 16000", "load base.en",
          "notify A dictation was not transcribed", "overlay off"}},
        {"an empty transcript pastes nothing",
         ready + "press wait 500 release wait 350 heard -",
         "ready",
         {"mic on (no bluetooth)", "overlay listening", "sound start", "mic off", "sound end",
          "overlay working", "transcribe 16000", "overlay off"}},
        {"clean-up replaces the text",
         ready + "cleanup press wait 500 release wait 350 heard hi",
         "ready",
         {"mic on (no bluetooth)", "overlay listening", "sound start", "mic off", "sound end",
          "overlay working", "transcribe 16000", "clean hi", "overlay off", "paste Cleaned: hi"}},
        {"sounds off",
         ready + "silent press wait 500 release wait 350 heard hi",
         "ready",
         {"mic on (no bluetooth)", "overlay listening", "mic off", "overlay working",
          "transcribe 16000", "overlay off", "paste hi"}},
        {"a new model while recording: the recording ends and goes to the model it was made "
         "for, then the load",
         ready + "press wait 500 choose fast",
         "loading: Preparing speech model… the first "
         "time takes a few minutes",
         {"mic on (no bluetooth)", "overlay listening", "sound start", "mic off", "sound end",
          "overlay working", "transcribe 16000", "load base.en"}},
        {"... and is pasted once the key is up; the release's tail ends nothing more",
         ready + "press wait 500 choose fast heard hi release wait 350 loaded base.en",
         "ready",
         {"mic on (no bluetooth)", "overlay listening", "sound start", "mic off", "sound end",
          "overlay working", "transcribe 16000", "load base.en", "overlay off", "paste hi"}},
        {"a transcription that ends during a load leaves the phase to the load",
         ready + "press wait 500 release wait 350 choose fast heard hi",
         "loading: Preparing speech model… the first time takes a few minutes",
         {"mic on (no bluetooth)", "overlay listening", "sound start", "mic off", "sound end",
          "overlay working", "transcribe 16000", "load base.en", "overlay off", "paste hi"}},
        {"a load that ends during a transcription leaves it transcribing",
         ready + "press wait 500 release wait 350 choose fast loaded base.en",
         "transcribing",
         {"mic on (no bluetooth)", "overlay listening", "sound start", "mic off", "sound end",
          "overlay working", "transcribe 16000", "load base.en"}},
        {"the last choice wins, whichever load ends last",
         ready + "choose fast choose best loaded large-v3-turbo failed base.en",
         "ready",
         {"load base.en", "load large-v3-turbo"}},
        {"a failed last choice keeps the model that works, and says so; an earlier choice's "
         "load that ends later changes nothing",
         ready + "choose fast choose best failed large-v3-turbo loaded base.en",
         "error: Couldn't load speech model: no such model — still dictating with small.en",
         {"load base.en", "load large-v3-turbo", "notify Quillora keeps its speech model"}},
        {"... and the key records with that model",
         ready + "choose best failed large-v3-turbo press wait 500 release wait 350 heard hi",
         "error: Couldn't load speech model: no such model — still dictating with small.en",
         {"load large-v3-turbo", "notify Quillora keeps its speech model", "mic on (no bluetooth)",
          "overlay listening", "sound start", "mic off", "sound end", "overlay working",
          "transcribe 16000", "overlay off", "paste hi"}},
        {"while another model loads, the one loaded before serves",
         ready + "choose fast press wait 500 release wait 350",
         "transcribing",
         {"load base.en", "mic on (no bluetooth)", "overlay listening", "sound start", "mic off",
          "sound end", "overlay working", "transcribe 16000"}},
        {"... and the phase goes back to the load once the text is pasted",
         ready + "choose fast press wait 500 release wait 350 heard hi",
         "loading: Preparing speech model… the first time takes a few minutes",
         {"load base.en", "mic on (no bluetooth)", "overlay listening", "sound start", "mic off",
          "sound end", "overlay working", "transcribe 16000", "overlay off", "paste hi"}},
        {"the same choice again loads nothing", ready + "choose balanced", "ready", {}},
        {"... unless its load failed: then it is another try",
         "start failed small.en choose balanced",
         "loading: Preparing speech model… the first time takes a few minutes",
         {"keys on", "load small.en", "notify Quillora cannot dictate yet", "load small.en"}},
        {"a press while the last dictation is transcribed records the next; both are pasted "
         "in the order spoken, whichever is transcribed first",
         ready + "press wait 500 release wait 350 press wait 500 release wait 350 "
                 "heard-later second heard first",
         "ready",
         {"mic on (no bluetooth)", "overlay listening", "sound start", "mic off", "sound end",
          "overlay working", "transcribe 16000", "mic on (no bluetooth)", "overlay listening",
          "sound start", "mic off", "sound end", "overlay working", "transcribe 16000",
          "paste first", "overlay off", "paste second"}},
        {"a dictation transcribed while the next is recorded is pasted once the key is up",
         ready + "press wait 500 release wait 350 press heard first wait 500 release wait 349",
         "recording",
         {"mic on (no bluetooth)", "overlay listening", "sound start", "mic off", "sound end",
          "overlay working", "transcribe 16000", "mic on (no bluetooth)", "overlay listening",
          "sound start"}},
        {"... and pasted before the next one",
         ready + "press wait 500 release wait 350 press heard first wait 500 release wait 350 "
                 "heard second",
         "ready",
         {"mic on (no bluetooth)", "overlay listening", "sound start", "mic off", "sound end",
          "overlay working", "transcribe 16000", "mic on (no bluetooth)", "overlay listening",
          "sound start", "mic off", "sound end", "overlay working", "transcribe 16000",
          "paste first", "overlay off", "paste second"}},
        {"a microphone lost during the recording ends it, says so, and what was heard is "
         "pasted",
         ready + "press wait 800 lost wait 1000 release heard partial",
         "ready",
         {"mic on (no bluetooth)", "overlay listening", "sound start", "notify Microphone lost",
          "mic off", "sound end", "overlay working", "transcribe 16000", "overlay off",
          "paste partial"}},
        {"a microphone lost during the release tail: the tail's end does nothing more",
         ready + "press wait 500 release wait 100 lost wait 1000",
         "transcribing",
         {"mic on (no bluetooth)", "overlay listening", "sound start", "notify Microphone lost",
          "mic off", "sound end", "overlay working", "transcribe 16000"}},
        {"what a lost microphone left waits for the key to come up",
         ready + "press wait 800 lost heard partial",
         "transcribing",
         {"mic on (no bluetooth)", "overlay listening", "sound start", "notify Microphone lost",
          "mic off", "sound end", "overlay working", "transcribe 16000"}},
        {"a microphone lost when no recording runs is nobody's business",
         ready + "lost press wait 500",
         "recording",
         {"mic on (no bluetooth)", "overlay listening", "sound start"}},
    };
    // Cases map choices to models: fast loads base.en, balanced small.en and best large-v3-turbo.
    // No "cancel load" ever appears when a choice changes, so an earlier choice's load stays
    // pending and can still be finished.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig per case, with its own private home and settings, so no case carries state
        // into the next.
        ControllerRig rig;
        // Only cases that begin with `ready` have those steps run first and their events cleared,
        // so their lists hold just their own steps. The start-up cases also list "keys on" and the
        // first load.
        const std::size_t prefix = c.script.starts_with(ready) ? ready.size() : 0;
        run(rig, c.script.substr(0, prefix));
        rig.log.events.clear();
        run(rig, c.script.substr(prefix));
        EXPECT_EQ(describe(rig.controller->phase()), c.phase);
        // Order matters here: "sound end" follows "mic off" and comes before "overlay working". A
        // recorder that throws leaves the list empty, since nothing logs before the throw.
        EXPECT_EQ(rig.log.events, c.events);
    }
}

TEST(DictationController, LastTranscriptAndLevels) {
    ControllerRig rig;
    run(rig, "start loaded small.en speech press");
    // Feeds a level as the recorder would while listening; the overlay keeps the latest one.
    rig.recorder->onLevel(0.25f);
    EXPECT_EQ(rig.overlay->level, 0.25f);
    run(rig, "release wait 350 heard first");
    EXPECT_EQ(rig.controller->lastTranscript(), "first");
    // The empty result ends the second dictation without replacing the stored transcript.
    run(rig, "press wait 500 release wait 350 heard -");
    EXPECT_EQ(rig.controller->lastTranscript(), "first");
}

TEST(DictationController, StatusLineFollowsPhaseAndPermissions) {
    ControllerRig rig;
    EXPECT_EQ(rig.controller->statusText(), "Starting…");
    // The spy counts changed signals. It is cleared below, before the permission check, so only
    // the signals of that check are counted.
    QSignalSpy changes(rig.controller.get(), &DictationController::changed);
    run(rig, "start loaded small.en");
    EXPECT_EQ(rig.controller->statusText(), "Ready — hold Right Alt and speak");
    // A settings change reaches the hotkey monitor and the key name in the status line without a
    // restart.
    rig.settings->setHotkey(Hotkey::make(100, {}));
    EXPECT_EQ(rig.hotkeys.hotkey().keyCode, 100);
    EXPECT_EQ(rig.controller->statusText(), "Ready — hold F8 and speak");
    run(rig, "speech press");
    EXPECT_EQ(rig.controller->statusText(), "Listening…");
    run(rig, "release wait 350");
    EXPECT_EQ(rig.controller->statusText(), "Transcribing…");
    run(rig, "heard x");

    // The permissions are read again every 2 s; only a change is announced.
    changes.clear();
    rig.permissions->accessibility = false;
    // With accessibility withdrawn, one interval's check emits one change; the following 2000 ms
    // finds nothing new and emits none.
    rig.clock->advance(DictationController::permissionInterval);
    EXPECT_FALSE(rig.controller->hasAccessibility());
    EXPECT_EQ(rig.controller->statusText(), "No keyboard access — Quillora needs an X11 session");
    EXPECT_EQ(changes.count(), 1);
    rig.clock->advance(std::chrono::milliseconds(2000));
    EXPECT_EQ(changes.count(), 1);
    rig.permissions->microphone = false;
    // With both permissions missing, the status names both.
    rig.controller->refreshPermissions();
    EXPECT_EQ(rig.controller->statusText(), "No microphone and no keyboard access");
}

TEST(DictationController, ALostMicrophoneIsNamedAlone) {
    ControllerRig rig;
    run(rig, "start loaded small.en speech press wait 800");
    rig.permissions->microphone = false;  // the sound server went with it
    run(rig, "lost");
    // Exactly one body: the loss notification does not also report the missing microphone
    // permission.
    EXPECT_EQ(rig.notifier->bodies,
              QStringList{"The recording stopped when the microphone went away; what was heard "
                          "until then is pasted."});
    run(rig, "release heard partial");
    EXPECT_EQ(rig.controller->statusText(), "No microphone — check the sound settings");
    // The server comes back: the next refresh sees it, and the key records again.
    rig.permissions->microphone = true;
    // One interval's check, without a refresh call, is enough for the status to leave the
    // no-microphone line.
    rig.clock->advance(DictationController::permissionInterval);
    EXPECT_EQ(rig.controller->statusText(), "Ready — hold Right Alt and speak");
    run(rig, "press");
    EXPECT_EQ(describe(rig.controller->phase()), "recording");
}

// Quiet speech is kept wherever the user pauses: the synthetic recordings at each peak level,
// spoken at once, after 2 s or 4 s of silence, or followed by 4 s of it, each kept or dropped as
// its level alone decides. Silence, faint noise, a tap, and a click or a knock of up to 0.1 s in a
// silent hold, however loud, are dropped, and a recording dropped as silent is told with its level.
TEST(DictationController, QuietSpeechIsKeptWhateverThePauseAroundIt) {
    // The macro names the shared data directory that holds the synthetic recordings.
    const fs::path folder = fs::path(QUILLORA_SHARED_DIR) / "data/audio-synth";
    ASSERT_TRUE(fs::exists(folder)) << folder;
    ControllerRig rig;
    run(rig, "start loaded small.en");
    // Collects Qt log messages from here on; dictate counts only the lines added during each of
    // its calls.
    QtMessages messages;
    const std::string heard = "Quillora: nothing was heard";
    // Whether the recording went on to be transcribed; a drop must be told in the log (with the
    // level of `logged`, when given) and the status line.
    const auto dictate = [&](std::vector<float> samples, const char* logged = nullptr) {
        // Clears the event log so that the transcribe check below sees only this dictation.
        rig.recorder->samples = std::move(samples);
        rig.log.events.clear();
        const std::size_t before = messages.lines().size();
        run(rig, "press wait 1000 release wait 350");
        // Kept means the controller asked for a transcription of exactly this many samples, for
        // example "transcribe 64000" for 4 s.
        const bool kept = rig.log.events.contains(
            QStringLiteral("transcribe %1").arg(rig.recorder->samples.size()));
        const std::vector<std::string> lines = messages.lines();
        // Counts the new log lines that start with the drop message and, when `logged` is given,
        // contain it. A drop must be told exactly once and a kept recording never.
        const auto told =
            std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                          [&](const std::string& line) {
                              return line.starts_with(heard) &&
                                     (!logged || line.find(logged) != std::string::npos);
                          });
        if (kept) {
            EXPECT_EQ(told, 0);
            // An empty transcript ends the kept dictation, so the next call starts from ready.
            run(rig, "heard -");
            EXPECT_EQ(rig.controller->statusText(), "Ready — hold Right Alt and speak");
        } else {
            EXPECT_EQ(told, 1) << (logged ? logged : "");
            EXPECT_EQ(rig.controller->statusText(),
                      "Nothing was heard — hold Right Alt and speak again");
        }
        EXPECT_EQ(describe(rig.controller->phase()), "ready");
        return kept;
    };

    // The 16000-sample second in which pause lengths and click offsets are counted.
    constexpr std::size_t second = 16000;
    // Four seconds of zeros from which every pause takes its slice, so no pause can exceed 4 s.
    const std::vector<float> nothing(4 * second, 0.0f);
    int keptAt36 = 0;
    for (int file = 0; file < 20; ++file) {
        char name[32];
        // Names sample_000.wav up to sample_019.wav.
        std::snprintf(name, sizeof name, "sample_%03d.wav", file);
        const std::vector<float> spoken = rararozuvu::AudioProcessor::loadAudioAsFloatArray(
            (folder / name).string(), rararozuvu::AudioProcessor::ChannelMode::sumChannels());
        float peak = 0;
        for (const float sample : spoken) {
            peak = std::max(peak, std::abs(sample));
        }
        for (const int decibels : {-20, -26, -30, -36}) {
            // The gain that moves the peak to the given level. At -20 dB the peak becomes 10^(-1)
            // = 0.1, and at -36 dB about 0.0158.
            const float gain = std::pow(10.0f, static_cast<float>(decibels) / 20.0f) / peak;
            std::vector<float> scaled(spoken.size());
            std::transform(spoken.begin(), spoken.end(), scaled.begin(),
                           [gain](float sample) { return sample * gain; });
            const auto pause = [&](std::size_t before, std::size_t after) {
                std::vector<float> samples(nothing.begin(), nothing.begin() + before * second);
                samples.insert(samples.end(), scaled.begin(), scaled.end());
                samples.insert(samples.end(), nothing.begin(), nothing.begin() + after * second);
                return samples;
            };
            const std::vector<float> spokenAtOnce = pause(0, 0);
            const bool atOnce = dictate(spokenAtOnce);
            // Words last long enough above the level: only the level decides about them.
            EXPECT_EQ(atOnce,
                      AudioRecorder::loudestRms(spokenAtOnce, DictationController::silenceWindow) >
                          DictationController::silenceLevel)
                << name << " at " << decibels << " dBFS peak";
            const std::pair<std::size_t, std::size_t> pauses[] = {{2, 0}, {4, 0}, {0, 4}};
            for (const auto& [before, after] : pauses) {
                SCOPED_TRACE(::testing::Message()
                             << name << " at " << decibels << " dBFS peak, " << before
                             << " s of silence before and " << after << " after");
                // The pause decides nothing: the words are kept, or dropped, as when spoken at
                // once.
                EXPECT_EQ(dictate(pause(before, after)), atOnce);
            }
            // Down to -30 dBFS every recording must be kept; at -36 dBFS the outcome is only
            // counted.
            if (decibels >= -30) {
                EXPECT_TRUE(atOnce) << name << " at " << decibels << " dBFS peak";
            } else {
                keptAt36 += atOnce ? 1 : 0;
            }
        }
    }
    // Speech this quiet is at the edge of the level: kept or not, each case is told.
    RecordProperty("KeptOf20At-36dBFS", keptAt36);

    // Noise of random sign and a constant size, so its level is the same in every second.
    std::vector<float> noise(3 * second);
    // Each step advances a linear congruential generator from a fixed seed, and the top bit picks
    // the sign, so every run gives the same samples.
    std::uint32_t state = 1;
    for (float& sample : noise) {
        state = state * 1664525u + 1013904223u;
        // Every sample is ±0.001, so any stretch has RMS 0.001, which is the -60 dBFS the drops
        // below expect: 20·log10(0.001) = -60.
        sample = (state & 0x8000'0000u) ? 0.001f : -0.001f;
    }
    // A click of `length` samples and constant size, 1.2345 s into `hold`: it spans pieces of
    // 10 ms from a little into one to a little into another.
    const auto click = [&state](std::vector<float> hold, std::size_t length, float size) {
        // 19752 samples is 1.2345 s at 16000 samples a second. A `length` of 240, 800 or 1600
        // samples makes 15, 50 or 100 ms.
        for (std::size_t i = 19752; i < 19752 + length; ++i) {
            state = state * 1664525u + 1013904223u;
            // `hold` is a copy, so noise and silence stay unchanged. `state` is shared by
            // reference, so clicks go on drawing from the sequence the noise began. A braced table
            // is built left to right, so the signs come out the same in every run.
            hold[i] = (state & 0x8000'0000u) ? size : -size;
        }
        return hold;
    };
    const std::vector<float> silence(3 * second, 0.0f);
    // Each entry must be dropped, with its `logged` text in the log: the level alone for steady
    // sound, and for a click how long it stayed above the speech level.
    const struct {
        const char* name;
        std::vector<float> samples;
        const char* logged;
    } dropped[] = {
        {"silence alone", std::vector<float>(3 * second, 0.0f), "-inf dBFS (RMS 0.00000)"},
        {"noise at -60 dBFS", noise, "-60.0 dBFS (RMS 0.00100)"},
        {"a tap with the faint noise of the room in its tail",
         std::vector<float>(noise.begin(), noise.begin() + 5600), "-60.0 dBFS (RMS 0.00100)"},
        {"a 15 ms key click in a 3 s hold, over the faint noise of the room",
         click(noise, 240, 0.02f),
         "-51.6 dBFS (RMS 0.00264), but it was above the -54.0 dBFS (RMS 0.002) that speech must "
         "reach for only 20 ms in any second"},
        {"a full-scale 15 ms key click in a silent 3 s hold", click(silence, 240, 1.0f),
         "-18.2 dBFS (RMS 0.12247), but it was above the -54.0 dBFS (RMS 0.002) that speech must "
         "reach for only 20 ms in any second"},
        {"a 50 ms click at -26 dBFS in a 3 s hold, over the faint noise of the room",
         click(noise, 800, 0.05f), "for only 60 ms"},
        {"a full-scale 50 ms click in a silent 3 s hold", click(silence, 800, 1.0f),
         "for only 60 ms"},
        {"a full-scale knock of 0.1 s in a silent 3 s hold", click(silence, 1600, 1.0f),
         "for only 110 ms"},
    };
    for (const auto& c : dropped) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(dictate(c.samples, c.logged));
    }
    // A tap too short to hold a word is dropped without a word in the log or the status.
    rig.recorder->samples = tone(3200, 0.1f);
    const std::size_t before = messages.lines().size();
    // With no wait between press and release, only the 3200 samples, 0.2 s, are heard.
    run(rig, "press release wait 350");
    EXPECT_FALSE(rig.log.events.contains(QStringLiteral("transcribe 3200")));
    // This short recording writes no drop message at all, unlike the drops above.
    EXPECT_EQ(messages.lines().size(), before);
    // The status keeps the plain ready line rather than the nothing-was-heard one.
    EXPECT_EQ(rig.controller->statusText(), "Ready — hold Right Alt and speak");
}

// The paste reads what it needs from the desktop while the user speaks: the clipboard from the
// press on, the caret once the key is up.
TEST(DictationController, ThePasteIsPreparedWhileTheUserSpeaks) {
    ControllerRig rig;
    run(rig, "start speech press release");
    EXPECT_EQ(rig.paster->prepared, 0);  // no model: no recording
    run(rig, "loaded small.en press");
    // prepare runs at the press; aim runs only at the release.
    EXPECT_EQ(rig.paster->prepared, 1);
    EXPECT_EQ(rig.paster->aimed, 0);
    run(rig, "release");
    EXPECT_EQ(rig.paster->aimed, 1);
    run(rig, "wait 350 heard hi");
    EXPECT_EQ(rig.log.events.back(), "paste hi");
    // A dictation that brings text does not stand the paster down.
    EXPECT_EQ(rig.paster->stoodDown, 0);
    // A dictation that brings no text stops what its press set going; one with text does not.
    const std::pair<const char*, int> dictations[] = {
        {"tap press release wait 350", 1},
        {"quiet press wait 1000 release wait 350", 2},
        {"speech press wait 1000 release wait 350 heard -", 3},
        {"speech press wait 1000 release wait 350 unheard", 4},
        {"speech press wait 1000 release wait 350 heard again", 4},
    };
    // The counts are cumulative. The tap, the silence, the empty text and the failed transcription
    // each add one, from 1 to 4, and the dictation with text leaves the count at 4.
    for (const auto& [steps, stoodDown] : dictations) {
        run(rig, steps);
        EXPECT_EQ(rig.paster->stoodDown, stoodDown) << steps;
    }
}

// A model change that a download keeps busy: the model loaded before records and transcribes
// meanwhile, and the load's progress shows again once the dictation is over.
TEST(DictationController, ALoadsProgressWaitsForTheDictationUnderWay) {
    ControllerRig rig;
    // choose fast starts a load of base.en while small.en stays loaded, so the press records with
    // small.en.
    run(rig, "start loaded small.en speech choose fast press");
    // `progress` is the callback of the latest load, the one for base.en; while recording it does
    // not take over the phase.
    rig.transcriber->progress({ModelProgress::Stage::downloading, 1'000'000, 4'000'000});
    EXPECT_EQ(describe(rig.controller->phase()), "recording");
    run(rig, "release wait 350");
    rig.transcriber->progress({ModelProgress::Stage::downloading, 2'000'000, 4'000'000});
    EXPECT_EQ(describe(rig.controller->phase()), "transcribing");
    run(rig, "heard hi");
    // 2,000,000 of 4,000,000 bytes shows as 50% and "2 of 4 MB" once the dictation is pasted.
    EXPECT_EQ(describe(rig.controller->phase()), "loading: Downloading base.en… 50% (2 of 4 MB)");
    run(rig, "loaded base.en");
    EXPECT_EQ(describe(rig.controller->phase()), "ready");
}

TEST(DictationController, ModelProgressCancelAndRetry) {
    using Stage = ModelProgress::Stage;
    ControllerRig rig;
    run(rig, "start");
    // A load is pending from start, so it can be cancelled and there is nothing to retry yet.
    EXPECT_TRUE(rig.controller->canCancelLoad());
    EXPECT_FALSE(rig.controller->canRetryLoad());
    // The expected lines show the rounding. 483,600,000 bytes reads as 484 MB, so megabytes are
    // rounded. 203,000,000 of that total is 41.98% and reads as 41%, so the percentage is cut
    // down. A total of 0 drops the percentage.
    const struct {
        ModelProgress progress;
        const char* status;
    } steps[] = {
        {{Stage::downloading, 0, 483'600'000}, "Downloading small.en… 0% (0 of 484 MB)"},
        {{Stage::downloading, 203'000'000, 483'600'000},
         "Downloading small.en… 41% (203 of 484 MB)"},
        {{Stage::downloading, 12'400'000, 0}, "Downloading small.en… 12 MB"},
        {{Stage::converting}, "Converting small.en…"},
        {{Stage::loading}, "Loading small.en…"},
    };
    for (const auto& step : steps) {
        rig.transcriber->progress(step.progress);
        EXPECT_EQ(rig.controller->statusText(), step.status);
        // loadProgress returns the last report as it was sent.
        EXPECT_EQ(rig.controller->loadProgress(), step.progress);
    }

    // Cancelling clears the progress and leaves an error phase from which a retry is possible.
    rig.controller->cancelLoad();
    EXPECT_EQ(rig.log.events.back(), "cancel load");
    EXPECT_EQ(describe(rig.controller->phase()),
              "error: Download stopped — the speech model is not loaded");
    EXPECT_FALSE(rig.controller->canCancelLoad());
    EXPECT_TRUE(rig.controller->canRetryLoad());
    EXPECT_EQ(rig.controller->loadProgress(), std::nullopt);

    // Retry asks again, at the hub the settings name now.
    rig.settings->setHubEndpoint(QStringLiteral(" http://hub.example:8080 "));
    // Setting the hub while no model is loaded starts a load at once, and the endpoint reaches the
    // transcriber with its spaces trimmed.
    EXPECT_EQ(rig.log.events.back(), "load small.en");
    EXPECT_EQ(rig.transcriber->endpoint, "http://hub.example:8080");
    EXPECT_FALSE(rig.controller->canRetryLoad());
    // A failed retry makes a retry possible again, and retryLoad then asks for small.en once more.
    rig.transcriber->finishLoad("small.en", DictationTranscriber::LoadFailure{"gone", false});
    EXPECT_TRUE(rig.controller->canRetryLoad());
    rig.controller->retryLoad();
    rig.transcriber->finishLoad("small.en");
    EXPECT_EQ(describe(rig.controller->phase()), "ready");
    EXPECT_FALSE(rig.controller->canRetryLoad());

    // A model loaded: another hub loads nothing.
    rig.log.events.clear();
    // An empty hub after a successful load starts nothing.
    rig.settings->setHubEndpoint(QString());
    EXPECT_TRUE(rig.log.events.isEmpty());
}

TEST(DictationController, AnUnreachableHubIsAskedAgainWhenTheNetworkComesBack) {
    ControllerRig rig;
    // Offline from the start, so the checks below see no network.
    rig.network->online = false;
    run(rig, "start");
    // The true flag marks a failure that the controller tries again once the network is back.
    rig.transcriber->finishLoad(
        "small.en", DictationTranscriber::LoadFailure{
                        "cannot reach the model hub at http://127.0.0.1:1 (no network?)", true});
    // One interval while still offline: no second load.
    rig.clock->advance(DictationController::permissionInterval);
    EXPECT_EQ(rig.log.events.count("load small.en"), 1);
    rig.network->online = true;
    // The first check that finds the network back loads again, which makes two loads.
    rig.clock->advance(DictationController::permissionInterval);
    EXPECT_EQ(rig.log.events.count("load small.en"), 2);

    // Another failure, whatever its cause, waits for the user.
    rig.transcriber->finishLoad("small.en",
                                DictationTranscriber::LoadFailure{"no such model", false});
    rig.network->online = false;
    rig.clock->advance(DictationController::permissionInterval);
    rig.network->online = true;
    rig.clock->advance(DictationController::permissionInterval);
    EXPECT_EQ(rig.log.events.count("load small.en"), 2);
}

TEST(DictationController, FailuresAreAnnouncedOnceEach) {
    ControllerRig rig;
    const DictationTranscriber::LoadFailure unreachable{"cannot reach the model hub", true};
    run(rig, "start");
    rig.transcriber->finishLoad("small.en", unreachable);
    // Two failures with the same text give a single notification.
    rig.controller->retryLoad();
    rig.transcriber->finishLoad("small.en", unreachable);
    EXPECT_EQ(rig.notifier->bodies,
              QStringList{"Couldn't load speech model: cannot reach the model hub"});
    // This load succeeds, so the clean-up part below starts from a loaded model.
    rig.controller->retryLoad();
    rig.transcriber->finishLoad("small.en");

    // A clean-up that fails pastes the raw text and says so once, until it works again.
    rig.notifier->bodies.clear();
    rig.cleaner->failure = "Overloaded";
    const std::string dictation = "speech press wait 500 release wait 350 heard hi ";
    // Two dictations with a failing clean-up both paste the raw "hi", and there is one
    // notification.
    run(rig, "cleanup " + dictation + dictation);
    EXPECT_EQ(rig.log.events.count("paste hi"), 2);
    EXPECT_EQ(rig.notifier->bodies, QStringList{"The raw transcript was pasted: Overloaded"});
    rig.cleaner->failure.reset();
    // A working clean-up resets the failure, so the next failure notifies again, making two
    // bodies.
    run(rig, dictation);
    rig.cleaner->failure = "Overloaded";
    run(rig, dictation);
    EXPECT_EQ(rig.notifier->bodies.size(), 2);
}

// Where the user glances (status line, tray, notification) a failure is one short line without
// their folders; the settings window's details hold all of it. A load the user asked for in that
// window fails there, in its status line, without a notification while it is in front.
TEST(DictationController, FailuresAreToldShortAndNotBesideTheSettingsWindow) {
    ControllerRig rig;
    // The factory makes a plain widget, which the controller shows as its settings window.
    rig.controller->setSettingsWindowFactory([] { return new QWidget; });
    const std::string whole =
        "cannot reach the model hub at https://hub.lan (no network?)\ncannot download "
        "/home/me/.local/share/Quillora/Models/x/model.safetensors (after 1 retries): The "
        "network connection was lost.";
    const QString line =
        "Couldn't load speech model: cannot reach the model hub at "
        "https://hub.lan (no network?)";
    run(rig, "start");
    rig.transcriber->finishLoad("small.en", DictationTranscriber::LoadFailure{whole, true});
    // Only the first line of the failure, with its prefix, reaches the status line and the
    // notification.
    EXPECT_EQ(rig.controller->statusText(), line);
    // The details hold what the line leaves out, not the line again.
    EXPECT_EQ(rig.controller->statusDetails(),
              "cannot download /home/me/.local/share/Quillora/Models/x/model.safetensors (after "
              "1 retries): The network connection was lost.");
    EXPECT_EQ(rig.notifier->bodies, QStringList{line});

    rig.notifier->bodies.clear();
    rig.controller->showSettings();
    QWidget* window = rig.controller->settingsWindow();
    // The window must be active and in front for the next failure to stay inside it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    rig.controller->retryLoad();
    rig.transcriber->finishLoad("small.en", DictationTranscriber::LoadFailure{"refused", false});
    EXPECT_EQ(rig.controller->statusText(), "Couldn't load speech model: refused");
    // A one-line failure leaves nothing for the details.
    EXPECT_EQ(rig.controller->statusDetails(), QString());
    EXPECT_TRUE(rig.notifier->bodies.isEmpty()) << rig.notifier->bodies.join('|').toStdString();

    // Behind another window it is news again.
    window->hide();
    // Once the window is hidden, the next failure notifies again.
    rig.controller->retryLoad();
    rig.transcriber->finishLoad("small.en", DictationTranscriber::LoadFailure{"gone", false});
    EXPECT_EQ(rig.notifier->bodies, QStringList{"Couldn't load speech model: gone"});
}

TEST(DictationController, AModelFolderTakesThePlaceOfTheChoice) {
    ControllerRig rig;
    run(rig, "start loaded small.en");
    rig.log.events.clear();
    // The fake logs the model source's name, so the folder loads as "tiny-en-synth", the last part
    // of its path.
    rig.settings->setModelFolder(QStringLiteral("/home/me/models/tiny-en-synth"));
    EXPECT_EQ(rig.controller->wantedModel().folder, "/home/me/models/tiny-en-synth");
    // Another choice while the folder is set changes nothing; leaving the folder loads it.
    rig.settings->setModel(ModelChoice::fast);
    // Clearing the folder loads the choice made in the meantime: base.en, for fast.
    rig.settings->setModelFolder(QString());
    EXPECT_EQ(rig.log.events, (QStringList{"load tiny-en-synth", "load base.en"}));
}

TEST(DictationController, AnUnreadableSettingsFileIsReportedAtStart) {
    // Made before the rig, which is given keepHome so that it reads the file written here.
    testing::PrivateHome home;
    const QString store = AppSettings::storePath();
    QDir().mkpath(QFileInfo(store).path());
    QFile file(store);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The explicit length keeps the leading zero byte, where the C-string constructor would stop.
    file.write(QByteArray("\x00\x01\xff\xfe[General\nmodel=fast\n", 24));
    file.close();
    ControllerRig rig({}, true);
    run(rig, "start");
    // Exactly one notification, naming the path with ".unreadable" appended.
    ASSERT_EQ(rig.notifier->bodies.size(), 1);
    EXPECT_TRUE(rig.notifier->bodies.front().contains(store + ".unreadable"))
        << rig.notifier->bodies.front().toStdString();
}

TEST(DictationController, KeyMonitorStartsOnceAccessibilityIsThere) {
    // `before` runs before the controller exists, so the controller's first look already finds no
    // accessibility.
    ControllerRig rig([](ControllerRig& r) { r.permissions->accessibility = false; });
    rig.controller->start();
    // The monitor is started once even without access, and access is requested.
    EXPECT_EQ(rig.log.events.count("keys on"), 1);
    EXPECT_TRUE(rig.log.events.contains("ask accessibility"));
    rig.permissions->accessibility = true;
    // 2000 ms covers the permission check's period; finding access starts the monitor again.
    rig.clock->advance(std::chrono::milliseconds(2000));
    EXPECT_EQ(rig.log.events.count("keys on"), 2);
    EXPECT_TRUE(rig.controller->hasAccessibility());
}

TEST(DictationController, SettingsWindowOpensOnFirstLaunchAndWhilePermissionsMiss) {
    testing::PrivateHome home;  // one settings file for every launch
    // Each launch is a fresh rig over the same home, and it reports whether start opened the
    // settings window.
    const auto launch = [](bool microphone) {
        // keepHome makes all four launches share the settings file that the first one leaves
        // behind.
        ControllerRig rig([&](ControllerRig& r) { r.permissions->microphone = microphone; }, true);
        int made = 0;
        // Counts the windows made. `made` lives on the launch lambda's stack, and the rig that
        // holds this factory ends with it.
        rig.controller->setSettingsWindowFactory([&] {
            ++made;
            return new QWidget;
        });
        rig.controller->start();
        if (made == 0) {
            return std::string("closed");
        }
        QWidget* window = rig.controller->settingsWindow();
        EXPECT_EQ(window->windowTitle(), "Quillora Settings");
        EXPECT_TRUE(window->isVisible());
        window->close();
        rig.controller->showSettings();
        EXPECT_EQ(made, 1);  // closing only hides: the same window comes back
        EXPECT_TRUE(window->isVisible());
        return std::string("shown");
    };
    // The first launch shows the window, and the second, with nothing missing, does not. A missing
    // microphone shows it again, and with the microphone back it stays closed.
    EXPECT_EQ(launch(true), "shown");  // the first launch
    EXPECT_EQ(launch(true), "closed");
    EXPECT_EQ(launch(false), "shown");  // a permission is missing
    EXPECT_EQ(launch(true), "closed");
}

}  // namespace
}  // namespace quillora
