#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A certificate authority and a server certificate signed by it, made with the openssl tool when first asked
// for and kept for the rest of the test program. The server certificate names 127.0.0.1, ::1, localhost and
// the given extra host names, so clients that verify certificates can reach the test servers under those names
// (through a connect-to mapping) with only the authority as trust.
struct TestCertificate {
    std::filesystem::path authorityCertificate; // PEM; what a client trusts
    std::filesystem::path serverCertificate;    // PEM
    std::filesystem::path serverKey;            // PEM

    // One per list of names, made on first use. Fails the calling test (and gives empty paths) when openssl
    // cannot make them.
    static const TestCertificate& forHosts(const std::vector<std::string>& extraHostNames = {});
};
