#include "RDCrashReporter/Source/Async/RDCrashAsyncImageList.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncSymbols.h"

#include "Support/MachOFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <gnu/libc-version.h>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using IntList = rdcrash::async::async_list<int>;

std::vector<int> values(const IntList& list) {
    std::vector<int> result;
    for (const IntList::node* node = list.next(nullptr); node != nullptr; node = list.next(node)) {
        result.push_back(node->value);
    }
    return result;
}

TEST(AsyncList, NodeRemovedWhileReadIsKeptAndReusedByTheNextAppend) {
    IntList list;
    ASSERT_TRUE(list.nasync_append(1));
    ASSERT_TRUE(list.nasync_append(2));
    ASSERT_TRUE(list.nasync_append(3));
    ASSERT_TRUE(list.nasync_append(4));
    IntList::node* second = list.next(list.next(nullptr));
    IntList::node* third = list.next(second);

    list.set_reading(true);
    EXPECT_FALSE(list.nasync_remove_node(second));
    EXPECT_FALSE(list.nasync_remove_node(third));
    // A reader standing on a removed node still walks on into the live list.
    EXPECT_EQ(list.next(third)->value, 4);
    list.set_reading(false);
    EXPECT_EQ(values(list), (std::vector<int>{1, 4}));

    ASSERT_TRUE(list.nasync_append(5));
    ASSERT_TRUE(list.nasync_append(6));
    EXPECT_EQ(values(list), (std::vector<int>{1, 4, 5, 6}));
    // Both kept nodes were reused, the most recently removed first.
    EXPECT_EQ(list.next(list.next(list.next(nullptr))), third);
    EXPECT_EQ(list.next(third), second);

    IntList::node stranger;
    EXPECT_FALSE(list.nasync_remove_node(&stranger));
    EXPECT_EQ(values(list), (std::vector<int>{1, 4, 5, 6}));
    EXPECT_TRUE(list.nasync_remove_node(list.next(nullptr)));
    EXPECT_EQ(values(list), (std::vector<int>{4, 5, 6}));
}

class ImageList : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(rdcrash_nasync_image_list_init(&m_list, rdcrash_async_task_self()), RDCRASH_ERR_NONE); }
    void TearDown() override { rdcrash_nasync_image_list_free(&m_list); }

    std::vector<std::string> names() {
        std::vector<std::string> result;
        rdcrash_async_image_list_set_reading(&m_list, true);
        for (rdcrash_async_image* image = rdcrash_async_image_list_next(&m_list, nullptr); image != nullptr;
             image = rdcrash_async_image_list_next(&m_list, image)) {
            result.emplace_back(rdcrash_async_image_name(image));
        }
        rdcrash_async_image_list_set_reading(&m_list, false);
        return result;
    }

    rdcrash_async_image_list m_list;
};

TEST_F(ImageList, SynchronisedListFindsTheImagesHoldingCode) {
    rdcrash_nasync_image_list_sync_loaded(&m_list);
    const std::vector<std::string> listed = names();
    ASSERT_GE(listed.size(), 3U);
    EXPECT_EQ(listed.front(), std::filesystem::read_symlink("/proc/self/exe").string());

    rdcrash_async_image_list_set_reading(&m_list, true);
    const auto ownCode = reinterpret_cast<std::uintptr_t>(&rdcrash_nasync_image_list_sync_loaded);
    rdcrash_async_image* own = rdcrash_async_image_containing_address(&m_list, ownCode);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(std::string(rdcrash_async_image_name(own)), listed.front());
    rdcrash_async_image* libc =
        rdcrash_async_image_containing_address(&m_list, reinterpret_cast<std::uintptr_t>(&gnu_get_libc_version));
    ASSERT_NE(libc, nullptr);
    EXPECT_NE(std::string(rdcrash_async_image_name(libc)).find("libc.so"), std::string::npos);
    EXPECT_EQ(rdcrash_async_image_containing_address(&m_list, 16), nullptr);
    rdcrash_async_image_list_set_reading(&m_list, false);

    // A second pass with the loader unchanged changes nothing.
    rdcrash_nasync_image_list_sync_loaded(&m_list);
    EXPECT_EQ(names(), listed);
}

TEST_F(ImageList, HoldsImagesOfEitherKindTaggedByTheirMagic) {
    const auto vdso = static_cast<std::uint64_t>(getauxval(AT_SYSINFO_EHDR));
    LoadedMachO machO("symbols-arm64", LoadedMachO::Placement::Anywhere);
    ASSERT_TRUE(machO.loaded());
    ASSERT_EQ(rdcrash_nasync_image_list_append(&m_list, vdso, "vdso"), RDCRASH_ERR_NONE);
    ASSERT_EQ(rdcrash_nasync_image_list_append(&m_list, machO.header(), "symbols"), RDCRASH_ERR_NONE);

    rdcrash_async_image_list_set_reading(&m_list, true);
    rdcrash_async_image* found = rdcrash_async_image_containing_address(&m_list, machO.header() + 0x300);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->kind, RDCRASH_ASYNC_IMAGE_MACHO);
    EXPECT_EQ(rdcrash_async_image_header_address(found), machO.header());
    found = rdcrash_async_image_containing_address(&m_list, vdso + 1);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->kind, RDCRASH_ASYNC_IMAGE_ELF);
    rdcrash_async_image_list_set_reading(&m_list, false);

    // A Mach-O header without a __TEXT segment is left out.
    std::memcpy(machO.bytes() + 32 + 72 + 8, "__TEXX", 6);
    EXPECT_EQ(rdcrash_nasync_image_list_append(&m_list, machO.header(), "broken"), RDCRASH_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(names(), (std::vector<std::string>{"vdso", "symbols"}));
}

TEST_F(ImageList, UnreadableImagesAreLeftOutAndUnknownRemovalsChangeNothing) {
    const auto vdso = static_cast<std::uint64_t>(getauxval(AT_SYSINFO_EHDR));
    ASSERT_EQ(rdcrash_nasync_image_list_append(&m_list, vdso, "vdso"), RDCRASH_ERR_NONE);
    const std::uint8_t garbage[64] = {1, 2, 3, 4};
    EXPECT_EQ(rdcrash_nasync_image_list_append(&m_list, reinterpret_cast<std::uintptr_t>(garbage), "garbage"),
              RDCRASH_ERR_INVALID_ARGUMENT);
    EXPECT_NE(rdcrash_nasync_image_list_append(&m_list, 0, "nothing"), RDCRASH_ERR_NONE);
    rdcrash_nasync_image_list_remove(&m_list, vdso + 1);
    EXPECT_EQ(names(), std::vector<std::string>{"vdso"});

    // Removed while a reader walks: the reader's image stays readable.
    rdcrash_async_image_list_set_reading(&m_list, true);
    rdcrash_async_image* held = rdcrash_async_image_list_next(&m_list, nullptr);
    rdcrash_nasync_image_list_remove(&m_list, vdso);
    EXPECT_STREQ(rdcrash_async_image_name(held), "vdso");
    EXPECT_EQ(rdcrash_async_image_list_next(&m_list, held), nullptr);
    rdcrash_async_image_list_set_reading(&m_list, false);
    EXPECT_TRUE(names().empty());
}

TEST_F(ImageList, ReadersWalkSafelyWhileAnotherThreadLoadsAndUnloadsLibraries) {
    rdcrash_nasync_image_list_sync_loaded(&m_list);
    const auto ownCode = reinterpret_cast<std::uintptr_t>(&rdcrash_nasync_image_list_sync_loaded);
    std::atomic<bool> done{false};
    std::thread loader([&] {
        for (int round = 0; round < 150; round++) {
            void* plugin = dlopen(TEST_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(plugin, nullptr) << dlerror();
            rdcrash_nasync_image_list_sync_loaded(&m_list);
            dlclose(plugin);
            rdcrash_nasync_image_list_sync_loaded(&m_list);
        }
        done = true;
    });

    int walks = 0;
    while (!done || walks == 0) {
        rdcrash_async_image_list_set_reading(&m_list, true);
        bool sawOwn = false;
        for (rdcrash_async_image* image = rdcrash_async_image_list_next(&m_list, nullptr); image != nullptr;
             image = rdcrash_async_image_list_next(&m_list, image)) {
            std::uint8_t magic[4] = {};
            // The image may be unloaded at this moment: the copy fails instead of faulting.
            (void)rdcrash_async_task_memcpy(rdcrash_async_task_self(), rdcrash_async_image_header_address(image), 0,
                                            magic, sizeof magic);
            sawOwn = sawOwn || rdcrash_async_image_contains_address(image, ownCode);
        }
        rdcrash_async_image_list_set_reading(&m_list, false);
        EXPECT_TRUE(sawOwn);
        walks++;
    }
    loader.join();
    for (const std::string& name : names()) {
        EXPECT_EQ(name.find("rdcrash_test_plugin"), std::string::npos);
    }
}

void recordName(std::uint64_t, const char* name, void* context) {
    *static_cast<std::string*>(context) = name;
}

// At crash time the list is brought in step with the loader's own records: a library loaded since the last
// synchronisation is walked (and its functions named), one unloaded since is passed over; the next synchronisation
// lists the same images for good.
TEST_F(ImageList, CrashTimeRefreshWalksLibrariesLoadedSinceAndPassesOverUnloadedOnes) {
    const std::string plugin = std::filesystem::canonical(TEST_PLUGIN_PATH).string();
    const auto listings = [&] {
        const std::vector<std::string> listed = names();
        return std::count_if(listed.begin(), listed.end(), [&](const std::string& name) {
            return std::filesystem::weakly_canonical(name) == plugin;
        });
    };
    rdcrash_nasync_image_list_sync_loaded(&m_list);
    const std::vector<std::string> before = names();
    void* library = dlopen(TEST_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto answer = reinterpret_cast<std::uintptr_t>(dlsym(library, "rdcrash_test_plugin_answer"));
    EXPECT_EQ(listings(), 0);
    const auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
    };
    const auto descriptorsBefore = openDescriptors();

    rdcrash_async_image_list_refresh(&m_list);
    EXPECT_EQ(listings(), 1);
    rdcrash_async_image_list_set_reading(&m_list, true);
    const rdcrash_async_image* late = rdcrash_async_image_containing_address(&m_list, answer);
    std::string named;
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(rdcrash_async_find_symbol(late, RDCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE, nullptr, answer, recordName,
                                        &named),
              RDCRASH_ERR_NONE);
    rdcrash_async_image_list_set_reading(&m_list, false);
    EXPECT_EQ(named, "rdcrash_test_plugin_answer");

    rdcrash_nasync_image_list_sync_loaded(&m_list);
    EXPECT_EQ(listings(), 1);
    // No file the late image was named from is left open.
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
    dlclose(library);
    rdcrash_async_image_list_refresh(&m_list);
    EXPECT_EQ(names(), before);
    rdcrash_nasync_image_list_sync_loaded(&m_list);
    EXPECT_EQ(names(), before);
}

// A crash may come while another thread brings the list in step with the loader: the refresh then reads the marks
// of images being appended, and must find each image whole the moment it is linked. ThreadSanitizer reports a
// half-made entry here even where timing hides it.
TEST_F(ImageList, CrashTimeRefreshWhileAnotherThreadSynchronisesFindsEveryLinkedImageWhole) {
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    rdcrash_nasync_image_list_sync_loaded(&m_list);
    std::atomic<bool> done{false};
    std::thread loader([&] {
        for (int round = 0; round < 100; round++) {
            void* library = dlopen(TEST_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
            if (library == nullptr) {
                // Not an ASSERT: the refreshing loop below waits for `done`.
                ADD_FAILURE() << dlerror();
                break;
            }
            rdcrash_nasync_image_list_sync_loaded(&m_list);
            dlclose(library);
            rdcrash_nasync_image_list_sync_loaded(&m_list);
        }
        done = true;
    });
    int refreshes = 0;
    while (!done || refreshes == 0) {
        rdcrash_async_image_list_refresh(&m_list);
        const std::vector<std::string> listed = names();
        EXPECT_EQ(std::count(listed.begin(), listed.end(), program), 1) << ::testing::PrintToString(listed);
        refreshes++;
    }
    loader.join();
}

// The loader's records live on the heap, which a crash may have damaged: when their chain breaks off, the libraries
// it no longer reaches cannot be told from unloaded ones, and are still walked.
TEST_F(ImageList, CrashTimeRefreshKeepsEveryLibraryWhenTheLoadersChainBreaksOff) {
    const pid_t child = fork();
    if (child == 0) {
        // The list reads the task it was made for: this process.
        rdcrash_nasync_image_list_free(&m_list);
        if (rdcrash_nasync_image_list_init(&m_list, rdcrash_async_task_self()) != RDCRASH_ERR_NONE) {
            _exit(2);
        }
        rdcrash_nasync_image_list_sync_loaded(&m_list);
        const std::vector<std::string> synchronised = names();
        // The program's own record leads on to an unmapped page.
        _r_debug.r_map->l_next = reinterpret_cast<link_map*>(8);
        rdcrash_async_image_list_refresh(&m_list);
        _exit(synchronised.size() < 3 ? 3 : names() == synchronised ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

} // namespace
