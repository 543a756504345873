/*
 * Holds a complete sample report as editable pieces of protobuf text. A test changes or empties
 * the members it cares about, then text() joins them in a fixed order. The addresses in the pieces
 * agree with one another, so changing one section may need a matching change in another.
 */
#pragma once

#include <string>

// A valid report in protoc's text format, one member per top-level section so that tests can drop or change
// sections before protoc encodes it (see reportFromText).
struct ReportText {
    std::string reportInfo = R"(report_info { user_requested: false uuid: "0123456789abcdef" })";
    std::string systemInfo =
        R"(system_info { operating_system: LINUX os_version: "6.1.0" os_build: "#1 SMP" architecture: X86_64
                         timestamp: 1797059945 })";
    std::string machineInfo =
        R"(machine_info { model: "Standard PC" processor { encoding: TYPE_ENCODING_MACH type: 16777223 subtype: 3 }
                          processor_count: 2 logical_processor_count: 4 })";
    std::string applicationInfo =
        R"(application_info { identifier: "org.vemblark.Vemblark" version: "57" marketing_version: "1.2" })";
    std::string processInfo =
        R"(process_info { process_name: "vemblark" process_id: 31 process_path: "/usr/bin/vemblark"
                          parent_process_name: "bash" parent_process_id: 30 native: true start_time: 1797059000 })";
    // The first pc, 4198416, equals rip and lies 16 bytes into crashNow and 4112 bytes into the
    // first image. The second, 140737347854336, lies 8192 bytes into the second image. Thread 1's
    // pc is in the first image but past the end of crashNow.
    std::string threads =
        R"(threads { thread_number: 0 crashed: true
                     registers { name: "rip" value: 4198416 } registers { name: "rsp" value: 140737488347136 }
                     frames { pc: 4198416 symbol { name: "crashNow" start_address: 4198400 end_address: 4198500 } }
                     frames { pc: 140737347854336 } }
           threads { thread_number: 1 crashed: false frames { pc: 4198600 } })";
    // The second image has no uuid or code_type, so a report with those fields absent is covered
    // as well.
    std::string images =
        R"(binary_images { base_address: 4194304 size: 8192 name: "/usr/bin/vemblark" uuid: "0123456789abcdef"
                          code_type { encoding: TYPE_ENCODING_MACH type: 16777223 subtype: 3 } }
           binary_images { base_address: 140737347846144 size: 2097152 name: "/usr/lib/libc.so.6" })";
    std::string exception =
        R"(exception { name: "std::logic_error" reason: "bad state" frames { pc: 4198420 } })";
    std::string signal =
        R"(signal { name: "SIGSEGV" code: "SEGV_MAPERR" address: 0 crash_info_message: "abort() called" })";
    // The raw string keeps the backslashes, which the text format needs to put quotes inside a
    // quoted value.
    std::string customData = R"(custom_data: "{\"distinct_id\":\"a\"}")";

    // An emptied member leaves just a blank line, which the text format ignores.
    std::string text() const {
        return reportInfo + "\n" + systemInfo + "\n" + machineInfo + "\n" + applicationInfo + "\n" + processInfo
               + "\n" + threads + "\n" + images + "\n" + exception + "\n" + signal + "\n" + customData + "\n";
    }
};
