// Which certificate authorities the client trusts: the system's store and, besides it, a configured bundle. Each
// case runs in a child with a private mount namespace, where the system's store is a file the test wrote.
#include "RoreDed/Network/RoreDedApi.h"
#include "RoreDed/Support/ApiTestSetup.h"
#include "RoreDed/Support/Awaited.h"
#include "Support/ForkedChild.h"
#include "Support/Http/HttpsTestServer.h"
#include "Support/Http/TestCertificate.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// The system's store of authorities on Debian, as libcurl was built to trust it.
const std::filesystem::path systemAuthorities = "/etc/ssl/certs/ca-certificates.crt";

constexpr const char* refusedNamespace = "no private mount namespace";

std::string fileContents(const std::filesystem::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// What one upload came to, in a child whose system store holds only `systemStore`'s authorities, with `configured`
// as the client's bundle: "status 200", the transport error's description, or why the namespace was not made.
std::string uploadWithSystemStore(const HttpsTestServer& server, const std::filesystem::path& systemStore,
                                  const std::optional<std::filesystem::path>& configured)
{
    ForkedChildResult child = runInForkedChild(
        [&](int report) {
            auto say = [report](const std::string& text) { (void)!::write(report, text.data(), text.size()); };
            // Private propagation first, so the store laid over the system's never shows in the test's namespace.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                || ::mount(systemStore.c_str(), systemAuthorities.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                say(refusedNamespace);
                return;
            }
            std::shared_ptr<RoreDedConfig> config = configForServer(server);
            config->urlSessionConfiguration->caBundle = configured;
            RoreDedApi api(config);
            Awaited<RoreDedUploadInfo> answer;
            api.batch({}, [&](const RoreDedUploadInfo& info) { answer.set(info); });
            std::optional<RoreDedUploadInfo> info = answer.wait(std::chrono::seconds(30));
            if (!info)
                say("no answer");
            else if (info->error)
                say(info->error->description());
            else
                say("status " + std::to_string(info->statusCode.value_or(0)));
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << "wait status " << child.status;
    return child.report;
}

} // namespace

TEST(TrustedAuthorities, AConfiguredBundleIsTrustedBesidesTheSystemStore)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the client runs in a child forked from a process with threads, which the sanitizers refuse";
#endif
    HttpsTestServer server;
    const std::filesystem::path serverAuthority = server.authorityCertificate();
    const std::filesystem::path otherAuthority = TestCertificate::forHosts({"unrelated.example"}).authorityCertificate;
    ASSERT_NE(fileContents(serverAuthority), fileContents(otherAuthority));
    // The store a Debian system has, with the server's authority added, as a local authority installed there would.
    TemporaryDirectory folder;
    const std::filesystem::path storeWithServer = folder / "store-with-server.crt";
    std::ofstream(storeWithServer, std::ios::binary)
        << fileContents(systemAuthorities) << fileContents(serverAuthority);
    const std::filesystem::path storeWithoutServer = folder / "store-without-server.crt";
    std::ofstream(storeWithoutServer, std::ios::binary) << fileContents(systemAuthorities);

    struct Case {
        const char* what;
        std::filesystem::path systemStore;
        std::optional<std::filesystem::path> configured;
        bool delivers;
    };
    const Case cases[] = {
        {"the server's authority in the system store, another one configured", storeWithServer, otherAuthority, true},
        {"the server's authority in the system store, none configured", storeWithServer, std::nullopt, true},
        {"the server's authority configured", storeWithoutServer, serverAuthority, true},
        {"the server's authority in neither", storeWithoutServer, otherAuthority, false},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        const std::string outcome = uploadWithSystemStore(server, entry.systemStore, entry.configured);
        if (outcome == refusedNamespace)
            GTEST_SKIP() << "this machine makes no private mount namespace for a child";
        if (entry.delivers)
            EXPECT_EQ(outcome, "status 200");
        else
            EXPECT_NE(outcome.find("unable to get local issuer certificate"), std::string::npos) << outcome;
    }
}
