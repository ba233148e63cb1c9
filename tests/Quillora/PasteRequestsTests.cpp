// Which of our paste keystrokes a request for the clipboard belongs to, told from what the request
// says (its connection, that connection's process, the time it names) and the keystrokes whose
// windows have yet to fetch their text: a table, without an X server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/PasteRequests.h"

namespace quillora::detail {
namespace {

using namespace std::chrono_literals;
using Kind = Claim::Kind;
using State = Paste::State;

constexpr std::uint32_t kClipboard = 1;
constexpr std::uint32_t kPrimary = 2;
// One program (process 100) with two windows on one connection, and a second connection of its
// own; a clipboard manager (200); another program (300).
constexpr std::uint32_t kProgram = 0x200000;
constexpr std::uint32_t kWindowA = 0x200001;
constexpr std::uint32_t kWindowB = 0x200002;
constexpr std::uint32_t kSecondConnection = 0x400000;
constexpr std::uint32_t kManager = 0x600000;
constexpr std::uint32_t kOther = 0x800000;
constexpr std::uint32_t kOtherWindow = 0x800001;
constexpr long long kProgramProcess = 100;
constexpr long long kManagerProcess = 200;
constexpr long long kOtherProcess = 300;

const auto kNow = std::chrono::steady_clock::time_point() + 1h;

Paste keystroke(std::uint64_t number, std::uint32_t window, std::uint32_t serverTime,
                State state = State::pending) {
    Paste paste;
    paste.number = number;
    paste.text = QStringLiteral("Dictation %1.").arg(number);
    paste.selection = kClipboard;
    paste.window = window;
    paste.client = window & ~0x1FFFFFu;
    paste.process = paste.client == kProgram ? kProgramProcess : kOtherProcess;
    paste.serverTime = serverTime;
    paste.state = state;
    return paste;
}

PasteRequest ask(std::uint32_t client, long long process, std::uint32_t time, bool text = true) {
    return PasteRequest{kClipboard, time, client, process, text};
}

struct Case {
    const char* name;
    std::vector<Paste> pastes;
    PasteRequest request;
    HeldNow held;
    Claim expected;
};

Claim claimOf(Kind kind, std::uint64_t paste, bool fetch, std::vector<std::uint64_t> giveUp = {},
              bool startsRefusal = false) {
    return Claim{kind, paste, fetch, std::move(giveUp), startsRefusal};
}

std::string describe(const Claim& claim) {
    std::string text = claim.kind == Kind::clipboard ? "clipboard"
                       : claim.kind == Kind::paste   ? "paste"
                                                     : "refuse";
    text += " " + std::to_string(claim.paste) + (claim.fetch ? " fetch" : "") + " give up {";
    for (std::uint64_t number : claim.giveUp) {
        text += " " + std::to_string(number);
    }
    return text + " }" + (claim.startsRefusal ? " starts refusal" : "");
}

void expectClaims(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(PasteRequests::claim(c.request, c.pastes, c.held, kNow)),
                  describe(c.expected));
    }
}

// Window A's keystroke at server time 10000 waits for its fetch; the user dictated into window B
// of the same program a second later. Toolkits stamp a request with the time of the key that
// asked for it.
TEST(PasteRequests, ARequestThatNamesATimeBelongsToTheKeystrokeOfThatTime) {
    const std::vector<Paste> twoWindows{keystroke(1, kWindowA, 10000),
                                        keystroke(2, kWindowB, 11000)};
    Paste untold = keystroke(1, kWindowA, 0);
    expectClaims({
        {"A's late fetch",
         twoWindows,
         ask(kProgram, kProgramProcess, 10004),
         {},
         claimOf(Kind::paste, 1, true)},
        {"B's fetch",
         twoWindows,
         ask(kProgram, kProgramProcess, 11002),
         {},
         claimOf(Kind::paste, 2, true)},
        {"the user's own Ctrl+V seconds later, in either window",
         twoWindows,
         ask(kProgram, kProgramProcess, 14000),
         {2, true},
         claimOf(Kind::clipboard, 0, false)},
        {"through the program's second connection",
         twoWindows,
         ask(kSecondConnection, kProgramProcess, 10004),
         {},
         claimOf(Kind::paste, 1, true)},
        {"a clipboard manager that names it gets the text, and does not fetch it for the window",
         twoWindows,
         ask(kManager, kManagerProcess, 11002),
         {},
         claimOf(Kind::paste, 2, false)},
        {"its formats asked: answered, yet not fetched",
         twoWindows,
         ask(kProgram, kProgramProcess, 10004, false),
         {},
         claimOf(Kind::paste, 1, false)},
        {"a keystroke past the bound is refused, never the user's clipboard",
         {keystroke(1, kWindowA, 10000, State::expired)},
         ask(kProgram, kProgramProcess, 10004),
         {2, true},
         claimOf(Kind::refuse, 1, false)},
        {"a keystroke fetched since, a moment after an older one waiting: the selection answers",
         {keystroke(1, kWindowA, 10000), keystroke(2, kWindowB, 10400, State::fetched)},
         ask(kProgram, kProgramProcess, 10600),
         {2, true},
         claimOf(Kind::clipboard, 2, true)},
        {"the other selection's keystroke is not named",
         {[] {
             Paste p = keystroke(1, kWindowA, 10000);
             p.selection = kPrimary;
             return p;
         }()},
         ask(kProgram, kProgramProcess, 10004),
         {},
         claimOf(Kind::clipboard, 0, false)},
        {"a keystroke whose time is not known yet: by its program",
         {untold},
         ask(kProgram, kProgramProcess, 10004),
         {},
         claimOf(Kind::paste, 1, true)},
        {"... and not for another",
         {untold},
         ask(kOther, kOtherProcess, 10004),
         {},
         claimOf(Kind::clipboard, 0, false)},
    });
}

// Once the server's time just after a keystroke is known, the times that name it end there, a
// margin after: the user's own Control+V a moment after ours (in the other window or in the same
// one, while the window still has to fetch our text) names none of our keystrokes.
TEST(PasteRequests, TheServersTimesAroundAKeystrokeBoundTheTimesThatNameIt) {
    Paste a = keystroke(1, kWindowA, 10000);
    a.serverTimeAfter = 10004;
    Paste b = keystroke(2, kWindowB, 12000);
    b.serverTimeAfter = 12002;
    const std::vector<Paste> pending{a};
    const std::vector<Paste> twoWindows{a, b};
    const HeldNow oursOnIt{1, true};
    const auto request = [](std::uint32_t time) { return ask(kProgram, kProgramProcess, time); };
    expectClaims({
        {"a key event of the keystroke",
         pending,
         request(10002),
         {},
         claimOf(Kind::paste, 1, true)},
        {"the margin's last moment", pending, request(10054), {}, claimOf(Kind::paste, 1, true)},
        {"just past it", pending, request(10055), oursOnIt, claimOf(Kind::clipboard, 0, false)},
        {"the user's Control+V 161 ms later", pending, request(10161), oursOnIt,
         claimOf(Kind::clipboard, 0, false)},
        {"... 833 ms later", pending, request(10833), oursOnIt, claimOf(Kind::clipboard, 0, false)},
        {"... while the next keystroke waits too",
         twoWindows,
         request(10615),
         {2, true},
         claimOf(Kind::clipboard, 0, false)},
        {"the next keystroke's own",
         twoWindows,
         request(12001),
         {2, true},
         claimOf(Kind::paste, 2, true)},
        {"a time before the keystroke", pending, request(9990), oursOnIt,
         claimOf(Kind::clipboard, 0, false)},
        {"the time after it not known yet: up to a second after the one before",
         {keystroke(1, kWindowA, 10000)},
         request(10833),
         oursOnIt,
         claimOf(Kind::paste, 1, true)},
    });
}

// Requests that name no time (CurrentTime) are told apart by their program alone.
TEST(PasteRequests, ARequestThatNamesNoTimeIsTiedThroughItsProgramWhereThatLeavesNoDoubt) {
    const std::vector<Paste> oneWindow{keystroke(1, kWindowA, 10000),
                                       keystroke(2, kWindowA, 11000)};
    const std::vector<Paste> twoWindows{keystroke(1, kWindowA, 10000),
                                        keystroke(2, kWindowB, 11000)};
    const std::vector<Paste> andAnotherProgram{keystroke(1, kWindowA, 10000),
                                               keystroke(2, kOtherWindow, 11000)};
    expectClaims({
        {"one window: its oldest keystroke, however many the clipboard has had since",
         oneWindow,
         ask(kProgram, kProgramProcess, 0),
         {2, true},
         claimOf(Kind::paste, 1, true)},
        {"through the program's second connection",
         oneWindow,
         ask(kSecondConnection, kProgramProcess, 0),
         {},
         claimOf(Kind::paste, 1, true)},
        {"... whose process the server does not tell",
         oneWindow,
         ask(kSecondConnection, 0, 0),
         {},
         claimOf(Kind::clipboard, 0, false)},
        {"a clipboard manager",
         oneWindow,
         ask(kManager, kManagerProcess, 0),
         {2, true},
         claimOf(Kind::clipboard, 0, false)},
        {"two windows: the window the user turned to last takes its own, the older text is kept",
         twoWindows,
         ask(kProgram, kProgramProcess, 0),
         {2, true},
         claimOf(Kind::paste, 2, true, {1})},
        {"two windows, asked for their formats: nothing is decided yet",
         twoWindows,
         ask(kProgram, kProgramProcess, 0, false),
         {2, true},
         claimOf(Kind::paste, 1, false)},
        {"a newer text of ours for another program's window on the clipboard",
         andAnotherProgram,
         ask(kProgram, kProgramProcess, 0),
         {2, true},
         claimOf(Kind::refuse, 1, false, {1}, true)},
        {"... once the user's clipboard is back",
         andAnotherProgram,
         ask(kProgram, kProgramProcess, 0),
         {0, true},
         claimOf(Kind::paste, 1, true)},
        {"... and that program's own fetch",
         andAnotherProgram,
         ask(kOther, kOtherProcess, 0),
         {2, true},
         claimOf(Kind::paste, 2, true)},
        {"a newer text of ours for a window whose program is not known",
         oneWindow,
         ask(kProgram, kProgramProcess, 0),
         {3, true},
         claimOf(Kind::refuse, 1, false, {1, 2}, true)},
    });
}

// A keystroke past the bound: the first request that names no time from its program, and those
// in the second after it (the formats it tries next), are that keystroke's and refused, while the
// clipboard holds our text or the user's put back; a copy the user made since is theirs.
TEST(PasteRequests, AKeystrokePastTheBoundHasItsUntimedRequestsRefusedForAMoment) {
    Paste expired = keystroke(1, kWindowA, 10000, State::expired);
    Paste refusing = expired;
    refusing.refusedUntimed = kNow - 500ms;
    Paste refused = expired;
    refused.refusedUntimed = kNow - 2s;
    const Paste next = keystroke(2, kWindowA, 40000);
    expectClaims({
        {"the first",
         {expired},
         ask(kProgram, kProgramProcess, 0),
         {0, true},
         claimOf(Kind::refuse, 1, false, {}, true)},
        {"the first, after a copy of the user's",
         {expired},
         ask(kProgram, kProgramProcess, 0),
         {0, false},
         claimOf(Kind::clipboard, 1, false, {}, true)},
        {"within the second",
         {refusing},
         ask(kProgram, kProgramProcess, 0),
         {0, true},
         claimOf(Kind::refuse, 1, false)},
        {"after it: the next keystroke's",
         {refused, next},
         ask(kProgram, kProgramProcess, 0),
         {2, true},
         claimOf(Kind::paste, 2, true)},
        {"another program's",
         {expired},
         ask(kOther, kOtherProcess, 0),
         {0, true},
         claimOf(Kind::clipboard, 0, false)},
    });
}

}  // namespace
}  // namespace quillora::detail
