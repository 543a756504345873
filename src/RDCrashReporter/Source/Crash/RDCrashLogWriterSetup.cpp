// The parts of the writer that allocate: they prepare the record for the crash-time write.
#include "RDCrashReporter/Source/Crash/RDCrashLogWriter.h"

#include "RDCrashReporter/Source/Async/RDCrashExecutablePath.h"
#include "RDCrashReporter/Source/Async/RDCrashSysctl.h"
#include "RDCrashReporter/Source/Crash/RDCrashAbortMessage.h"
#include "RDCrashReporter/Source/Foundation/RDCrashHostInfo.h"
#include "RDCrashReporter/Source/Foundation/RDCrashProcessInfo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sched.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

// Fills a crash-log writer with heap copies of what can be learned while the process is healthy,
// so that the crash-time write finds it ready. Initialisation zeroes the record, then stores the
// report's identifier, the application's texts, and the process and host facts. An exception or
// custom data can be attached afterwards, each handed over through an atomic so that a concurrent
// write sees it whole or not at all. Freeing comes last and releases every copy the record owns.
void setText(rdprotobuf_cbinary_data* field, const char* text) {
    // Null text becomes an allocated empty string, so data stays null only in a field never set or
    // when the copy fails; the length is then 0.
    char* copy = strdup(text != nullptr ? text : "");
    field->data = copy;
    field->len = copy != nullptr ? std::strlen(copy) : 0;
}

// Harmless on a field never set, since free accepts null; clearing the field also makes a second
// call harmless.
void freeText(rdprotobuf_cbinary_data* field) {
    std::free(const_cast<void*>(field->data));
    field->data = nullptr;
    field->len = 0;
}

void newReportIdentifier(std::uint8_t (&uuid)[16]) {
    // An error and a short read both end here, and all 16 bytes are then replaced, not just the
    // missing ones.
    if (getrandom(uuid, sizeof uuid, 0) != static_cast<ssize_t>(sizeof uuid)) {
        for (std::uint8_t& byte : uuid) {
            byte = static_cast<std::uint8_t>(std::rand());
        }
    }
    // A random (version 4, RFC 4122 variant) identifier.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
    // The masks keep the low bits random: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
    // 0xBF.
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
}

void setProcessFacts(rdcrash_log_writer_t* writer, const RDCrashProcessInfo& process) {
    writer->process_info.process_id = static_cast<std::uint32_t>(process.processID());
    if (process.processName()) {
        setText(&writer->process_info.process_name, process.processName()->c_str());
    }
    writer->process_info.start_time = process.startTime();
    writer->process_info.parent_process_id = static_cast<std::uint32_t>(process.parentProcessID());
    // The parent is looked up separately by its id; when that yields no process or no name, the
    // field stays null from the initial zeroing.
    const auto parent = RDCrashProcessInfo::initWithProcessID(process.parentProcessID());
    if (parent && parent->processName()) {
        setText(&writer->process_info.parent_process_name, parent->processName()->c_str());
    }
}

void setHostFacts(rdcrash_log_writer_t* writer) {
    if (char* model = rdcrash_sysctl_string("hw.model")) {
        setText(&writer->machine_info.model, model);
        std::free(model);
    }
    std::int32_t value = 0;
    if (rdcrash_sysctl_int("hw.cputype", &value)) {
        // Widening through the signed type extends the sign: -1 is stored as 0xFFFFFFFFFFFFFFFF.
        writer->machine_info.cpu_type = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    }
    if (rdcrash_sysctl_int("hw.cpusubtype", &value)) {
        writer->machine_info.cpu_subtype = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    }
    if (rdcrash_sysctl_int("hw.physicalcpu_max", &value)) {
        writer->machine_info.processor_count = static_cast<std::uint32_t>(value);
    }
    if (rdcrash_sysctl_int("hw.logicalcpu_max", &value)) {
        writer->machine_info.logical_processor_count = static_cast<std::uint32_t>(value);
    }
    // Only a successful query that answers 0 makes this false. The query's result is tested first
    // because value may still hold an earlier query's number.
    writer->process_info.native = !(rdcrash_sysctl_int("sysctl.proc_native", &value) && value == 0);
    if (char* build = rdcrash_sysctl_string("kern.osversion")) {
        setText(&writer->system_info.build, build);
        std::free(build);
    }
    RDCrashHostInfoVersion version;
    if (const auto host = RDCrashHostInfo::currentHostInfo()) {
        version = host->darwinVersion();
    }
    char text[80];
    // A zero revision is left out: 6.1.0 gives "6.1", while 6.1.5 gives "6.1.5". Three 20-digit
    // numbers with their dots and terminator take 63 bytes, so text is never cut.
    if (version.revision > 0) {
        std::snprintf(text, sizeof text, "%llu.%llu.%llu", static_cast<unsigned long long>(version.major),
                      static_cast<unsigned long long>(version.minor),
                      static_cast<unsigned long long>(version.revision));
    } else {
        std::snprintf(text, sizeof text, "%llu.%llu", static_cast<unsigned long long>(version.major),
                      static_cast<unsigned long long>(version.minor));
    }
    setText(&writer->system_info.version, text);
}

} // namespace

// Use it on a record that owns nothing: the zeroing forgets earlier pointers without freeing them.
rdcrash_error_t rdcrash_log_writer_init(rdcrash_log_writer_t* writer, const char* identifier, const char* version,
                                        const char* marketing_version, std::uint32_t symbol_strategy,
                                        bool user_requested) {
    std::memset(static_cast<void*>(writer), 0, sizeof *writer);
    writer->symbol_strategy = symbol_strategy;
    writer->report_info.user_requested = user_requested;
    newReportIdentifier(writer->report_info.uuid);
    // A live report is no abort: a message left by an earlier, survived one is not its own.
    writer->abort_message_slot = user_requested ? 0 : rdcrash_nasync_abort_message_slot();
    setText(&writer->application_info.identifier, identifier);
    setText(&writer->application_info.version, version);
    // Unlike the identifier and version, a null marketing version stays unset instead of becoming
    // an empty string.
    if (marketing_version != nullptr) {
        setText(&writer->application_info.marketing_version, marketing_version);
    }
    // Known also where the process's other facts are not (no /proc).
    if (const std::string path = rdcrash_nasync_executable_path(); !path.empty()) {
        setText(&writer->process_info.process_path, path.c_str());
    }
    const auto process = RDCrashProcessInfo::currentProcessInfo();
    // By now the record already owns the application's texts and perhaps the path, so it needs
    // freeing after this error too.
    if (!process) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    setProcessFacts(writer, *process);
    setHostFacts(writer);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return RDCRASH_ERR_NONE;
}

// Callable once per initialised record: a second call aborts the process rather than replace
// strings a crash-time write may be reading.
rdcrash_error_t rdcrash_log_writer_set_exception(rdcrash_log_writer_t* writer, const char* name, const char* reason,
                                                 const std::uint64_t* callstack, std::size_t callstack_count) {
    if (writer->uncaught_exception.has_exception.load()) {
        std::fprintf(stderr, "writer->uncaught_exception.has_exception == false\n");
        std::abort();
    }
    writer->uncaught_exception.name = strdup(name != nullptr ? name : "");
    writer->uncaught_exception.reason = strdup(reason != nullptr ? reason : "");
    if (callstack_count > 0) {
        auto* copy = static_cast<std::uint64_t*>(std::malloc(callstack_count * sizeof(std::uint64_t)));
        // Without memory for the copy the call still succeeds, and the exception is recorded with
        // no call stack.
        if (copy != nullptr) {
            std::memcpy(copy, callstack, callstack_count * sizeof(std::uint64_t));
            writer->uncaught_exception.callstack = copy;
            writer->uncaught_exception.callstack_count = callstack_count;
        }
    }
    // Published last, so a crash-time write that sees the flag sees the whole record.
    writer->uncaught_exception.has_exception.store(true, std::memory_order_seq_cst);
    return RDCRASH_ERR_NONE;
}

// Null bytes remove the current data whatever the length; non-null bytes of length 0 store an
// empty block. When allocation fails, the earlier data stays in place.
rdcrash_error_t rdcrash_log_writer_set_custom_data(rdcrash_log_writer_t* writer, const void* bytes,
                                                   std::size_t length) {
    rdcrash_log_writer_custom_data* block = nullptr;
    if (bytes != nullptr) {
        // Header and payload share one allocation, so a single pointer swap publishes both and a
        // single free releases them.
        block = static_cast<rdcrash_log_writer_custom_data*>(std::malloc(sizeof *block + length));
        if (block == nullptr) {
            return RDCRASH_ERR_NO_MEMORY;
        }
        block->length = length;
        std::memcpy(block->bytes, bytes, length);
    }
    // The exchange gives each old block to exactly one caller, so two concurrent setters never
    // free the same one.
    rdcrash_log_writer_custom_data* previous = writer->custom_data.exchange(block, std::memory_order_seq_cst);
    // A write that loaded the old block before the exchange may still read it.
    while (writer->custom_data_readers.load(std::memory_order_seq_cst) != 0) {
        // The wait has no time limit, so a thread that is itself counted as a reader must not call
        // this.
        sched_yield();
    }
    std::free(previous);
    return RDCRASH_ERR_NONE;
}

void rdcrash_log_writer_free(rdcrash_log_writer_t* writer) {
    freeText(&writer->system_info.version);
    freeText(&writer->system_info.build);
    freeText(&writer->machine_info.model);
    freeText(&writer->application_info.identifier);
    freeText(&writer->application_info.version);
    freeText(&writer->application_info.marketing_version);
    freeText(&writer->process_info.process_name);
    freeText(&writer->process_info.process_path);
    freeText(&writer->process_info.parent_process_name);
    // The flag tells whether the three pointers were ever filled in; a null call stack among them
    // is fine for free.
    if (writer->uncaught_exception.has_exception.load()) {
        std::free(writer->uncaught_exception.name);
        std::free(writer->uncaught_exception.reason);
        std::free(writer->uncaught_exception.callstack);
    }
    // Passing null takes the path without allocation, which cannot fail, and still waits for
    // readers before the last block is freed.
    rdcrash_log_writer_set_custom_data(writer, nullptr, 0);
}
