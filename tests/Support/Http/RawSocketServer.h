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

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// One accepted connection of a RawSocketServer, as its behaviour sees it: the bytes of HTTP, inside TLS or not.
class RawConnection {
public:
    RawConnection(int socket, SSL* tls, const std::atomic<bool>& stopping)
        : m_socket(socket), m_tls(tls), m_stopping(stopping)
    {
    }

    // Reads one request: its head up to the blank line and as many body bytes as its Content-Length says.
    std::string readRequest();
    void send(std::string_view bytes);
    // Waits this long, or less when the server is being destroyed; false then.
    bool stall(std::chrono::milliseconds duration);

private:
    bool waitReadable();

    int m_socket;
    SSL* m_tls; // none for a plain connection
    const std::atomic<bool>& m_stopping;
};

// An HTTPS server on 127.0.0.1 that does exactly what a test scripts, byte by byte, including what a sound server
// never does: close in the middle of an answer, stall, send a truncated body. Each connection runs one behaviour
// (the next queued one, else the standing one) and is then closed (with TLS's closing alert). Plain HTTP on
// request, for tests that show nothing reaches such a server.
class RawSocketServer {
public:
    using Behaviour = std::function<void(RawConnection&)>;
    // `legacyTls` speaks TLS 1.0 and 1.1 only, at OpenSSL's lowest security level: a server a client must refuse.
    enum class Transport { tls, legacyTls, plain };

    explicit RawSocketServer(Transport transport = Transport::tls);
    ~RawSocketServer();
    RawSocketServer(const RawSocketServer&) = delete;
    RawSocketServer& operator=(const RawSocketServer&) = delete;

    int port() const { return m_port; }
    // "https://127.0.0.1:<port>" ("http://" for a plain server).
    std::string baseUrl() const;
    // The authority that signed the server's certificate; give it to the client under test.
    std::string authorityCertificate() const;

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
    // Sends the head of an answer with that status and extra header lines, promising a longer body than it then
    // sends, and closes.
    Behaviour closeMidAnswer(int status = 200, std::vector<std::string> headerLines = {});
    // Sends nothing for this long, then closes.
    Behaviour stallFor(std::chrono::milliseconds duration);
    // Sends the head of an answer with that status promising a long body, then one body byte every `interval`, for
    // longer than any test waits, never idle long enough for an idle timeout of more than the interval.
    Behaviour trickle(std::chrono::milliseconds interval, int status = 200);

    static std::string statusLine(int status);
    // The status line, "Content-Length", the extra header lines and the blank line that ends the head.
    static std::string answerHead(int status, size_t contentLength, const std::vector<std::string>& headerLines = {});

private:
    void acceptLoop();
    Behaviour nextBehaviour();
    void noteRequest(std::string request);

    SSL_CTX* m_tls = nullptr; // none for a plain server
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
