/*
 * Checks the property sets that a RoreDedContext hands out: the static one for application, device
 * and operating system, the dynamic one for locale, time zone, screen and network, and the smaller
 * library and person sets. The fixture gives each test a temporary folder for the system's fact
 * files and a guard for environment variables, so a test controls what the context finds.
 * Application information is shared by the whole process, so the fixture saves it before a test
 * and puts it back afterwards. Static and library properties are fixed at their first reading, so
 * a test must set their inputs before that, while dynamic ones are read anew on each call.
 */
#include "RoreDed/Context/RoreDedContext.h"
#include "RoreDed/Network/Reachability.h"
#include "RoreDed/RoreDedLibraryInfo.h"
#include "RoreDed/Support/Command.h"
#include "RoreDed/Utils/RoreDedBundleInfo.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace {

// Sets environment variables for one test and puts the previous values back afterwards.
class ScopedEnvironment {
public:
    // A null value removes the variable, which is a different state from setting it to an empty
    // string.
    void set(const char* name, const char* value)
    {
        // Only the value from before the first change is kept. The locale test sets LC_ALL once
        // per case, and saving every time would restore one of the test's own values.
        if (!m_saved.contains(name)) {
            const char* previous = std::getenv(name);
            // The text is copied because the pointer from getenv may stop being valid once the
            // environment changes. An empty optional records that the variable was not set at all.
            m_saved[name] = previous ? std::optional<std::string>(previous) : std::nullopt;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Restoring in the destructor means that it also happens when a test returns early or throws.
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : m_saved) {
            // A variable that was absent before is removed again, since an empty value would still
            // count as existing.
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    // The value before the test for each name touched, with nullopt for a variable that did not
    // exist.
    std::map<std::string, std::optional<std::string>> m_saved;
};

class Context : public ::testing::Test {
protected:
    void SetUp() override { m_previousInfo = RoreDedApplicationInfo::current(); }
    // Without this the name and version set by one test would show up in the next one that reads
    // them.
    void TearDown() override { RoreDedApplicationInfo::setCurrent(m_previousInfo); }

    // Creates the parent folder first, because ofstream does not create folders and would silently
    // write nothing. The stream is a temporary that closes at the end of its statement, so the
    // contents are in the file before a context reads it.
    static void writeFile(const fs::path& file, const std::string& contents)
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << contents;
    }
    // Paths where nothing exists, so only what a test writes is found.
    SystemFactPaths emptyPaths() const
    {
        // The values are matched by position: DMI folder, os-release, localtime link, time zone
        // file. Swapping two would compile, as all four are paths.
        return {folder / "dmi", folder / "os-release", folder / "localtime", folder / "timezone"};
    }

    // GoogleTest makes a new fixture object for each test, so files written by one test are not
    // there for the next.
    TemporaryDirectory folder;
    ScopedEnvironment environment;

private:
    RoreDedApplicationInfo m_previousInfo;
};

TEST_F(Context, StaticContextDescribesTheApplicationAndThisMachine)
{
    // This comes before the first staticContext call, because the result is made once and later
    // changes would not reach it.
    RoreDedApplicationInfo::setCurrent({"Vemblark", "1.4.2", "42", "org.example.vemblark"});
    SystemFactPaths paths = emptyPaths();
    // The line end is written on purpose: the expected manufacturer is "LENOVO" without it.
    writeFile(paths.dmiFolder / "sys_vendor", "LENOVO\n");
    writeFile(paths.dmiFolder / "product_name", "20XW0055GE\n");
    // PRETTY_NAME stands before NAME, so a search for the bare text "NAME=" would find the wrong
    // entry. The expected name also has its quotes removed.
    writeFile(paths.osRelease, "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nID=debian\n");
    RoreDedContext context(nullptr, nullptr, paths);
    const RoreDedProperties& properties = context.staticContext();

    // The build "42" becomes the number 42, and the device name repeats the model. The system
    // version comes from the running machine, so it is computed here and not written out.
    const RoreDedProperties expected = {
        {"$app_name", "Vemblark"},
        {"$app_version", "1.4.2"},
        {"$app_build", 42},
        {"$is_testflight", false},
        {"$is_sideloaded", false},
        {"$app_namespace", "org.example.vemblark"},
        {"$device_manufacturer", "LENOVO"},
        {"$device_model", "20XW0055GE"},
        {"$device_type", "Desktop"},
        {"$is_emulator", false},
        {"$is_ios_running_on_mac", false},
        {"$is_mac_catalyst_app", false},
        {"$device_name", "20XW0055GE"},
        {"$os_name", "Debian GNU/Linux"},
        {"$os_version", osVersionString()},
    };
    EXPECT_EQ(properties, expected);
    // Comparing addresses and not contents shows that the second call returns the same object.
    EXPECT_EQ(&context.staticContext(), &properties) << "made once";
}

TEST_F(Context, MissingFactsAreLeftOutAndTheRestFallsBack)
{
    RoreDedApplicationInfo info;
    // Not a whole number, so the build stays text, unlike "42" in the test above.
    info.build = "1.2.3";
    RoreDedApplicationInfo::setCurrent(info);
    RoreDedContext context(nullptr, nullptr, emptyPaths());
    const RoreDedProperties& properties = context.staticContext();
    EXPECT_EQ(properties.at("$app_build"), RoreDedValue("1.2.3"));
    EXPECT_EQ(properties.at("$app_namespace"), RoreDedValue(fallbackApplicationIdentifier));
    for (const char* key : {"$app_name", "$app_version", "$device_manufacturer", "$device_model", "$device_name"})
        EXPECT_FALSE(properties.contains(key)) << key;
    // With no os-release file the system name falls back to the kernel's name, as uname prints it.
    EXPECT_EQ(properties.at("$os_name"), RoreDedValue(trimmedLine(runCommand("uname -s").value_or(""))));
}

TEST_F(Context, OnThisMachineTheValuesAreWhatItsOwnToolsSay)
{
    // No paths are passed, so this context reads the real machine's files.
    RoreDedContext context(nullptr);
    const RoreDedProperties& properties = context.staticContext();
    // The shell itself reads os-release here, which gives an independent answer with quoting
    // already resolved. If that gives no name, the expectation falls back to uname as the context
    // does.
    std::string name = trimmedLine(runCommand("sh -c '. /etc/os-release && printf %s \"$NAME\"'").value_or(""));
    if (name.empty())
        name = trimmedLine(runCommand("uname -s").value_or(""));
    EXPECT_EQ(properties.at("$os_name"), RoreDedValue(name));
    std::string release = trimmedLine(runCommand("uname -r").value_or(""));
    EXPECT_EQ(properties.at("$os_version"), RoreDedValue(osVersionFromRelease(release))) << release;
    for (auto [key, file] : {std::pair{"$device_manufacturer", "sys_vendor"}, std::pair{"$device_model", "product_name"}}) {
        std::optional<std::string> machine = runCommand(std::string("cat /sys/class/dmi/id/") + file + " 2>/dev/null");
        // A file that cannot be read and a file with a blank line both count as no fact, and then
        // the key must be missing, not empty.
        if (machine && !trimmedLine(*machine).empty())
            EXPECT_EQ(properties.at(key), RoreDedValue(trimmedLine(*machine))) << key;
        else
            EXPECT_FALSE(properties.contains(key)) << key << " is absent where the machine has no DMI";
    }
}

TEST_F(Context, LocaleIsTheLanguageOfTheFirstSetLocaleVariable)
{
    struct Case {
        const char* all;
        const char* messages;
        const char* lang;
        std::optional<std::string> expected;
    };
    // The variables rank LC_ALL, LC_MESSAGES, LANG, and an empty one is passed over like an unset
    // one. The language ends at the first separator, so "pt_BR.UTF-8@euro" gives "pt". C and POSIX
    // name no language, yet still decide: POSIX in LC_ALL hides de_DE in LANG.
    const Case cases[] = {
        {nullptr, nullptr, "de_DE.UTF-8", "de"},
        {nullptr, "fr_FR", "de_DE.UTF-8", "fr"},
        {"pt_BR.UTF-8@euro", "fr_FR", "de_DE", "pt"},
        {"", "", "sr@latin", "sr"},
        {nullptr, nullptr, "C.UTF-8", std::nullopt},
        {"POSIX", nullptr, "de_DE", std::nullopt},
        {nullptr, nullptr, nullptr, std::nullopt},
    };
    // One context serves all cases, so the test also fails if the locale is remembered from an
    // earlier call.
    RoreDedContext context(nullptr, nullptr, emptyPaths());
    for (const Case& each : cases) {
        environment.set("LC_ALL", each.all);
        environment.set("LC_MESSAGES", each.messages);
        environment.set("LANG", each.lang);
        RoreDedProperties dynamic = context.dynamicContext();
        if (each.expected)
            EXPECT_EQ(dynamic["$locale"], RoreDedValue(*each.expected)) << (each.lang ? each.lang : "");
        else
            EXPECT_FALSE(dynamic.contains("$locale")) << (each.lang ? each.lang : "");
    }
}

TEST_F(Context, TimeZoneComesFromTZThenTheLocaltimeLinkThenTheTimezoneFileElseUTC)
{
    SystemFactPaths paths = emptyPaths();
    RoreDedContext context(nullptr, nullptr, paths);
    auto zone = [&] { return context.dynamicContext().at("$timezone"); };

    // TZ outranks the files, so a value inherited from the shell would hide every step that
    // follows.
    environment.set("TZ", nullptr);
    EXPECT_EQ(zone(), RoreDedValue("UTC"));
    writeFile(paths.timezoneFile, "America/Sao_Paulo\n");
    EXPECT_EQ(zone(), RoreDedValue("America/Sao_Paulo"));
    // The time zone file still says America/Sao_Paulo, so this shows that the link wins. The zone
    // is the part of its target after "zoneinfo/".
    fs::create_symlink("/usr/share/zoneinfo/Asia/Tokyo", paths.localtime);
    EXPECT_EQ(zone(), RoreDedValue("Asia/Tokyo"));
    // A leading colon and the folder of the zone files are both stripped from TZ. The link to
    // Asia/Tokyo remains, which shows that TZ wins over it.
    for (auto [tz, expected] : {std::pair{"Europe/Berlin", "Europe/Berlin"}, std::pair{":Europe/Paris", "Europe/Paris"},
                                std::pair{"/usr/share/zoneinfo/America/New_York", "America/New_York"}}) {
        environment.set("TZ", tz);
        EXPECT_EQ(zone(), RoreDedValue(expected)) << tz;
    }
}

TEST_F(Context, ScreenKeysFollowWhatTheApplicationLastToldAsFloats)
{
    auto screen = std::make_shared<RoreDedScreenInfo>();
    RoreDedContext context(nullptr, screen, emptyPaths());
    EXPECT_FALSE(context.dynamicContext().contains("$screen_width"));
    screen->setScreenSize(RoreDedScreenSize{1512.3, 982.0});
    RoreDedProperties dynamic = context.dynamicContext();
    // The size was given as a double but is reported as a float. 1512.3f is about 1512.30005, so
    // comparing with the double 1512.3 would fail.
    EXPECT_EQ(dynamic["$screen_width"], RoreDedValue(1512.3f));
    EXPECT_EQ(dynamic["$screen_height"], RoreDedValue(982.0f));
    // Taking the size back removes the keys; the last known size is not kept.
    screen->setScreenSize(std::nullopt);
    EXPECT_FALSE(context.dynamicContext().contains("$screen_height"));
    EXPECT_FALSE(RoreDedContext(nullptr).dynamicContext().contains("$screen_width")) << "no screen information";
}

// A reachability source with constant flags: its subscribing and watching calls return 0 and the
// change callback is dropped, so the monitor can only learn its state from readFlags.
class FixedSource final : public ReachabilitySource {
public:
    explicit FixedSource(ReachabilityFlags flags) : m_flags(flags) {}
    RoreDedExpected<ReachabilityFlags, int32_t> readFlags() override { return m_flags; }
    int32_t subscribe() override { return 0; }
    int32_t startWatching(std::function<void()>) override { return 0; }
    void stopWatching() override {}

private:
    ReachabilityFlags m_flags;
};

TEST_F(Context, NetworkKeysSayWhichConnectionTheMonitorSees)
{
    EXPECT_FALSE(RoreDedContext(nullptr).dynamicContext().contains("$network_wifi"));
    struct Case {
        ReachabilityFlags flags;
        bool wifi;
        bool cellular;
    };
    // Flags 0x2 alone mean wifi, and adding isWWAN turns the same connection into cellular only.
    // With no flags both keys are present and false, whereas a context without a monitor leaves
    // them out.
    for (const Case& each : {Case{0x2, true, false}, Case{0x2 | ReachabilityFlag::isWWAN, false, true},
                             Case{0x0, false, false}}) {
        RoreDedContext context(Reachability::create(std::make_unique<FixedSource>(each.flags), nullptr));
        RoreDedProperties dynamic = context.dynamicContext();
        EXPECT_EQ(dynamic["$network_wifi"], RoreDedValue(each.wifi)) << each.flags;
        EXPECT_EQ(dynamic["$network_cellular"], RoreDedValue(each.cellular)) << each.flags;
    }
}

TEST_F(Context, LibraryInformationIsFixedAtFirstUseAndPersonPropertiesAreASubset)
{
    RoreDedApplicationInfo::setCurrent({"Vemblark", "1.4.2", "42", "org.example.vemblark"});
    setRoreDedSdkName("roreded-wrapper");
    RoreDedContext context(nullptr, nullptr, emptyPaths());
    EXPECT_EQ(context.sdkInfo(), (RoreDedProperties{{"$lib", "roreded-wrapper"}, {"$lib_version", "3.82.0"}}));
    // The name was fixed by the sdkInfo call above, so this change must have no effect on the same
    // context.
    setRoreDedSdkName("roreded-ios");
    EXPECT_EQ(context.sdkInfo().at("$lib"), RoreDedValue("roreded-wrapper"));

    const RoreDedProperties& person = context.personPropertiesContext();
    const RoreDedProperties& all = context.staticContext();
    // The two library keys come from the library information and the others from the static
    // context. Keys such as $app_name and $device_name are left out. The system name differs
    // between machines, so it is taken from the static context.
    const RoreDedProperties expected = {
        {"$app_version", "1.4.2"},      {"$app_build", 42},
        {"$app_namespace", "org.example.vemblark"}, {"$os_name", all.at("$os_name")},
        {"$os_version", osVersionString()}, {"$device_type", "Desktop"},
        {"$lib", "roreded-wrapper"},    {"$lib_version", "3.82.0"},
    };
    EXPECT_EQ(person, expected);
}

} // namespace
