/*
 * Pins down how RoreDedURL::parse splits a URI reference into its parts and which texts it
 * refuses. The result is empty for a refused text, so the tests assert that it holds a value
 * before they read parts from it. A malformed port is treated more mildly than a forbidden
 * character: the text still parses with its host, and only port() is empty.
 */
#include "RoreDed/Utils/RoreDedURL.h"

#include <gtest/gtest.h>

TEST(RoreDedURL, ParsesURIReferencesAndTheirParts)
{
    auto url = RoreDedURL::parse("https://user@ingest.example.com:8443/batch/?a=b#top");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), "https://user@ingest.example.com:8443/batch/?a=b#top");
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->host(), "ingest.example.com");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/batch/");

    auto loopback = RoreDedURL::parse("http://[::1]:8080");
    ASSERT_TRUE(loopback);
    EXPECT_EQ(loopback->host(), "::1");
    EXPECT_EQ(loopback->port(), 8080);
    EXPECT_EQ(loopback->path(), "");

    // Without a scheme and "//" the text is a relative path, so a bare host name ends up in path()
    // and host() stays empty.
    auto relative = RoreDedURL::parse("ingest.example.com");
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->scheme(), "");
    EXPECT_EQ(relative->host(), "");
    EXPECT_EQ(relative->path(), "ingest.example.com");
}

TEST(RoreDedURL, RejectsTextsAURICannotHold)
{
    for (const char* text : {"", "https://exa mple.com", "https://example.com/\"", "https://example.com/%zz",
                             "https://example.com/%4", "https://ex\xc3\xa9mple.com", "https://example.com/<a>",
                             "line\nbreak"})
        EXPECT_FALSE(RoreDedURL::parse(text)) << text;
    // The counterpart of %zz and %4 above: a percent sign followed by two hex digits is accepted.
    EXPECT_TRUE(RoreDedURL::parse("https://example.com/%41"));
}

TEST(RoreDedURL, MalformedPortsAreNoPorts)
{
    struct Case {
        const char* text;
        const char* host;
    };
    // 99999 is above 65535, the highest port number. In "a@b@host:x" the host starts after the
    // last @, and an IPv6 host is still read when its closing bracket is missing.
    for (Case known : {Case{"http://host:", "host"}, Case{"http://host:99999", "host"}, Case{"http://host:-1", "host"},
                       Case{"http://host:8a", "host"}, Case{"http://[::1]x:80", "::1"}, Case{"http://[::1", "::1"},
                       Case{"http://a@b@host:x", "host"}}) {
        auto url = RoreDedURL::parse(known.text);
        ASSERT_TRUE(url) << known.text;
        EXPECT_EQ(url->host(), known.host) << known.text;
        EXPECT_FALSE(url->port()) << known.text;
    }
}
