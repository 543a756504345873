/*
 * Turns the numbers of a Mach exception into readable text through constant tables. The message
 * starts with the type's name, then looks the first code up in the table chosen by that type,
 * because the same code number has different meanings under different types. Numbers without a
 * name are written out as they are, so unknown input still gives a usable message.
 */
#include "RoreDed/ErrorTracking/RoreDedMachExceptionNames.h"

#include "RoreDed/ErrorTracking/RoreDedStackFrame.h"

#include <map>
#include <string_view>

namespace {

using CodeNames = std::map<int64_t, std::string_view>;

const std::map<uint64_t, std::string_view> machExceptionNames = {
    {1, "EXC_BAD_ACCESS"},  {2, "EXC_BAD_INSTRUCTION"}, {3, "EXC_ARITHMETIC"},      {4, "EXC_EMULATION"},
    {5, "EXC_SOFTWARE"},    {6, "EXC_BREAKPOINT"},      {7, "EXC_SYSCALL"},         {8, "EXC_MACH_SYSCALL"},
    {9, "EXC_RPC_ALERT"},   {10, "EXC_CRASH"},          {11, "EXC_RESOURCE"},       {12, "EXC_GUARD"},
    {13, "EXC_CORPSE_NOTIFY"},
};

// The names from 257 on are ARM-specific codes that share this table with the kernel return codes,
// since a bad access can carry either. The numbers between 50 and 257 have no name.
const CodeNames kernelReturnCodeNames = {
    {0, "KERN_SUCCESS"},
    {1, "KERN_INVALID_ADDRESS"},
    {2, "KERN_PROTECTION_FAILURE"},
    {3, "KERN_NO_SPACE"},
    {4, "KERN_INVALID_ARGUMENT"},
    {5, "KERN_FAILURE"},
    {6, "KERN_RESOURCE_SHORTAGE"},
    {7, "KERN_NOT_RECEIVER"},
    {8, "KERN_NO_ACCESS"},
    {9, "KERN_MEMORY_FAILURE"},
    {10, "KERN_MEMORY_ERROR"},
    {11, "KERN_ALREADY_IN_SET"},
    {12, "KERN_NOT_IN_SET"},
    {13, "KERN_NAME_EXISTS"},
    {14, "KERN_ABORTED"},
    {15, "KERN_INVALID_NAME"},
    {16, "KERN_INVALID_TASK"},
    {17, "KERN_INVALID_RIGHT"},
    {18, "KERN_INVALID_VALUE"},
    {19, "KERN_UREFS_OVERFLOW"},
    {20, "KERN_INVALID_CAPABILITY"},
    {21, "KERN_RIGHT_EXISTS"},
    {22, "KERN_INVALID_HOST"},
    {23, "KERN_MEMORY_PRESENT"},
    {24, "KERN_MEMORY_DATA_MOVED"},
    {25, "KERN_MEMORY_RESTART_COPY"},
    {26, "KERN_INVALID_PROCESSOR_SET"},
    {27, "KERN_POLICY_LIMIT"},
    {28, "KERN_INVALID_POLICY"},
    {29, "KERN_INVALID_OBJECT"},
    {30, "KERN_ALREADY_WAITING"},
    {31, "KERN_DEFAULT_SET"},
    {32, "KERN_EXCEPTION_PROTECTED"},
    {33, "KERN_INVALID_LEDGER"},
    {34, "KERN_INVALID_MEMORY_CONTROL"},
    {35, "KERN_INVALID_SECURITY"},
    {36, "KERN_NOT_DEPRESSED"},
    {37, "KERN_TERMINATED"},
    {38, "KERN_LOCK_SET_DESTROYED"},
    {39, "KERN_LOCK_UNSTABLE"},
    {40, "KERN_LOCK_OWNED"},
    {41, "KERN_LOCK_OWNED_SELF"},
    {42, "KERN_SEMAPHORE_DESTROYED"},
    {43, "KERN_RPC_SERVER_TERMINATED"},
    {44, "KERN_RPC_TERMINATE_ORPHAN"},
    {45, "KERN_RPC_CONTINUE_ORPHAN"},
    {46, "KERN_NOT_SUPPORTED"},
    {47, "KERN_NODE_DOWN"},
    {48, "KERN_NOT_WAITING"},
    {49, "KERN_OPERATION_TIMED_OUT"},
    {50, "KERN_CODESIGN_ERROR"},
    {257, "EXC_ARM_DA_ALIGN"},
    {258, "EXC_ARM_DA_DEBUG"},
    {259, "EXC_ARM_SP_ALIGN"},
    {260, "EXC_ARM_SWP"},
    {261, "EXC_ARM_PAC_FAIL"},
};

const CodeNames badInstructionCodeNames = {{1, "EXC_ARM_UNDEFINED"}, {2, "EXC_ARM_SME_DISALLOWED"}};

const CodeNames arithmeticCodeNames = {
    {0, "EXC_ARM_FP_UNDEFINED"}, {1, "EXC_ARM_FP_IO"}, {2, "EXC_ARM_FP_DZ"}, {3, "EXC_ARM_FP_OF"},
    {4, "EXC_ARM_FP_UF"},        {5, "EXC_ARM_FP_IX"}, {6, "EXC_ARM_FP_ID"},
};

const CodeNames breakpointCodeNames = {{1, "EXC_ARM_BREAKPOINT"}};

// Keyed by exception type. A type without a table here, such as 10, has its code printed as a bare
// number.
const std::map<uint64_t, const CodeNames*> exceptionCodeNameMappings = {
    {1, &kernelReturnCodeNames},
    {2, &badInstructionCodeNames},
    {3, &arithmeticCodeNames},
    {6, &breakpointCodeNames},
};

} // namespace

std::string machExceptionName(uint64_t type)
{
    const auto found = machExceptionNames.find(type);
    // Type 99, for example, gives "EXC_UNKNOWN_99".
    return found != machExceptionNames.end() ? std::string(found->second) : "EXC_UNKNOWN_" + std::to_string(type);
}

std::string machExceptionMessage(uint64_t type, std::span<const uint64_t> codes)
{
    std::string message = machExceptionName(type);
    if (codes.empty())
        return message;
    // Read as signed to match the table keys, so a code with all 64 bits set prints as -1.
    const auto code = static_cast<int64_t>(codes[0]);
    std::string codeText = std::to_string(code);
    // Type 1 with first code 1 gives "KERN_INVALID_ADDRESS (1)", while type 5 with the same code
    // stays "1".
    if (const auto table = exceptionCodeNameMappings.find(type); table != exceptionCodeNameMappings.end())
        if (const auto name = table->second->find(code); name != table->second->end())
            codeText = std::string(name->second) + " (" + codeText + ")";
    message += ", Code " + codeText;
    // For a bad access the second code is the faulting address, hence hexadecimal. Further codes
    // are ignored.
    if (codes.size() >= 2)
        message += ", Subcode " + hexAddressText(codes[1]);
    return message;
}
