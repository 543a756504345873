// The engine on real files with the real decoders, encoders and resampler, checked by independent tools.

#include "Engines/ImageEngine/ImageConverter.h"

#include "Platform/Image/ImageSource.h"
#include "Platform/Image/ImageToolHelpers.h"
#include "Support/ForkedChild.h"
#include "Support/Fuse/FuseMount.h"
#include "Support/OtherUser.h"
#include "Support/SmallVolume.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sstream>

namespace fs = std::filesystem;
using namespace imagetest;

namespace {

// A noisy, photo-like picture written by PIL, so the engine's input does not come from its own encoders.
fs::path makeFixture(const fs::path& path, int width, int height, const std::string& pilFormat)
{
    const CommandResult result = runPython(
        "import sys, random\nfrom PIL import Image\n"
        "w, h = int(sys.argv[2]), int(sys.argv[3]); random.seed(7)\n"
        "im = Image.new('RGB', (w, h))\n"
        "im.putdata([((x * 255 // w + random.randint(-30, 30)) % 256, (y * 255 // h + random.randint(-30, 30)) % 256,"
        " (x * y + random.randint(0, 60)) % 256) for y in range(h) for x in range(w)])\n"
        "im.save(sys.argv[1], sys.argv[4], **({'quality': 95} if sys.argv[4] == 'JPEG' else {}))\n",
        shellQuoted(path) + " " + std::to_string(width) + " " + std::to_string(height) + " " + pilFormat);
    EXPECT_EQ(result.exitCode, 0) << "PIL could not write " << path;
    return path;
}

std::set<std::string> namesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

std::string imageMagickFormat(OutputFormat format)
{
    switch (format) {
    case OutputFormat::png:
        return "PNG";
    case OutputFormat::jpg:
        return "JPEG";
    case OutputFormat::heic:
        return "PNG"; // read through heif-convert, see readableByImageMagick
    case OutputFormat::tiff:
        return "TIFF";
    case OutputFormat::bmp:
        return "BMP3";
    }
    return "";
}

TEST(ImageConverterEndToEnd, ConvertsARealFileToEveryOutputFormat)
{
    TemporaryDirectory folder;
    const fs::path source = makeFixture(folder / "fixture.png", 40, 30, "PNG");
    auto original = decodeWithPil(source);
    ASSERT_TRUE(original);
    for (OutputFormat format : allCases<OutputFormat>()) {
        ConversionResult result = ImageConverter::convertFormat(source, format, DimensionScale::original);
        ASSERT_TRUE(result) << rawValue(format) << ": " << result.error().localizedDescription;
        EXPECT_EQ(result.value().parent_path(), folder.path());
        auto decoded = decodeWithImageMagick(result.value());
        ASSERT_TRUE(decoded) << result.value();
        EXPECT_EQ(decoded->width, 40) << rawValue(format);
        EXPECT_EQ(decoded->height, 30) << rawValue(format);
        if (format != OutputFormat::heic) {
            EXPECT_EQ(decoded->format, imageMagickFormat(format)) << rawValue(format);
        }
        if (!isLossy(format)) {
            EXPECT_EQ(decoded->rgba, original->rgba) << rawValue(format) << " keeps every pixel";
        }
    }
    EXPECT_TRUE(fs::exists(folder / "fixture_converted.png"));
    EXPECT_TRUE(fs::exists(folder / "fixture.jpg"));
    EXPECT_TRUE(fs::exists(folder / "fixture.heic"));
}

TEST(ImageConverterEndToEnd, KeepsJpegTargetsAtOrUnderTheTarget)
{
    TemporaryDirectory folder;
    const fs::path source = makeFixture(folder / "photo.jpg", 480, 360, "JPEG");
    for (int64_t targetKB : {8, 20, 60}) {
        ConversionResult result = ImageConverter::convertImage(source, OutputFormat::jpg, CompressionMode::targetKB,
                                                               0, targetKB, DimensionScale::original);
        ASSERT_TRUE(result) << result.error().localizedDescription;
        EXPECT_LE(fs::file_size(result.value()), static_cast<uintmax_t>(targetKB * 1024)) << targetKB << " KB";
        auto decoded = decodeWithPil(result.value());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->format, "JPEG");
        EXPECT_EQ(runCommand("djpeg -strict " + shellQuoted(result.value()) + " >/dev/null").exitCode, 0);
        fs::remove(result.value());
    }
}

TEST(ImageConverterEndToEnd, ShrinksThePictureWhenNoQualityMeetsATinyTarget)
{
    TemporaryDirectory folder;
    const fs::path source = makeFixture(folder / "photo.png", 480, 360, "PNG");
    ConversionResult result = ImageConverter::convertImage(source, OutputFormat::jpg, CompressionMode::targetKB, 0, 3,
                                                           DimensionScale::original);
    ASSERT_TRUE(result);
    EXPECT_LE(fs::file_size(result.value()), 3u * 1024);
    auto decoded = decodeWithPil(result.value());
    ASSERT_TRUE(decoded);
    EXPECT_LT(decoded->width, 480);
    EXPECT_NEAR(double(decoded->width) / decoded->height, 480.0 / 360.0, 0.1);
}

TEST(ImageConverterEndToEnd, ScalesPngDownToMeetATarget)
{
    TemporaryDirectory folder;
    const fs::path source = makeFixture(folder / "noise.bmp", 200, 150, "BMP");
    ConversionResult result = ImageConverter::convertImage(source, OutputFormat::png, CompressionMode::targetKB, 0, 30,
                                                           DimensionScale::original);
    ASSERT_TRUE(result);
    EXPECT_LE(fs::file_size(result.value()), 30u * 1024);
    auto decoded = decodeWithPil(result.value());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->format, "PNG");
    EXPECT_LT(decoded->width, 200);
}

TEST(ImageConverterEndToEnd, MeetsAHeicTargetOnATinyImage)
{
    TemporaryDirectory folder;
    const fs::path source = makeFixture(folder / "small.png", 32, 32, "PNG");
    ConversionResult result = ImageConverter::convertImage(source, OutputFormat::heic, CompressionMode::targetKB, 0,
                                                           4, DimensionScale::original);
    ASSERT_TRUE(result) << result.error().localizedDescription;
    EXPECT_LE(fs::file_size(result.value()), 4u * 1024);
    auto decoded = decodeWithImageMagick(result.value());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 32);
}

TEST(ImageConverterEndToEnd, HalvesAndCapsRealImages)
{
    TemporaryDirectory folder;
    const fs::path source = makeFixture(folder / "wide.png", 301, 101, "PNG");
    ConversionResult half = ImageConverter::convertImage(source, OutputFormat::tiff, CompressionMode::quality, 1.0f, 0,
                                                         DimensionScale::half);
    ASSERT_TRUE(half);
    auto decoded = decodeWithImageMagick(half.value());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 150);
    EXPECT_EQ(decoded->height, 50);
}

// A copy is no more readable than its source: the output takes the source's permission bits, limited by the
// umask, as cp does; on both roads to the disk (an encoding at a quality, and a size target's search).
TEST(ImageConverterEndToEnd, AnOutputTakesTheSourcesPermissionsLimitedByTheUmask)
{
    const struct {
        mode_t source;
        mode_t umask;
        mode_t output;
    } cases[] = {
        {0600, 022, 0600}, {0644, 022, 0644}, {0640, 077, 0600}, {0666, 002, 0664}, {0664, 022, 0644}, {0400, 022, 0400},
    };
    TemporaryDirectory folder;
    const fs::path source = makeFixture(folder / "private.jpg", 64, 48, "JPEG");
    const mode_t before = ::umask(0);
    for (const auto& c : cases) {
        for (CompressionMode mode : allCases<CompressionMode>()) {
            SCOPED_TRACE(testing::Message() << std::oct << "source " << c.source << " umask " << c.umask
                                            << " mode " << static_cast<int>(mode));
            ASSERT_EQ(::chmod(source.c_str(), c.source), 0);
            ::umask(c.umask);
            ConversionResult result =
                ImageConverter::convertImage(source, OutputFormat::png, mode, 1.0f, 500, DimensionScale::original);
            ::umask(0);
            ASSERT_TRUE(result);
            struct stat status {};
            ASSERT_EQ(::stat(result.value().c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, c.output);
            fs::remove(result.value());
        }
    }
    ::umask(before);
}

// A picture the user may not read is told as a matter of permission, not as a file that is no image. The
// conversion runs as another user ("nobody") when the tests run as root, who may read everything.
TEST(ImageConverterEndToEnd, AFileWithoutReadPermissionIsToldAsSuch)
{
    TemporaryDirectory folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const fs::path source = makeFixture(folder / "unreadable.jpg", 32, 32, "JPEG");
    ASSERT_EQ(::chmod(source.c_str(), 0600), 0);
    const bool root = ::geteuid() == 0;
    if (!root) {
        ASSERT_EQ(::chmod(source.c_str(), 0), 0);
    }
    const ForkedChildResult child = runInForkedChild([&](int report) {
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            (void)!::write(report, "no user", 7);
            return;
        }
        for (CompressionMode mode : allCases<CompressionMode>()) {
            const ConversionResult result =
                ImageConverter::convertImage(source, OutputFormat::png, mode, 1.0f, 50, DimensionScale::original);
            const std::string line = result ? "written\n"
                                            : result.error().domain + " " + std::to_string(result.error().code) + " "
                                                  + result.error().localizedDescription + "\n";
            (void)!::write(report, line.data(), line.size());
        }
    });
    if (child.report == "no user")
        GTEST_SKIP() << "cannot become another user here";
    const std::string expected = std::string(platformfiles::fileErrorDomain) + " "
        + std::to_string(platformfiles::fileReadNoPermission)
        + " You don't have permission to read the file \"unreadable.jpg\".\n";
    EXPECT_EQ(child.report, expected + expected);
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"unreadable.jpg"}));
}

// Another user who exchanges two names in a folder it may write (renameat2 with RENAME_EXCHANGE), over and over as
// fast as it can, until the object goes.
class NameExchanger {
public:
    NameExchanger(uid_t user, const fs::path& first, const fs::path& second)
    {
        const gid_t group = groupOf(user);
        m_child = ::fork();
        if (m_child != 0)
            return;
        if (!becomeUser(user, group))
            _exit(2);
        // Set after the ids change, which clears it: the exchanges end with the test, however it ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;)
            ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE);
    }
    ~NameExchanger()
    {
        if (m_child <= 0)
            return;
        ::kill(m_child, SIGKILL);
        ::waitpid(m_child, nullptr, 0);
    }
    NameExchanger(const NameExchanger&) = delete;
    NameExchanger& operator=(const NameExchanger&) = delete;

private:
    pid_t m_child = -1;
};

// The user's private picture of `width` by 8 pixels, 0644 inside a 0700 folder or 0600 itself, as `mode` says.
fs::path makePrivatePicture(const TemporaryDirectory& folder, int width, mode_t mode)
{
    const fs::path home = folder / "home";
    fs::create_directory(home);
    EXPECT_EQ(::chmod(home.c_str(), 0700), 0);
    const fs::path picture = makeFixture(home / "private.png", width, 8, "PNG");
    EXPECT_EQ(::chmod(picture.c_str(), mode), 0);
    return picture;
}

int widthOf(const fs::path& picture)
{
    const std::unique_ptr<ImageSource> source = ImageSource::open(picture);
    const std::optional<ImageDimensions> dimensions = source ? source->uprightDimensions() : std::nullopt;
    return dimensions ? static_cast<int>(dimensions->width) : -1;
}

struct RaceOutcome {
    // Conversions that met the way to the private picture: a copy of it, or a refusal of the link.
    int privatePictureMet = 0;
    // Copies of it that the other user can read.
    int published = 0;
};

// Converts `source` 100 times while `other` keeps exchanging it with `exchanged`.
RaceOutcome convertWhileExchanging(uid_t other, const fs::path& source, const fs::path& exchanged, int privateWidth)
{
    RaceOutcome outcome;
    const NameExchanger exchanger(other, source, exchanged);
    for (int conversion = 0; conversion < 100; ++conversion) {
        const ConversionResult result = ImageConverter::convertImage(source, OutputFormat::jpg,
                                                                     CompressionMode::quality, 0.9f, 0,
                                                                     DimensionScale::original);
        if (!result) {
            outcome.privatePictureMet += result.error().code == platformfiles::fileReadLinkOfAnotherUser;
            continue;
        }
        if (widthOf(result.value()) == privateWidth) {
            ++outcome.privatePictureMet;
            outcome.published += userCanRead(other, result.value());
        }
        fs::remove(result.value());
    }
    return outcome;
}

constexpr int privateWidth = 24;

// A second user, and a folder that both may enter; skipped where this process cannot act as another user.
class ImageConverterAgainstAnotherUser : public testing::Test {
protected:
    void SetUp() override
    {
        const std::optional<uid_t> user = otherUser();
        if (!user)
            GTEST_SKIP() << "cannot act as another user here";
        m_other = *user;
        ASSERT_EQ(::chmod(m_folder.path().c_str(), 0755), 0);
    }

    // In a folder of a third user's that everyone may write, a link of the superuser's, the third user's and the
    // other user's own to `target`, named "superuser", "third" and "own" followed by `suffix`. Converts the picture
    // at each link followed by `beyond` as the other user, in a forked child, and tells of each result a line: the
    // link's name and what `describe` says of it.
    std::string convertThroughEachOwnersLink(const fs::path& target, const std::string& suffix, const fs::path& beyond,
                                             const std::function<std::string(const ConversionResult&)>& describe)
    {
        const fs::path folder = m_folder / "folder";
        fs::create_directory(folder);
        EXPECT_EQ(::chown(folder.c_str(), thirdUser, thirdUser), 0);
        EXPECT_EQ(::chmod(folder.c_str(), 0777), 0);
        const std::pair<std::string, uid_t> links[] = {
            {"superuser" + suffix, 0}, {"third" + suffix, thirdUser}, {"own" + suffix, m_other}};
        for (const auto& [name, owner] : links) {
            fs::create_symlink(target, folder / name);
            EXPECT_EQ(::lchown((folder / name).c_str(), owner, owner), 0);
        }
        const gid_t group = groupOf(m_other);
        const ForkedChildResult child = runInForkedChild([&](int report) {
            if (!becomeUser(m_other, group))
                _exit(2);
            for (const auto& link : links) {
                const fs::path path = beyond.empty() ? folder / link.first : folder / link.first / beyond;
                const ConversionResult result =
                    ImageConverter::convertFormat(path, OutputFormat::jpg, DimensionScale::original);
                const std::string line = link.first + " " + describe(result) + "\n";
                (void)!::write(report, line.data(), line.size());
            }
        });
        EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
        return child.report;
    }

    // A third user needs no account here: only the number owns things.
    static constexpr uid_t thirdUser = 4242;

    uid_t m_other = 0;
    TemporaryDirectory m_folder;
};

// The copy's permissions come from the very file that was read. In a folder of another user's, where the user's own
// link to their 0600 picture is followed, that user keeps exchanging the link with a picture of their own (0644):
// whichever of the two a conversion reads, its copy is no more readable than that file was.
TEST_F(ImageConverterAgainstAnotherUser, ACopyTakesThePermissionsOfTheFileItWasReadFromWhileNamesAreExchanged)
{
    const fs::path picture = makePrivatePicture(m_folder, privateWidth, 0600);
    const fs::path shared = m_folder / "shared";
    fs::create_directory(shared);
    const fs::path theirs = makeFixture(shared / "holiday.png", 8, 8, "PNG");
    const fs::path link = shared / "link";
    fs::create_symlink(picture, link);
    for (const fs::path& path : {shared, theirs})
        ASSERT_EQ(::chown(path.c_str(), m_other, groupOf(m_other)), 0) << path;
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0644), 0);

    const RaceOutcome outcome = convertWhileExchanging(m_other, theirs, link, privateWidth);
    EXPECT_GT(outcome.privatePictureMet, 0) << "no conversion read the private picture: the exchanges never met one";
    EXPECT_EQ(outcome.published, 0) << "of " << outcome.privatePictureMet << " copies of the private picture";
}

// The link followed is the link whose owner was checked. In the user's folder that everyone may write, another
// user keeps exchanging the user's own link (to a picture the user shares) with theirs to a picture that only the
// user's 0700 folder keeps from them: a conversion follows the user's link or refuses theirs, never copying the
// private picture beside them.
TEST_F(ImageConverterAgainstAnotherUser, TheLinkFollowedIsTheOneCheckedWhileLinksAreExchanged)
{
    const fs::path picture = makePrivatePicture(m_folder, privateWidth, 0644);
    const fs::path shown = makeFixture(m_folder / "shown.png", 8, 8, "PNG");
    const fs::path shared = m_folder / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const fs::path mine = shared / "holiday.png";
    fs::create_symlink(shown, mine);
    const fs::path theirs = shared / "link";
    fs::create_symlink(picture, theirs);
    ASSERT_EQ(::lchown(theirs.c_str(), m_other, groupOf(m_other)), 0);

    const RaceOutcome outcome = convertWhileExchanging(m_other, mine, theirs, privateWidth);
    EXPECT_GT(outcome.privatePictureMet, 0) << "no conversion met the other user's link: the exchanges never raced";
    EXPECT_EQ(outcome.published, 0) << "of " << outcome.privatePictureMet << " conversions that met it";
}

enum class LinkVerdict { followed, placedInSharedFolder, inAnotherUsersFolder };

platformfiles::Error refusal(LinkVerdict verdict, const std::string& name)
{
    if (verdict == LinkVerdict::placedInSharedFolder)
        return {platformfiles::fileErrorDomain, platformfiles::fileReadLinkOfAnotherUser,
                "The file \"" + name + "\" is a link that another user placed in a folder others can write, so it is "
                "not followed."};
    return {platformfiles::fileErrorDomain, platformfiles::fileReadLinkInAnotherUsersFolder,
            "The file \"" + name + "\" is another user's link, and its copy would land in a folder that another user "
            "owns, so it is not followed."};
}

// The copy of a followed link lands beside it. A link of another user is followed only in the user's own folder that
// no one else may write: elsewhere it may lead to a picture that only a private folder keeps from them, and its copy
// would land where they, or whoever owns or writes the folder, can read it. The user's own links are followed
// wherever they are.
TEST_F(ImageConverterAgainstAnotherUser, ALinkOfAnotherUserIsFollowedOnlyInTheUsersOwnFolderThatNoOneElseWrites)
{
    const struct {
        const char* name;
        bool folderOfOther;
        mode_t folderMode;
        bool linkOfOther;
        LinkVerdict verdict;
    } cases[] = {
        {"another user's link in the user's folder everyone writes", false, 0777, true,
         LinkVerdict::placedInSharedFolder},
        {"another user's link in the user's sticky folder", false, 01777, true, LinkVerdict::placedInSharedFolder},
        {"another user's link in the user's folder its group writes", false, 0770, true,
         LinkVerdict::placedInSharedFolder},
        {"another user's link in the user's folder only the user writes", false, 0755, true, LinkVerdict::followed},
        {"another user's link in the user's private folder", false, 0700, true, LinkVerdict::followed},
        {"the user's own link in the user's folder everyone writes", false, 0777, false, LinkVerdict::followed},
        {"the user's own link in another user's folder everyone writes", true, 0777, false, LinkVerdict::followed},
        {"the user's own link in another user's sticky folder", true, 01777, false, LinkVerdict::followed},
        {"the folder owner's link in their folder everyone writes", true, 0777, true,
         LinkVerdict::inAnotherUsersFolder},
        {"the folder owner's link in their sticky folder", true, 01777, true, LinkVerdict::inAnotherUsersFolder},
        {"the folder owner's link in their folder its group writes", true, 0770, true,
         LinkVerdict::inAnotherUsersFolder},
        {"the folder owner's link in their folder only they write", true, 0755, true,
         LinkVerdict::inAnotherUsersFolder},
    };
    const fs::path picture = makePrivatePicture(m_folder, 16, 0644);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = m_folder / "folder";
        fs::create_directory(folder);
        const fs::path link = folder / "holiday.png";
        fs::create_symlink(picture, link);
        const uid_t folderOwner = c.folderOfOther ? m_other : ::geteuid();
        const uid_t linkOwner = c.linkOfOther ? m_other : ::geteuid();
        ASSERT_EQ(::chown(folder.c_str(), folderOwner, groupOf(folderOwner)), 0);
        ASSERT_EQ(::lchown(link.c_str(), linkOwner, groupOf(linkOwner)), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        for (CompressionMode mode : allCases<CompressionMode>()) {
            const ConversionResult result =
                ImageConverter::convertImage(link, OutputFormat::jpg, mode, 0.9f, 50, DimensionScale::original);
            if (c.verdict == LinkVerdict::followed) {
                ASSERT_TRUE(result) << result.error().localizedDescription;
                EXPECT_EQ(widthOf(result.value()), 16);
                fs::remove(result.value());
                continue;
            }
            ASSERT_FALSE(result) << rawValue(mode) << ": copied to " << result.value();
            EXPECT_EQ(result.error(), refusal(c.verdict, "holiday.png"));
            EXPECT_EQ(namesIn(folder), (std::set<std::string>{"holiday.png"}));
        }
        fs::remove_all(folder);
    }
}

// In a folder of another user's that everyone may write, their link "trip.png" leads to the user's 0644 picture
// inside the user's 0700 folder. Its copy would land beside the link, readable by them: the link is refused and
// nothing is written there.
TEST_F(ImageConverterAgainstAnotherUser, TheFolderOwnersLinkToAPrivatePictureLeavesNoCopyInTheirFolder)
{
    const fs::path picture = makePrivatePicture(m_folder, privateWidth, 0644);
    ASSERT_FALSE(userCanRead(m_other, picture)) << "the picture is not private to begin with";
    const fs::path theirs = m_folder / "theirs";
    fs::create_directory(theirs);
    const fs::path link = theirs / "trip.png";
    fs::create_symlink(picture, link);
    for (const fs::path& path : {theirs, link})
        ASSERT_EQ(::lchown(path.c_str(), m_other, groupOf(m_other)), 0) << path;
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);

    const ConversionResult result = ImageConverter::convertFormat(link, OutputFormat::jpg, DimensionScale::original);
    if (result)
        ADD_FAILURE() << "copied to " << result.value() << ", which they "
                      << (userCanRead(m_other, result.value()) ? "can" : "cannot") << " read";
    else
        EXPECT_EQ(result.error(), refusal(LinkVerdict::inAnotherUsersFolder, "trip.png"));
    EXPECT_EQ(namesIn(theirs), (std::set<std::string>{"trip.png"}));
}

// The superuser's links are followed as the user's own: whatever they lead to, the superuser may read already. Run
// as another user ("nobody") in a forked child, in a folder of a third user's that everyone may write, where the
// third user's own link is not followed.
TEST_F(ImageConverterAgainstAnotherUser, TheSuperusersLinkIsFollowedWhereAnotherUsersIsNot)
{
    const fs::path picture = makeFixture(m_folder / "shown.png", 16, 8, "PNG");
    ASSERT_EQ(::chmod(picture.c_str(), 0644), 0);
    const std::string report = convertThroughEachOwnersLink(picture, ".png", {}, [](const ConversionResult& result) {
        return result ? std::string("followed") : std::to_string(result.error().code);
    });
    EXPECT_EQ(report, "superuser.png followed\nthird.png "
                          + std::to_string(platformfiles::fileReadLinkInAnotherUsersFolder) + "\nown.png followed\n");
}

// The system's codecs, with `hook` run once, by whichever encoding comes first: after the source has been read and
// before anything is written.
ImageCodecs codecsRunningOnceBeforeTheFirstEncoding(std::function<void()> hook)
{
    auto once = std::make_shared<std::once_flag>();
    auto runHook = [once, hook = std::move(hook)] { std::call_once(*once, hook); };
    ImageCodecs codecs = ImageCodecs::system();
    codecs.prepareQualityEncoder = {};
    codecs.encode = [runHook, encode = codecs.encode](const Bitmap& image, UniformType type,
                                                      std::optional<float> quality) {
        runHook();
        return encode(image, type, quality);
    };
    codecs.encodeWithin = [runHook, encodeWithin = codecs.encodeWithin](const Bitmap& image, UniformType type,
                                                                        std::optional<float> quality, int64_t limit) {
        runHook();
        return encodeWithin(image, type, quality, limit);
    };
    return codecs;
}

// The copy is written into the folder its picture was read from, held open since the links on its way were checked.
// In a folder of another user's that everyone may write, the user's own link "dirlink" leads to the user's private
// folder. Once the picture has been read, and before its copy is written, the other user puts a link of theirs to a
// folder of theirs in its place (as `mv -T` does): the copy lands beside the picture, never in their folder.
TEST_F(ImageConverterAgainstAnotherUser, ACopyLandsInTheFolderItsPictureWasReadFromWhenALinkOnItsWayIsSwapped)
{
    const fs::path picture = makePrivatePicture(m_folder, privateWidth, 0644);
    const fs::path home = picture.parent_path();
    const fs::path shared = m_folder / "shared";
    const fs::path theirs = m_folder / "theirs";
    for (const fs::path& folder : {shared, theirs}) {
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), m_other, groupOf(m_other)), 0);
    }
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const fs::path dirlink = shared / "dirlink";
    const gid_t group = groupOf(m_other);
    const auto swapInTheirLink = [&] {
        const ForkedChildResult swap = runInForkedChild([&](int report) {
            const fs::path staged = shared / ".dirlink";
            if (becomeUser(m_other, group) && ::symlink(theirs.c_str(), staged.c_str()) == 0
                && ::rename(staged.c_str(), dirlink.c_str()) == 0)
                (void)!::write(report, "swapped", 7);
        });
        EXPECT_EQ(swap.report, "swapped");
    };
    for (CompressionMode mode : allCases<CompressionMode>()) {
        SCOPED_TRACE(rawValue(mode));
        fs::remove(dirlink);
        fs::create_symlink(home, dirlink);
        const ConversionResult result =
            ImageConverter::convertImage(dirlink / "private.png", OutputFormat::png, mode, 1.0f, 500,
                                         DimensionScale::original, codecsRunningOnceBeforeTheFirstEncoding(swapInTheirLink));
        ASSERT_EQ(fs::read_symlink(dirlink), theirs) << "the link was not swapped";
        EXPECT_EQ(namesIn(theirs), std::set<std::string>{}) << "the copy went to their folder";
        ASSERT_TRUE(result) << result.error().localizedDescription;
        EXPECT_EQ(namesIn(home), (std::set<std::string>{"private.png", "private_converted.png"}));
        EXPECT_EQ(widthOf(home / "private_converted.png"), privateWidth);
        fs::remove(home / "private_converted.png");
    }
}

// Every link on the way to a picture is held to the rule, not only the last: a link to a folder is followed as a
// link to the picture would be. Run as another user ("nobody") in a forked child, in a folder of a third user's that
// everyone may write: the superuser's link and the user's own lead to the picture's folder, and its copy is made
// there; the third user's is refused, naming it, and nothing is written.
TEST_F(ImageConverterAgainstAnotherUser, ALinkToAFolderOnThePicturesWayIsHeldToTheSameRule)
{
    const fs::path pictures = m_folder / "pictures";
    fs::create_directory(pictures);
    makeFixture(pictures / "shown.png", 16, 8, "PNG");
    ASSERT_EQ(::chown(pictures.c_str(), m_other, groupOf(m_other)), 0);
    const std::string report =
        convertThroughEachOwnersLink(pictures, "", "shown.png", [](const ConversionResult& result) {
            return result ? result.value().filename().string() : result.error().localizedDescription;
        });
    EXPECT_EQ(report, "superuser shown.jpg\nthird " + refusal(LinkVerdict::inAnotherUsersFolder, "third")
                          .localizedDescription + "\nown shown 2.jpg\n");
    EXPECT_EQ(namesIn(pictures), (std::set<std::string>{"shown.png", "shown.jpg", "shown 2.jpg"}));
}

TEST(ImageConverterEndToEnd, RefusesBadInputsWithErrorOneOrTwoAndLeavesNoFileBehind)
{
    TemporaryDirectory folder;
    const fs::path zeroBytes = folder / "empty.jpg";
    writeBytes(zeroBytes, {});
    const fs::path garbage = folder / "garbage.png";
    writeBytes(garbage, std::vector<uint8_t>(5000, 0x5A));
    const fs::path whole = makeFixture(folder / "whole.jpg", 200, 200, "JPEG");
    std::vector<uint8_t> bytes = readBytes(whole);
    bytes.resize(bytes.size() / 2);
    const fs::path truncated = folder / "truncated.jpg";
    writeBytes(truncated, bytes);
    const fs::path directory = folder / "album.png";
    fs::create_directory(directory);
    fs::remove(whole);
    const std::set<std::string> before = namesIn(folder.path());

    for (const fs::path& source : {zeroBytes, garbage, truncated, directory}) {
        for (CompressionMode mode : allCases<CompressionMode>()) {
            ConversionResult result =
                ImageConverter::convertImage(source, OutputFormat::jpg, mode, 0.8f, 50, DimensionScale::original);
            ASSERT_FALSE(result) << source;
            EXPECT_EQ(result.error().domain, "Vemblark");
            const std::string name = source.filename().string();
            if (result.error().code == 1) {
                EXPECT_EQ(result.error().localizedDescription, "Failed to read image at " + name);
            } else if (result.error().code == 2) {
                EXPECT_EQ(result.error().localizedDescription, "Could not decode image pixels from " + name);
            } else {
                ADD_FAILURE() << source << " gave error " << result.error().code;
            }
        }
    }
    EXPECT_EQ(namesIn(folder.path()), before);
}

TEST(ImageConverterEndToEnd, ReportsAFullDiskAndLeavesOnlyTheSourceBehind)
{
    TemporaryDirectory folder;
    // One flat colour: the PNG is a few hundred bytes.
    const fs::path fixture = folder / "fixture.png";
    ASSERT_EQ(runPython("import sys\nfrom PIL import Image\nImage.new('RGB', (100, 100), (200, 100, 50)).save(sys.argv[1])\n",
                        shellQuoted(fixture))
                  .exitCode,
              0);
    const fs::path volume = folder / "volume";
    fs::create_directory(volume);
    // A 100 by 100 BMP takes 30 KB; the 16 KB volume holds the 4 KB source and not much more.
    for (CompressionMode mode : allCases<CompressionMode>()) {
        const std::optional<std::string> report = runWithSmallVolume(
            volume, 16, false, [&] { fs::copy_file(fixture, volume / "photo.png"); },
            [&] {
                ConversionResult result = ImageConverter::convertImage(volume / "photo.png", OutputFormat::bmp, mode,
                                                                       1.0f, 100, DimensionScale::original);
                std::ostringstream report;
                report << (result ? "written" : result.error().domain) << " " << (result ? 0 : result.error().code);
                for (const std::string& name : namesIn(volume))
                    report << " " << name;
                return report.str();
            });
        if (!report)
            GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(*report, std::string(platformfiles::fileErrorDomain) + " 640 photo.png") << rawValue(mode);
    }
}

// Phones over MTP, cloud and archive mounts and other FUSE file systems have no flags to rename(2), and many no hard
// links either: they refuse a rename flag with EINVAL and link() with EPERM, here as there. The parameter: whether
// the mount makes hard links.
class ImageConverterOnAMountWithoutRenameFlags : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (!m_mount.isMounted())
            GTEST_SKIP() << m_mount.whyNot();
    }

    fs::path folder() const { return m_mountPoint.path(); }
    fs::path backingFolder() const { return m_backing.path(); }

private:
    TemporaryDirectory m_backing;
    TemporaryDirectory m_mountPoint;
    FuseMount m_mount{m_backing.path(), m_mountPoint.path(), {.hardLinks = GetParam(), .renameFlags = false}};
};

TEST_P(ImageConverterOnAMountWithoutRenameFlags, ConvertsBesideTheSourceUnderAFreeNameAndReplacesNothing)
{
    const fs::path source = makeFixture(folder() / "photo.png", 64, 48, "PNG");
    const std::vector<uint8_t> someoneElses{'t', 'a', 'k', 'e', 'n'};
    writeBytes(folder() / "photo.jpg", someoneElses);
    const struct {
        OutputFormat format;
        CompressionMode mode;
        const char* written;
    } cases[] = {
        {OutputFormat::jpg, CompressionMode::quality, "photo 2.jpg"},
        {OutputFormat::jpg, CompressionMode::targetKB, "photo 3.jpg"},
        {OutputFormat::png, CompressionMode::quality, "photo_converted.png"},
        {OutputFormat::png, CompressionMode::targetKB, "photo_converted 2.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << rawValue(c.format) << " " << rawValue(c.mode));
        const ConversionResult result =
            ImageConverter::convertImage(source, c.format, c.mode, 0.9f, 500, DimensionScale::original);
        ASSERT_TRUE(result) << result.error().localizedDescription;
        EXPECT_EQ(result.value(), folder() / c.written);
    }
    EXPECT_EQ(readBytes(folder() / "photo.jpg"), someoneElses);
    // No temporary file is left beside them.
    EXPECT_EQ(namesIn(folder()), (std::set<std::string>{"photo.png", "photo.jpg", "photo 2.jpg", "photo 3.jpg",
                                                        "photo_converted.png", "photo_converted 2.png"}));
    for (const auto& c : cases) {
        const std::optional<DecodedImage> decoded = decodeWithPil(folder() / c.written);
        ASSERT_TRUE(decoded) << c.written;
        EXPECT_EQ(decoded->width, 64) << c.written;
        EXPECT_EQ(decoded->height, 48) << c.written;
    }
}

// A copy that cannot be written whole is removed, not left partial, also where it is written under its own name.
TEST_P(ImageConverterOnAMountWithoutRenameFlags, AnOutputThatCannotBeWrittenWholeLeavesNoFile)
{
    const fs::path source = makeFixture(folder() / "photo.png", 64, 48, "PNG");
    for (CompressionMode mode : allCases<CompressionMode>()) {
        // A 64 by 48 BMP takes 9 KB, past a file size limit of 4 KB.
        const ForkedChildResult child = runInForkedChild([&](int report) {
            const rlimit limit{4096, 4096};
            if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(2);
            const ConversionResult result =
                ImageConverter::convertImage(source, OutputFormat::bmp, mode, 1.0f, 500, DimensionScale::original);
            const std::string code = result ? "written" : std::to_string(result.error().code);
            (void)!::write(report, code.data(), code.size());
        });
        EXPECT_EQ(child.report, std::to_string(platformfiles::fileWriteTooLarge)) << rawValue(mode);
        EXPECT_EQ(namesIn(folder()), (std::set<std::string>{"photo.png"})) << rawValue(mode);
    }
}

// Makes a folder refuse new files while it lives: by its mode, or, for the superuser, whom modes do not bind, as
// immutable. `refuses()` is false where the file system has no immutable folders.
class FolderRefusingNewFiles {
public:
    // `shown` is the folder as the test reaches it; `backing`, where the superuser's file system keeps it.
    FolderRefusingNewFiles(const fs::path& shown, const fs::path& backing)
        : m_shown(shown), m_backing(backing), m_refuses(change(true))
    {
    }
    ~FolderRefusingNewFiles()
    {
        if (m_refuses)
            change(false);
    }
    bool refuses() const { return m_refuses; }

private:
    bool change(bool refuse) const
    {
        if (::geteuid() != 0) {
            fs::permissions(m_shown, fs::perms::owner_write,
                            refuse ? fs::perm_options::remove : fs::perm_options::add);
            return true;
        }
        const int descriptor = ::open(m_backing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        bool changed = descriptor >= 0 && ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
        flags = refuse ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        changed = changed && ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
        if (descriptor >= 0)
            ::close(descriptor);
        return changed;
    }

    fs::path m_shown;
    fs::path m_backing;
    bool m_refuses;
};

// A folder that takes no new file is told as such there too, not as a missing feature of the file system.
TEST_P(ImageConverterOnAMountWithoutRenameFlags, AFolderThatRefusesNewFilesIsToldAsSuch)
{
    const fs::path source = makeFixture(folder() / "photo.png", 64, 48, "PNG");
    {
        const FolderRefusingNewFiles refusing(folder(), backingFolder());
        if (!refusing.refuses())
            GTEST_SKIP() << "this file system has no immutable folders";
        for (CompressionMode mode : allCases<CompressionMode>()) {
            const ConversionResult result =
                ImageConverter::convertImage(source, OutputFormat::jpg, mode, 0.9f, 500, DimensionScale::original);
            ASSERT_FALSE(result) << rawValue(mode);
            EXPECT_EQ(result.error().localizedDescription,
                      "You don't have permission to save the file \"photo.jpg\" in this folder.")
                << rawValue(mode);
        }
    }
    EXPECT_EQ(namesIn(folder()), (std::set<std::string>{"photo.png"}));
}

INSTANTIATE_TEST_SUITE_P(HardLinks, ImageConverterOnAMountWithoutRenameFlags, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Made" : "Refused"; });

// How a PNG or TIFF file stores its pixels: "png <bit depth> <colour type>" or
// "tiff <bits per sample> <samples per pixel> <photometric interpretation>", read from the file's own header.
std::string storageOf(const fs::path& file)
{
    return runCommand("/usr/bin/python3 -c \"\n"
                      "import struct, sys\n"
                      "d = open(sys.argv[1], 'rb').read()\n"
                      "if d[:4] == b'\\x89PNG':\n"
                      "    print('png', d[24], d[25]); sys.exit()\n"
                      "e = '<' if d[:2] == b'II' else '>'\n"
                      "at = struct.unpack(e + 'I', d[4:8])[0]\n"
                      "tags = {}\n"
                      "for i in range(struct.unpack(e + 'H', d[at:at + 2])[0]):\n"
                      "    entry = d[at + 2 + 12 * i:at + 14 + 12 * i]\n"
                      "    tag, kind, count = struct.unpack(e + 'HHI', entry[:8])\n"
                      "    where = entry[8:] if count * 2 <= 4 else d[struct.unpack(e + 'I', entry[8:])[0]:]\n"
                      "    tags[tag] = struct.unpack(e + 'H', where[:2])[0]\n"
                      "print('tiff', tags[258], tags.get(277, 1), tags[262])\n"
                      "\" " + shellQuoted(file))
        .output;
}

// Every sample at 16 bits as ImageMagick reads it, so a lost bit of depth shows.
std::string samplesOf(const fs::path& file)
{
    return runCommand(imageMagickConvert + " " + shellQuoted(file) + " -depth 16 RGBA:- | md5sum").output;
}

struct LosslessCase {
    std::string name;
    std::string fixture; // writes "source.<extension>" in the folder
    std::string sourceName;
    std::string sourceStorage; // empty for a JPEG source
    OutputFormat format;
    std::string outputStorage;
    bool samplesCompared;
};

void PrintTo(const LosslessCase& lossless, std::ostream* out)
{
    *out << lossless.name;
}

const std::string gradient = "convert -size 64x48 gradient:'#102030-#f0e0d0' -depth 16 ";
const std::string pilNoise = "/usr/bin/python3 -c \"\nimport random\nfrom PIL import Image\nrandom.seed(3)\n"
                             "im = Image.new('L', (96, 64))\n"
                             "im.putdata([(x * 2 + y + random.randint(0, 12)) % 256 for y in range(64) for x in range(96)])\n";

class LosslessOutput : public ::testing::TestWithParam<LosslessCase> {};

TEST_P(LosslessOutput, KeepsTheDepthGreyAndPaletteOfTheSource)
{
    const LosslessCase& lossless = GetParam();
    TemporaryDirectory folder;
    ASSERT_EQ(runCommand("cd " + shellQuoted(folder.path()) + " && " + lossless.fixture).exitCode, 0);
    const fs::path source = folder / lossless.sourceName;
    if (!lossless.sourceStorage.empty()) {
        ASSERT_EQ(storageOf(source), lossless.sourceStorage + "\n") << "the fixture is not what the case needs";
    }

    ConversionResult result = ImageConverter::convertFormat(source, lossless.format, DimensionScale::original);
    ASSERT_TRUE(result) << result.error().localizedDescription;
    EXPECT_EQ(storageOf(result.value()), lossless.outputStorage + "\n");
    if (lossless.samplesCompared) {
        EXPECT_EQ(samplesOf(result.value()), samplesOf(source));
    }
    // Grey and palette sources come out about as small as they went in, not as RGB.
    if (lossless.format == OutputFormat::png && lossless.sourceStorage.starts_with("png 8")) {
        EXPECT_LT(fs::file_size(result.value()), fs::file_size(source) * 5 / 4);
    }
}

const LosslessCase losslessCases[] = {
    {"Rgb16PngToPng", gradient + "PNG48:source.png", "source.png", "png 16 2", OutputFormat::png, "png 16 2", true},
    {"Rgba16PngToTiff", gradient + "-alpha set -channel A -evaluate set 60% +channel PNG64:source.png", "source.png",
     "png 16 6", OutputFormat::tiff, "tiff 16 4 2", true},
    {"Rgb16TiffToPng", gradient + "-compress zip TIFF:source.tif", "source.tif", "tiff 16 3 2", OutputFormat::png,
     "png 16 2", true},
    {"Rgb16TiffToTiff", gradient + "-compress zip TIFF:source.tif", "source.tif", "tiff 16 3 2", OutputFormat::tiff,
     "tiff 16 3 2", true},
    {"Grey16PngToPng", gradient + "-colorspace Gray PNG:source.png", "source.png", "png 16 0", OutputFormat::png,
     "png 16 0", true},
    {"GreyPngToPng", pilNoise + "im.save('source.png')\"", "source.png", "png 8 0", OutputFormat::png, "png 8 0", true},
    {"GreyPngToTiff", pilNoise + "im.save('source.png')\"", "source.png", "png 8 0", OutputFormat::tiff, "tiff 8 1 1",
     true},
    {"PalettePngToPng", pilNoise + "im.quantize(7).save('source.png')\"", "source.png", "png 4 3", OutputFormat::png,
     "png 4 3", true},
    {"WidePalettePngToPng", pilNoise + "im.quantize(200).save('source.png')\"", "source.png", "png 8 3",
     OutputFormat::png, "png 8 3", true},
    {"GreyJpegToPng", pilNoise + "im.save('source.jpg', quality=90)\"", "source.jpg", "", OutputFormat::png, "png 8 0",
     false},
};
INSTANTIATE_TEST_SUITE_P(Sources, LosslessOutput, ::testing::ValuesIn(losslessCases),
                         [](const auto& info) { return info.param.name; });

} // namespace
