/*
 * Writes one fixed report through the packing helpers and keeps beside it the text that decoding
 * should give. packReport emits the sections one statement at a time, and writeSampleReport wraps
 * them in the file header. The sections go out in the order 9, 1, 8, 2, 7, 3, 4, 5, 6, 10, whereas
 * the text lists them by field number, so the two look different but hold the same values. A
 * change to a value on one side needs the same change on the other.
 */
#include "Support/SampleReportWriter.h"

#include "Support/ReportPacking.h"

#include <limits>

namespace {

// Appears in the decoded text in decimal, as type 16777223.
constexpr std::uint64_t x86_64 = 0x1000007;

// Each statement adds one top-level field, so the order of the statements is the order of the
// sections in the file. The returned sum is what packReportFile compares with the bytes written.
std::size_t packReport(rdcrash_async_file* file) {
    std::size_t size = 0;
    size += packMessage(file, 9, [](rdcrash_async_file* target) {
        // The sixteen bytes run from 0 to 15, so the decoded uuid shows octal escapes as well as
        // \t, \n and \r.
        return packBool(target, 1, false)
               + packBytes(target, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    });
    size += packMessage(file, 1, [](rdcrash_async_file* target) {
        // The empty os_build is still written and decodes as a present but empty string, which
        // differs from a field left out.
        return packEnum(target, 1, 5) + packString(target, 2, "6.1.0") + packString(target, 5, "")
               + packEnum(target, 3, 1) + packInt64(target, 4, 1797059945);
    });
    size += packMessage(file, 8, [](rdcrash_async_file* target) {
        return packString(target, 1, "Standard PC") + packProcessor(target, 2, x86_64, 3) + packUInt32(target, 3, 4)
               + packUInt32(target, 4, 8);
    });
    size += packMessage(file, 2, [](rdcrash_async_file* target) {
        return packString(target, 1, "org.vemblark.Vemblark") + packString(target, 2, "1234")
               + packString(target, 3, "");
    });
    size += packMessage(file, 7, [](rdcrash_async_file* target) {
        return packString(target, 1, "vemblark") + packUInt32(target, 2, 4242)
               + packString(target, 3, "/usr/bin/vemblark") + packString(target, 4, "systemd")
               + packUInt32(target, 5, 1) + packBool(target, 6, true) + packUInt64(target, 7, 1797059900);
    });
    // The crashed thread: registers just before its first frame.
    size += packMessage(file, 3, [](rdcrash_async_file* target) {
        // The first pc equals rip and lies 0x10 past the start of main, and 0x1010 into the first
        // image at 0x555555554000. The second frame passes a null symbol, so its decoded form has
        // a pc alone. A zero rbp is written like any other value.
        return packUInt32(target, 1, 0) + packBool(target, 3, true) + packRegister(target, "rip", 0x555555555010)
               + packRegister(target, "rsp", 0x7fffffffe000) + packRegister(target, "rbp", 0)
               + packFrame(target, 2, 0x555555555010, "main", 0x555555555000)
               + packFrame(target, 2, 0x7ffff7a02000, nullptr, 0);
    });
    size += packMessage(file, 3, [](rdcrash_async_file* target) {
        // A pc of 0 lies in neither image, yet the frame must still appear in the decoded text
        // with its zero.
        return packUInt32(target, 1, 1) + packBool(target, 3, false) + packFrame(target, 2, 0, nullptr, 0);
    });
    size += packMessage(file, 4, [](rdcrash_async_file* target) {
        // The image covers 0x3000 bytes, printed as 12288. The uuid has zeros in the middle and
        // ends in 0x42, which the text shows as the letter B.
        return packUInt64(target, 2, 0x3000) + packUInt64(target, 1, 0x555555554000)
               + packString(target, 3, "/usr/bin/vemblark")
               + packBytes(target, 4, {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42})
               + packProcessor(target, 5, x86_64, 3);
    });
    size += packMessage(file, 4, [](rdcrash_async_file* target) {
        // Neither a uuid nor a code type is packed here, so the decoded image ends after its name.
        return packUInt64(target, 2, 0x200000) + packUInt64(target, 1, 0x7ffff7a00000)
               + packString(target, 3, "/usr/lib/x86_64-linux-gnu/libc.so.6");
    });
    size += packMessage(file, 5, [](rdcrash_async_file* target) {
        return packString(target, 1, "std::runtime_error") + packString(target, 2, "")
               + packFrame(target, 3, 0x555555555020, nullptr, 0);
    });
    size += packMessage(file, 6, [](rdcrash_async_file* target) {
        return packString(target, 1, "SIGSEGV") + packString(target, 2, "SEGV_MAPERR") + packUInt64(target, 3, 0x10)
               + packMessage(target, 4,
                             [](rdcrash_async_file* machTarget) {
                                 // Field 2 is repeated, one call for each code. 0x100000000 does
                                 // not fit in 32 bits and the last code is the largest 64-bit
                                 // value, so a code cut to 32 bits or read as signed would change
                                 // the decoded text.
                                 return packUInt64(machTarget, 1, 1) + packUInt64(machTarget, 2, 1)
                                        + packUInt64(machTarget, 2, 0x100000000)
                                        + packUInt64(machTarget, 2, std::numeric_limits<std::uint64_t>::max());
                             })
               + packString(target, 5, "assertion failed");
    });
    // The leading zero byte would end a C string at once, so the data goes through packBytes,
    // which carries its length.
    size += packBytes(file, 10, {0, 1, '{', '}'});
    return size;
}

} // namespace

// The result is empty if the measured and written lengths disagree, so a caller can tell a failed
// packing from a report.
std::vector<std::uint8_t> writeSampleReport() {
    return packReportFile(packReport);
}

// The text begins right after the opening parenthesis and ends with a newline, so it can be
// compared whole with the decoder's output. Backslashes in the raw string are literal characters,
// as the decoder prints them. The file header has no place here, because it is not part of the
// message.
const char* const sampleReportDecodedText = R"(system_info {
  operating_system: LINUX
  os_version: "6.1.0"
  architecture: X86_64
  timestamp: 1797059945
  os_build: ""
}
application_info {
  identifier: "org.vemblark.Vemblark"
  version: "1234"
  marketing_version: ""
}
threads {
  thread_number: 0
  frames {
    pc: 93824992235536
    symbol {
      name: "main"
      start_address: 93824992235520
    }
  }
  frames {
    pc: 140737347854336
  }
  crashed: true
  registers {
    name: "rip"
    value: 93824992235536
  }
  registers {
    name: "rsp"
    value: 140737488347136
  }
  registers {
    name: "rbp"
    value: 0
  }
}
threads {
  thread_number: 1
  frames {
    pc: 0
  }
  crashed: false
}
binary_images {
  base_address: 93824992231424
  size: 12288
  name: "/usr/bin/vemblark"
  uuid: "\336\255\276\357\000\000\000\000\000\000\000\000\000\000\000B"
  code_type {
    encoding: TYPE_ENCODING_MACH
    type: 16777223
    subtype: 3
  }
}
binary_images {
  base_address: 140737347846144
  size: 2097152
  name: "/usr/lib/x86_64-linux-gnu/libc.so.6"
}
exception {
  name: "std::runtime_error"
  reason: ""
  frames {
    pc: 93824992235552
  }
}
signal {
  name: "SIGSEGV"
  code: "SEGV_MAPERR"
  address: 16
  mach_exception {
    type: 1
    codes: 1
    codes: 4294967296
    codes: 18446744073709551615
  }
  crash_info_message: "assertion failed"
}
process_info {
  process_name: "vemblark"
  process_id: 4242
  process_path: "/usr/bin/vemblark"
  parent_process_name: "systemd"
  parent_process_id: 1
  native: true
  start_time: 1797059900
}
machine_info {
  model: "Standard PC"
  processor {
    encoding: TYPE_ENCODING_MACH
    type: 16777223
    subtype: 3
  }
  processor_count: 4
  logical_processor_count: 8
}
report_info {
  user_requested: false
  uuid: "\000\001\002\003\004\005\006\007\010\t\n\013\014\r\016\017"
}
custom_data: "\000\001{}"
)";
