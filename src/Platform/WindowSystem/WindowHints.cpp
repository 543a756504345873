/*
 * Talks to the X server over Qt's own xcb connection, to set hints on a window and to ask about
 * the compositor. Both entry points return early when there is no such connection, before winId()
 * would create the native window. After that they look up atoms by name; each lookup waits for the
 * server's reply, and the replies are freed here.
 */
#include "Platform/WindowSystem/WindowHints.h"

#include <QGuiApplication>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name)
{
    // The 0 (only_if_exists) lets the server create an atom it does not know yet, so the result is
    // XCB_ATOM_NONE only when no reply came.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

xcb_connection_t* x11Connection()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// The number of the X screen whose root window is `root`, as the compositor's selection names it.
int screenNumberOf(xcb_connection_t* connection, xcb_window_t root)
{
    int number = 0;
    // The setup data lists the roots in screen order, so the count is the screen number: a root
    // found third gives 2.
    for (auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection)); screens.rem;
         xcb_screen_next(&screens), ++number) {
        if (screens.data->root == root)
            return number;
    }
    return 0;
}

} // namespace

bool WindowHints::compositingManagerRunning(QWidget* window)
{
    xcb_connection_t* connection = x11Connection();
    if (!connection)
        return true;
    const auto windowId = static_cast<xcb_window_t>(window->winId());
    // The tree reply is used only for its root, which tells the window's screen; when the query
    // fails, screen 0 is assumed.
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, windowId), nullptr);
    const int screen = tree ? screenNumberOf(connection, tree->root) : 0;
    free(tree);

    // A window on screen 1 asks for the owner of _NET_WM_CM_S1.
    const QByteArray selection = "_NET_WM_CM_S" + QByteArray::number(screen);
    const xcb_atom_t atom = internAtom(connection, selection.constData());
    xcb_get_selection_owner_reply_t* owner
        = xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom), nullptr);
    const bool running = owner && owner->owner != XCB_WINDOW_NONE;
    free(owner);
    return running;
}

void WindowHints::keepOnAllDesktopsOutOfTaskBar(QWidget* window)
{
    xcb_connection_t* connection = x11Connection();
    if (!connection)
        return;
    const auto windowId = static_cast<xcb_window_t>(window->winId());

    // 0xFFFFFFFF is "all desktops" for _NET_WM_DESKTOP.
    const uint32_t allDesktops = 0xFFFFFFFF;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, windowId, internAtom(connection, "_NET_WM_DESKTOP"),
                        XCB_ATOM_CARDINAL, 32, 1, &allDesktops);

    // The window manager drops the states of a window that is hidden, so each showing sets them again. States
    // already there stay, and Qt keeps ours when it adds its own at mapping time.
    const xcb_atom_t stateAtom = internAtom(connection, "_NET_WM_STATE");
    std::vector<xcb_atom_t> states;
    xcb_get_property_reply_t* current = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, windowId, stateAtom, XCB_ATOM_ATOM, 0, 1024), nullptr);
    // A window without the property gets a reply of format 0 and no type, and the list then starts
    // empty.
    if (current && current->format == 32 && current->type == XCB_ATOM_ATOM) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(current));
        // The length is in bytes, so 12 bytes give three atoms. They are copied because the value
        // lies inside the reply, which is freed next.
        states.assign(atoms, atoms + xcb_get_property_value_length(current) / sizeof(xcb_atom_t));
    }
    free(current);
    for (const char* name : {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
        const xcb_atom_t atom = internAtom(connection, name);
        if (std::find(states.begin(), states.end(), atom) == states.end())
            states.push_back(atom);
    }
    // This replaces the whole property, so a state left out of the list would be lost.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, windowId, stateAtom, XCB_ATOM_ATOM, 32,
                        static_cast<uint32_t>(states.size()), states.data());
    // xcb only queues these changes; the flush sends them now instead of with some later request.
    xcb_flush(connection);
}
