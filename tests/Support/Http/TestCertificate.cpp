/*
 * Makes a throwaway certificate authority and a server certificate by running the openssl tool,
 * and caches the result per list of host names. A lookup that misses the cache creates a folder,
 * writes the extension file and runs three commands in it, each needing the files of those before.
 */
#include "Support/Http/TestCertificate.h"

#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

namespace {

bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string subjectAlternativeNames(const std::vector<std::string>& extraHostNames)
{
    std::string names = "IP:127.0.0.1,IP:::1,DNS:localhost";
    for (const std::string& name : extraHostNames)
        names += ",DNS:" + name;
    return names;
}

TestCertificate make(const TemporaryDirectory& folder, const std::vector<std::string>& extraHostNames)
{
    TestCertificate certificate{folder / "authority.pem", folder / "server.pem", folder / "server-key.pem"};
    const std::string dir = folder.path().string();
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(folder / "server.ext") << "subjectAltName=" << subjectAlternativeNames(extraHostNames) << "\n"
                                         << "basicConstraints=CA:FALSE\n"
                                         << "keyUsage=digitalSignature,keyEncipherment\n"
                                         << "extendedKeyUsage=serverAuth\n";
    // Authority first, then the server's key and signing request, then the signature; && stops at
    // the first failure. -nodes leaves the keys unencrypted, so they load without a passphrase.
    bool made = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Vemblark Test Authority'"
                    " -keyout '" + dir + "/authority-key.pem' -out '" + dir + "/authority.pem'")
        && run("openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout '" + dir
               + "/server-key.pem' -out '" + dir + "/server.csr'")
        && run("openssl x509 -req -days 2 -in '" + dir + "/server.csr' -CA '" + dir + "/authority.pem' -CAkey '"
               + dir + "/authority-key.pem' -CAcreateserial -extfile '" + dir + "/server.ext' -out '" + dir
               + "/server.pem'");
    if (!made) {
        ADD_FAILURE() << "openssl could not make the test certificates";
        return {};
    }
    return certificate;
}

} // namespace

const TestCertificate& TestCertificate::forHosts(const std::vector<std::string>& extraHostNames)
{
    static std::mutex mutex;
    static std::map<std::vector<std::string>, std::pair<std::unique_ptr<TemporaryDirectory>, TestCertificate>> made;
    // Held while the certificates are made, so two threads asking for the same names do not both
    // make them.
    std::lock_guard lock(mutex);
    auto found = made.find(extraHostNames);
    if (found == made.end()) {
        auto folder = std::make_unique<TemporaryDirectory>();
        TestCertificate certificate = make(*folder, extraHostNames);
        // The entry owns the folder along with the paths into it. Map nodes do not move, so
        // references handed out earlier stay valid as entries are added.
        found = made.emplace(extraHostNames, std::make_pair(std::move(folder), certificate)).first;
    }
    return found->second.second;
}
