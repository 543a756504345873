/*
 * Starts Xvfb, which prints its display number to standard output (-displayfd 1), and turns that
 * into a name: "99" becomes ":99".
 */
#include "Support/VirtualDisplay.h"

VirtualDisplay::VirtualDisplay(int width, int height)
    : m_server({"Xvfb", "-displayfd", "1", "-screen", "0",
                std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-noreset"},
               {}, HelperProgram::hasPrintedALine)
{
    if (m_server.isReady())
        m_name = ":" + m_server.firstLine();
}
