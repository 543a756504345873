#pragma once

#include "RoreDed/Network/RoreDedURLSessionConfiguration.h"

#include <curl/curl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// libcurl and the TLS library under it make descriptors without close-on-exec, so a program that the host starts
// (by fork() and exec(), or by posix_spawn(), which runs no fork handler) would inherit the client's connections,
// wake-up sockets and the files it reads. These keep every descriptor of the client's transfers close-on-exec, or
// keep libcurl from making one at all.

// A multi handle and what wakes its poll from another thread. libcurl 7.88 gives every multi handle a wake-up
// socket pair without close-on-exec, and posix_spawn() copies it from the moment it exists (no fork handler runs
// there to hold the spawn back). So libcurl makes the handle on a thread of its own where making a socket pair
// fails, and a close-on-exec eventfd wakes the poll instead. Where the kernel cannot make it fail, the pair is
// marked close-on-exec at once.
class WakeableMulti {
public:
    // Null when libcurl cannot make a multi handle.
    static WakeableMulti* make();
    // Cleans the handle up.
    ~WakeableMulti();
    WakeableMulti(const WakeableMulti&) = delete;
    WakeableMulti& operator=(const WakeableMulti&) = delete;

    CURLM* handle() const { return m_multi; }
    // Ends the poll under way, or the next one, at once.
    void wake();
    // Waits at most that long for its transfers, or to be woken.
    void poll(int milliseconds);

private:
    WakeableMulti(CURLM* multi, int wakeDescriptor);

    CURLM* const m_multi;
    const int m_wakeDescriptor;
};

// Makes the transfer open its connections close-on-exec.
void openConnectionsClosedOnExec(CURL* easy);

// The certificate authorities to trust, read through a close-on-exec descriptor: libcurl's own bundle (the system's
// store), and the configured bundle besides. None when the configured bundle cannot be read, or without one, the
// system's: libcurl then opens the file itself, and fails as it would have.
std::optional<std::string> readAuthorities(const std::optional<std::filesystem::path>& configured);

// Hands the TLS library the authorities from memory, so that it opens no file while a transfer connects. The
// blob's bytes must outlive the transfer.
void trustAuthoritiesFromMemory(CURL* easy, const curl_blob& authorities);

// libcurl's own name lookup wakes it through a socket pair made without close-on-exec. So the client looks names up
// itself, with the C library (whose descriptors are close-on-exec), and hands libcurl the addresses.

// A name as libcurl connects to it.
struct HostAndPort {
    std::string host; // as in a URL: an IPv6 address in brackets
    long port = 0;

    auto operator<=>(const HostAndPort&) const = default;
};

// The names a request for `url` may connect to: where the URL's host and port lead (a connect-to entry may send
// them elsewhere) and the proxy's, configured or taken from the environment as libcurl takes it.
std::vector<HostAndPort> namesToLookUp(const std::string& url, const RoreDedURLSessionConfiguration& configuration);

// The entry that hands libcurl the name's addresses ("host:port:address,...", for CURLOPT_RESOLVE); none when the
// name has no address, or is an IPv6 address, which libcurl takes as it is.
std::optional<std::string> lookUp(const HostAndPort& name);

// Makes a transfer whose name was not handed to libcurl fail as one whose name has no address, instead of libcurl
// looking it up; unless one of the names is an IPv6 address, which libcurl takes without a lookup but cannot be
// handed to it.
void refuseCurlsOwnLookUps(CURL* easy, const std::vector<HostAndPort>& names);
