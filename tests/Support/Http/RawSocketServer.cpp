/*
 * Serves scripted bytes on loopback, over TLS or plain TCP, with one accept thread and one thread
 * per connection. The accept thread picks a behaviour for each connection, queued ones first, and
 * hands it to a new thread that does the TLS handshake if there is one, runs the behaviour on a
 * RawConnection and closes the socket. Of the ready-made behaviours, respond and closeMidAnswer
 * format bytes for reply, which reads, records and sends. One mutex guards the queue, the standing
 * behaviour, the recorded requests and the thread list; an atomic stop flag cuts waits short.
 */
#include "Support/Http/RawSocketServer.h"

#include "Support/Http/TestCertificate.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <strings.h>

namespace {

// How long a blocked read or accept waits before it looks at the stop flag again.
constexpr int pollSliceMilliseconds = 50;

// Polls in short slices so that a raised stop flag is seen within about 50 ms. True also covers a
// hang-up or socket error, which the following read or accept then reports; false means stopping
// or a failed poll.
bool waitSocketReadable(int socket, const std::atomic<bool>& stopping)
{
    while (!stopping.load()) {
        pollfd entry{socket, POLLIN, 0};
        int ready = ::poll(&entry, 1, pollSliceMilliseconds);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
    return false;
}

size_t contentLength(const std::string& head)
{
    size_t position = 0;
    // Each step lands just after a line break, so the request line is skipped and a header name is
    // matched at the start of a line. For "GET / HTTP/1.1\r\nContent-Length: 5" the break is at
    // 14, the comparison starts at 16 and the result is 5. Without such a header the body counts
    // as empty.
    while ((position = head.find("\r\n", position)) != std::string::npos) {
        position += 2;
        if (strncasecmp(head.c_str() + position, "Content-Length:", 15) == 0)
            return std::stoul(head.substr(position + 15));
    }
    return 0;
}

} // namespace

bool RawConnection::waitReadable()
{
    // Asks OpenSSL first: bytes it has already decrypted are no longer in the socket, so poll
    // alone could wait for data that is already here.
    return (m_tls && SSL_pending(m_tls) > 0) || waitSocketReadable(m_socket, m_stopping);
}

std::string RawConnection::readRequest()
{
    std::string request;
    char buffer[4096];
    size_t headEnd = std::string::npos;
    // No limit until the blank line is found. With the head ending at offset 60 and a
    // Content-Length of 5, the request is complete at 60 + 4 + 5 = 69 bytes. If the client closes
    // or the server stops earlier, the caller gets what arrived so far, perhaps nothing.
    size_t wanted = SIZE_MAX;
    while (request.size() < wanted && waitReadable()) {
        ssize_t count = m_tls ? SSL_read(m_tls, buffer, sizeof buffer) : ::recv(m_socket, buffer, sizeof buffer, 0);
        if (count <= 0)
            break;
        request.append(buffer, static_cast<size_t>(count));
        if (headEnd == std::string::npos && (headEnd = request.find("\r\n\r\n")) != std::string::npos)
            wanted = headEnd + 4 + contentLength(request.substr(0, headEnd));
    }
    return request;
}

void RawConnection::send(std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL covers plain sockets; SSL_write has no such flag, so the connection thread
        // blocks SIGPIPE for it.
        ssize_t count = m_tls ? SSL_write(m_tls, bytes.data(), static_cast<int>(bytes.size()))
                              : ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count <= 0)
            return;
        bytes.remove_prefix(static_cast<size_t>(count));
    }
}

bool RawConnection::stall(std::chrono::milliseconds duration)
{
    auto end = std::chrono::steady_clock::now() + duration;
    while (!m_stopping.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !m_stopping.load();
}

RawSocketServer::RawSocketServer(Transport transport)
{
    if (transport != Transport::plain) {
        const TestCertificate& certificate = TestCertificate::forHosts();
        m_tls = SSL_CTX_new(TLS_server_method());
        if (m_tls && transport == Transport::legacyTls) {
            // Recent OpenSSL releases refuse TLS 1.0 and 1.1 at higher security levels, so setting
            // the version range alone would not make these handshakes work.
            SSL_CTX_set_security_level(m_tls, 0);
            SSL_CTX_set_cipher_list(m_tls, "DEFAULT@SECLEVEL=0");
            SSL_CTX_set_min_proto_version(m_tls, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(m_tls, TLS1_1_VERSION);
        }
        bool loaded = m_tls && SSL_CTX_use_certificate_chain_file(m_tls, certificate.serverCertificate.c_str()) == 1
            && SSL_CTX_use_PrivateKey_file(m_tls, certificate.serverKey.c_str(), SSL_FILETYPE_PEM) == 1;
        EXPECT_TRUE(loaded) << "the raw test server could not load its certificate";
    }
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so bind takes a free one and getsockname writes it back
    // for m_port.
    socklen_t length = sizeof address;
    bool listening = m_listener >= 0 && ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) == 0
        && ::listen(m_listener, 64) == 0
        && ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    EXPECT_TRUE(listening) << "the raw test server could not listen on loopback: " << std::strerror(errno);
    m_port = ntohs(address.sin_port);
    // Set before the accept thread starts, so the first connection finds a behaviour and no lock
    // is needed yet.
    m_standing = respond(200, "{\"status\":1}");
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

RawSocketServer::~RawSocketServer()
{
    m_stopping.store(true);
    // The accept thread goes first, so that no connection thread can be added after the list is
    // taken. The list is swapped out under the lock but joined without it, because a running
    // behaviour may still need the mutex to record its request. The listener and the TLS context
    // are released last, when no thread uses them.
    m_acceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        threads.swap(m_connectionThreads);
    }
    for (std::thread& thread : threads)
        thread.join();
    ::close(m_listener);
    SSL_CTX_free(m_tls);
}

std::string RawSocketServer::baseUrl() const
{
    return (m_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_port);
}

std::string RawSocketServer::authorityCertificate() const
{
    return TestCertificate::forHosts().authorityCertificate.string();
}

void RawSocketServer::queueBehaviour(Behaviour behaviour)
{
    std::lock_guard lock(m_mutex);
    m_queued.push_back(std::move(behaviour));
}

void RawSocketServer::setStandingBehaviour(Behaviour behaviour)
{
    std::lock_guard lock(m_mutex);
    m_standing = std::move(behaviour);
}

std::vector<std::string> RawSocketServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void RawSocketServer::acceptLoop()
{
    while (waitSocketReadable(m_listener, m_stopping)) {
        int socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            continue;
        // Counted before the handshake: a client that rejects the certificate raises
        // connectionCount and uses up a queued behaviour, yet adds nothing to requests().
        m_connections.fetch_add(1);
        // Must come before the lock below, since nextBehaviour takes the same non-recursive mutex.
        // Choosing on the accept thread also matches queued behaviours to connections in the order
        // they were accepted.
        Behaviour behaviour = nextBehaviour();
        std::lock_guard lock(m_mutex);
        m_connectionThreads.emplace_back([this, socket, behaviour] {
            // A behaviour may write on after the client has gone: that write fails instead of ending the process.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            // The mask applies to this thread alone; the rest of the test program keeps its signal
            // handling.
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            SSL* tls = m_tls ? SSL_new(m_tls) : nullptr;
            if (tls) {
                // A client that never starts TLS must not hold the server at its end.
                timeval handshakeLimit{5, 0};
                ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &handshakeLimit, sizeof handshakeLimit);
                SSL_set_fd(tls, socket);
                if (SSL_accept(tls) != 1) {
                    SSL_free(tls);
                    ::close(socket);
                    return;
                }
                // Zero means no limit, so the handshake's five seconds do not carry over to the
                // behaviour's reads.
                timeval noLimit{0, 0};
                ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &noLimit, sizeof noLimit);
            }
            // RawConnection borrows the socket and the TLS session. This thread releases both
            // after the behaviour returns, so a behaviour must not keep the reference.
            RawConnection connection(socket, tls, m_stopping);
            behaviour(connection);
            if (tls) {
                // One call sends the closing alert without waiting for the client's, so a silent
                // client cannot hold this thread.
                SSL_shutdown(tls);
                SSL_free(tls);
            }
            ::shutdown(socket, SHUT_RDWR);
            ::close(socket);
        });
    }
}

RawSocketServer::Behaviour RawSocketServer::nextBehaviour()
{
    std::lock_guard lock(m_mutex);
    if (m_queued.empty())
        return m_standing;
    Behaviour behaviour = std::move(m_queued.front());
    m_queued.pop_front();
    return behaviour;
}

void RawSocketServer::noteRequest(std::string request)
{
    std::lock_guard lock(m_mutex);
    m_requests.push_back(std::move(request));
}

std::string RawSocketServer::statusLine(int status)
{
    return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
}

std::string RawSocketServer::answerHead(int status, size_t contentLength, const std::vector<std::string>& headerLines)
{
    std::string head = statusLine(status) + "Content-Length: " + std::to_string(contentLength) + "\r\n";
    for (const std::string& line : headerLines)
        head += line + "\r\n";
    return head + "\r\n";
}

RawSocketServer::Behaviour RawSocketServer::reply(std::string bytes)
{
    // The request is recorded before the answer goes out, so a client that has its answer can
    // count on finding it in requests(). The behaviour captures this server and must not be run
    // after it is gone.
    return [this, bytes](RawConnection& connection) {
        noteRequest(connection.readRequest());
        connection.send(bytes);
    };
}

RawSocketServer::Behaviour RawSocketServer::respond(int status, std::string body, std::vector<std::string> headerLines)
{
    headerLines.insert(headerLines.begin(), "Connection: close");
    return reply(answerHead(status, body.size(), headerLines) + body);
}

RawSocketServer::Behaviour RawSocketServer::closeMidAnswer(int status, std::vector<std::string> headerLines)
{
    headerLines.insert(headerLines.begin(), "Content-Type: application/json");
    // Promises 100 body bytes and sends 9, so the client sees the connection end inside the body.
    return reply(answerHead(status, 100, headerLines) + "{\"status\"");
}

RawSocketServer::Behaviour RawSocketServer::trickle(std::chrono::milliseconds interval, int status)
{
    return [this, interval, status](RawConnection& connection) {
        noteRequest(connection.readRequest());
        constexpr int length = 100'000;
        connection.send(answerHead(status, length, {"Content-Type: application/json"}));
        // One byte per interval: at 50 ms the whole body would take at least 5,000 seconds. In
        // practice the loop ends when stall reports that the server is stopping.
        for (int sent = 0; sent < length && connection.stall(interval); ++sent)
            connection.send(" ");
    };
}

RawSocketServer::Behaviour RawSocketServer::stallFor(std::chrono::milliseconds duration)
{
    return [this, duration](RawConnection& connection) {
        noteRequest(connection.readRequest());
        connection.stall(duration);
    };
}
