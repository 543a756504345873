#pragma once

#include "RoreDed/Network/CurlNameLookup.h"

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

// Sets libcurl up (once in a process, before any other use of it) so that no program started meanwhile inherits a
// file it reads: the TLS library opens its configuration file without close-on-exec.
void initializeCurlWithoutInheritableFiles();

// Makes the transfer open its connections close-on-exec, connecting to the link-local addresses among `scopes` on
// their interfaces. The scopes must outlive the transfer.
void openConnectionsClosedOnExec(CURL* easy, const std::vector<ScopedAddress>& scopes);

// The certificate authorities to trust, read through a close-on-exec descriptor: libcurl's own bundle (the system's
// store), and the configured bundle besides. None when the configured bundle cannot be read, or without one, the
// system's: libcurl then opens the file itself, and fails as it would have.
std::optional<std::string> readAuthorities(const std::optional<std::filesystem::path>& configured);

// Hands the TLS library the authorities from memory, so that it opens no file while a transfer connects. The
// blob's bytes must outlive the transfer.
void trustAuthoritiesFromMemory(CURL* easy, const curl_blob& authorities);
