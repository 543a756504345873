#include "Services/HandedOverFiles.h"

#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

constexpr std::string_view pngStart("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
constexpr std::string_view jpegStart("\xFF\xD8\xFF\xE0\0\x10JFIF", 10);

} // namespace

TEST(HandedOverFiles, AFolderBecomesTheImagesDirectlyInsideItAndFilesStayAsTheyAre)
{
    TemporaryDirectory folder;
    const fs::path holiday = folder / "Holiday";
    fs::create_directories(holiday / "Later");
    write(holiday / "b.photo", jpegStart); // recognised by its content, not its name
    write(holiday / "a.png", pngStart);
    write(holiday / "notes.png", "not an image");
    write(holiday / "Later" / "c.png", pngStart);
    write(folder / "notes.txt", "a file handed over on its own is kept");

    const HandedOverFiles taken = takeHandedOverFiles({folder / "notes.txt", holiday});
    EXPECT_EQ(taken.files, (std::vector<fs::path>{folder / "notes.txt", holiday / "a.png", holiday / "b.photo"}));
    EXPECT_TRUE(taken.refusedFolders.empty());
    EXPECT_TRUE(taken.refusalMessage().isEmpty());
}

TEST(HandedOverFiles, AFolderWithoutImagesIsRefusedWithAMessageNamingIt)
{
    TemporaryDirectory folder;
    fs::create_directories(folder / "Empty");
    fs::create_directories(folder / "Texts" / "Deeper");
    write(folder / "Texts" / "readme.txt", "text");
    write(folder / "Texts" / "Deeper" / "a.png", pngStart);
    write(folder / "a.png", pngStart);

    const HandedOverFiles taken = takeHandedOverFiles({folder / "Empty", folder / "a.png", folder / "Texts/"});
    EXPECT_EQ(taken.files, std::vector<fs::path>{folder / "a.png"});
    EXPECT_EQ(taken.refusedFolders, (std::vector<fs::path>{folder / "Empty", folder / "Texts/"}));
    EXPECT_EQ(taken.refusalMessage().toStdString(), "No images found directly inside \"Empty\", \"Texts\".");
}
