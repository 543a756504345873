#include "RDCrashReporter/Source/RDCrashReporter.h"

#include "Platform/Files/PrivateFolders.h"
#include "RDCrashReporter/Source/Crash/RDCrashMachCapture.h"
#include "RDCrashReporter/Source/Crash/RDCrashReportCapture.h"
#include "RDCrashReporter/Source/Crash/RDCrashThreadCreation.h"
#include "RDCrashReporter/Source/Crash/RDCrashThreadSuspension.h"
#include "RDCrashReporter/Source/Crash/RDCrashUncaughtException.h"
#include "RDCrashReporter/Source/Crash/RDCrashExceptionDescription.h"
#include "RDCrashReporter/Source/Foundation/RDCrashLog.h"
#include "RDCrashReporter/Source/Foundation/RDCrashProcessInfo.h"
#include "RDCrashReporter/Source/RDCrashReporterErrors.h"
#include "RDCrashReporter/Source/RDCrashReporterMachServer.h"
#include "RDCrashReporter/Source/RDCrashUnfinishedReports.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The reporter's own directory name under the base path.
constexpr const char* dataDirectoryName = "org.vemblark.crashreporter";
constexpr const char* queuedReportsName = "queued_reports";
constexpr int crashSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP};

std::mutex enableLock;
bool enforceOne = false;
// Makes each hand-over of custom data to the crash-time record whole: enabling's preparation of the record (which
// keeps the data given before it) and every later replacement, each with the reporter's own copy.
std::mutex customDataLock;
// Set once some reporter has enabled the crash path.
std::atomic<bool> crashPathEnabled{false};

std::string defaultBasePath() {
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome != nullptr && dataHome[0] == '/') {
        return dataHome;
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.local/share";
}

rdcrash_async_image_list& sharedImageList() {
    static rdcrash_async_image_list* list = [] {
        auto* images = new rdcrash_async_image_list;
        rdcrash_nasync_image_list_init(images, rdcrash_async_task_self());
        rdcrash_nasync_image_list_sync_loaded(images);
        return images;
    }();
    return *list;
}

// The bytes of the regular file `name` in `folder`, of at most `limit` bytes, opened without following a link and
// without blocking (a pipe or a device there is refused, not read).
RDCrashResult<RDCrashReporter::Bytes> readBoundedRegularFile(int folder, const char* name, std::uint64_t limit,
                                                             const std::string& description) {
    std::optional<RDCrashError> error;
    const int descriptor = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        rdcrash_populate_error(&error, RDCrashReporterErrorOperatingSystem, description,
                               RDCrashError(RDCrashPOSIXErrorDomain, errno));
        return *error;
    }
    struct stat status {};
    RDCrashReporter::Bytes bytes;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        rdcrash_populate_error(&error, RDCrashReporterErrorCrashReportInvalid, description + ": not a regular file",
                               std::nullopt);
    } else if (static_cast<std::uint64_t>(status.st_size) > limit) {
        rdcrash_populate_error(&error, RDCrashReporterErrorCrashReportInvalid,
                               description + ": larger than " + std::to_string(limit) + " bytes", std::nullopt);
    } else {
        // One byte over the limit is asked for, so a file that grew since fstat is still refused.
        bytes.resize(static_cast<std::size_t>(status.st_size) + 1);
        std::size_t filled = 0;
        ssize_t count = 0;
        while (filled < bytes.size() &&
               ((count = read(descriptor, bytes.data() + filled, bytes.size() - filled)) > 0 ||
                (count < 0 && errno == EINTR))) {
            filled += count > 0 ? static_cast<std::size_t>(count) : 0;
        }
        if (count < 0) {
            rdcrash_populate_error(&error, RDCrashReporterErrorOperatingSystem, description,
                                   RDCrashError(RDCrashPOSIXErrorDomain, errno));
        } else if (filled > limit) {
            rdcrash_populate_error(&error, RDCrashReporterErrorCrashReportInvalid,
                                   description + ": larger than " + std::to_string(limit) + " bytes", std::nullopt);
        }
        bytes.resize(filled);
    }
    close(descriptor);
    if (error) {
        return *error;
    }
    return bytes;
}

RDCrashResult<RDCrashReporter::Bytes> readFile(const std::string& path, RDCrashReporterError code,
                                               const std::string& description) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        std::optional<RDCrashError> error;
        rdcrash_populate_error(&error, code, description, RDCrashError(RDCrashPOSIXErrorDomain, errno));
        return *error;
    }
    return RDCrashReporter::Bytes(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// The identifier, or the process name with a warning when it is empty.
std::string identifierOrProcessName(std::string identifier) {
    if (!identifier.empty()) {
        return identifier;
    }
    const std::optional<RDCrashProcessInfo> process = RDCrashProcessInfo::currentProcessInfo();
    if (!process || !process->processName()) {
        throw RDCrashReporterException("Can not determine process identifier or process name");
    }
    rdcrash_log("Warning -- bundle identifier, using process name %s", process->processName()->c_str());
    return *process->processName();
}

// The identifier as one folder's name below the reporter's own: a slash or a NUL (where the system's calls would end
// the name) becomes '_', and so does every dot of "." and "..", which would name that folder or its parent.
std::string folderNameOf(std::string identifier) {
    std::replace(identifier.begin(), identifier.end(), '/', '_');
    std::replace(identifier.begin(), identifier.end(), '\0', '_');
    if (identifier == "." || identifier == "..") {
        identifier.replace(0, identifier.size(), identifier.size(), '_');
    }
    return identifier;
}

} // namespace

RDCrashReporter::RDCrashReporter(std::string applicationIdentifier, std::string applicationVersion,
                                 std::optional<std::string> applicationMarketingVersion, RDCrashReporterConfig config)
    : m_config(std::move(config)) {
    adoptNames(identifierOrProcessName(std::move(applicationIdentifier)), std::move(applicationVersion),
               std::move(applicationMarketingVersion));
}

RDCrashReporter::RDCrashReporter(const RDCrashApplicationIdentity& identity, RDCrashReporterConfig config)
    : m_config(std::move(config)) {
    // One after the other, so that the warnings come in this order.
    std::string identifier = identifierOrProcessName(identity.identifier.value_or(""));
    std::string version = identity.version.value_or("");
    if (!identity.version) {
        rdcrash_log("Warning -- bundle version unavailable");
    }
    adoptNames(std::move(identifier), std::move(version), identity.marketingVersion);
}

RDCrashReporter::RDCrashReporter(RDCrashReporterConfig config)
    : RDCrashReporter(RDCrashApplicationIdentity::main(), std::move(config)) {}

RDCrashReporter& RDCrashReporter::sharedReporter() {
    // Never destroyed: an enabled reporter serves the crash path until the process ends.
    static RDCrashReporter* shared =
        new RDCrashReporter(RDCrashApplicationIdentity::main(), RDCrashReporterConfig::defaultConfiguration());
    return *shared;
}

void RDCrashReporter::adoptNames(std::string applicationIdentifier, std::string applicationVersion,
                                 std::optional<std::string> applicationMarketingVersion) {
    m_applicationIdentifier = std::move(applicationIdentifier);
    m_applicationVersion = std::move(applicationVersion);
    m_applicationMarketingVersion = std::move(applicationMarketingVersion);
    m_crashReportDirectory =
        (std::filesystem::path(basePath()) / dataDirectoryName / folderNameOf(m_applicationIdentifier)).string();
}

std::string RDCrashReporter::queuedCrashReportDirectory() const {
    return (std::filesystem::path(m_crashReportDirectory) / queuedReportsName).string();
}

std::string RDCrashReporter::crashReportPath() const {
    return (std::filesystem::path(m_crashReportDirectory) / RDCrashReportName).string();
}

std::shared_ptr<const platformfiles::PrivateFolder> RDCrashReporter::existingFolder(std::string* refusal) const {
    platformfiles::Result<std::shared_ptr<const platformfiles::PrivateFolder>> folder =
        platformfiles::PrivateFolder::open(basePath(), m_crashReportDirectory, false);
    if (!folder) {
        *refusal = folder.error().localizedDescription;
        return nullptr;
    }
    return folder.value();
}

std::uint64_t RDCrashReporter::pendingReportByteLimit() const {
    return std::max<std::uint64_t>(m_config.maxReportBytes(), minimumPendingReportByteLimit);
}

bool RDCrashReporter::hasPendingCrashReport() const {
    std::string refusal;
    const std::shared_ptr<const platformfiles::PrivateFolder> folder = existingFolder(&refusal);
    struct stat status {};
    return folder && fstatat(folder->descriptor(), RDCrashReportName, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

RDCrashResult<RDCrashReporter::Bytes> RDCrashReporter::loadPendingCrashReportData() const {
    std::string refusal;
    const std::shared_ptr<const platformfiles::PrivateFolder> folder = existingFolder(&refusal);
    if (!folder) {
        std::optional<RDCrashError> error;
        rdcrash_populate_error(&error, RDCrashReporterErrorOperatingSystem, refusal, std::nullopt);
        return *error;
    }
    return readBoundedRegularFile(folder->descriptor(), RDCrashReportName, pendingReportByteLimit(),
                                  "Could not read the pending crash report");
}

bool RDCrashReporter::purgePendingCrashReport(std::optional<RDCrashError>* error) {
    std::string refusal;
    const std::shared_ptr<const platformfiles::PrivateFolder> folder = existingFolder(&refusal);
    if (!folder) {
        rdcrash_populate_error(error, RDCrashReporterErrorOperatingSystem, refusal, std::nullopt);
        return false;
    }
    // Unlinking takes a planted link away, never what it points to.
    if (unlinkat(folder->descriptor(), RDCrashReportName, 0) != 0) {
        rdcrash_populate_posix_error(error, errno, "Could not remove the pending crash report");
        return false;
    }
    return true;
}

int RDCrashReporter::openCrashReportDirectory(std::optional<RDCrashError>* error) const {
    using platformfiles::PrivateFolder;
    platformfiles::Result<std::shared_ptr<const PrivateFolder>> folder =
        PrivateFolder::open(basePath(), m_crashReportDirectory);
    std::optional<platformfiles::Error> refusal;
    if (!folder) {
        refusal = folder.error();
    } else if (platformfiles::Result<std::shared_ptr<const PrivateFolder>> queued =
                   folder.value()->child(queuedReportsName);
               !queued) {
        refusal = queued.error();
    }
    if (refusal) {
        rdcrash_populate_error(error, RDCrashReporterErrorOperatingSystem, refusal->localizedDescription,
                               std::nullopt);
        return -1;
    }
    const int descriptor = fcntl(folder.value()->descriptor(), F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0) {
        rdcrash_populate_posix_error(error, errno, "Could not hold the crash report folder open");
    }
    return descriptor;
}

std::string RDCrashReporter::basePath() const {
    return m_config.basePath().value_or(defaultBasePath());
}

namespace {

// The server and the registrations it replaced live for the rest of the process, whatever becomes of the reporter:
// neither is ever destroyed, so a crash in a destructor, in an atexit handler or on a thread still running while
// exit() runs still reaches the server, and the earlier handlers it forwards to.
bool enableMachExceptionServer(rdcrash_signal_handler_context* context, std::optional<RDCrashError>* error) {
    static auto* previousMachPorts = new std::shared_ptr<RDCrashMachExceptionPortSet>();
    static RDCrashMachExceptionServer* machServer = nullptr;
    machServer = rdcrash_enable_mach_exception_server(previousMachPorts, rdcrash_mach_exception_callback, context,
                                                      error)
                     .release();
    if (machServer == nullptr) {
        return false;
    }
    context->previous_mach_ports = *previousMachPorts != nullptr ? (*previousMachPorts)->asyncSafeRepresentation()
                                                                 : rdcrash_mach_exception_port_set{};
    return true;
}

} // namespace

bool RDCrashReporter::enableCrashReporter(std::optional<RDCrashError>* error) {
    {
        std::lock_guard lock(enableLock);
        if (enforceOne) {
            rdcrash_populate_error(error, RDCrashReporterErrorResourceBusy,
                                   "A RDCrashReporter instance has already been enabled", std::nullopt);
            return false;
        }
        enforceOne = true;
    }
    // First, so that the reporter's own threads, started from here, inherit it.
    if (rdcrash_signal_unblock_synchronous_signals()) {
        rdcrash_log("The enabling thread blocked crash signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGTRAP): they are "
                    "unblocked on it and on the threads it starts; a fault on a thread that still blocks its signal "
                    "ends the process without a report");
    }
    // Held open for the rest of the process: the crash path reaches its folder only through this descriptor.
    const int folder = openCrashReportDirectory(error);
    if (folder < 0) {
        return false;
    }
    rdcrash::removeUnfinishedReports(folder);
    // Said once here, as a crash could not say it: reports are then written, but hold no stack and no image.
    if (!rdcrash_async_task_can_read_self()) {
        rdcrash_log("This process may not read its own memory (a sandbox refuses it): crash reports will hold no "
                    "stacks and no images");
    }
    rdcrash_signal_handler_context& context = rdcrash_shared_handler_context();
    if (!rdcrash_report_folder_init(&context.folder, folder, m_crashReportDirectory.c_str())) {
        rdcrash_populate_posix_error(error, errno, "Could not hold the crash report folder open");
        close(folder);
        return false;
    }
    context.image_list = &sharedImageList();
    {
        std::lock_guard handOver(customDataLock);
        // Custom data another reporter already gave the crash-time record outlives the record's preparation.
        rdcrash_log_writer_custom_data* earlierCustomData = context.writer.custom_data.exchange(nullptr);
        rdcrash_log_writer_init(&context.writer, m_applicationIdentifier.c_str(), m_applicationVersion.c_str(),
                                m_applicationMarketingVersion ? m_applicationMarketingVersion->c_str() : nullptr,
                                static_cast<std::uint32_t>(m_config.symbolicationStrategy() & 3), false);
        context.writer.custom_data.store(earlierCustomData);
        if (m_customData) {
            rdcrash_log_writer_set_custom_data(&context.writer, m_customData->data(), m_customData->size());
        }
    }
    context.max_report_bytes = m_config.maxReportBytes();
    if (!rdcrash_thread_suspension_prepare()) {
        rdcrash_populate_posix_error(error, errno, "Failed to register signal handler");
        return false;
    }

    // Both modes handle the crash signals; in Mach mode only those that are no fault (an abort, a signal another
    // process sent), as faults reach the exception server, whose fault bridge stands in front of this handler or,
    // installed before it, passes on what is no fault.
    const bool machMode = m_config.signalHandlerType() == RDCrashSignalHandlerType::Mach;
    context.faults_as_exceptions = machMode;
    RDCrashSignalHandler& handler = RDCrashSignalHandler::sharedHandler();
    for (const int signal : crashSignals) {
        if (!handler.registerHandlerForSignal(signal, rdcrash_signal_handler_callback, &context, error)) {
            return false;
        }
    }
    if (machMode && !enableMachExceptionServer(&context, error)) {
        return false;
    }
    // Threads that start from now on prepare their own stacks; those that already run are given theirs.
    rdcrash_thread_creation_give_alternate_stacks();
    rdcrash_thread_suspension_give_alternate_stacks();
    if (m_config.shouldRegisterUncaughtExceptionHandler()) {
        rdcrash_install_uncaught_exception_handler(&context.writer, context.image_list);
    }
    crashPathEnabled.store(true);
    m_enabled = true;
    return true;
}

// Whichever reporter is asked: the crash-time record is the process's one, whoever enabled it.
void RDCrashReporter::setCustomData(std::optional<Bytes> data) {
    if (crashPathEnabled.load()) {
        // A safe point to bring the crash path's image list in step with libraries loaded since enabling.
        rdcrash_nasync_image_list_sync_loaded(&sharedImageList());
    }
    std::lock_guard handOver(customDataLock);
    m_customData = std::move(data);
    rdcrash_log_writer_t& writer = rdcrash_shared_handler_context().writer;
    if (m_customData) {
        rdcrash_log_writer_set_custom_data(&writer, m_customData->data(), m_customData->size());
    } else {
        rdcrash_log_writer_set_custom_data(&writer, nullptr, 0);
    }
}

void RDCrashReporter::setCrashCallbacks(const RDCrashReporterCallbacks* callbacks) {
    if (m_enabled) {
        throw RDCrashReporterException("The crash reporter has already been enabled");
    }
    if (callbacks->version != 0) {
        rdcrash_log("callbacks->version == 0");
        std::abort();
    }
    rdcrash_shared_handler_context().callbacks = *callbacks;
}

namespace {

// Keeps the calling code's registers at the call for after it returned, as getcontext would, but with every
// register taken (getcontext leaves rax, r10, r11 and the flags out).
rdcrash_error_t keepState(rdcrash_async_thread_state* state, void* kept) {
    rdcrash_async_thread_state_copy(static_cast<rdcrash_async_thread_state*>(kept), state);
    return RDCRASH_ERR_NONE;
}

} // namespace

RDCrashResult<RDCrashReporter::Bytes> RDCrashReporter::generateLiveReport() {
    rdcrash_async_thread_state state;
    rdcrash_async_thread_state_current(keepState, &state);
    return generateLiveReport(rdcrash_thread_current_id(), &state,
                              reinterpret_cast<std::uint64_t>(__builtin_return_address(0)), nullptr);
}

RDCrashResult<RDCrashReporter::Bytes> RDCrashReporter::generateLiveReportWithException(
    const std::exception_ptr& exception) {
    rdcrash_async_thread_state state;
    rdcrash_async_thread_state_current(keepState, &state);
    return generateLiveReport(rdcrash_thread_current_id(), &state,
                              reinterpret_cast<std::uint64_t>(__builtin_return_address(0)), exception);
}

RDCrashResult<RDCrashReporter::Bytes> RDCrashReporter::generateLiveReportWithThread(
    pid_t thread, const std::exception_ptr& exception) {
    // Asked for itself, the calling thread is the crashed one, with its state taken now.
    rdcrash_async_thread_state state;
    const bool calling = thread == rdcrash_thread_current_id();
    if (calling) {
        rdcrash_async_thread_state_current(keepState, &state);
    }
    return generateLiveReport(thread, calling ? &state : nullptr,
                              reinterpret_cast<std::uint64_t>(__builtin_return_address(0)), exception);
}

RDCrashResult<RDCrashReporter::Bytes> RDCrashReporter::generateLiveReport(pid_t crashedThread,
                                                                       const rdcrash_async_thread_state* currentState,
                                                                       std::uint64_t callerAddress,
                                                                       const std::exception_ptr& exception) {
    // Two live stops at once would leave every thread waiting for the other's resume.
    std::lock_guard serialised(rdcrash_thread_suspension_live_lock());
    const char* temporary = std::getenv("TMPDIR");
    std::string path = std::string(temporary != nullptr && temporary[0] != '\0' ? temporary : "/tmp") +
                       "/live_crash_report.XXXXXX";
    const int descriptor = mkstemp(path.data());
    if (descriptor < 0) {
        std::optional<RDCrashError> error;
        rdcrash_populate_posix_error(&error, errno, "Failed to create temporary path");
        return *error;
    }
    // The crash path's suspension slots serve live reports too; the thread-stopping signal needs its handler.
    rdcrash_thread_suspension_prepare();
    rdcrash_log_writer_t writer;
    rdcrash_log_writer_init(&writer, m_applicationIdentifier.c_str(), m_applicationVersion.c_str(),
                            m_applicationMarketingVersion ? m_applicationMarketingVersion->c_str() : nullptr,
                            static_cast<std::uint32_t>(m_config.symbolicationStrategy() & 3), true);
    {
        std::lock_guard handOver(customDataLock);
        if (m_customData) {
            rdcrash_log_writer_set_custom_data(&writer, m_customData->data(), m_customData->size());
        }
    }
    if (exception) {
        const RDCrashExceptionDescription description = rdcrash_describe_exception(exception);
        rdcrash_log_writer_set_exception(&writer, description.name.c_str(), description.reason.c_str(), nullptr, 0);
    }
    rdcrash_async_file file;
    rdcrash_async_file_init(&file, descriptor, m_config.maxReportBytes());
    const rdcrash_log_signal_info bsd{SIGTRAP, TRAP_TRACE, callerAddress};
    const rdcrash_log_signal_description description{&bsd, nullptr, nullptr};
    rdcrash_nasync_image_list_sync_loaded(&sharedImageList());
    const rdcrash_thread_suspension* threads = rdcrash_log_writer_stop_threads(&writer, crashedThread, &description);
    const rdcrash_error_t result = rdcrash_log_writer_write(&writer, threads, crashedThread, &sharedImageList(), &file,
                                                            &description, currentState);
    rdcrash_log_writer_release_threads(&writer);
    rdcrash_log_writer_close(&writer);
    const bool closed = rdcrash_async_file_close(&file);
    rdcrash_log_writer_free(&writer);

    RDCrashResult<Bytes> report = [&]() -> RDCrashResult<Bytes> {
        if (result != RDCRASH_ERR_NONE || !closed) {
            rdcrash_log("Write failed with error %s", rdcrash_async_strerror(result));
            std::optional<RDCrashError> error;
            rdcrash_populate_error(&error, RDCrashReporterErrorUnknown, "Failed to write the crash report to disk",
                                   std::nullopt);
            return *error;
        }
        return readFile(path, RDCrashReporterErrorUnknown, "Unable to open live crash report for reading");
    }();
    if (unlink(path.c_str()) != 0) {
        rdcrash_log("Failure occured deleting live crash report: %s", std::strerror(errno));
    }
    return report;
}

bool RDCrashReporter::prepareCurrentThread(std::optional<RDCrashError>* error) {
    return RDCrashSignalHandler::prepareCurrentThread(error);
}
