#pragma once
// The names a crash reporter files its reports under when it is made from the application rather than given them:
// this platform has no application bundle to ask, so the host application states its identity once, at launch.
// A name it does not give stays empty.
#include <optional>
#include <string>

struct RDCrashApplicationIdentity {
    // A reverse-domain identifier such as "org.example.app"; it names the reporter's directory.
    std::optional<std::string> identifier;
    // The build version.
    std::optional<std::string> version;
    // The version shown to users, such as "1.4.2".
    std::optional<std::string> marketingVersion;

    // The host application's identity; empty until it sets one.
    static RDCrashApplicationIdentity main();
    static void setMain(RDCrashApplicationIdentity identity);
};
