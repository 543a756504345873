// A FUSE file system for tests: it shows a backing folder as it is, and can behave as file systems in the field do
// that a tmpfs or ext4 never shows: no hard links, no rename flags, slow opens and reads, or a server that stops
// answering.
//
// Usage: vemblark_test_fuse BACKING MOUNTPOINT [--no-link] [--no-rename-flags] [--open-delay-ms=N]
//                           [--read-delay-ms=N] [--hang-while=FILE]
// It prints "mounted" on its standard output once the mount is in place. While FILE exists it answers no open and
// no read, as a server that hangs: callers wait until FILE goes, or until the server is stopped (SIGTERM), which
// unmounts it and fails their calls.
#define FUSE_USE_VERSION 312
#include <fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

struct Behaviour {
    bool link = true;
    bool renameFlags = true;
    unsigned openDelayMs = 0;
    unsigned readDelayMs = 0;
    std::string hangWhile;
};

Behaviour behaviour;
int backing = -1;

// Paths reach the operations as "/a/b"; the backing folder's descriptor takes them relative.
const char* relative(const char* path)
{
    while (*path == '/')
        ++path;
    return *path ? path : ".";
}

int result(int value)
{
    return value < 0 ? -errno : value;
}

void pause(unsigned milliseconds)
{
    if (milliseconds > 0)
        ::usleep(milliseconds * 1000);
}

// A server that hangs never answers; the caller stays in the kernel until the mount goes.
void hangWhenAsked()
{
    while (!behaviour.hangWhile.empty() && ::access(behaviour.hangWhile.c_str(), F_OK) == 0)
        ::usleep(20 * 1000);
}

int onGetattr(const char* path, struct stat* status, fuse_file_info*)
{
    return result(::fstatat(backing, relative(path), status, AT_SYMLINK_NOFOLLOW));
}

int onReadlink(const char* path, char* buffer, size_t size)
{
    const ssize_t length = ::readlinkat(backing, relative(path), buffer, size - 1);
    if (length < 0)
        return -errno;
    buffer[length] = '\0';
    return 0;
}

int onReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    const int descriptor = ::openat(backing, relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return -errno;
    DIR* folder = ::fdopendir(descriptor);
    if (!folder) {
        ::close(descriptor);
        return -ENOMEM;
    }
    while (const dirent* entry = ::readdir(folder)) {
        struct stat status {};
        status.st_ino = entry->d_ino;
        status.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        if (fill(buffer, entry->d_name, &status, 0, static_cast<fuse_fill_dir_flags>(0)))
            break;
    }
    ::closedir(folder);
    return 0;
}

int onMkdir(const char* path, mode_t mode)
{
    return result(::mkdirat(backing, relative(path), mode));
}

int onUnlink(const char* path)
{
    return result(::unlinkat(backing, relative(path), 0));
}

int onRmdir(const char* path)
{
    return result(::unlinkat(backing, relative(path), AT_REMOVEDIR));
}

int onSymlink(const char* target, const char* path)
{
    return result(::symlinkat(target, backing, relative(path)));
}

int onRename(const char* from, const char* to, unsigned int flags)
{
    if (flags != 0 && !behaviour.renameFlags)
        return -EINVAL;
    return result(static_cast<int>(::renameat2(backing, relative(from), backing, relative(to), flags)));
}

int onLink(const char* from, const char* to)
{
    if (!behaviour.link)
        return -EPERM;
    return result(::linkat(backing, relative(from), backing, relative(to), 0));
}

int onChmod(const char* path, mode_t mode, fuse_file_info*)
{
    return result(::fchmodat(backing, relative(path), mode, 0));
}

int onChown(const char* path, uid_t user, gid_t group, fuse_file_info*)
{
    return result(::fchownat(backing, relative(path), user, group, AT_SYMLINK_NOFOLLOW));
}

int onTruncate(const char* path, off_t size, fuse_file_info* file)
{
    if (file)
        return result(::ftruncate(static_cast<int>(file->fh), size));
    const int descriptor = ::openat(backing, relative(path), O_WRONLY | O_CLOEXEC);
    if (descriptor < 0)
        return -errno;
    const int truncated = result(::ftruncate(descriptor, size));
    ::close(descriptor);
    return truncated;
}

int onUtimens(const char* path, const timespec times[2], fuse_file_info*)
{
    return result(::utimensat(backing, relative(path), times, AT_SYMLINK_NOFOLLOW));
}

int onOpen(const char* path, fuse_file_info* file)
{
    hangWhenAsked();
    pause(behaviour.openDelayMs);
    const int descriptor = ::openat(backing, relative(path), (file->flags & ~O_NOFOLLOW) | O_CLOEXEC);
    if (descriptor < 0)
        return -errno;
    file->fh = static_cast<uint64_t>(descriptor);
    return 0;
}

int onCreate(const char* path, mode_t mode, fuse_file_info* file)
{
    const int descriptor = ::openat(backing, relative(path), file->flags | O_CREAT | O_CLOEXEC, mode);
    if (descriptor < 0)
        return -errno;
    file->fh = static_cast<uint64_t>(descriptor);
    return 0;
}

int onRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* file)
{
    hangWhenAsked();
    pause(behaviour.readDelayMs);
    return result(static_cast<int>(::pread(static_cast<int>(file->fh), buffer, size, offset)));
}

int onWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* file)
{
    return result(static_cast<int>(::pwrite(static_cast<int>(file->fh), buffer, size, offset)));
}

int onStatfs(const char*, struct statvfs* status)
{
    return result(::fstatvfs(backing, status));
}

int onRelease(const char*, fuse_file_info* file)
{
    ::close(static_cast<int>(file->fh));
    return 0;
}

int onFsync(const char*, int, fuse_file_info* file)
{
    return result(::fsync(static_cast<int>(file->fh)));
}

void* onInit(fuse_conn_info*, fuse_config* config)
{
    // Every open asks the server again, as the slow and hanging cases need.
    config->kernel_cache = 0;
    config->use_ino = 1;
    return nullptr;
}

bool readNumber(const char* argument, const char* name, unsigned* value)
{
    const std::size_t length = std::strlen(name);
    if (std::strncmp(argument, name, length) != 0)
        return false;
    *value = static_cast<unsigned>(std::strtoul(argument + length, nullptr, 10));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT [--no-link] [--no-rename-flags] [--open-delay-ms=N] "
                             "[--read-delay-ms=N] [--hang-while=FILE]\n", argv[0]);
        return 2;
    }
    for (int index = 3; index < argc; ++index) {
        const char* argument = argv[index];
        if (std::strcmp(argument, "--no-link") == 0)
            behaviour.link = false;
        else if (std::strcmp(argument, "--no-rename-flags") == 0)
            behaviour.renameFlags = false;
        else if (std::strncmp(argument, "--hang-while=", 13) == 0)
            behaviour.hangWhile = argument + 13;
        else if (!readNumber(argument, "--open-delay-ms=", &behaviour.openDelayMs)
                 && !readNumber(argument, "--read-delay-ms=", &behaviour.readDelayMs)) {
            std::fprintf(stderr, "unknown option %s\n", argument);
            return 2;
        }
    }
    backing = ::open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (backing < 0) {
        std::perror(argv[1]);
        return 1;
    }
    fuse_operations operations {};
    operations.getattr = onGetattr;
    operations.readlink = onReadlink;
    operations.mkdir = onMkdir;
    operations.unlink = onUnlink;
    operations.rmdir = onRmdir;
    operations.symlink = onSymlink;
    operations.rename = onRename;
    operations.link = onLink;
    operations.chmod = onChmod;
    operations.chown = onChown;
    operations.truncate = onTruncate;
    operations.open = onOpen;
    operations.read = onRead;
    operations.write = onWrite;
    operations.statfs = onStatfs;
    operations.release = onRelease;
    operations.fsync = onFsync;
    operations.readdir = onReaddir;
    operations.init = onInit;
    operations.utimens = onUtimens;
    operations.create = onCreate;

    // The kernel checks permissions by the files' modes, as on a local file system.
    char program[] = "vemblark_test_fuse";
    char optionFlag[] = "-o";
    char options[] = "default_permissions,fsname=vemblark_test_fuse";
    char* fuseArguments[] = {program, optionFlag, options, nullptr};
    fuse_args arguments = FUSE_ARGS_INIT(3, fuseArguments);
    fuse* fileSystem = fuse_new(&arguments, &operations, sizeof(operations), nullptr);
    if (!fileSystem)
        return 1;
    if (fuse_mount(fileSystem, argv[2]) != 0) {
        fuse_destroy(fileSystem);
        return 1;
    }
    fuse_session* session = fuse_get_session(fileSystem);
    if (fuse_set_signal_handlers(session) != 0)
        return 1;
    std::printf("mounted\n");
    std::fflush(stdout);
    fuse_loop_config* loop = fuse_loop_cfg_create();
    const int loopResult = fuse_loop_mt(fileSystem, loop);
    fuse_loop_cfg_destroy(loop);
    fuse_remove_signal_handlers(session);
    fuse_unmount(fileSystem);
    fuse_destroy(fileSystem);
    // Threads still held in a hanging call would keep the process: it ends here, with the mount gone.
    std::_Exit(loopResult == 0 ? 0 : 1);
}
