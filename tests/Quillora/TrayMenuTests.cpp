// The tray menu's items and its symbol for each state of the controller.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QSystemTrayIcon>

#include <cstdlib>

#include "ControllerFakes.h"
#include "ui/TrayMenu.h"

namespace quillora {
namespace {

using testing::ControllerRig;

// Flattens the menu into comparable strings. A separator becomes "---", and a shortcut is appended
// in brackets. A disabled item is wrapped in parentheses, which is how the status line, always
// first, shows up. For example, the quit action becomes "Quit Quillora [Ctrl+Q]", and a disabled
// "Ready…" becomes "(Ready…)".
QStringList items(QMenu& menu) {
    QStringList texts;
    for (QAction* action : menu.actions()) {
        QString text = action->isSeparator() ? QStringLiteral("---") : action->text();
        if (!action->shortcut().isEmpty()) {
            text += " [" + action->shortcut().toString() + "]";
        }
        if (!action->isSeparator() && !action->isEnabled()) {
            text = "(" + text + ")";
        }
        texts.push_back(text);
    }
    return texts;
}

// Matches the action's raw text exactly, without the brackets or parentheses that items() adds. It
// returns the first match, or nullptr when no action has that text.
QAction* item(QMenu& menu, const QString& text) {
    for (QAction* action : menu.actions()) {
        if (action->text() == text) {
            return action;
        }
    }
    return nullptr;
}

// Drives the controller through each phase in turn and checks after each step that the status item
// and the tray symbol name both follow.
TEST(TrayMenu, ItemsAndSymbolFollowThePhase) {
    ControllerRig rig;
    TrayMenu tray(*rig.controller);
    // Every phase ends with these items. No optional copy or permission items appear, because
    // nothing has been dictated and the fake grants every permission.
    const QStringList tail{"---", "Settings…", "---", "Quit Quillora [Ctrl+Q]"};
    // The status item is expected to be disabled, so it is wrapped in parentheses. The symbol
    // comes from the static iconName, read off the controller alone.
    const auto expect = [&](const QString& status, const QString& symbol) {
        EXPECT_EQ(items(tray.menu()), QStringList{"(" + status + ")"} + tail);
        EXPECT_EQ(TrayMenu::iconName(*rig.controller), symbol);
    };

    // Before start() the controller has not begun loading, yet it already shows the download
    // symbol.
    expect("Starting…", "arrow.down.circle");
    rig.controller->start();
    expect("Preparing speech model… the first time takes a few minutes", "arrow.down.circle");
    // Completes the fake model load, which is the only thing that moves the phase from preparing
    // to ready.
    rig.transcriber->finishLoad("small.en");
    expect("Ready — hold Right Alt and speak", "waveform");
    // Gives the fake recorder 16000 samples at a steady 0.1, so the recording has sound in it.
    rig.recorder->samples.assign(16000, 0.1f);
    rig.hotkeys.onPress();
    expect("Listening…", "mic.fill");
    rig.hotkeys.onRelease();
    // Releasing the key does not end the recording by itself. Only once the fake clock passes the
    // release tail does the phase turn to transcribing.
    rig.clock->advance(DictationController::releaseTail);
    expect("Transcribing…", "ellipsis.circle");
    // An empty text with an error message makes a failed transcription. The message is shown after
    // "Transcription failed:".
    rig.transcriber->finishTranscription({"", "no model"});
    expect("Transcription failed: no model", "exclamationmark.triangle");
}

TEST(TrayMenu, OptionalItems) {
    ControllerRig rig;
    TrayMenu tray(*rig.controller);
    rig.controller->start();
    rig.transcriber->finishLoad("small.en");

    // A missing permission: the item to grant it, and the warning in place of "ready".
    rig.permissions->microphone = false;
    // The controller reads permissions only when asked, so the fake's change takes effect here.
    rig.controller->refreshPermissions();
    // The grant item sits right after the status, before the first separator. The missing
    // microphone replaces the "Ready" text.
    EXPECT_EQ(items(tray.menu()),
              (QStringList{"(No microphone — check the sound settings)", "Grant Permissions…",
                           "---", "Settings…", "---", "Quit Quillora [Ctrl+Q]"}));
    EXPECT_EQ(TrayMenu::iconName(*rig.controller), "exclamationmark.triangle");
    rig.log.events.clear();
    // Clears the log first, so the trigger is shown to produce exactly one request.
    item(tray.menu(), "Grant Permissions…")->trigger();
    EXPECT_EQ(rig.log.events, QStringList{"ask microphone"});
    rig.permissions->microphone = true;
    rig.controller->refreshPermissions();

    // After a dictation with text, it can be copied: plain text that stays on the clipboard.
    rig.recorder->samples.assign(16000, 0.1f);
    rig.hotkeys.onPress();
    rig.hotkeys.onRelease();
    rig.clock->advance(DictationController::releaseTail);
    // No error, so the text counts as a successful dictation and enables copying.
    rig.transcriber->finishTranscription({"Two seven eight.", std::nullopt});
    // The copy item appears after the first separator, and the grant item is gone now that the
    // microphone is back.
    EXPECT_EQ(items(tray.menu()),
              (QStringList{"(Ready — hold Right Alt and speak)", "---", "Copy Last Dictation",
                           "Settings…", "---", "Quit Quillora [Ctrl+Q]"}));
    // Puts other text on the clipboard first, so the check proves that the trigger replaced it.
    QApplication::clipboard()->setText("earlier");
    item(tray.menu(), "Copy Last Dictation")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "Two seven eight.");
}

// Dictations typed nowhere are told, and the menu copies every one of them, also after a later
// dictation was typed; the status says so until the next recording.
TEST(TrayMenu, DictationsNotTypedAreToldAndCopied) {
    ControllerRig rig;
    TrayMenu tray(*rig.controller);
    rig.controller->start();
    rig.transcriber->finishLoad("small.en");
    // Runs one complete dictation: press, release, wait out the tail, then deliver the given text
    // with no error.
    const auto dictate = [&](const std::string& text) {
        rig.recorder->samples.assign(16000, 0.1f);
        rig.hotkeys.onPress();
        rig.hotkeys.onRelease();
        rig.clock->advance(DictationController::releaseTail);
        rig.transcriber->finishTranscription({text, std::nullopt});
    };
    dictate("Red blue Saturday.");
    dictate("Two two eight.");
    rig.log.events.clear();
    // Each text the paster reports as kept makes the controller send its own notification, so two
    // kept texts give two notifications.
    rig.paster->onKept(QStringLiteral("Red blue Saturday."));
    rig.paster->onKept(QStringLiteral("Two two eight."));
    EXPECT_EQ(rig.log.events, (QStringList{"notify A dictation was not typed",
                                           "notify A dictation was not typed"}));
    const QStringList kept{"(A dictation was not typed — copy it from the menu)",
                           "---",
                           "Copy Last Dictation",
                           "Copy Dictations Not Typed",
                           "Settings…",
                           "---",
                           "Quit Quillora [Ctrl+Q]"};
    EXPECT_EQ(items(tray.menu()), kept);

    // A new recording brings the status back to Ready. The kept texts, and their menu item at
    // index 3, stay.
    dictate("Three.");
    EXPECT_EQ(items(tray.menu()).at(3), "Copy Dictations Not Typed");
    EXPECT_EQ(items(tray.menu()).at(0), "(Ready — hold Right Alt and speak)");
    item(tray.menu(), "Copy Dictations Not Typed")->trigger();
    // The kept texts are joined in the order they were kept, with one space between them.
    EXPECT_EQ(QApplication::clipboard()->text(), "Red blue Saturday. Two two eight.");
    item(tray.menu(), "Copy Last Dictation")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "Three.");
}

// Panels are light or dark, as the desktop's theme has them: each symbol stands out from both,
// in a good part of its square.
TEST(TrayMenu, EverySymbolShowsOnALightPanelAndOnADark) {
    // Weighted brightness of a colour, using the usual red, green and blue weights of the standard
    // luma formula.
    const auto luma = [](QRgb c) { return 0.299 * qRed(c) + 0.587 * qGreen(c) + 0.114 * qBlue(c); };
    for (const char* name : {"waveform", "mic.fill", "ellipsis.circle", "arrow.down.circle",
                             "exclamationmark.triangle"}) {
        // One light grey panel and one dark grey panel; each symbol must show on both.
        for (const QColor panel : {QColor(0xef, 0xef, 0xef), QColor(0x2b, 0x2b, 0x2b)}) {
            QImage shown(22, 22, QImage::Format_ARGB32_Premultiplied);
            shown.fill(panel);
            QPainter painter(&shown);
            // Draws the 22-pixel symbol over a square filled with the panel colour, so transparent
            // parts show the panel.
            painter.drawImage(0, 0, TrayMenu::symbol(QString::fromLatin1(name), 22));
            painter.end();
            int distinct = 0;
            for (int y = 0; y < shown.height(); ++y) {
                for (int x = 0; x < shown.width(); ++x) {
                    // A pixel counts as visible when its brightness differs from the panel's by
                    // more than 60 on the 0–255 scale.
                    distinct += std::abs(luma(shown.pixel(x, y)) - luma(panel.rgb())) > 60;
                }
            }
            // 22 * 22 / 10 is 48, so more than 48 of the 484 pixels must stand out.
            EXPECT_GT(distinct, 22 * 22 / 10) << name << " on " << panel.name().toStdString();
        }
    }
}

// The cases cover absolute, home-relative and quoted paths, each cut to its last part. A URL and
// short slashed words such as "a/b" and "3/4" stay as they are.
TEST(TrayMenu, PathsOnThisComputerAreCutToTheirLastPart) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"cannot convert /home/me/.local/share/Quillora/Models/x/model.safetensors: bad",
         "cannot convert model.safetensors: bad"},
        {"/data/models/tiny is not a folder", "tiny is not a folder"},
        {"kept as ~/.config/Quillora/Quillora.conf.unreadable.",
         "kept as Quillora.conf.unreadable."},
        {"reading \"/srv/m/config.json\" (line 3)", "reading \"config.json\" (line 3)"},
        {"cannot reach the model hub at http://127.0.0.1:8080/api (no network?)",
         "cannot reach the model hub at http://127.0.0.1:8080/api (no network?)"},
        {"a/b and 3/4 of it", "a/b and 3/4 of it"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TrayMenu::withoutLocalPaths(QString::fromUtf8(c.text)),
                  QString::fromUtf8(c.shown));
    }
}

TEST(TrayMenu, ALongStatusIsOneShortLine) {
    ControllerRig rig;
    TrayMenu tray(*rig.controller);
    // Shows the icon so that trayIcon() exists and carries a tooltip to check.
    tray.showIcon();
    rig.controller->start();
    // The failure text holds a long local path and a newline, the two things the menu line must
    // not show.
    rig.transcriber->finishLoad(
        "small.en",
        DictationTranscriber::LoadFailure{
            "cannot convert the downloaded checkpoint: /home/someone/.local/share/Quillora/"
            "Models/models/openai/whisper-small.en/model.safetensors: tensor "
            "\"model.decoder.embed_tokens.weight\" is I64;\nonly F16, BF16 and F32 weights convert",
            false});
    // The status line is always the menu's first action.
    const QString line = tray.menu().actions().front()->text();
    EXPECT_FALSE(line.contains(QLatin1String("/home"))) << line.toStdString();
    EXPECT_FALSE(line.contains(QLatin1Char('\n')));
    EXPECT_TRUE(line.startsWith(QStringLiteral("Couldn't load speech model: cannot convert")));
    // The line must fit within maximumLineChars average-width characters of the menu's font.
    EXPECT_LE(tray.menu().fontMetrics().horizontalAdvance(line),
              TrayMenu::maximumLineChars * tray.menu().fontMetrics().averageCharWidth());
    // The tooltip has room for more, and is cut at its end too.
    const QString tooltip = tray.trayIcon()->toolTip();
    // The tooltip keeps more of the message than the menu line does, with the path still cut to
    // "model.safetensors".
    EXPECT_TRUE(tooltip.startsWith(QStringLiteral(
        "Quillora — Couldn't load speech model: cannot convert the downloaded checkpoint: "
        "model.safetensors: tensor")))
        << tooltip.toStdString();
    EXPECT_FALSE(tooltip.contains(QLatin1String("/home")));
    EXPECT_LE(tray.menu().fontMetrics().horizontalAdvance(tooltip),
              TrayMenu::maximumTooltipChars * tray.menu().fontMetrics().averageCharWidth());
    // The settings window's details show all of it.
    EXPECT_FALSE(rig.controller->statusText().contains(QLatin1String("/home")));
    // The details keep the full path and the text after the newline, which the status text drops.
    EXPECT_TRUE(rig.controller->statusDetails().contains(QLatin1String("/home/someone/")));
    EXPECT_TRUE(rig.controller->statusDetails().contains(QLatin1String("only F16")));
}

}  // namespace
}  // namespace quillora
