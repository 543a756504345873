#include "Platform/Desktop/LocalFileUrl.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(LocalFileUrl, EveryNameSurvivesTheTripThroughAFileUrlByteForByte)
{
    // Latin-1 and stray bytes that are not UTF-8, UTF-8 itself, and characters URLs give a meaning to.
    for (const fs::path& path : {fs::path("/tmp/caf\xe9.png"), fs::path("/\xff dir/-x.jpg"),
                                 fs::path("/tmp/caf\xc3\xa9.png"), fs::path("/a b/%41#c?d=e&f.png"),
                                 fs::path("/plain/photo.heic")}) {
        const QUrl url = fileUrl(path);
        ASSERT_TRUE(url.isValid()) << path;
        EXPECT_TRUE(url.isLocalFile()) << path;
        EXPECT_EQ(localFilePath(url), path);
        // As a drag carries it: the URL's encoded text, read back by Qt.
        EXPECT_EQ(localFilePath(QUrl::fromEncoded(url.toEncoded(), QUrl::StrictMode)), path);
        EXPECT_EQ(localFilePath(QUrl::fromEncoded(url.toEncoded(), QUrl::TolerantMode)), path);
    }
}

TEST(LocalFileUrl, DroppedUrlTextNamesTheBytesItEncodes)
{
    EXPECT_EQ(localFilePath(QUrl("file:///tmp/caf%E9.png")), fs::path("/tmp/caf\xe9.png"));
    EXPECT_EQ(localFilePath(QUrl("file:///tmp/caf%C3%A9.png")), fs::path("/tmp/caf\xc3\xa9.png"));
    EXPECT_EQ(localFilePath(QUrl("file://localhost/tmp/a.png")), fs::path("//localhost/tmp/a.png"));
    EXPECT_EQ(localFilePath(QUrl("file://server/share/a.png")), fs::path("//server/share/a.png"));
    EXPECT_FALSE(localFilePath(QUrl("https://example.com/a.png")));
    EXPECT_FALSE(localFilePath(QUrl()));
}
