#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// One accepted connection of a RawSocketServer, as its behaviour sees it.
class RawConnection {
public:
    RawConnection(int socket, const std::atomic<bool>& stopping) : m_socket(socket), m_stopping(stopping) {}

    // Reads one request: its head up to the blank line and as many body bytes as its Content-Length says.
    std::string readRequest();
    void send(std::string_view bytes);
    // Waits this long, or less when the server is being destroyed.
    void stall(std::chrono::milliseconds duration);

private:
    int m_socket;
    const std::atomic<bool>& m_stopping;
};

// A plain HTTP server on 127.0.0.1 that does exactly what a test scripts, byte by byte, including what a sound
// server never does: close in the middle of an answer, stall, send a truncated body. Each connection runs one
// behaviour (the next queued one, else the standing one) and is then closed.
class RawSocketServer {
public:
    using Behaviour = std::function<void(RawConnection&)>;

    RawSocketServer();
    ~RawSocketServer();
    RawSocketServer(const RawSocketServer&) = delete;
    RawSocketServer& operator=(const RawSocketServer&) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>".
    std::string baseUrl() const;

    void queueBehaviour(Behaviour behaviour);
    void setStandingBehaviour(Behaviour behaviour);
    // The requests read so far by the ready-made behaviours, in order.
    std::vector<std::string> requests() const;
    size_t connectionCount() const { return m_connections.load(); }

    // Ready-made behaviours. Each reads the request first.
    // Sends these bytes as they are, then closes.
    Behaviour reply(std::string bytes);
    // A complete answer with that status, extra header lines ("Name: value") and body.
    Behaviour respond(int status, std::string body, std::vector<std::string> headerLines = {});
    // Sends the answer's head, promising a longer body than it then sends, and closes.
    Behaviour closeMidAnswer();
    // Sends nothing for this long, then closes.
    Behaviour stallFor(std::chrono::milliseconds duration);

    static std::string statusLine(int status);

private:
    void acceptLoop();
    Behaviour nextBehaviour();
    void noteRequest(std::string request);

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<size_t> m_connections{0};
    std::thread m_acceptThread;

    mutable std::mutex m_mutex;
    std::vector<std::thread> m_connectionThreads;
    std::deque<Behaviour> m_queued;
    Behaviour m_standing;
    std::vector<std::string> m_requests;
};
