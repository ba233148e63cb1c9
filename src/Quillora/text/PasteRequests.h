#pragma once

// Which paste keystroke of ours, if any, a request for a selection's data belongs to: the text
// inserter's ledger of keystrokes, and the rules that tell a window's late fetch of its dictation
// from the user's own paste and from a clipboard manager's copy. No X here: what the server said
// comes in, what to answer goes out. Private to the application.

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
    QString text;             // as the window is to get it; none once fetched or expired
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
    // When the program's first request that named no time came for it, once expired.
    std::optional<std::chrono::steady_clock::time_point> refusedUntimed;
};

// A request for a selection's data, as far as it tells who asks and for which keystroke.
struct PasteRequest {
    std::uint32_t selection = 0;
    std::uint32_t time = 0;    // the server time it names; 0 (CurrentTime) names none
    std::uint32_t client = 0;  // of the requestor's connection
    long long process = 0;     // of that connection; 0 when the server does not tell
    bool text = false;         // for one of the text's formats
};

// What the selection holds as the request comes.
struct HeldNow {
    std::uint64_t paste = 0;  // the paste whose text of ours it holds; 0 when none
    bool ours = false;        // a text of ours, or what we put back
};

// What becomes of a request.
struct Claim {
    enum class Kind {
        clipboard,  // the user's own (or a clipboard manager's): what the selection holds answers
        paste,      // the text of keystroke `paste` answers
        refuse,     // no property
    };
    Kind kind = Kind::clipboard;
    std::uint64_t paste = 0;  // the keystroke it belongs to; 0 for the clipboard's
    // The program whose window took that keystroke fetched its text (in a text format).
    bool fetch = false;
    // Pending pastes whose texts go to no window now: kept for the user, who is told.
    std::vector<std::uint64_t> giveUp;
    // The refusal of `paste`'s requests that name no time starts with this one.
    bool startsRefusal = false;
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

    // A request that names a time belongs to the keystroke of ours whose time it names, whoever
    // asks; one that names none of ours is the user's own paste. A request that names no time is
    // tied through its program (its connection, or another connection of the same process) to
    // that program's oldest keystroke whose text it has yet to fetch, where that leaves no doubt;
    // where the program has such keystrokes in two windows, or a newer text of ours for another
    // window is on the selection, the older texts are given up rather than handed to whichever
    // window asks first. `pastes` oldest first.
    static Claim claim(const PasteRequest& request, std::span<const Paste> pastes,
                       const HeldNow& held, std::chrono::steady_clock::time_point now);
};

}  // namespace quillora::detail
