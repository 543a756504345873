#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Runs `body` in a forked child with a network and mounts of its own: a loopback interface alone (127.0.0.1/8 and
// ::1), and /etc/hosts and /etc/resolv.conf holding the given texts (the child may write them again). What body
// returns is the report; "the child ended with status N" when it ended otherwise, or ran past `limit`. Nothing when
// the machine cannot give the child private namespaces.
std::optional<std::string> runInPrivateNetwork(const std::string& hosts, const std::string& resolverConfiguration,
                                               const std::function<std::string()>& body,
                                               std::chrono::seconds limit = std::chrono::seconds(60));

// A name server on 127.0.0.1:53 that never answers, as one behind a network that drops everything: a lookup it
// is asked waits for the resolver's timeout. For a private network, where the port is free. Records the names it
// is asked for.
class SilentNameServer {
public:
    SilentNameServer();
    ~SilentNameServer();
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    bool isListening() const { return m_socket >= 0; }
    // Each question asked so far, in order, such as "ingest.test".
    std::vector<std::string> questions() const;

    // Points the C library's resolver at it, waiting `timeoutSeconds` for an answer, once.
    static std::string resolverConfiguration(int timeoutSeconds);

private:
    int m_socket = -1;
    int m_stop = -1;
    std::thread m_listener;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_questions;
};
