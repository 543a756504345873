// The crash-time half of the writer. RUNS-DURING-CRASH: no allocation, no lock, only raw system calls and writes
// through the async-safe file; every length prefix comes from running a write routine once without a file.
#include "RDCrashReporter/Source/Crash/RDCrashLogWriter.h"

#include "RDCrashReporter/Source/Crash/RDCrashAbortMessage.h"
#include "RDCrashReporter/Source/Crash/RDCrashLogFields.h"
#include "RDCrashReporter/Source/Crash/RDCrashLogThreads.h"
#include "RDCrashReporter/Source/Crash/RDCrashSignalInfo.h"
#include "RDCrashReporter/Source/Crash/RDCrashThreadSuspension.h"
#include "RDCrashReporter/Source/Format/RDCrashReportFormat.h"

#include <csignal>
#include <ctime>
#include <unistd.h>

namespace {

// The report format's numbering for this platform.
constexpr std::uint32_t operatingSystemLinux = 5;
constexpr std::uint32_t architectureX86_64 = 1;
constexpr std::uint32_t processorEncodingMach = 1;

// One record for the crash (the crash path's claim lets one thread in) and one for live reports (their callers hold
// the live lock): a crash meeting a live report writes into its own record.
rdcrash_thread_suspension crashSuspension;
rdcrash_thread_suspension liveSuspension;

rdcrash_thread_suspension* suspensionOf(const rdcrash_log_writer_t* writer) {
    return writer->report_info.user_requested ? &liveSuspension : &crashSuspension;
}

std::size_t writeProcessor(rdcrash_async_file* file, std::uint64_t type, std::uint64_t subtype) {
    return rdcrash_pack_enum(file, 1, processorEncodingMach) + rdcrash_pack_uint64(file, 2, type) +
           rdcrash_pack_uint64(file, 3, subtype);
}

std::size_t writeReportInfo(rdcrash_async_file* file, const rdcrash_log_writer_t* writer) {
    const rdprotobuf_cbinary_data uuid{sizeof writer->report_info.uuid, writer->report_info.uuid};
    return rdcrash_pack_bool(file, 1, writer->report_info.user_requested) + rdcrash_pack_bytes(file, 2, uuid);
}

std::size_t writeSystemInfo(rdcrash_async_file* file, const rdcrash_log_writer_t* writer, std::int64_t now) {
    return rdcrash_pack_enum(file, 1, operatingSystemLinux) + rdcrash_pack_bytes(file, 2, writer->system_info.version) +
           rdcrash_pack_bytes(file, 5, writer->system_info.build) + rdcrash_pack_enum(file, 3, architectureX86_64) +
           rdcrash_pack_int64(file, 4, now);
}

std::size_t writeMachineInfo(rdcrash_async_file* file, const rdcrash_log_writer_t* writer) {
    std::size_t size = 0;
    if (writer->machine_info.model.data != nullptr) {
        size += rdcrash_pack_bytes(file, 1, writer->machine_info.model);
    }
    size += rdcrash_pack_message(file, 2, [&](rdcrash_async_file* out) {
        return writeProcessor(out, writer->machine_info.cpu_type, writer->machine_info.cpu_subtype);
    });
    return size + rdcrash_pack_uint32(file, 3, writer->machine_info.processor_count) +
           rdcrash_pack_uint32(file, 4, writer->machine_info.logical_processor_count);
}

std::size_t writeApplicationInfo(rdcrash_async_file* file, const rdcrash_log_writer_t* writer) {
    return rdcrash_pack_bytes(file, 1, writer->application_info.identifier) +
           rdcrash_pack_bytes(file, 2, writer->application_info.version) +
           rdcrash_pack_bytes(file, 3, writer->application_info.marketing_version);
}

// The facts were gathered by the process that prepared the record; a child it forked without exec shares its name
// and path but not its ids, which are asked now: a start time or a parent's name that belong to other processes is
// left out.
std::size_t writeProcessInfo(rdcrash_async_file* file, const rdcrash_log_writer_t* writer) {
    const auto& process = writer->process_info;
    const auto self = static_cast<std::uint32_t>(getpid());
    const auto parent = static_cast<std::uint32_t>(getppid());
    std::size_t size = rdcrash_pack_bytes(file, 1, process.process_name) + rdcrash_pack_uint32(file, 2, self) +
                       rdcrash_pack_bytes(file, 3, process.process_path);
    if (parent == process.parent_process_id) {
        size += rdcrash_pack_bytes(file, 4, process.parent_process_name);
    }
    size += rdcrash_pack_uint32(file, 5, parent) + rdcrash_pack_bool(file, 6, process.native);
    if (self == process.process_id) {
        size += rdcrash_pack_uint64(file, 7, process.start_time);
    }
    return size;
}

std::size_t writeImage(rdcrash_async_file* file, const rdcrash_async_image* image) {
    std::uint64_t size = 0;
    std::uint64_t type = 0;
    std::uint64_t subtype = 0;
    rdprotobuf_cbinary_data uuid{0, nullptr};
    if (image->kind == RDCRASH_ASYNC_IMAGE_ELF) {
        size = image->elf.text_end - image->elf.header_address;
        type = rdcrash_async_elf_cpu_type(&image->elf);
        subtype = rdcrash_async_elf_cpu_subtype(&image->elf);
        if (image->elf.has_uuid) {
            uuid = {sizeof image->elf.uuid, image->elf.uuid};
        }
    } else {
        size = image->macho.text_size;
        type = rdcrash_async_macho_cpu_type(&image->macho);
        subtype = rdcrash_async_macho_cpu_subtype(&image->macho);
    }
    std::size_t written = rdcrash_pack_uint64(file, 2, size) +
                          rdcrash_pack_uint64(file, 1, rdcrash_async_image_header_address(image)) +
                          rdcrash_pack_string(file, 3, rdcrash_async_image_name(image));
    if (uuid.len != 0) {
        written += rdcrash_pack_bytes(file, 4, uuid);
    }
    return written + rdcrash_pack_message(file, 5, [&](rdcrash_async_file* out) {
               return writeProcessor(out, type, subtype);
           });
}

std::size_t writeSignal(rdcrash_async_file* file, const rdcrash_log_signal_description* signal,
                        const char* crashMessage) {
    char number[RDCrashNumberTextSize];
    const rdcrash_log_signal_info& bsd = *signal->bsd;
    const char* name = rdcrash_async_signal_signame(bsd.signo);
    std::size_t size = rdcrash_pack_string(file, 1, name != nullptr ? name : rdcrash_format_number(number, bsd.signo));
    const char* code = rdcrash_async_signal_sigcode(bsd.signo, bsd.code);
    size += rdcrash_pack_string(file, 2, code != nullptr ? code : rdcrash_format_number(number, bsd.code));
    size += rdcrash_pack_uint64(file, 3, bsd.address);
    if (signal->mach != nullptr) {
        size += rdcrash_pack_message(file, 4, [&](rdcrash_async_file* out) {
            std::size_t machSize = rdcrash_pack_uint64(out, 1, signal->mach->type);
            for (std::size_t index = 0; index < signal->mach->code_count; ++index) {
                machSize += rdcrash_pack_uint64(out, 2, signal->mach->codes[index]);
            }
            return machSize;
        });
    }
    if (crashMessage[0] != '\0') {
        size += rdcrash_pack_string(file, 5, crashMessage);
    }
    return size;
}

std::size_t writeException(rdcrash_async_file* file, rdcrash_log_writer_t* writer,
                           rdcrash_async_image_list* image_list, rdcrash_async_objc_cache* cache) {
    const auto& exception = writer->uncaught_exception;
    std::size_t size = rdcrash_pack_string(file, 1, exception.name) + rdcrash_pack_string(file, 2, exception.reason);
    for (std::size_t index = 0; index < exception.callstack_count && index < RDCrashLogWriterMaximumFrames; ++index) {
        size += rdcrash_pack_message(file, 3, [&](rdcrash_async_file* out) {
            // Every address of the thrower's stack is a return address.
            return rdcrash_log_write_stack_frame(out, writer->symbol_strategy, image_list, cache,
                                                 exception.callstack[index], true);
        });
    }
    return size;
}

void announceException(const rdcrash_log_writer_t* writer, rdcrash_async_image_list* image_list) {
    if (!rdcrash_async_image_list_has_late_images(image_list)) {
        return;
    }
    const auto& exception = writer->uncaught_exception;
    for (std::size_t index = 0; index < exception.callstack_count && index < RDCrashLogWriterMaximumFrames; ++index) {
        rdcrash_log_announce_stack_frame(writer->symbol_strategy, image_list, exception.callstack[index], true);
    }
}

// Writes top-level fields while they fit in what the cap leaves after the reserve; the first that does not stops
// every later one, so the report stays readable up to there instead of ending inside a field.
class TopLevelWriter {
public:
    TopLevelWriter(rdcrash_async_file* file, std::uint64_t reserve) : m_file(file), m_reserve(reserve) {}

    template <typename Body>
    bool write(std::uint32_t field, Body&& body) {
        if (m_stopped) {
            return false;
        }
        if (!rdcrash_async_file_fits(m_file, rdcrash_pack_message(nullptr, field, body) + m_reserve)) {
            m_stopped = true;
            return false;
        }
        rdcrash_pack_message(m_file, field, body);
        return true;
    }

    // The reserved field, written whether or not the fields before it were stopped; then the cap is sticky. False
    // when even it did not fit.
    template <typename Body>
    bool writeReserved(std::uint32_t field, Body&& body) {
        const bool stopped = m_stopped;
        m_stopped = false;
        m_reserve = 0;
        const bool written = write(field, body);
        m_stopped = m_stopped || stopped;
        return written;
    }

    bool stopped() const { return m_stopped; }

private:
    rdcrash_async_file* m_file;
    std::uint64_t m_reserve;
    bool m_stopped = false;
};

} // namespace

void rdcrash_log_writer_stop_threads(const rdcrash_log_writer_t* writer, pid_t crashed_thread,
                                     const rdcrash_log_signal_description* signal) {
    const RDCrashThreadStop kind = writer->report_info.user_requested ? RDCrashThreadStop::Live
                                                                      : RDCrashThreadStop::Crash;
    // A crashed thread whose registers were kept at the fault waits for this report's end to go on dying: it is not
    // stopped.
    rdcrash_thread_suspension_stop_others(suspensionOf(writer), kind,
                                          signal->crashed_state != nullptr ? crashed_thread : 0);
}

void rdcrash_log_writer_release_threads(const rdcrash_log_writer_t* writer) {
    if (writer->report_info.user_requested) {
        rdcrash_thread_suspension_resume(suspensionOf(writer));
    } else {
        rdcrash_thread_suspension_keep_stopped_after_crash();
    }
}

rdcrash_error_t rdcrash_log_writer_write(rdcrash_log_writer_t* writer, pid_t crashed_thread,
                                         rdcrash_async_image_list* image_list, rdcrash_async_file* file,
                                         const rdcrash_log_signal_description* signal,
                                         const rdcrash_async_thread_state* current_state) {
    const rdcrash_thread_suspension& suspension = *suspensionOf(writer);
    rdcrash_async_objc_cache cache;
    rdcrash_async_symbol_cache_init(&cache);

    char header[RDCRASH_REPORT_FILE_HEADER_SIZE] = RDCRASH_REPORT_FILE_MAGIC;
    header[RDCRASH_REPORT_FILE_MAGIC_SIZE] = RDCRASH_REPORT_FILE_VERSION;
    rdcrash_async_file_write(file, header, sizeof header);

    // The signal is what the reader cannot do without; the cap keeps room for it whatever comes before.
    // The C library's message belongs to its abort; any other signal would find a stale one.
    char crashMessage[RDCrashAbortMessageMaximumLength + 1] = "";
    if (signal->bsd->signo == SIGABRT) {
        rdcrash_async_abort_message(writer->abort_message_slot, crashMessage);
    }
    const auto signalBody = [&](rdcrash_async_file* out) { return writeSignal(out, signal, crashMessage); };

    TopLevelWriter fields(file, rdcrash_pack_message(nullptr, 6, signalBody));
    timespec now{};
    const std::int64_t timestamp = clock_gettime(CLOCK_REALTIME, &now) == 0 ? now.tv_sec : 0;
    fields.write(9, [&](rdcrash_async_file* out) { return writeReportInfo(out, writer); });
    fields.write(1, [&](rdcrash_async_file* out) { return writeSystemInfo(out, writer, timestamp); });
    fields.write(8, [&](rdcrash_async_file* out) { return writeMachineInfo(out, writer); });
    fields.write(2, [&](rdcrash_async_file* out) { return writeApplicationInfo(out, writer); });
    fields.write(7, [&](rdcrash_async_file* out) { return writeProcessInfo(out, writer); });

    // In the system's order, the calling thread in its place, each with the registers its stack is walked from; a
    // thread that did not answer has none.
    const auto forEachThread = [&](auto&& visit) {
        for (std::uint32_t index = 0; index <= suspension.count; ++index) {
            if (index == suspension.caller_index && current_state != nullptr) {
                visit(rdcrash_thread_current_id(), current_state);
            }
            if (index == suspension.count) {
                break;
            }
            const rdcrash_thread_snapshot& snapshot = suspension.threads[index];
            rdcrash_async_thread_state state;
            const bool answered = snapshot.ready.load(std::memory_order_acquire) != 0;
            if (answered) {
                rdcrash_async_thread_state_mcontext_init(&state, &snapshot.context);
            }
            visit(snapshot.tid, answered ? &state : nullptr);
        }
    };
    const auto registersOf = [&](pid_t tid, const rdcrash_async_thread_state* registers) {
        return tid == crashed_thread && signal->crashed_state != nullptr ? signal->crashed_state : registers;
    };
    // Every frame is named more than once (measured, then written); libraries loaded since enabling are named from
    // their files, each read once for the frames of all threads when all are announced first. The crashed thread's
    // frames come first: they take the first of the room for addresses, and are named (its libraries read) before
    // any other thread's, while the whole of the reading budget is left.
    if (rdcrash_async_image_list_has_late_images(image_list)) {
        const auto withCrashedThread = [&](auto&& visit) {
            if (signal->crashed_state != nullptr) {
                // Walked even when no thread list holds it (see below).
                visit(signal->crashed_state);
                return;
            }
            forEachThread([&](pid_t tid, const rdcrash_async_thread_state* registers) {
                if (tid == crashed_thread) {
                    visit(registers);
                }
            });
        };
        withCrashedThread([&](const rdcrash_async_thread_state* registers) {
            rdcrash_log_announce_thread(writer->symbol_strategy, image_list, registers);
        });
        forEachThread([&](pid_t tid, const rdcrash_async_thread_state* registers) {
            rdcrash_log_announce_thread(writer->symbol_strategy, image_list, registersOf(tid, registers));
        });
        withCrashedThread([&](const rdcrash_async_thread_state* registers) {
            const rdcrash_log_thread measured{0, true, registers};
            rdcrash_log_write_thread(nullptr, writer->symbol_strategy, image_list, &cache, &measured);
        });
    }
    std::uint32_t threadNumber = 0;
    bool crashedWritten = false;
    const auto writeThread = [&](pid_t tid, const rdcrash_async_thread_state* registers) {
        const bool crashed = tid == crashed_thread;
        crashedWritten = crashedWritten || crashed;
        const rdcrash_log_thread thread{threadNumber, crashed, registersOf(tid, registers)};
        if (fields.write(3, [&](rdcrash_async_file* out) {
                return rdcrash_log_write_thread(out, writer->symbol_strategy, image_list, &cache, &thread);
            })) {
            ++threadNumber;
        }
    };
    forEachThread(writeThread);
    // A system that lists no threads (no /proc) still has the one that crashed on another thread.
    if (!crashedWritten && crashed_thread != 0) {
        writeThread(crashed_thread, nullptr);
    }

    rdcrash_async_image_list_set_reading(image_list, true);
    for (rdcrash_async_image* image = rdcrash_async_image_list_next(image_list, nullptr); image != nullptr;
         image = rdcrash_async_image_list_next(image_list, image)) {
        fields.write(4, [&](rdcrash_async_file* out) { return writeImage(out, image); });
    }
    rdcrash_async_image_list_set_reading(image_list, false);

    if (writer->uncaught_exception.has_exception.load(std::memory_order_seq_cst)) {
        announceException(writer, image_list);
        fields.write(5, [&](rdcrash_async_file* out) { return writeException(out, writer, image_list, &cache); });
    }
    const bool signalWritten = fields.writeReserved(6, signalBody);

    writer->custom_data_readers.fetch_add(1, std::memory_order_seq_cst);
    if (const rdcrash_log_writer_custom_data* custom = writer->custom_data.load(std::memory_order_seq_cst)) {
        const rdprotobuf_cbinary_data bytes{custom->length, custom->bytes};
        if (!fields.stopped() && rdcrash_async_file_fits(file, rdcrash_pack_bytes(nullptr, 10, bytes))) {
            rdcrash_pack_bytes(file, 10, bytes);
        } else {
            rdcrash_async_file_mark_truncated(file);
        }
    }
    writer->custom_data_readers.fetch_sub(1, std::memory_order_seq_cst);
    if (fields.stopped()) {
        rdcrash_async_file_mark_truncated(file);
    }

    rdcrash_async_symbol_cache_free(&cache);
    // Out of the buffer before any other thread runs again: one that ends the process (a second crash, an exit)
    // would otherwise cut the report's last bytes.
    const bool flushed = rdcrash_async_file_flush(file);
    // Without a thread or its signal the reader rejects the report.
    return flushed && threadNumber > 0 && signalWritten ? RDCRASH_ERR_NONE : RDCRASH_ERR_INTERNAL;
}

rdcrash_error_t rdcrash_log_writer_close(rdcrash_log_writer_t*) {
    return RDCRASH_ERR_NONE;
}
