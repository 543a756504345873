#pragma once

#include "RoreDed/ErrorTracking/RoreDedError.h"
#include "RoreDed/ErrorTracking/RoreDedErrorTrackingConfig.h"
#include "RoreDed/Utils/RoreDedValue.h"

#include <exception>
#include <string_view>
#include <vector>

// Turns handled errors and C++ exceptions into "$exception" entries: one entry for the error and one for each
// error it was caused by, each with the capturing thread's id and a stack as symbolicated frames (outermost
// first), and attaches the images those frames point into. A thrown C++ exception carries the stack it was thrown
// with, every frame kept; an error value and an exception never thrown carry the capturing thread's stack, the
// client's own innermost frames left out, marked synthetic. Everything runs on the calling thread, whose thread id
// the entries carry; nothing throws.
namespace RoreDedExceptionProcessor {

// One entry for the error and one per underlying error, in chain order.
std::vector<RoreDedProperties> buildExceptionList(const RoreDedError& error, bool handled,
                                                  std::string_view mechanismType,
                                                  const RoreDedErrorTrackingConfig& config) noexcept;

// One entry for the exception and one per exception it was nested with; none for a null pointer. Each entry of an
// exception that was thrown carries the stack it was thrown with ("synthetic" false); one never thrown, or whose
// stack was not kept, the capturing thread's ("synthetic" true).
std::vector<RoreDedProperties> buildExceptionList(const std::exception_ptr& exception, bool handled,
                                                  std::string_view mechanismType,
                                                  const RoreDedErrorTrackingConfig& config) noexcept;

// Sets "$exception_list" to the entries and "$debug_images" to their images, when there are any.
void attachExceptionsAndDebugImages(const std::vector<RoreDedProperties>& exceptions,
                                    RoreDedProperties& properties) noexcept;

// The properties of a handled "$exception" event before the caller's own: "$exception_level" "error" and the
// entries of a handled "generic" mechanism with their images.
RoreDedProperties handledExceptionProperties(const RoreDedError& error,
                                             const RoreDedErrorTrackingConfig& config) noexcept;
RoreDedProperties handledExceptionProperties(const std::exception_ptr& exception,
                                             const RoreDedErrorTrackingConfig& config) noexcept;

} // namespace RoreDedExceptionProcessor
