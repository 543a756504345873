/*
 * Encodes report fields through rdcrash_writer_pack and adds up the sizes it answers. Scalar
 * helpers pass the address of their value, and packMessage nests them by running a body once to
 * measure and once to write. Larger helpers such as packFrame are bodies built from the smaller
 * ones, and packReportFile puts the file header in front and checks the total.
 */
#include "Support/ReportPacking.h"

#include "RDCrashReporter/Source/Format/RDCrashReportFormat.h"
#include "RDCrashReporter/Source/Format/RDCrashWriterPack.h"
#include "Support/CrashTestSupport.h"

// The body runs twice when there is a file, so it must give the same fields each time and have no
// other effects. Nested messages are measured again at each level. A frame holding just pc 0 has a
// 2-byte body and a 2-byte header, so 4 is returned.
std::size_t packMessage(rdcrash_async_file* file, std::uint32_t field, const Body& body) {
    const auto length = static_cast<std::uint32_t>(body(nullptr));
    const std::size_t header = rdcrash_writer_pack(file, field, PROTOBUF_C_TYPE_MESSAGE, &length);
    if (file != nullptr) {
        body(file);
    }
    return header + length;
}

std::size_t packString(rdcrash_async_file* file, std::uint32_t field, const char* text) {
    return rdcrash_writer_pack(file, field, PROTOBUF_C_TYPE_STRING, text);
}

std::size_t packUInt64(rdcrash_async_file* file, std::uint32_t field, std::uint64_t value) {
    return rdcrash_writer_pack(file, field, PROTOBUF_C_TYPE_UINT64, &value);
}

std::size_t packUInt32(rdcrash_async_file* file, std::uint32_t field, std::uint32_t value) {
    return rdcrash_writer_pack(file, field, PROTOBUF_C_TYPE_UINT32, &value);
}

std::size_t packInt64(rdcrash_async_file* file, std::uint32_t field, std::int64_t value) {
    return rdcrash_writer_pack(file, field, PROTOBUF_C_TYPE_INT64, &value);
}

std::size_t packEnum(rdcrash_async_file* file, std::uint32_t field, std::int32_t value) {
    return rdcrash_writer_pack(file, field, PROTOBUF_C_TYPE_ENUM, &value);
}

std::size_t packBool(rdcrash_async_file* file, std::uint32_t field, bool value) {
    const std::uint8_t byte = value ? 1 : 0;
    return rdcrash_writer_pack(file, field, PROTOBUF_C_TYPE_BOOL, &byte);
}

std::size_t packBytes(rdcrash_async_file* file, std::uint32_t field, const std::vector<std::uint8_t>& bytes) {
    // The data refers to the caller's vector without copying it, and its explicit size lets zero
    // bytes through.
    const rdprotobuf_cbinary_data data{bytes.size(), bytes.data()};
    return rdcrash_writer_pack(file, field, PROTOBUF_C_TYPE_BYTES, &data);
}

std::size_t packProcessor(rdcrash_async_file* file, std::uint32_t field, std::uint64_t type, std::uint64_t subtype) {
    return packMessage(file, field, [=](rdcrash_async_file* target) {
        return packEnum(target, 1, 1) + packUInt64(target, 2, type) + packUInt64(target, 3, subtype);
    });
}

// A null symbol leaves out the whole nested message, and symbolStart is then ignored. The lambdas
// copy the pointer, not the characters, so the text must last until the call returns.
std::size_t packFrame(rdcrash_async_file* file, std::uint32_t field, std::uint64_t pc, const char* symbol,
                      std::uint64_t symbolStart) {
    return packMessage(file, field, [=](rdcrash_async_file* target) {
        std::size_t size = packUInt64(target, 3, pc);
        if (symbol != nullptr) {
            size += packMessage(target, 6, [=](rdcrash_async_file* symbolTarget) {
                return packString(symbolTarget, 1, symbol) + packUInt64(symbolTarget, 2, symbolStart);
            });
        }
        return size;
    });
}

// The field number is fixed at 4, the registers field of a thread, so this belongs inside a
// thread's body.
std::size_t packRegister(rdcrash_async_file* file, const char* name, std::uint64_t value) {
    return packMessage(file, 4, [=](rdcrash_async_file* target) {
        return packString(target, 1, name) + packUInt64(target, 2, value);
    });
}

std::vector<std::uint8_t> packReportFile(const Body& message) {
    MemoryAsyncFile memory;
    rdcrash_async_file_write(memory.file(), RDCRASH_REPORT_FILE_MAGIC, RDCRASH_REPORT_FILE_MAGIC_SIZE);
    const std::uint8_t version = RDCRASH_REPORT_FILE_VERSION;
    rdcrash_async_file_write(memory.file(), &version, 1);
    const std::size_t size = message(memory.file());
    std::vector<std::uint8_t> bytes = memory.contents();
    // The size adds up the measured lengths, while the memory file holds what was really written.
    // A nested body that wrote more or less than it measured shows up here, and the caller gets an
    // empty vector.
    if (bytes.size() != size + RDCRASH_REPORT_FILE_HEADER_SIZE) {
        return {};
    }
    return bytes;
}
