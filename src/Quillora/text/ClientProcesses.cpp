#include "text/ClientProcesses.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

namespace quillora::detail {

namespace {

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
    if (extension && extension->present) {
        const auto version = own(xcb_res_query_version_reply(
            connection_, xcb_res_query_version(connection_, 1, 2), nullptr));
        clientIds_ = version && (version->server_major > 1 ||
                                 (version->server_major == 1 && version->server_minor >= 2));
    }
    constexpr const char* name = "_NET_WM_PID";
    const auto atom = own(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr));
    processAtom_ = atom ? atom->atom : 0;
}

long long ClientProcesses::of(std::uint32_t window) const {
    if (window == 0) {
        return 0;
    }
    if (clientIds_) {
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
                    return *xcb_res_client_id_value_value(id.data);
                }
            }
        }
    }
    if (processAtom_ == 0) {
        return 0;
    }
    const auto property = own(xcb_get_property_reply(
        connection_,
        xcb_get_property(connection_, 0, window, processAtom_, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (!property || property->format != 32 || xcb_get_property_value_length(property.get()) < 4) {
        return 0;
    }
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(property.get()));
}

}  // namespace quillora::detail
