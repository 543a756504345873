/*
 * Two lookups answer the names: textValue for those whose source is text, integerValue for the
 * numbers, both giving nullopt for a name they do not know or a source they cannot read.
 * rdcrash_sysctl_string tries the text first and falls back to the number, while
 * rdcrash_sysctl_int asks for the number alone. No answer is cached, so a later call reads its
 * source again. The UTF-8 counters at the end are separate from the lookups: they scan the bytes
 * they are given and keep no state.
 */
#include "RDCrashReporter/Source/Async/RDCrashSysctl.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"
#include "RDCrashReporter/Source/Reader/RDCrashCPUType.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <sys/utsname.h>
#include <unistd.h>

namespace {

// A file that cannot be opened, an empty one and a blank first line all give nullopt, which lets
// hw.model move on to its next source.
std::optional<std::string> firstLineOf(const char* path) {
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line, '\n')) {
        return std::nullopt;
    }
    // Device-tree texts end with a NUL rather than a newline.
    line.erase(std::find(line.begin(), line.end(), '\0'), line.end());
    if (line.empty()) {
        return std::nullopt;
    }
    return line;
}

std::optional<std::int64_t> processorType() {
    utsname names{};
    if (uname(&names) != 0) {
        return std::nullopt;
    }
    const std::string_view machine = names.machine;
    if (machine == "x86_64") {
        return static_cast<std::int64_t>(RDCrashCPUTypeX86_64);
    }
    if (machine == "aarch64") {
        return static_cast<std::int64_t>(RDCrashCPUTypeARM64);
    }
    return std::nullopt;
}

std::optional<std::int64_t> processorSubtype() {
    const std::optional<std::int64_t> type = processorType();
    if (!type) {
        return std::nullopt;
    }
    // processorType yields just two types, so what is not x86-64 here is ARM64.
    return static_cast<std::int64_t>(*type == static_cast<std::int64_t>(RDCrashCPUTypeX86_64)
                                         ? RDCrashCPUSubtypeX86All
                                         : RDCrashCPUSubtypeARM64All);
}

// Physical cores: distinct (package, core) pairs of the processors the kernel lists.
std::optional<std::int64_t> physicalCoreCount() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::set<std::pair<std::string, std::string>> cores;
    std::string line;
    std::string package = "0";
    while (std::getline(cpuinfo, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        // The key is padded with tabs before the colon. In "core id\t\t: 3" the colon is at 9 and
        // the last non-blank before it at 6, so the key is the first 7 characters and the value
        // starts at 11.
        const std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
        if (key == "physical id") {
            package = value;
        } else if (key == "core id") {
            // The pair uses the package read last, so this relies on "physical id" coming before
            // "core id" in a processor's block. Two hardware threads of one core insert the same
            // pair and count once; core 0 of packages 0 and 1 counts twice.
            cores.emplace(package, value);
        }
    }
    // Some kernels list no core ids; the number of configured processors then stands in.
    if (cores.empty()) {
        return sysconf(_SC_NPROCESSORS_CONF);
    }
    return static_cast<std::int64_t>(cores.size());
}

std::optional<std::string> textValue(std::string_view name) {
    utsname names{};
    if (uname(&names) != 0) {
        return std::nullopt;
    }
    if (name == "kern.osrelease") {
        return std::string(names.release);
    }
    if (name == "kern.osversion" || name == "kern.version") {
        return std::string(names.version);
    }
    if (name == "kern.ostype") {
        return std::string(names.sysname);
    }
    if (name == "kern.hostname") {
        return std::string(names.nodename);
    }
    if (name == "hw.machine") {
        return std::string(names.machine);
    }
    if (name == "hw.model") {
        if (auto model = firstLineOf("/proc/device-tree/model")) {
            return model;
        }
        return firstLineOf("/sys/class/dmi/id/product_name");
    }
    return std::nullopt;
}

std::optional<std::int64_t> integerValue(std::string_view name) {
    if (name == "hw.cputype") {
        return processorType();
    }
    if (name == "hw.cpusubtype") {
        return processorSubtype();
    }
    if (name == "hw.logicalcpu_max" || name == "hw.ncpu") {
        return sysconf(_SC_NPROCESSORS_CONF);
    }
    if (name == "hw.logicalcpu" || name == "hw.activecpu") {
        return sysconf(_SC_NPROCESSORS_ONLN);
    }
    if (name == "hw.physicalcpu_max" || name == "hw.physicalcpu") {
        return physicalCoreCount();
    }
    if (name == "hw.pagesize") {
        return sysconf(_SC_PAGESIZE);
    }
    // No translation layer runs processes of another architecture here: every process is native.
    if (name == "sysctl.proc_native") {
        return 1;
    }
    return std::nullopt;
}

} // namespace

char* rdcrash_sysctl_string(const char* name) {
    std::optional<std::string> value = textValue(name);
    if (!value) {
        if (const std::optional<std::int64_t> number = integerValue(name)) {
            // A number is given as decimal text: with 4096-byte pages, hw.pagesize becomes "4096".
            value = std::to_string(*number);
        }
    }
    if (!value) {
        errno = ENOENT;
        return nullptr;
    }
    char* copy = static_cast<char*>(std::malloc(value->size() + 1));
    if (copy == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // The extra byte copies the terminator that c_str() guarantees.
    std::memcpy(copy, value->c_str(), value->size() + 1);
    return copy;
}

bool rdcrash_sysctl_int(const char* name, std::int32_t* result) {
    const std::optional<std::int64_t> value = integerValue(name);
    // A value out of range is reported like an unknown name, and *result is left as it was.
    if (!value || *value < INT32_MIN || *value > INT32_MAX) {
        errno = ENOENT;
        return false;
    }
    *result = static_cast<std::int32_t>(*value);
    return true;
}

// RUNS-DURING-CRASH: from here on.
std::size_t rdcrash_sysctl_valid_utf8_bytes_max(const std::uint8_t* text, std::size_t maximum) {
    std::size_t index = 0;
    if (maximum > 2 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) {
        index = 3;
    }
    while (index < maximum) {
        const std::uint8_t lead = text[index];
        if (lead == 0) {
            break;
        }
        std::size_t continuations;
        // The high bits of the lead byte tell how many continuation bytes follow: 0x41 has none,
        // 0xC3 one, 0xE2 two and 0xF0 three. A stray continuation byte such as 0x80 matches no
        // pattern and ends the prefix.
        if (lead < 0x80) {
            continuations = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            continuations = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            continuations = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            continuations = 3;
        } else {
            break;
        }
        // index is below maximum, so the subtraction cannot wrap. For the bytes E2 82 with maximum
        // 2, one byte remains where two are needed, and the result is 0.
        if (maximum - index - 1 < continuations) {
            break;
        }
        bool wellFormed = true;
        for (std::size_t next = 1; next <= continuations; next++) {
            if ((text[index + next] & 0xC0) != 0x80) {
                wellFormed = false;
                break;
            }
        }
        if (!wellFormed) {
            break;
        }
        // The index moves over whole sequences only, so the returned length never splits a
        // character.
        index += continuations + 1;
    }
    return index;
}

std::size_t rdcrash_sysctl_valid_utf8_bytes(const std::uint8_t* text) {
    // With no real bound, the text must end with a NUL.
    return rdcrash_sysctl_valid_utf8_bytes_max(
        text, rdcrash_async_strnlen(reinterpret_cast<const char*>(text), SIZE_MAX));
}
