#pragma once

// Which process a connection to the X server belongs to. A program may talk to the server through
// more than one connection (a clipboard thread with a display of its own): each is an X client of
// its own, and only the process ties them together. Private to the application.

#include <cstdint>
#include <vector>

struct xcb_connection_t;

namespace quillora::detail {

class ClientProcesses {
public:
    // Asks on `connection`, which must outlive this object.
    explicit ClientProcesses(xcb_connection_t* connection);

    // The process of the connection that made `window`: the server's own word for a connection
    // from this machine (the X-Resource extension), else what the window says of itself
    // (_NET_WM_PID); 0 when neither tells, or the window is gone. A round trip or two.
    long long of(std::uint32_t window) const;

    // Whether the process keeps a history of the clipboard: it holds the selection through which
    // the desktop hands its clipboard manager what a program that quits had copied, or it is one
    // of the well-known managers. A round trip or two.
    bool isClipboardManager(long long process) const;

    // The processes `process` descends from, its parent first, as far as this machine tells.
    static std::vector<long long> ancestorsOf(long long process);

private:
    xcb_connection_t* connection_;
    bool clientIds_ = false;  // the server answers for its clients' processes
    std::uint32_t processAtom_ = 0;
    std::uint32_t managerAtom_ = 0;
};

}  // namespace quillora::detail
