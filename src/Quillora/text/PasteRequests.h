#pragma once

// Which paste keystroke of ours, if any, a request for a selection's data belongs to: the text
// inserter's ledger of keystrokes, and the rules that tell a window's fetch of its dictation from
// the user's own paste and from a clipboard manager's copy. No X here: what the server said comes
// in, what to answer goes out. Private to the application.

#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillora::detail {

// A paste keystroke of ours, from the moment it went until a while after its window fetched the
// text or had it no more.
struct Paste {
    enum class State {
        pending,  // its window has yet to fetch the text
        fetched,  // kept a while, so that its other requests are taken for no other keystroke
        expired,  // past the bound, or given up: no text any more, only its requests to refuse
    };
    std::uint64_t number = 0;
    QString text;             // as the window is to get it; none once expired
    qsizetype separator = 0;  // how much of `text` is the blank before the dictation
    std::uint32_t selection = 0;
    std::uint32_t window = 0;  // the keystroke went to
    std::uint32_t client = 0;  // the X client of that window
    long long process = 0;     // the process of that client; 0 when the server does not tell
    std::chrono::steady_clock::time_point sent;
    std::uint64_t touch = 0;       // of the clock, just before the keystroke
    std::uint64_t touchAfter = 0;  // and just after it
    // The server's times of those touches, which bound the times of the keystroke's key events;
    // 0 until known.
    std::uint32_t serverTime = 0;
    std::uint32_t serverTimeAfter = 0;
    State state = State::pending;
    // When the program's first request that named none of our keystrokes came for it, once
    // expired.
    std::optional<std::chrono::steady_clock::time_point> refusedUntimed;
    // The targets its requests were refused for since: a target asked again is the next
    // keystroke's request, not a format it tries next.
    std::vector<std::uint32_t> refusedTargets;
    // Once fetched by a request that named no keystroke while the user had pasted into the
    // program too: so many more such requests may still be this keystroke's, and are refused.
    std::uint32_t doubt = 0;
    // Once fetched by another process (a helper the program runs for it): the program's own first
    // request that names no keystroke may still be this one's, and gets the text.
    bool helped = false;
};

// A paste key the user pressed (Control+V, Shift+Insert, the middle button), as the key log saw
// it, and the program whose window was in front then.
struct UserPaste {
    std::uint32_t time = 0;  // the server's time of the key
    std::uint32_t client = 0;
    long long process = 0;
    bool answered = false;                       // a request was taken for it
    std::chrono::steady_clock::time_point seen;  // when the key log told of it
};

// A request for a selection's data, as far as it tells who asks and for which keystroke.
struct PasteRequest {
    std::uint32_t selection = 0;
    std::uint32_t time = 0;    // the server time it names; 0 (CurrentTime) names none
    std::uint32_t client = 0;  // of the requestor's connection
    long long process = 0;     // of that connection; 0 when the server does not tell
    bool text = false;         // for one of the text's formats
    std::uint32_t target = 0;
    // The processes that process descends from, its parent first; empty when not known.
    std::vector<long long> ancestors;
    // This very process, and whether the requestor's is one it started (which reads the
    // selection on its behalf).
    long long self = 0;
    bool startedByUs = false;
    bool manager = false;     // a clipboard manager's
    std::uint32_t front = 0;  // the window in front as it comes; 0 when not known
};

// What the selection holds as the request comes.
struct HeldNow {
    std::uint64_t paste = 0;  // the paste whose text of ours it holds; 0 when none
    bool ours = false;        // a text of ours, or what we put back
};

// What becomes of a request.
struct Claim {
    enum class Kind {
        clipboard,  // what the selection holds answers
        user,       // the user's own: their clipboard, as saved while our text is on it
        paste,      // the text of keystroke `paste` answers
        refuse,     // no property
    };
    Kind kind = Kind::clipboard;
    std::uint64_t paste = 0;  // the keystroke it belongs to; 0 for the clipboard's
    // The program whose window took that keystroke fetched its text (in a text format).
    bool fetch = false;
    // Pending pastes whose texts go to no window now: kept for the user, who is told.
    std::vector<std::uint64_t> giveUp;
    // The refusal of `paste`'s requests that name no keystroke starts with this one; the request
    // is refused as one of them.
    bool startsRefusal = false;
    bool refusedAsIts = false;
    // With the fetch: `paste`'s doubt, and whether another process than the program's fetched.
    std::uint32_t doubt = 0;
    bool helped = false;
    // The request spends one of `paste`'s doubt, or the help it was given.
    bool spendsDoubt = false;
    bool spendsHelp = false;
    // The times of the user's paste keys that this request answers.
    std::vector<std::uint32_t> answered;
};

class PasteRequests {
public:
    // A window stamps its request with the time of the key that asked for it. The server handles
    // the key events a client fakes before that client's next request, so our keystroke's times
    // lie between the server's times taken just before it and just after it: a time from the one
    // to at most this long after the other names the keystroke (a toolkit may name the time of an
    // event it saw a moment later). The user's own keys, pressed even a moment later, do not.
    static constexpr std::uint32_t keystrokeMargin = 50;
    // Until the time after the keystroke is known, a time at most this long after the one before
    // it names the keystroke.
    static constexpr std::uint32_t keystrokeStamp = 1000;
    // A program that asks for the text in one format and, refused, in the next, does so within
    // this.
    static constexpr std::chrono::seconds formatsAsked{1};

    // Whether the program may still ask for the keystroke's text: it has not fetched it yet, or a
    // fetch of it may have been another request's; past the bound, until its first request came.
    static bool outstanding(const Paste& paste);
    // Whether a request of the program that names none of our keystrokes may still be taken for
    // it: outstanding, or past the bound within the second of its refusal. Only then does a
    // request's process tree, the window in front or a clipboard manager decide anything.
    static bool undecided(const Paste& paste, std::chrono::steady_clock::time_point now);

    // A request that names the time of one of our keystrokes belongs to it, whoever asks; one
    // that names the time of a paste key the user pressed is the user's own, and gets their
    // clipboard. Any other (no time; the time of another event the program saw last; a time
    // before the server told ours) is tied through its program (its connection, another
    // connection of its process, or a process it runs while its window is in front) to that
    // program's oldest keystroke whose text it has yet to fetch: it never gets the user's
    // clipboard while that program has a dictation outstanding, and where the program has
    // texts to fetch in two windows, it gets neither: both are given up. Another program's
    // request while the window of a text waiting is in front may be one it runs for that window,
    // and gets that text, unless it is a clipboard manager's. Only a request known to be the
    // user's own gets their clipboard. `pastes` and `users` oldest first.
    static Claim claim(const PasteRequest& request, std::span<const Paste> pastes,
                       std::span<const UserPaste> users, const HeldNow& held,
                       std::chrono::steady_clock::time_point now);
};

}  // namespace quillora::detail
