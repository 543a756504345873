#pragma once

#include "Support/Http/HttpsTestServer.h"
#include "Support/Http/RawSocketServer.h"
#include "Support/Http/UnreachableLoopbackPort.h"

#include <optional>
#include <string>

// The analytics hosts a launch may meet, all on loopback: one that serves, one that refuses connections, one that
// accepts and then never answers, and one whose connections never complete, as with a host that cannot be reached.
class AnalyticsHostStandIns {
public:
    enum class Kind { serving, refusing, stalling, unreachable };

    AnalyticsHostStandIns();
    ~AnalyticsHostStandIns();
    AnalyticsHostStandIns(const AnalyticsHostStandIns&) = delete;
    AnalyticsHostStandIns& operator=(const AnalyticsHostStandIns&) = delete;

    // "https://127.0.0.1:<port>".
    std::string url(Kind kind) const;
    // The authority the serving host's certificate comes from.
    std::string authorityCertificate() const { return m_serving.authorityCertificate(); }
    static const char* name(Kind kind);
    // How many requests the serving host answered, or connections the stalling host took, so far; nothing for
    // the hosts that never get one.
    std::optional<size_t> contacts(Kind kind) const;

private:
    HttpsTestServer m_serving;
    // Bound but not listening: connections are refused.
    int m_refusing = -1;
    RawSocketServer m_stalling;
    UnreachableLoopbackPort m_unreachable;
};
