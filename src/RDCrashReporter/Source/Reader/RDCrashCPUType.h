#pragma once

#include <cstdint>

// Processor numbers of reports whose processor encoding is RDCrashReportProcessorTypeEncodingMach: the CPU type and
// subtype numbers of the Mach-O object format, which the report format uses to name processors on every system.
inline constexpr std::uint64_t RDCrashCPUArchitectureABI64 = 0x01000000;
inline constexpr std::uint64_t RDCrashCPUTypeX86 = 7;
inline constexpr std::uint64_t RDCrashCPUTypeX86_64 = RDCrashCPUTypeX86 | RDCrashCPUArchitectureABI64;
inline constexpr std::uint64_t RDCrashCPUTypeARM = 12;
inline constexpr std::uint64_t RDCrashCPUTypeARM64 = RDCrashCPUTypeARM | RDCrashCPUArchitectureABI64;
inline constexpr std::uint64_t RDCrashCPUTypePowerPC = 18;
inline constexpr std::uint64_t RDCrashCPUTypePowerPC64 = RDCrashCPUTypePowerPC | RDCrashCPUArchitectureABI64;

inline constexpr std::uint64_t RDCrashCPUSubtypeX86All = 3;
inline constexpr std::uint64_t RDCrashCPUSubtypeARMV6 = 6;
inline constexpr std::uint64_t RDCrashCPUSubtypeARMV7 = 9;
inline constexpr std::uint64_t RDCrashCPUSubtypeARMV7S = 11;
inline constexpr std::uint64_t RDCrashCPUSubtypeARM64All = 0;
inline constexpr std::uint64_t RDCrashCPUSubtypeARM64V8 = 1;
inline constexpr std::uint64_t RDCrashCPUSubtypeARM64E = 2;
inline constexpr std::uint64_t RDCrashCPUSubtypePowerPCAll = 0;

// Types and subtypes carry flags in their top eight bits; family and subtype comparisons use the low 24 bits.
inline constexpr std::uint64_t RDCrashCPUTypeFamilyMask = 0x00ffffff;
inline constexpr std::uint64_t RDCrashCPUSubtypeMask = 0x00ffffff;

// Signed pointers of RDCrashCPUSubtypeARM64E processors keep the address in their low 36 bits.
inline constexpr std::uint64_t RDCrashPointerAuthenticationAddressMask = 0xfffffffffULL;
