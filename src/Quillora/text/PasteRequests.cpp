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

// Whether the request comes from the program whose window took the keystroke: through the
// window's own connection, or another of the same process (a clipboard thread's).
bool ofProgram(const PasteRequest& request, const Paste& paste) {
    return request.client == paste.client ||
           (request.process != 0 && request.process == paste.process);
}

Claim tiedTo(const PasteRequest& request, const Paste& paste) {
    Claim claim;
    claim.paste = paste.number;
    claim.fetch = request.text && ofProgram(request, paste);
    switch (paste.state) {
        case State::pending:
            claim.kind = Claim::Kind::paste;
            break;
        case State::fetched:
            // Its window has the text: a format it asks next is what the selection holds, as
            // for any request once the clipboard is back.
            claim.kind = Claim::Kind::clipboard;
            break;
        case State::expired:
            // Never the user's clipboard in its place, whatever the selection holds.
            claim.kind = Claim::Kind::refuse;
            claim.fetch = false;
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

Claim untimed(const PasteRequest& request, std::span<const Paste> pastes, const HeldNow& held,
              std::chrono::steady_clock::time_point now) {
    const auto mine = [&](const Paste& paste) {
        return paste.selection == request.selection && paste.state != State::fetched &&
               ofProgram(request, paste);
    };
    const auto pending = [&](const Paste& paste) {
        return mine(paste) && paste.state == State::pending;
    };
    for (const Paste& paste : pastes) {
        if (!mine(paste)) {
            continue;
        }
        if (paste.state == State::expired) {
            // A program fetches in the order of its keys: its first request since is that
            // keystroke's, with the formats it tries next; the user's own paste comes later.
            const auto since = paste.refusedUntimed.value_or(now);
            if (now - since >= PasteRequests::formatsAsked) {
                continue;
            }
            Claim claim;
            claim.paste = paste.number;
            claim.startsRefusal = !paste.refusedUntimed;
            // What the user has put on the selection since (a copy of ours, through us) is theirs
            // to paste.
            claim.kind = held.ours ? Claim::Kind::refuse : Claim::Kind::clipboard;
            return claim;
        }
        // A question of formats is answered alike for every text of ours: nothing to decide yet.
        if (!request.text) {
            return tiedTo(request, paste);
        }
        const Paste& newest = *std::find_if(pastes.rbegin(), pastes.rend(), pending);
        Claim claim;
        if (newest.window != paste.window) {
            // The program has texts to fetch in two windows, and any of them may ask. The window
            // the user turned to last takes its own; the older ones are not handed to it.
            for (const Paste& other : pastes) {
                if (pending(other) && other.window != newest.window) {
                    claim.giveUp.push_back(other.number);
                }
            }
            claim.kind = Claim::Kind::paste;
            claim.paste = std::find_if(pastes.begin(), pastes.end(), [&](const Paste& other) {
                              return pending(other) && other.window == newest.window;
                          })->number;
            claim.fetch = true;
            return claim;
        }
        const auto onSelection =
            std::find_if(pastes.begin(), pastes.end(),
                         [&](const Paste& other) { return other.number == held.paste; });
        if (held.paste > paste.number &&
            (onSelection == pastes.end() || onSelection->window != paste.window)) {
            // A newer text of ours for another window is there, and this may be that window's
            // fetch: the older texts go to no window, and this request to neither.
            for (const Paste& other : pastes) {
                if (pending(other)) {
                    claim.giveUp.push_back(other.number);
                }
            }
            claim.kind = Claim::Kind::refuse;
            claim.paste = paste.number;
            claim.startsRefusal = true;
            return claim;
        }
        return tiedTo(request, paste);
    }
    return {};
}

}  // namespace

Claim PasteRequests::claim(const PasteRequest& request, std::span<const Paste> pastes,
                           const HeldNow& held, std::chrono::steady_clock::time_point now) {
    if (request.time != 0) {
        if (const Paste* named = namedBy(request, pastes)) {
            return tiedTo(request, *named);
        }
        // A keystroke whose time the server has not told yet can be named only by its program.
        const bool untold = std::any_of(pastes.begin(), pastes.end(), [&](const Paste& paste) {
            return paste.state == State::pending && paste.serverTime == 0 &&
                   paste.selection == request.selection && ofProgram(request, paste);
        });
        if (!untold) {
            return {};
        }
    }
    return untimed(request, pastes, held, now);
}

}  // namespace quillora::detail
