// Which of our paste keystrokes a request for the clipboard belongs to, told from what the request
// says (its connection, that connection's process and the processes it descends from, the time it
// names), the keystrokes whose windows have yet to fetch their text and the paste keys the user
// pressed: a table, without an X server.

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
// own; a helper it runs (400); a clipboard manager (200); another program (300); this very
// process (500).
constexpr std::uint32_t kProgram = 0x200000;
constexpr std::uint32_t kWindowA = 0x200001;
constexpr std::uint32_t kWindowB = 0x200002;
constexpr std::uint32_t kSecondConnection = 0x400000;
constexpr std::uint32_t kManager = 0x600000;
constexpr std::uint32_t kOther = 0x800000;
constexpr std::uint32_t kOtherWindow = 0x800001;
constexpr std::uint32_t kHelper = 0xA00000;
constexpr long long kProgramProcess = 100;
constexpr long long kManagerProcess = 200;
constexpr long long kOtherProcess = 300;
constexpr long long kHelperProcess = 400;
constexpr long long kSelf = 500;

constexpr std::uint32_t kUtf8 = 31;
constexpr std::uint32_t kTargets = 32;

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
    PasteRequest request;
    request.selection = kClipboard;
    request.time = time;
    request.client = client;
    request.process = process;
    request.text = text;
    request.target = text ? kUtf8 : kTargets;
    request.self = kSelf;
    return request;
}

// What a helper that the program runs asks, and what any other process asks, while `front` is in
// front.
PasteRequest fromHelper(std::uint32_t front) {
    PasteRequest request = ask(kHelper, kHelperProcess, 0);
    request.ancestors = {kProgramProcess, 1};
    request.front = front;
    return request;
}

PasteRequest whileInFront(PasteRequest request, std::uint32_t front) {
    request.front = front;
    return request;
}

// The user's paste key at `time` in a window of `client`.
UserPaste userPaste(std::uint32_t time, std::uint32_t client = kProgram) {
    return UserPaste{.time = time,
                     .client = client,
                     .process = client == kProgram ? kProgramProcess : kOtherProcess};
}

struct Case {
    const char* name;
    std::vector<Paste> pastes;
    PasteRequest request;
    HeldNow held;
    Claim expected;
    std::vector<UserPaste> users = {};
};

std::string describe(const Claim& claim) {
    std::string text = claim.kind == Kind::clipboard ? "clipboard"
                       : claim.kind == Kind::user    ? "user"
                       : claim.kind == Kind::paste   ? "paste"
                                                     : "refuse";
    text += " " + std::to_string(claim.paste) + (claim.fetch ? " fetch" : "") + " give up {";
    for (std::uint64_t number : claim.giveUp) {
        text += " " + std::to_string(number);
    }
    text += " }";
    text += claim.startsRefusal ? " starts refusal" : "";
    text += claim.refusedAsIts ? " refused as its" : "";
    text += claim.doubt != 0 ? " doubt " + std::to_string(claim.doubt) : "";
    text += claim.helped ? " helped" : "";
    text += claim.spendsDoubt ? " spends doubt" : "";
    text += claim.spendsHelp ? " spends help" : "";
    for (std::uint32_t time : claim.answered) {
        text += " answers " + std::to_string(time);
    }
    return text;
}

void expectClaims(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(PasteRequests::claim(c.request, c.pastes, c.users, c.held, kNow)),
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
         Claim{Kind::paste, 1, true}},
        {"B's fetch",
         twoWindows,
         ask(kProgram, kProgramProcess, 11002),
         {},
         Claim{Kind::paste, 2, true}},
        {"through the program's second connection",
         twoWindows,
         ask(kSecondConnection, kProgramProcess, 10004),
         {},
         Claim{Kind::paste, 1, true}},
        {"a clipboard manager that names it gets the text, and does not fetch it for the window",
         twoWindows,
         ask(kManager, kManagerProcess, 11002),
         {},
         Claim{Kind::paste, 2, false}},
        {"its formats asked: answered, yet not fetched",
         twoWindows,
         ask(kProgram, kProgramProcess, 10004, false),
         {},
         Claim{Kind::paste, 1, false}},
        {"a keystroke past the bound is refused, never the user's clipboard",
         {keystroke(1, kWindowA, 10000, State::expired)},
         ask(kProgram, kProgramProcess, 10004),
         {2, true},
         Claim{Kind::refuse, 1}},
        {"a keystroke fetched already is asked again: its text again, never the user's clipboard",
         {keystroke(1, kWindowA, 10000), keystroke(2, kWindowB, 10400, State::fetched)},
         ask(kProgram, kProgramProcess, 10600),
         {2, true},
         Claim{Kind::paste, 2}},
        {"the other selection's keystroke is not named, and the program has none waiting",
         {[] {
             Paste p = keystroke(1, kWindowA, 10000);
             p.selection = kPrimary;
             return p;
         }()},
         ask(kProgram, kProgramProcess, 10004),
         {},
         Claim{Kind::user}},
        {"a keystroke whose time is not known yet: by its program",
         {untold},
         ask(kProgram, kProgramProcess, 10004),
         {},
         Claim{Kind::paste, 1, true}},
        {"... and not for another",
         {untold},
         ask(kOther, kOtherProcess, 10004),
         {},
         Claim{Kind::user}},
    });
}

// Once the server's time just after a keystroke is known, the times that name it end there, a
// margin after. A later time is the program's fetch all the same (a busy toolkit names the last
// event it handled), unless it is the time of a paste key the user pressed: the user's own, in
// either window, gets their clipboard.
TEST(PasteRequests, ALaterTimeIsTheProgramsFetchUnlessItIsTheUsersPasteKey) {
    Paste a = keystroke(1, kWindowA, 10000);
    a.serverTimeAfter = 10004;
    Paste b = keystroke(2, kWindowB, 12000);
    b.serverTimeAfter = 12002;
    const std::vector<Paste> pending{a};
    const std::vector<Paste> twoWindows{a, b};
    const HeldNow oursOnIt{1, true};
    const auto request = [](std::uint32_t time) { return ask(kProgram, kProgramProcess, time); };
    expectClaims({
        {"a key event of the keystroke", pending, request(10002), {}, Claim{Kind::paste, 1, true}},
        {"the margin's last moment", pending, request(10054), {}, Claim{Kind::paste, 1, true}},
        {"a later event the program handled", pending, request(12500), oursOnIt,
         Claim{Kind::paste, 1, true}},
        {"a time before the keystroke: still never the user's clipboard", pending, request(9990),
         oursOnIt, Claim{Kind::paste, 1, true}},
        {"the user's Control+V 161 ms later",
         pending,
         request(10161),
         oursOnIt,
         Claim{.kind = Kind::user, .answered = {10161}},
         {userPaste(10161)}},
        {"... in the program's other window, while the next keystroke waits too",
         twoWindows,
         request(10615),
         {2, true},
         Claim{.kind = Kind::user, .answered = {10615}},
         {userPaste(10615)}},
        {"the next keystroke's own",
         twoWindows,
         request(12001),
         {2, true},
         Claim{Kind::paste, 2, true}},
        {"the time after it not known yet: up to a second after the one before",
         {keystroke(1, kWindowA, 10000)},
         request(10833),
         oursOnIt,
         Claim{Kind::paste, 1, true}},
        {"a program with no text of ours waiting: the user's own", pending,
         ask(kOther, kOtherProcess, 12500), oursOnIt, Claim{Kind::user}},
    });
}

// Requests that name none of our keystrokes are told apart by their program.
TEST(PasteRequests, ARequestNamingNoKeystrokeIsTiedThroughItsProgramWhereThatLeavesNoDoubt) {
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
         Claim{Kind::paste, 1, true}},
        {"through the program's second connection",
         oneWindow,
         ask(kSecondConnection, kProgramProcess, 0),
         {},
         Claim{Kind::paste, 1, true}},
        {"... whose process the server does not tell",
         oneWindow,
         ask(kSecondConnection, 0, 0),
         {},
         Claim{Kind::user}},
        {"two windows: either may ask, so neither gets the other's text; both are kept",
         twoWindows,
         ask(kProgram, kProgramProcess, 0),
         {2, true},
         Claim{Kind::refuse, 1, false, {1, 2}, true, true}},
        {"... also when one of them has been kept already and not yet asked",
         {keystroke(1, kWindowA, 10000, State::expired), keystroke(2, kWindowB, 11000)},
         ask(kProgram, kProgramProcess, 0),
         {2, true},
         Claim{Kind::refuse, 1, false, {2}, true, true}},
        {"two windows, asked for their formats: nothing is decided yet",
         twoWindows,
         ask(kProgram, kProgramProcess, 0, false),
         {2, true},
         Claim{Kind::paste, 1}},
        {"a newer text of ours for another program's window on the clipboard",
         andAnotherProgram,
         ask(kProgram, kProgramProcess, 0),
         {2, true},
         Claim{Kind::paste, 1, true}},
        {"... and that program's own fetch",
         andAnotherProgram,
         ask(kOther, kOtherProcess, 0),
         {2, true},
         Claim{Kind::paste, 2, true}},
        {"a newer text of ours for a window whose program is not known",
         oneWindow,
         ask(kProgram, kProgramProcess, 0),
         {3, true},
         Claim{Kind::refuse, 1, false, {1, 2}, true, true}},
        {"... and any other program's request: what the clipboard holds",
         oneWindow,
         ask(kOther, kOtherProcess, 0),
         {3, true},
         Claim{Kind::clipboard}},
    });
}

// The user's own paste naming no time, while a dictation waits for its window: it may be the
// window's fetch. The first request gets the dictation, the next that may be the keystroke's is
// refused; nothing gets the user's clipboard until the program has asked as often as keys asked.
TEST(PasteRequests, AnUntimedPasteOfTheUsersWhileADictationWaitsNeverGetsTheClipboard) {
    Paste fetched = keystroke(1, kWindowA, 10000, State::fetched);
    fetched.doubt = 1;
    expectClaims({
        {"the first request: the dictation, with one in doubt",
         {keystroke(1, kWindowA, 10000)},
         ask(kProgram, kProgramProcess, 0),
         {1, true},
         Claim{.kind = Kind::paste, .paste = 1, .fetch = true, .doubt = 1, .answered = {10300}},
         {userPaste(10300)}},
        {"... a paste key in another program's window does not count",
         {keystroke(1, kWindowA, 10000)},
         ask(kProgram, kProgramProcess, 0),
         {1, true},
         Claim{Kind::paste, 1, true},
         {userPaste(10300, kOther)}},
        {"the next: refused",
         {fetched},
         ask(kProgram, kProgramProcess, 0),
         {0, true},
         Claim{.kind = Kind::refuse, .paste = 1, .spendsDoubt = true}},
        {"no doubt left: the user's own, answering their oldest paste key there",
         {keystroke(1, kWindowA, 10000, State::fetched)},
         ask(kProgram, kProgramProcess, 0),
         {0, true},
         Claim{.kind = Kind::user, .answered = {12000}},
         {userPaste(12000), userPaste(13000)}},
    });
}

// A process the window's program runs to read the clipboard for it (a terminal's editor calling
// xclip), and any other program's request while that window is in front, may be its fetch: the
// dictation, never the user's clipboard. A clipboard manager's is not, nor what this process
// started to read the clipboard for itself.
TEST(PasteRequests, AHelperReadingForTheWindowInFrontGetsItsDictation) {
    const std::vector<Paste> pending{keystroke(1, kWindowA, 10000)};
    Paste helped = keystroke(1, kWindowA, 10000, State::fetched);
    helped.helped = true;
    PasteRequest manager = whileInFront(ask(kManager, kManagerProcess, 0), kWindowA);
    manager.manager = true;
    PasteRequest ours = whileInFront(ask(kOther, 600, 0), kWindowA);
    ours.startedByUs = true;
    PasteRequest ourWindows = fromHelper(kWindowA);
    ourWindows.ancestors = {kSelf};
    ourWindows.startedByUs = true;
    Paste inThisProcess = keystroke(1, kWindowA, 10000);
    inThisProcess.process = kSelf;
    expectClaims({
        {"a process of the program's",
         pending,
         fromHelper(kWindowA),
         {1, true},
         Claim{Kind::paste, 1, true}},
        {"... once its window is no longer in front",
         pending,
         fromHelper(kOtherWindow),
         {1, true},
         Claim{Kind::user}},
        {"another program's, while the window is in front",
         pending,
         whileInFront(ask(kOther, kOtherProcess, 0), kWindowA),
         {1, true},
         Claim{.kind = Kind::paste, .paste = 1, .fetch = true, .helped = true}},
        {"... stamped with a later time",
         pending,
         whileInFront(ask(kOther, kOtherProcess, 12000), kWindowA),
         {1, true},
         Claim{.kind = Kind::paste, .paste = 1, .fetch = true, .helped = true}},
        {"... and the program's own request after it still gets the text",
         {helped},
         ask(kProgram, kProgramProcess, 0),
         {0, true},
         Claim{.kind = Kind::paste, .paste = 1, .spendsHelp = true}},
        {"a clipboard manager's", pending, manager, {1, true}, Claim{Kind::user}},
        {"a process this one started", pending, ours, {1, true}, Claim{Kind::user}},
        {"a window of this very process has no helpers",
         {inThisProcess},
         ourWindows,
         {1, true},
         Claim{Kind::user}},
    });
}

// A keystroke past the bound: the first request that names none of our keystrokes from its
// program, and those in the second after it (the formats it tries next), are that keystroke's and
// refused, while the clipboard holds our text or the user's put back; a copy the user made since
// is theirs.
TEST(PasteRequests, AKeystrokePastTheBoundHasItsUntimedRequestsRefusedForAMoment) {
    Paste expired = keystroke(1, kWindowA, 10000, State::expired);
    Paste refusing = expired;
    refusing.refusedUntimed = kNow - 500ms;
    Paste refusingText = refusing;
    refusingText.refusedTargets = {kUtf8};
    Paste expiredB = keystroke(2, kWindowB, 11000, State::expired);
    Paste refused = expired;
    refused.refusedUntimed = kNow - 2s;
    const Paste next = keystroke(2, kWindowA, 40000);
    expectClaims({
        {"the first",
         {expired},
         ask(kProgram, kProgramProcess, 0),
         {0, true},
         Claim{Kind::refuse, 1, false, {}, true, true}},
        {"the first, stamped with a later time",
         {expired},
         ask(kProgram, kProgramProcess, 52000),
         {0, true},
         Claim{Kind::refuse, 1, false, {}, true, true}},
        {"the first, after a copy of the user's",
         {expired},
         ask(kProgram, kProgramProcess, 0),
         {0, false},
         Claim{Kind::clipboard, 1, false, {}, true, true}},
        {"within the second",
         {refusing},
         ask(kProgram, kProgramProcess, 0, false),
         {0, true},
         Claim{.kind = Kind::refuse, .paste = 1, .refusedAsIts = true}},
        {"within the second, the target refused asked again: the next keystroke's request",
         {refusingText, expiredB},
         ask(kProgram, kProgramProcess, 0),
         {0, true},
         Claim{Kind::refuse, 2, false, {}, true, true}},
        {"after it: the next keystroke's",
         {refused, next},
         ask(kProgram, kProgramProcess, 0),
         {2, true},
         Claim{Kind::paste, 2, true}},
        {"another program's",
         {expired},
         ask(kOther, kOtherProcess, 0),
         {0, true},
         Claim{Kind::user}},
    });
}

}  // namespace
}  // namespace quillora::detail
