/*
 * Maps X windows to the local processes that created them, and inspects those processes. The
 * constructor checks once whether the server offers the X-Resource client-id query (version 1.2 or
 * later) and interns the _NET_WM_PID and CLIPBOARD_MANAGER atoms. of() and isClipboardManager()
 * then read that cached state: they prefer the server's own answer and fall back to the window's
 * property. ancestorsOf() reads only /proc and needs no connection.
 */
#include "text/ClientProcesses.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

namespace quillora::detail {

namespace {

// xcb replies are allocated by the library and must be released with free. Owned ties that release
// to scope, so every early return frees its reply.
template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
Owned<Reply> own(Reply* reply) {
    return Owned<Reply>(reply, &std::free);
}

}  // namespace

ClientProcesses::ClientProcesses(xcb_connection_t* connection) : connection_(connection) {
    // Client ids came with version 1.2 of the extension.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, &xcb_res_id);
    // Without the extension, clientIds_ stays false and of() relies on _NET_WM_PID alone. A server
    // that answers 1.1 also leaves it false.
    if (extension && extension->present) {
        const auto version = own(xcb_res_query_version_reply(
            connection_, xcb_res_query_version(connection_, 1, 2), nullptr));
        clientIds_ = version && (version->server_major > 1 ||
                                 (version->server_major == 1 && version->server_minor >= 2));
    }
    // only_if_exists is 0, so the server creates the atom if it lacks it. A failed reply gives 0,
    // which of() and isClipboardManager() treat as "not available".
    const auto intern = [&](const char* name) -> std::uint32_t {
        const auto atom = own(xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr));
        return atom ? atom->atom : 0;
    };
    processAtom_ = intern("_NET_WM_PID");
    managerAtom_ = intern("CLIPBOARD_MANAGER");
}

bool ClientProcesses::isClipboardManager(long long process) const {
    if (process <= 0) {
        return false;
    }
    // The selection owner is a window, and of() turns it into a process. An owner whose process
    // cannot be found therefore never matches here and falls through to the name check.
    if (managerAtom_ != 0) {
        const auto owner = own(xcb_get_selection_owner_reply(
            connection_, xcb_get_selection_owner(connection_, managerAtom_), nullptr));
        if (owner && owner->owner != XCB_NONE && of(owner->owner) == process) {
            return true;
        }
    }
    // Managers that never take that selection, by the name their process gives itself.
    std::ifstream comm("/proc/" + std::to_string(process) + "/comm");
    std::string name;
    std::getline(comm, name);
    static constexpr std::string_view kManagers[] = {
        "parcellite",    "clipit",   "diodon",      "copyq",         "CopyQ",
        "xfce4-clipman", "klipper",  "plasmashell", "gpaste-daemon", "clipmenud",
        "greenclip",     "clipster", "qlipper",     "xclipboard",    "glipper",
    };
    return std::find(std::begin(kManagers), std::end(kManagers), name) != std::end(kManagers);
}

std::vector<long long> ClientProcesses::ancestorsOf(long long process) {
    std::vector<long long> ancestors;
    // Deep enough for any real tree; a loop in a changing table of processes ends here too.
    constexpr std::size_t kDeepest = 64;
    // The walk stops at pid 1 or below, and the result never includes process itself.
    while (process > 1 && ancestors.size() < kDeepest) {
        std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
        const std::string line((std::istreambuf_iterator<char>(stat)),
                               std::istreambuf_iterator<char>());
        // "PID (NAME) STATE PPID ...": the name may hold blanks and parentheses.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) {
            break;
        }
        char state = 0;
        long long parent = 0;
        // A line that does not parse, or a parent of 0 or less, ends the walk and keeps whatever
        // was found so far.
        if (std::sscanf(line.c_str() + close + 1, " %c %lld", &state, &parent) != 2 ||
            parent <= 0) {
            break;
        }
        ancestors.push_back(parent);
        process = parent;
    }
    return ancestors;
}

long long ClientProcesses::of(std::uint32_t window) const {
    if (window == 0) {
        return 0;
    }
    if (clientIds_) {
        // Asks about a single client, the one owning this window, and asks only for its local
        // process id.
        xcb_res_client_id_spec_t asked{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        const auto ids = own(xcb_res_query_client_ids_reply(
            connection_, xcb_res_query_client_ids(connection_, 1, &asked), nullptr));
        if (ids) {
            for (auto id = xcb_res_query_client_ids_ids_iterator(ids.get()); id.rem;
                 xcb_res_client_id_value_next(&id)) {
                // Each answer names the client and the kind of id it gives, then the id's length
                // in bytes: a process id is one 32-bit value.
                const auto& [answered, bytes] = *id.data;
                if ((answered.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
                    bytes >= sizeof(std::uint32_t)) {
                    // The first answer that carries a pid of at least four bytes wins.
                    return *xcb_res_client_id_value_value(id.data);
                }
            }
        }
    }
    // Reached when the extension is missing or gave no usable pid.
    if (processAtom_ == 0) {
        return 0;
    }
    // Offset 0 and length 1 (in 32-bit units) fetch only the first value, and only if the property
    // has type CARDINAL. The delete flag is 0, so the property is left in place.
    const auto property = own(xcb_get_property_reply(
        connection_,
        xcb_get_property(connection_, 0, window, processAtom_, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    // A window that is gone, or a missing property, gives either no reply or a zero-length value,
    // and both return 0.
    if (!property || property->format != 32 || xcb_get_property_value_length(property.get()) < 4) {
        return 0;
    }
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(property.get()));
}

}  // namespace quillora::detail
