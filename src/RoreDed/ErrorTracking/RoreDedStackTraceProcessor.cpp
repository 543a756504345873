/*
 * Asks the dynamic loader which image and symbol hold each return address, builds a frame from the
 * answer and decides whether that frame counts as the application's. Live frames pass through
 * symbolicateAddresses to isInApp; crash frames enter the same rule through isCrashFrameInApp. The
 * client's own image name, looked up once, serves both that rule and the dropping of the client's
 * top frames.
 */
#include "RoreDed/ErrorTracking/RoreDedStackTraceProcessor.h"

#include "RoreDed/ErrorTracking/RoreDedExecutablePath.h"
#include "RoreDed/ErrorTracking/RoreDedSymbolNames.h"

#include <dlfcn.h>
#include <link.h>

namespace RoreDedStackTraceProcessor {

namespace {

bool startsWith(std::string_view text, std::string_view prefix)
{
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal
    // instead of reading past its end. An empty prefix matches every text.
    return text.substr(0, prefix.size()) == prefix;
}

bool startsWithAny(std::string_view text, const std::vector<std::string>& prefixes)
{
    for (const std::string& prefix : prefixes)
        if (startsWith(text, prefix))
            return true;
    return false;
}

// The file name of the image this code is in, when that image is a library of its own; nothing when the client
// is linked into the program, where its frames cannot be told from the application's by their image.
const std::optional<std::string>& roreDedImageName()
{
    static const std::optional<std::string> name = []() -> std::optional<std::string> {
        Dl_info info{};
        link_map* image = nullptr;
        // Probes with the address of a function compiled into this same image. The loader gives
        // the main program an empty l_name, which is how a client linked into the program ends up
        // without a name of its own.
        if (dladdr1(reinterpret_cast<const void*>(&isRoreDedModule), &info, reinterpret_cast<void**>(&image),
                    RTLD_DL_LINKMAP)
                == 0
            || !image || !image->l_name || !*image->l_name)
            return std::nullopt;
        return lastPathComponent(image->l_name);
    }();
    return name;
}

// Steps 3 and on of the rule, shared by live and crash frames.
bool isInAppAfterConfiguredLists(std::string_view module, const std::optional<std::string>& path,
                                 const RoreDedErrorTrackingConfig& config)
{
    if (isRoreDedModule(module))
        return false;
    for (std::string_view prefix : systemPrefixes)
        if (startsWith(module, prefix))
            return false;
    if (isSystemPath(path))
        return false;
    return config.inAppByDefault;
}

} // namespace

bool isSystemPath(const std::optional<std::string>& path)
{
    if (!path)
        return false;
    const std::string_view text = *path;
    if (startsWith(text, "/System/") || startsWith(text, "/usr/lib/") || startsWith(text, "/lib/")
        || startsWith(text, "/lib64/"))
        return true;
    // These two match anywhere in the path, so a library tree under another root counts as well:
    // "/opt/runtime/usr/lib/libx.so" is a system path, while "/opt/lib/libx.so" is not.
    return text.find("/System/Library/") != std::string_view::npos || text.find("/usr/lib/") != std::string_view::npos;
}

bool isRoreDedModule(std::string_view module)
{
    const std::optional<std::string>& own = roreDedImageName();
    // The dot admits versioned names without admitting longer ones: if the own name were
    // "libx.so", "libx.so.2" would match and "libx.sound.so" would not.
    return own && (module == *own || startsWith(module, *own + "."));
}

bool isInApp(std::string_view module, const std::optional<std::string>& package,
             const RoreDedErrorTrackingConfig& config)
{
    // Tested first, so a configured include overrides an exclude, the client's own image and the
    // system rules alike.
    if (startsWithAny(module, config.inAppIncludes))
        return true;
    if (startsWithAny(module, config.inAppExcludes))
        return false;
    return isInAppAfterConfiguredLists(module, package, config);
}

bool isCrashFrameInApp(const std::optional<std::string>& module, const std::optional<std::string>& path,
                       const RoreDedErrorTrackingConfig& config)
{
    // Without a module the answer is false even when inAppByDefault is true.
    return module && isInApp(*module, path, config);
}

std::vector<RoreDedStackFrame> symbolicateAddresses(std::span<const uint64_t> addresses,
                                                    const RoreDedErrorTrackingConfig& config, TopFrames topFrames)
{
    std::vector<RoreDedStackFrame> frames;
    frames.reserve(addresses.size());
    bool stripping = topFrames == TopFrames::stripRoreDed;
    for (const uint64_t address : addresses) {
        Dl_info info{};
        link_map* image = nullptr;
        // Zero is looked up as it is, since subtracting one would wrap to the highest address.
        // Only the lookup is shifted; the frame keeps the original address.
        const auto* lookup = reinterpret_cast<const void*>(address > 0 ? address - 1 : address);
        // An address in no loaded image yields no frame, so the result can be shorter than the
        // input, and skipping it does not end the stripping.
        if (dladdr1(lookup, &info, reinterpret_cast<void**>(&image), RTLD_DL_LINKMAP) == 0)
            continue;
        RoreDedStackFrame frame;
        frame.instructionAddress = address;
        if (info.dli_fname) {
            // The loader answers the main program's name with argv[0]; its link map tells it apart.
            frame.package = loadedImagePath(image ? image->l_name : info.dli_fname);
            frame.module = lastPathComponent(*frame.package);
            frame.imageAddress = reinterpret_cast<uintptr_t>(info.dli_fbase);
            frame.inApp = isInApp(*frame.module, frame.package, config);
        }
        // The loader can know the image but no symbol for the address; the frame then keeps its
        // image fields and goes without a function.
        if (info.dli_sname) {
            frame.function = demangledName(info.dli_sname);
            frame.symbolAddress = reinterpret_cast<uintptr_t>(info.dli_saddr);
        }
        if (stripping && frame.module && isRoreDedModule(*frame.module))
            continue;
        // The first frame kept ends the stripping for good: images own, own, app, own give app,
        // own.
        stripping = false;
        frames.push_back(std::move(frame));
    }
    return frames;
}

} // namespace RoreDedStackTraceProcessor
