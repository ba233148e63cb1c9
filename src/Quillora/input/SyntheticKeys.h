#pragma once

// The key events this process sends through XTEST (the paste keystroke, a key handed on after a
// grab took it), announced before they are sent. The key monitor sees every XTEST key event
// alike; with this record it tells ours, which must never press or interrupt the dictation key,
// from the keys that other programs send through XTEST (software keyboard sharing, a VNC server,
// xdotool), which are a user's keys and count. Thread-safe: the paste announces on the main
// thread, the key monitor claims on its own.

#include <chrono>
#include <deque>
#include <mutex>

namespace quillora::detail {

class SyntheticKeys {
public:
    // How long an announced event waits for the server to deliver it. One that never arrives
    // (the request failed) must not hide a key that some other program sends much later.
    static constexpr std::chrono::milliseconds lifetime{2000};

    // The one record of the process: every sender and the key monitor use it.
    static SyntheticKeys& shared();

    // An X keycode about to go down (press) or up through XTEST from this process.
    void announce(unsigned keycode, bool press);
    // Whether an XTEST key event is one this process announced; it is forgotten then. Events of
    // two of our connections may reach the server in another order than announced, so only the
    // matching announcement goes, and the others wait for their own events.
    bool claim(unsigned keycode, bool press);

private:
    struct Entry {
        unsigned keycode;
        bool press;
        std::chrono::steady_clock::time_point deadline;
    };
    std::mutex mutex_;
    std::deque<Entry> entries_;  // guarded by mutex_, oldest first
};

}  // namespace quillora::detail
