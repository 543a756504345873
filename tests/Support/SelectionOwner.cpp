/*
 * Builds a readiness check that asks the X server, on each call, whether a selection has an owner.
 * A broken connection, a failed reply and a selection without owner all count as "not yet".
 */
#include "Support/SelectionOwner.h"

#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>

HelperProgram::Provided ownsSelection(const std::string& display, const std::string& selection)
{
    // One connection serves every question asked while the helper starts; it goes with the last copy of the check.
    const auto connection = std::shared_ptr<xcb_connection_t>(xcb_connect(display.c_str(), nullptr), xcb_disconnect);
    return [connection, selection](const HelperProgram&) {
        if (xcb_connection_has_error(connection.get()))
            return false;
        // The 0 lets the server create the atom when no client has named it yet, so the answer
        // depends on the owner alone.
        auto* atom = xcb_intern_atom_reply(
            connection.get(),
            xcb_intern_atom(connection.get(), 0, static_cast<uint16_t>(selection.size()), selection.c_str()), nullptr);
        auto* owner = atom ? xcb_get_selection_owner_reply(
                                 connection.get(), xcb_get_selection_owner(connection.get(), atom->atom), nullptr)
                           : nullptr;
        const bool owned = owner && owner->owner != XCB_NONE;
        // The replies belong to the caller, and free accepts the null of a failed request.
        std::free(owner);
        std::free(atom);
        return owned;
    };
}
