#include "RDCrashReporter/Source/Async/RDCrashAsyncStallingFiles.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

// RUNS-DURING-CRASH: everything in this file.

namespace {

// A longer line is cut: the fields read here come first (a mount's options, which may be long, come last).
constexpr std::size_t kLineMaximum = 1024;

// File systems whose reads wait on a server: over the network, or in a user-space process (FUSE).
bool typeMayStall(const char* type) {
    static const char* const served[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "9p", "ceph", "afs",
                                         "coda", "lustre", "gfs2", "ocfs2", "fuse", "fuseblk", "virtiofs"};
    for (const char* name : served) {
        if (rdcrash_async_strcmp(type, name) == 0) {
            return true;
        }
    }
    // "fuse.NAME": a FUSE file system with its own subtype.
    return rdcrash_async_strncmp(type, "fuse.", 5) == 0;
}

// Calls `visit` with each line of a /proc file, NUL-terminated and cut to kLineMaximum, until it returns true.
template <typename Visit>
void forEachLine(const char* path, Visit visit) {
    const int descriptor = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
    if (descriptor < 0) {
        return;
    }
    char chunk[1024];
    char line[kLineMaximum + 1];
    std::size_t length = 0;
    bool done = false;
    while (!done) {
        const long count = syscall(SYS_read, descriptor, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        for (long index = 0; index < count && !done; index++) {
            if (chunk[index] != '\n') {
                if (length < kLineMaximum) {
                    line[length++] = chunk[index];
                }
                continue;
            }
            line[length] = 0;
            length = 0;
            done = visit(line);
        }
    }
    syscall(SYS_close, descriptor);
}

// The text after `count` space-separated fields, or none.
char* skipFields(char* text, int count) {
    for (; count > 0 && *text != 0; count--) {
        while (*text != 0 && *text != ' ') {
            text++;
        }
        while (*text == ' ') {
            text++;
        }
    }
    return *text != 0 ? text : nullptr;
}

// Ends the field at `text` with a NUL and returns the text after it.
char* endField(char* text) {
    while (*text != 0 && *text != ' ') {
        text++;
    }
    if (*text != 0) {
        *text++ = 0;
    }
    return text;
}

bool readHex(const char** text, std::uint64_t* value) {
    const char* at = *text;
    *value = 0;
    for (; (*at >= '0' && *at <= '9') || (*at >= 'a' && *at <= 'f'); at++) {
        *value = *value * 16 + static_cast<std::uint64_t>(*at <= '9' ? *at - '0' : *at - 'a' + 10);
    }
    const bool read = at != *text;
    *text = at;
    return read;
}

std::uint64_t readDecimal(const char** text) {
    std::uint64_t value = 0;
    for (; **text >= '0' && **text <= '9'; (*text)++) {
        value = value * 10 + static_cast<std::uint64_t>(**text - '0');
    }
    return value;
}

// The mount's type, after the optional fields and their " - " end.
const char* mountType(char* fields) {
    for (char* at = fields; at != nullptr; at = skipFields(at, 1)) {
        if (at[0] == '-' && at[1] == ' ') {
            char* type = at + 2;
            endField(type);
            return type;
        }
    }
    return nullptr;
}

// Decodes the octal escapes (\040 for a space) the kernel writes in a mount point, in place.
void decodeMountPoint(char* point) {
    char* to = point;
    for (const char* from = point; *from != 0; to++) {
        if (from[0] == '\\' && from[1] >= '0' && from[1] <= '3' && from[2] >= '0' && from[2] <= '7' && from[3] >= '0'
            && from[3] <= '7') {
            *to = static_cast<char>((from[1] - '0') * 64 + (from[2] - '0') * 8 + (from[3] - '0'));
            from += 4;
        } else {
            *to = *from++;
        }
    }
    *to = 0;
}

// The mount point's length when it holds the path (is the path, or a folder above it), else 0.
std::size_t holdsPath(const char* point, const char* path) {
    std::size_t length = 0;
    while (point[length] != 0 && point[length] == path[length]) {
        length++;
    }
    if (point[length] != 0) {
        return 0;
    }
    const bool folder = length == 1 || path[length] == 0 || path[length] == '/';
    return folder ? length : 0;
}

struct Mapping {
    std::uint64_t end;
    std::uint64_t major;
    std::uint64_t minor;
    // 0 for anonymous memory.
    std::uint64_t inode;
};

// The mapping that holds `address`, from /proc/self/maps; false when none does or its line cannot be read.
bool findMapping(std::uint64_t address, Mapping* mapping) {
    // "start-end perms offset major:minor inode path"
    bool found = false;
    forEachLine("/proc/self/maps", [&](char* line) {
        const char* at = line;
        std::uint64_t start = 0;
        if (!readHex(&at, &start) || *at++ != '-' || !readHex(&at, &mapping->end) || address < start
            || address >= mapping->end) {
            return false;
        }
        at = skipFields(line, 3);
        found = at != nullptr && readHex(&at, &mapping->major) && *at++ == ':' && readHex(&at, &mapping->minor)
                && *at++ == ' ';
        if (found) {
            mapping->inode = readDecimal(&at);
        }
        return true;
    });
    return found;
}

// A line of /proc/self/mountinfo, "id parent major:minor root point options [optional...] - type source
// super-options": its device and its file system's type (cut in place); false when it cannot be read so.
bool readMount(char* line, std::uint64_t* major, std::uint64_t* minor, const char** type) {
    char* device = skipFields(line, 2);
    if (device == nullptr) {
        return false;
    }
    const char* at = device;
    *major = readDecimal(&at);
    if (*at++ != ':') {
        return false;
    }
    *minor = readDecimal(&at);
    *type = mountType(device);
    return *type != nullptr;
}

// Whether the file system on device major:minor may stall; also true when no mount has that device.
bool deviceMayStall(std::uint64_t major, std::uint64_t minor) {
    bool mayStall = true;
    forEachLine("/proc/self/mountinfo", [&](char* line) {
        std::uint64_t lineMajor = 0;
        std::uint64_t lineMinor = 0;
        const char* type = nullptr;
        if (!readMount(line, &lineMajor, &lineMinor, &type) || lineMajor != major || lineMinor != minor) {
            return false;
        }
        mayStall = typeMayStall(type);
        return true;
    });
    return mayStall;
}

// The devices of the mounts of the process's view whose file systems may stall.
struct StallingDevices {
    static constexpr std::size_t kMaximum = 32;
    std::uint64_t major[kMaximum];
    std::uint64_t minor[kMaximum];
    std::size_t count;
    // More than kMaximum, a line that could not be read, or none at all.
    bool untold;

    bool holds(std::uint64_t lineMajor, std::uint64_t lineMinor) const {
        for (std::size_t index = 0; index < count; index++) {
            if (major[index] == lineMajor && minor[index] == lineMinor) {
                return true;
            }
        }
        return false;
    }
};

void collectStallingDevices(StallingDevices* devices) {
    devices->count = 0;
    devices->untold = false;
    std::size_t lines = 0;
    forEachLine("/proc/self/mountinfo", [&](char* line) {
        lines++;
        std::uint64_t major = 0;
        std::uint64_t minor = 0;
        const char* type = nullptr;
        if (!readMount(line, &major, &minor, &type)
            || (typeMayStall(type) && devices->count == StallingDevices::kMaximum)) {
            devices->untold = true;
            return true;
        }
        if (typeMayStall(type) && !devices->holds(major, minor)) {
            devices->major[devices->count] = major;
            devices->minor[devices->count] = minor;
            devices->count++;
        }
        return false;
    });
    devices->untold = devices->untold || lines == 0;
}

} // namespace

bool rdcrash_async_some_mapping_may_stall(void) {
    // The mounts first, a short list: where none may stall, the longer list of mappings is not read. (A file that
    // stays mapped from a mount detached since is not looked for: its device shows no more.)
    StallingDevices devices;
    collectStallingDevices(&devices);
    if (devices.untold || devices.count == 0) {
        return devices.untold;
    }
    // "start-end perms offset major:minor inode path"
    bool mayStall = false;
    forEachLine("/proc/self/maps", [&](char* line) {
        const char* at = skipFields(line, 3);
        std::uint64_t major = 0;
        std::uint64_t minor = 0;
        if (at == nullptr || !readHex(&at, &major) || *at++ != ':' || !readHex(&at, &minor) || *at++ != ' ') {
            mayStall = true;
        } else {
            mayStall = readDecimal(&at) != 0 && devices.holds(major, minor);
        }
        return mayStall;
    });
    return mayStall;
}

bool rdcrash_async_mapped_file_may_stall(std::uint64_t address) {
    Mapping mapping{};
    return !findMapping(address, &mapping) || deviceMayStall(mapping.major, mapping.minor);
}

bool rdcrash_async_memory_may_stall(std::uint64_t address, std::uint64_t* mappingEnd) {
    Mapping mapping{};
    if (!findMapping(address, &mapping)) {
        return true;
    }
    *mappingEnd = mapping.end;
    return mapping.inode != 0 && deviceMayStall(mapping.major, mapping.minor);
}

bool rdcrash_async_path_may_stall(const char* path) {
    // The last mount of the longest point that holds the path is the one the path reaches.
    std::size_t longest = 0;
    bool mayStall = true;
    forEachLine("/proc/self/mountinfo", [&](char* line) {
        char* point = skipFields(line, 4);
        if (point == nullptr) {
            return false;
        }
        char* rest = endField(point);
        decodeMountPoint(point);
        const std::size_t held = holdsPath(point, path);
        const char* type = held != 0 && held >= longest ? mountType(rest) : nullptr;
        if (type != nullptr) {
            longest = held;
            mayStall = typeMayStall(type);
        }
        return false;
    });
    return mayStall;
}
