// How the text inserter fits a paste to the window in front: the keystroke by the window's class,
// and what joins a dictation to the one pasted before it.

#include <gtest/gtest.h>

#include <vector>

#include "quillora/text/TextInserter.h"

namespace quillora {
namespace {

using Keys = TextInserter::PasteKeys;

TEST(TextInserter, PasteKeystrokeFollowsTheWindowClass) {
    struct Case {
        const char* instance;
        const char* className;
        Keys keys;
    };
    const std::vector<Case> cases{
        {"xterm", "XTerm", Keys::shiftInsert},
        {"uxterm", "UXTerm", Keys::shiftInsert},
        {"urxvt", "URxvt", Keys::shiftInsert},
        {"gnome-terminal-server", "Gnome-terminal", Keys::controlShiftV},
        {"konsole", "konsole", Keys::controlShiftV},
        {"xfce4-terminal", "Xfce4-terminal", Keys::controlShiftV},
        {"kitty", "kitty", Keys::controlShiftV},
        {"Alacritty", "Alacritty", Keys::controlShiftV},
        {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", Keys::controlShiftV},
        {"tilix", "Tilix", Keys::controlShiftV},
        {"terminator", "Terminator", Keys::controlShiftV},
        {"st-256color", "St", Keys::controlShiftV},
        {"lxterminal", "Lxterminal", Keys::controlShiftV},
        {"mousepad", "Mousepad", Keys::controlV},
        {"Navigator", "firefox", Keys::controlV},
        {"wish", "Tk", Keys::controlV},
        {"", "", Keys::controlV},  // no window, or one without a class
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instance);
        EXPECT_EQ(TextInserter::pasteKeysFor(QString::fromUtf8(c.instance),
                                             QString::fromUtf8(c.className)),
                  c.keys);
    }
}

TEST(TextInserter, ABlankSetsADictationApartFromThePreviousOne) {
    struct Case {
        const char* previous;
        const char* next;
        const char* separator;
    };
    const std::vector<Case> cases{
        {"Red blue Saturday.", "Two two eight three.", " "},
        {"and then", "we left", " "},
        {"Red blue Saturday. ", "Two.", ""},  // white space on either side already
        {"Red blue", "\nTwo.", ""},
        {"Red blue", ", two.", ""},  // punctuation that closes the words before it
        {"Red blue", "?", ""},
        {"Red blue", "…", ""},
        {"(red blue", ") two", ""},
        {"Red blue", "\"Two,\" she said.", " "},
        {"今日は", "晴れです。", ""},  // written without blanks
        {"Done.", "明日", ""},
        {"", "Two.", ""},
        {"Red.", "", ""},
        {"Smile 🙂", "Two.", " "},  // a character beyond 16 bits at the seam
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.previous) + "|" + c.next);
        EXPECT_EQ(TextInserter::separator(QString::fromUtf8(c.previous), QString::fromUtf8(c.next)),
                  QString::fromUtf8(c.separator));
    }
}

}  // namespace
}  // namespace quillora
