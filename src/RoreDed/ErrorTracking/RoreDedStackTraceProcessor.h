#pragma once

#include "RoreDed/ErrorTracking/RoreDedErrorTrackingConfig.h"
#include "RoreDed/ErrorTracking/RoreDedStackFrame.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The in-app rule for stack frames and the symbolication of return addresses.
namespace RoreDedStackTraceProcessor {

// Module-name prefixes of system images: those the service knows from other platforms, then this platform's
// dynamic loader and vDSO.
inline constexpr std::array<std::string_view, 45> systemPrefixes = {
    "Foundation", "UIKit", "AppKit", "CoreFoundation", "CoreGraphics", "CoreData", "CoreLocation", "CoreMotion",
    "CoreServices", "CoreText", "AVFoundation", "Metal", "MetalKit", "SwiftUI", "SwiftUICore", "Combine",
    "QuartzCore", "Security", "SystemConfiguration", "CFNetwork", "WebKit", "GraphicsServices", "IOKit", "Gestures",
    "UIKitCore", "UIKitMacHelper", "Accessibility", "AccessibilityUtilities", "UpdateCycle", "TextInput",
    "UIFoundation", "BackBoardServices", "FrontBoardServices", "SpringBoardServices", "RunningBoardServices",
    "libsystem_kernel.dylib", "libsystem_pthread.dylib", "libsystem_c.dylib", "libsystem_malloc.dylib",
    "libdispatch.dylib", "libswift", "libobjc", "dyld", "ld-linux", "linux-vdso",
};

// Whether a path lies in the system's library folders (/lib/, /lib64/, /usr/lib/ and the other platform's
// system folders).
bool isSystemPath(const std::optional<std::string>& path);

// Whether the image file name is the analytics client's own shared library, whose frames are never the
// application's.
bool isRoreDedModule(std::string_view module);

// The in-app verdict of a frame in the image `module` at `package`: the configured includes, then the excludes,
// then the client's own image, the system prefixes and the system paths, then the configured default.
bool isInApp(std::string_view module, const std::optional<std::string>& package,
             const RoreDedErrorTrackingConfig& config);

// The same for a frame of a crash report: a frame without an image is not in-app.
bool isCrashFrameInApp(const std::optional<std::string>& module, const std::optional<std::string>& path,
                       const RoreDedErrorTrackingConfig& config);

// Whether the client's own innermost frames are dropped.
enum class TopFrames { keep, stripRoreDed };

// One frame per return address the loader knows, in the given order (innermost first). Each address is looked
// up one byte back, inside the call it returns from, so a call at the very end of a function is named after that
// function. With stripRoreDed, frames of the client's own image are dropped until the first other frame.
std::vector<RoreDedStackFrame> symbolicateAddresses(std::span<const uint64_t> addresses,
                                                    const RoreDedErrorTrackingConfig& config, TopFrames topFrames);

} // namespace RoreDedStackTraceProcessor
