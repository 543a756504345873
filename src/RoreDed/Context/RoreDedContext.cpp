/*
 * Gathers event properties from system files, the environment and the two optional helpers. The
 * fixed sets are each filled under their own once flag and returned by reference, valid while the
 * context lives; the person properties are picked from the other two and trigger their filling.
 * The dynamic set is built afresh and returned by value, so it needs no lock here.
 */
#include "RoreDed/Context/RoreDedContext.h"

#include "RoreDed/Network/Reachability.h"
#include "RoreDed/RoreDedLibraryInfo.h"
#include "RoreDed/Utils/RoreDedBundleInfo.h"

namespace {

// An absent value leaves the key out altogether, so no null or empty placeholder is sent.
void setIfPresent(RoreDedProperties& properties, const std::string& key, const std::optional<std::string>& value)
{
    if (value)
        properties.insert_or_assign(key, *value);
}

} // namespace

RoreDedContext::RoreDedContext(std::shared_ptr<Reachability> reachability,
                               std::shared_ptr<const RoreDedScreenInfo> screenInfo, SystemFactPaths paths)
    : m_reachability(std::move(reachability))
    , m_screenInfo(std::move(screenInfo))
    , m_paths(std::move(paths))
{
}

const RoreDedProperties& RoreDedContext::staticContext()
{
    // Concurrent first callers wait until the map is complete, and it is not written afterwards,
    // which is why a plain reference can be handed out.
    std::call_once(m_staticOnce, [this] {
        RoreDedApplicationInfo application = RoreDedApplicationInfo::current();
        RoreDedProperties& context = m_staticContext;
        setIfPresent(context, "$app_name", application.name);
        setIfPresent(context, "$app_version", application.version);
        // The parsed build is a variant; the visitor stores whichever alternative it holds as a
        // property value.
        if (application.build)
            context["$app_build"] =
                std::visit([](auto&& build) { return RoreDedValue(build); }, parseBundleVersion(*application.build));
        // Store-distribution markers of other platforms: never true here.
        context["$is_testflight"] = false;
        context["$is_sideloaded"] = false;
        context["$app_namespace"] = applicationIdentifierOrFallback();
        setIfPresent(context, "$device_manufacturer", dmiValue(m_paths, "sys_vendor"));
        setIfPresent(context, "$device_model", dmiValue(m_paths, "product_name"));
        context["$device_type"] = "Desktop";
        context["$is_emulator"] = false;
        context["$is_ios_running_on_mac"] = false;
        context["$is_mac_catalyst_app"] = false;
        setIfPresent(context, "$device_name", dmiValue(m_paths, "product_name"));
        context["$os_name"] = operatingSystemName(m_paths);
        context["$os_version"] = osVersionString();
    });
    return m_staticContext;
}

const RoreDedProperties& RoreDedContext::sdkInfo()
{
    std::call_once(m_sdkInfoOnce, [this] {
        m_sdkInfo["$lib"] = roreDedSdkName();
        m_sdkInfo["$lib_version"] = roreDedVersion();
    });
    return m_sdkInfo;
}

const RoreDedProperties& RoreDedContext::personPropertiesContext()
{
    std::call_once(m_personPropertiesOnce, [this] {
        // Uses other once flags, so nesting is fine; staticContext() must never call back into
        // this method, or it would deadlock.
        const RoreDedProperties& context = staticContext();
        for (const char* key : {"$app_version", "$app_build", "$app_namespace", "$os_name", "$os_version", "$device_type"})
            if (auto entry = context.find(key); entry != context.end())
                m_personPropertiesContext.insert(*entry);
        for (const auto& entry : sdkInfo())
            m_personPropertiesContext.insert(entry);
    });
    return m_personPropertiesContext;
}

RoreDedProperties RoreDedContext::dynamicContext() const
{
    RoreDedProperties context;
    // Read once into a local, so width and height come from the same setting even if the
    // application changes it meanwhile.
    if (std::optional<RoreDedScreenSize> size = m_screenInfo ? m_screenInfo->screenSize() : std::nullopt) {
        context["$screen_width"] = static_cast<float>(size->width);
        context["$screen_height"] = static_cast<float>(size->height);
    }
    setIfPresent(context, "$locale", localeLanguageCode());
    context["$timezone"] = currentTimeZone(m_paths);
    // Without a monitor the keys are omitted, as false would claim a known state.
    if (m_reachability) {
        ReachabilityConnection connection = m_reachability->connection();
        context["$network_wifi"] = connection == ReachabilityConnection::wifi;
        context["$network_cellular"] = connection == ReachabilityConnection::cellular;
    }
    return context;
}
