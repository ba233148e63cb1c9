#include "text/PasteRequests.h"

#include <algorithm>

namespace quillora::detail {

namespace {

using State = Paste::State;

// Whether the server time `time` lies within `width` milliseconds from `from` (it wraps around
// every 49 days).
bool within(std::uint32_t time, std::uint32_t from, std::uint32_t width) {
    return time - from <= width;
}

// Whether two connections to the server are one program's: the same, or two of one process (a
// clipboard thread's beside its windows').
template <typename A, typename B>
bool sameProgram(const A& a, const B& b) {
    return a.client == b.client || (a.process != 0 && a.process == b.process);
}

// Whether the request comes from the program whose window took the keystroke: directly, or from a
// process it runs (a helper that reads the clipboard for it) while that window is in front. What
// this very process starts reads for itself.
bool ofProgram(const PasteRequest& request, const Paste& paste) {
    return sameProgram(request, paste) ||
           (paste.process != 0 && paste.process != request.self && paste.window != 0 &&
            request.front == paste.window &&
            std::find(request.ancestors.begin(), request.ancestors.end(), paste.process) !=
                request.ancestors.end());
}

Claim tiedTo(const PasteRequest& request, const Paste& paste) {
    Claim claim;
    claim.paste = paste.number;
    switch (paste.state) {
        case State::pending:
            claim.kind = Claim::Kind::paste;
            claim.fetch = request.text && ofProgram(request, paste);
            break;
        case State::fetched:
            // Its window has the text; asked again, it gets the same, never the user's clipboard.
            claim.kind = Claim::Kind::paste;
            break;
        case State::expired:
            claim.kind = Claim::Kind::refuse;
            break;
    }
    return claim;
}

// Whether the request names the time of the keystroke.
bool names(const PasteRequest& request, const Paste& paste) {
    if (paste.selection != request.selection || paste.serverTime == 0) {
        return false;
    }
    const std::uint32_t width =
        paste.serverTimeAfter != 0
            ? paste.serverTimeAfter - paste.serverTime + PasteRequests::keystrokeMargin
            : PasteRequests::keystrokeStamp;
    return within(request.time, paste.serverTime, width);
}

// The keystroke whose time the request names: the latest of ours at or before it.
const Paste* namedBy(const PasteRequest& request, std::span<const Paste> pastes) {
    const auto named = std::find_if(pastes.rbegin(), pastes.rend(),
                                    [&](const Paste& paste) { return names(request, paste); });
    return named != pastes.rend() ? &*named : nullptr;
}

// A request that names none of our keystrokes, and no paste key of the user's.
Claim unattributed(const PasteRequest& request, std::span<const Paste> pastes,
                   std::span<const UserPaste> users, const HeldNow& held,
                   std::chrono::steady_clock::time_point now) {
    const auto mine = [&](const Paste& paste) {
        return paste.selection == request.selection && ofProgram(request, paste);
    };
    const auto known = [&](std::uint64_t number) {
        return std::any_of(pastes.begin(), pastes.end(),
                           [&](const Paste& paste) { return paste.number == number; });
    };
    const auto first = std::find_if(pastes.begin(), pastes.end(), [&](const Paste& paste) {
        return mine(paste) && PasteRequests::outstanding(paste);
    });
    if (first != pastes.end() && request.text) {
        // The program may ask for a text of ours in two windows, or this may be the fetch of a
        // newer text of ours on the selection whose window's program is not known: no text is
        // handed to a window it may not be for. The texts waiting are kept instead.
        const bool twoWindows = std::any_of(pastes.begin(), pastes.end(), [&](const Paste& other) {
            return mine(other) && PasteRequests::outstanding(other) &&
                   other.window != first->window;
        });
        const bool unknownNewer = held.paste > first->number && !known(held.paste) &&
                                  std::any_of(pastes.begin(), pastes.end(), [&](const Paste& p) {
                                      return mine(p) && p.state == State::pending;
                                  });
        if (twoWindows || unknownNewer) {
            Claim claim;
            claim.kind = Claim::Kind::refuse;
            claim.paste = first->number;
            for (const Paste& other : pastes) {
                if (mine(other) && other.state == State::pending) {
                    claim.giveUp.push_back(other.number);
                }
            }
            // The request is taken for the oldest of them.
            claim.startsRefusal = first->state != State::fetched;
            claim.refusedAsIts = claim.startsRefusal;
            claim.spendsDoubt = first->state == State::fetched && first->doubt > 0;
            claim.spendsHelp = first->state == State::fetched && !claim.spendsDoubt;
            return claim;
        }
    }
    // A program fetches in the order of its keys: the oldest keystroke whose request may still
    // come is this one's.
    for (const Paste& paste : pastes) {
        if (!mine(paste)) {
            continue;
        }
        Claim claim;
        claim.paste = paste.number;
        switch (paste.state) {
            case State::fetched:
                if (paste.helped && sameProgram(request, paste)) {
                    // Another process fetched it while its window was in front: the program's
                    // own request may still be for it.
                    claim.kind = Claim::Kind::paste;
                    claim.spendsHelp = request.text;
                    return claim;
                }
                if (paste.doubt > 0) {
                    claim.kind = Claim::Kind::refuse;
                    claim.spendsDoubt = request.text;
                    return claim;
                }
                continue;
            case State::expired: {
                // Its first request since, and the formats it tries next; the user's own paste
                // comes later.
                const auto since = paste.refusedUntimed.value_or(now);
                if (now - since >= PasteRequests::formatsAsked ||
                    std::find(paste.refusedTargets.begin(), paste.refusedTargets.end(),
                              request.target) != paste.refusedTargets.end()) {
                    continue;
                }
                claim.startsRefusal = !paste.refusedUntimed;
                claim.refusedAsIts = true;
                // What the user has put on the selection since (a copy of ours, through us) is
                // theirs to paste.
                claim.kind = held.ours ? Claim::Kind::refuse : Claim::Kind::clipboard;
                return claim;
            }
            case State::pending:
                // A question of formats is answered alike for every text of ours.
                if (!request.text) {
                    return tiedTo(request, paste);
                }
                // Where the user pressed a paste key in the program too, this may be their paste,
                // and a later request the keystroke's: refused then, never answered with the
                // user's clipboard.
                for (const UserPaste& user : users) {
                    if (!user.answered && sameProgram(user, paste)) {
                        claim.answered.push_back(user.time);
                    }
                }
                claim.doubt = static_cast<std::uint32_t>(claim.answered.size());
                claim.kind = Claim::Kind::paste;
                claim.fetch = true;
                return claim;
        }
    }
    // Another program, while the window of a text waiting is in front: it may read the selection
    // for that window.
    if (request.front != 0 && !request.startedByUs && !request.manager) {
        const auto front = std::find_if(pastes.begin(), pastes.end(), [&](const Paste& paste) {
            return paste.state == State::pending && paste.selection == request.selection &&
                   paste.window == request.front;
        });
        if (front != pastes.end()) {
            Claim claim;
            claim.kind = Claim::Kind::paste;
            claim.paste = front->number;
            claim.fetch = request.text;
            claim.helped = request.text;
            return claim;
        }
    }
    // A newer text of ours whose window's program is not known: this may be its fetch.
    if (held.paste != 0 && !known(held.paste)) {
        return {};
    }
    // The user's own paste: no text of ours is outstanding for the program.
    Claim claim;
    claim.kind = Claim::Kind::user;
    const auto user = std::find_if(users.begin(), users.end(), [&](const UserPaste& user) {
        return !user.answered && sameProgram(request, user);
    });
    if (user != users.end()) {
        claim.answered.push_back(user->time);
    }
    return claim;
}

}  // namespace

bool PasteRequests::outstanding(const Paste& paste) {
    switch (paste.state) {
        case State::pending:
            return true;
        case State::fetched:
            return paste.doubt > 0 || paste.helped;
        case State::expired:
            return !paste.refusedUntimed;
    }
    return false;
}

bool PasteRequests::undecided(const Paste& paste, std::chrono::steady_clock::time_point now) {
    return outstanding(paste) || (paste.state == State::expired && paste.refusedUntimed &&
                                  now - *paste.refusedUntimed < formatsAsked);
}

Claim PasteRequests::claim(const PasteRequest& request, std::span<const Paste> pastes,
                           std::span<const UserPaste> users, const HeldNow& held,
                           std::chrono::steady_clock::time_point now) {
    if (request.time != 0) {
        if (const Paste* named = namedBy(request, pastes)) {
            return tiedTo(request, *named);
        }
        // Toolkits that stamp a request name the time of the key that asked for it.
        const auto user = std::find_if(users.begin(), users.end(), [&](const UserPaste& user) {
            return user.time == request.time;
        });
        if (user != users.end()) {
            Claim claim;
            claim.kind = Claim::Kind::user;
            claim.answered.push_back(user->time);
            return claim;
        }
    }
    return unattributed(request, pastes, users, held, now);
}

}  // namespace quillora::detail
