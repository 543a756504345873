#include "Platform/WindowSystem/WindowHints.h"
#include "Support/VirtualDisplay.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Another client of the display that claims the compositor's selection, as a compositing manager does at start.
class StandInCompositor {
public:
    explicit StandInCompositor(const std::string& display)
        : m_connection(xcb_connect(display.c_str(), &m_screenNumber))
    {
    }
    ~StandInCompositor() { xcb_disconnect(m_connection); }

    bool claimSelection()
    {
        if (xcb_connection_has_error(m_connection))
            return false;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const xcb_window_t owner = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, owner, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        const std::string name = "_NET_WM_CM_S" + std::to_string(m_screenNumber);
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
        if (!atom)
            return false;
        xcb_set_selection_owner(m_connection, owner, atom->atom, XCB_CURRENT_TIME);
        std::free(atom);
        // A round trip makes sure the server has processed the claim before the test asks.
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
        return true;
    }

private:
    int m_screenNumber = 0;
    xcb_connection_t* m_connection;
};

} // namespace

TEST(WindowHintsTest, ACompositorIsSeenOnlyWhileItOwnsItsSelection)
{
    VirtualDisplay display;
    ASSERT_TRUE(display.isRunning()) << display.whyNot();
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("DISPLAY", QByteArray::fromStdString(display.name()));
    int argc = 1;
    char arg0[] = "WindowHintsTests";
    char* argv[] = {arg0, nullptr};
    QApplication application(argc, argv);
    QWidget window;

    EXPECT_FALSE(WindowHints::compositingManagerRunning(&window));
    {
        StandInCompositor compositor(display.name());
        ASSERT_TRUE(compositor.claimSelection());
        EXPECT_TRUE(WindowHints::compositingManagerRunning(&window));
    }
    // The selection goes with the client that held it, once the server has seen that client leave.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !WindowHints::compositingManagerRunning(&window); }, 5000));
}
