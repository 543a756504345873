#pragma once
// The crash log writer. Everything that allocates is gathered ahead into a writer record (when the reporter is
// enabled, when custom data changes, and for an uncaught exception on the throwing thread); the crash-time write
// then turns the dying process into one report file through the async-safe file, allocating nothing.
// rdcrash_log_writer_init, _set_exception, _set_custom_data and _free allocate and never run while crashing;
// rdcrash_log_writer_write and _close are RUNS-DURING-CRASH.
#include "RDCrashReporter/Source/Async/RDCrashAsyncError.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncFile.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncImageList.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncThreadState.h"
#include "RDCrashReporter/Source/Format/RDCrashWriterPack.h"

#include <atomic>
#include <cstdint>
#include <sys/types.h>
#include <ucontext.h>

constexpr std::uint32_t RDCrashLogWriterMaximumFrames = 512;

// One block of custom data; replaced whole, so a crash-time write sees the old or the new block, never a mix.
struct rdcrash_log_writer_custom_data {
    std::size_t length;
    std::uint8_t bytes[];
};

struct rdcrash_log_writer_t {
    std::uint32_t symbol_strategy;
    struct {
        bool user_requested;
        std::uint8_t uuid[16];
    } report_info;
    struct {
        rdprotobuf_cbinary_data version;
        rdprotobuf_cbinary_data build;
    } system_info;
    struct {
        rdprotobuf_cbinary_data model;
        std::uint64_t cpu_type;
        std::uint64_t cpu_subtype;
        std::uint32_t processor_count;
        std::uint32_t logical_processor_count;
    } machine_info;
    struct {
        rdprotobuf_cbinary_data identifier;
        rdprotobuf_cbinary_data version;
        rdprotobuf_cbinary_data marketing_version;
    } application_info;
    struct {
        rdprotobuf_cbinary_data process_name;
        std::uint32_t process_id;
        rdprotobuf_cbinary_data process_path;
        std::uint64_t start_time;
        rdprotobuf_cbinary_data parent_process_name;
        std::uint32_t parent_process_id;
        bool native;
    } process_info;
    struct {
        // Set last, after a barrier, so a writer that sees it sees the whole record.
        std::atomic<bool> has_exception;
        char* name;
        char* reason;
        std::uint64_t* callstack;
        std::size_t callstack_count;
    } uncaught_exception;
    // Where the C library keeps its abort message (rdcrash_nasync_abort_message_slot); 0 when it has none.
    std::uint64_t abort_message_slot;
    std::atomic<rdcrash_log_writer_custom_data*> custom_data;
    // Writes in progress that may read custom_data; a replaced block is released only once this is 0.
    std::atomic<std::uint32_t> custom_data_readers;
};

// The signal facts of the report; the address is 0 unless the kernel raised the signal for a fault (si_code > 0).
struct rdcrash_log_signal_info {
    int signo;
    int code;
    std::uint64_t address;
};

struct rdcrash_log_mach_info {
    std::uint64_t type;
    const std::uint64_t* codes;
    std::size_t code_count;
};

// `mach` may be none. `crashed_state` holds the crashed thread's registers at the fault when the writer runs on
// another thread and that thread's stop would show its wait instead (Mach mode: the faulting thread waits for the
// exception reply); none otherwise.
struct rdcrash_log_signal_description {
    const rdcrash_log_signal_info* bsd;
    const rdcrash_log_mach_info* mach;
    const rdcrash_async_thread_state* crashed_state;
};

// RDCRASH_ERR_INVALID_ARGUMENT when the process's own facts cannot be read; the record must still be freed.
rdcrash_error_t rdcrash_log_writer_init(rdcrash_log_writer_t* writer, const char* identifier, const char* version,
                                        const char* marketing_version, std::uint32_t symbol_strategy,
                                        bool user_requested);
// Records the uncaught exception; once per record. The call stack holds return addresses, innermost first.
rdcrash_error_t rdcrash_log_writer_set_exception(rdcrash_log_writer_t* writer, const char* name, const char* reason,
                                                 const std::uint64_t* callstack, std::size_t callstack_count);
// Replaces the custom data with a copy of the bytes; none (or length 0 with no bytes) clears it.
rdcrash_error_t rdcrash_log_writer_set_custom_data(rdcrash_log_writer_t* writer, const void* bytes,
                                                   std::size_t length);

struct rdcrash_thread_suspension;

// A report is written between these two, while the other threads stand still; the first gives the threads it
// stopped. The stop is a live one for a live report (report info "user requested"; the caller holds
// rdcrash_thread_suspension_live_lock), whose threads the release lets go; for a crash the process's one crash stop,
// whose threads stay stopped while the process ends (rdcrash_thread_suspension_keep_stopped_after_crash).
// `crashed_thread` and `signal` as for the write.
const rdcrash_thread_suspension* rdcrash_log_writer_stop_threads(const rdcrash_log_writer_t* writer,
                                                                 pid_t crashed_thread,
                                                                 const rdcrash_log_signal_description* signal);
void rdcrash_log_writer_release_threads(const rdcrash_log_writer_t* writer);
// For a crash report written beside the crash's own while that one's writer (`held_writer`) is held: the threads
// the crash's stop stopped, as the calling thread would have stopped them. Released as a crash's stop is.
const rdcrash_thread_suspension* rdcrash_log_writer_threads_beside_held(pid_t held_writer);
// Writes one report of `threads` (as a stop above gave them). `crashed_thread` is the kernel id of the crashed
// thread. `current_state` stands for the calling thread; without it the calling thread is left out. The
// crashed thread is written also when the system cannot list the threads (no /proc). The report's bytes are out of
// the file's buffer on return. RDCRASH_ERR_INTERNAL when they could not all be written, or the size cap left no room
// for the signal, without which the report cannot be read.
rdcrash_error_t rdcrash_log_writer_write(rdcrash_log_writer_t* writer, const rdcrash_thread_suspension* threads,
                                         pid_t crashed_thread, rdcrash_async_image_list* image_list,
                                         rdcrash_async_file* file,
                                         const rdcrash_log_signal_description* signal,
                                         const rdcrash_async_thread_state* current_state);
rdcrash_error_t rdcrash_log_writer_close(rdcrash_log_writer_t* writer);
void rdcrash_log_writer_free(rdcrash_log_writer_t* writer);
