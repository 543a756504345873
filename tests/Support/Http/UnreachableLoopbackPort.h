#pragma once

#include <string>
#include <vector>

// A port on 127.0.0.1 whose connections never complete, as with a host that cannot be reached: it listens with a
// full backlog that is never accepted, so the kernel drops every further connection request unanswered. Unlike an
// address that is not routed, it sends no packet off the machine.
class UnreachableLoopbackPort {
public:
    UnreachableLoopbackPort();
    ~UnreachableLoopbackPort();
    UnreachableLoopbackPort(const UnreachableLoopbackPort&) = delete;
    UnreachableLoopbackPort& operator=(const UnreachableLoopbackPort&) = delete;

    // 0 when no socket could be set up.
    int port() const { return m_port; }
    // For example "http://127.0.0.1:<port>".
    std::string url(const std::string& scheme) const;

private:
    int m_listener = -1;
    int m_port = 0;
    std::vector<int> m_backlog;
};
