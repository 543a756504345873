// The field encoder runs while the process crashes, where the heap may be corrupt or locked: it must never
// allocate. This program replaces the C allocator (Support/AllocationCounter) to count calls while the encoder runs.

#include "RDCrashReporter/Source/Format/RDCrashWriterPack.h"

#include "Support/AllocationCounter.h"
#include "Support/CrashTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace {

// Each field type is encoded twice, first with a null file, which only measures, and then into the
// memory file, so neither path may reach the allocator.
TEST(WriterPackAllocation, EncodingEveryFieldTypeCallsNoAllocator) {
    MemoryAsyncFile memory;
    const std::int32_t int32Value = -5;
    const std::uint32_t uint32Value = std::numeric_limits<std::uint32_t>::max();
    const std::int64_t int64Value = std::numeric_limits<std::int64_t>::min();
    const std::uint64_t uint64Value = std::numeric_limits<std::uint64_t>::max();
    const float floatValue = 1.5F;
    const double doubleValue = 2.5;
    const std::uint8_t boolValue = 1;
    const std::uint8_t payload[300] = {};
    const rdprotobuf_cbinary_data bytes{sizeof payload, payload};
    const std::uint32_t messageLength = 1000;

    // Counting starts only after the memory file and the inputs exist, so their own set-up is not
    // charged to the encoder.
    AllocationCounter counter;
    std::size_t written = 0;
    for (rdcrash_async_file* file : {static_cast<rdcrash_async_file*>(nullptr), memory.file()}) {
        written += rdcrash_writer_pack(file, 1, PROTOBUF_C_TYPE_INT32, &int32Value);
        written += rdcrash_writer_pack(file, 2, PROTOBUF_C_TYPE_SINT32, &int32Value);
        written += rdcrash_writer_pack(file, 3, PROTOBUF_C_TYPE_SFIXED32, &int32Value);
        written += rdcrash_writer_pack(file, 4, PROTOBUF_C_TYPE_INT64, &int64Value);
        written += rdcrash_writer_pack(file, 5, PROTOBUF_C_TYPE_SINT64, &int64Value);
        written += rdcrash_writer_pack(file, 6, PROTOBUF_C_TYPE_SFIXED64, &int64Value);
        written += rdcrash_writer_pack(file, 7, PROTOBUF_C_TYPE_UINT32, &uint32Value);
        written += rdcrash_writer_pack(file, 8, PROTOBUF_C_TYPE_FIXED32, &uint32Value);
        written += rdcrash_writer_pack(file, 9, PROTOBUF_C_TYPE_UINT64, &uint64Value);
        written += rdcrash_writer_pack(file, 10, PROTOBUF_C_TYPE_FIXED64, &uint64Value);
        written += rdcrash_writer_pack(file, 11, PROTOBUF_C_TYPE_FLOAT, &floatValue);
        written += rdcrash_writer_pack(file, 12, PROTOBUF_C_TYPE_DOUBLE, &doubleValue);
        written += rdcrash_writer_pack(file, 13, PROTOBUF_C_TYPE_BOOL, &boolValue);
        written += rdcrash_writer_pack(file, 14, PROTOBUF_C_TYPE_ENUM, &int32Value);
        written += rdcrash_writer_pack(file, 15, PROTOBUF_C_TYPE_STRING, "SIGSEGV");
        written += rdcrash_writer_pack(file, 16, PROTOBUF_C_TYPE_BYTES, &bytes);
        written += rdcrash_writer_pack(file, 17, PROTOBUF_C_TYPE_MESSAGE, &messageLength);
    }
    // The flush stays inside the counted span, so handing over buffered bytes must not allocate
    // either.
    rdcrash_async_file_flush(memory.file());

    // The count is taken before the test library compares or prints anything, since a failure
    // message would allocate.
    EXPECT_EQ(counter.stop(), 0);
    // One pass over the seventeen fields comes to 424 bytes, 304 of them for the bytes field. More
    // than 600 is therefore reached only if both passes really encoded, which keeps a zero count
    // from being earned by doing nothing.
    EXPECT_GT(written, sizeof payload * 2);
}

// This is the control for the test above: a counter that was not hooked in would report zero there
// and hide any allocation. The malloc and the free count as one call each, hence 2.
TEST(WriterPackAllocation, CounterSeesAllocations) {
    AllocationCounter counter;
    // The volatile pointer keeps the compiler from removing the unused malloc and free pair.
    void* volatile block = std::malloc(16);
    std::free(block);
    EXPECT_EQ(counter.stop(), 2);
}

} // namespace
