/*
 * Checks the crash report's field encoder byte for byte against protobuf-c. A table describes each
 * field value twice, as a setter on the generated message and as a call of the encoder. The
 * parameterised test packs both, compares bytes and returned size, then repeats the call without a
 * file to check that measuring gives the same size. The single tests at the end fix exact sizes
 * and the behaviour that a comparison of whole messages does not show, such as a message header
 * without its body, a null string and an unknown type.
 */
#include "RDCrashReporter/Source/Format/RDCrashWriterPack.h"

#include "PackTypes.pb-c.h"
#include "Support/CrashTestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

namespace {

using Bytes = std::vector<std::uint8_t>;

// One field value: how protobuf-c sets it on its message, and how the report encoder is called for it.
struct PackCase {
    // Free text, shown on failure. The suite turns it into a valid test name later, so spaces and
    // signs are allowed here.
    std::string name;
    std::function<void(Packtest__AllTypes&)> setOnMessage;
    std::uint32_t fieldNumber;
    // packedByProtobufC reads this to decide whether the nested message stays attached.
    ProtobufCType type;
    // Writes to the given file, or only measures when it is null, and returns the encoded size in
    // both cases. It is called twice per test, so it must not use up what it captured.
    std::function<std::size_t(rdcrash_async_file*)> pack;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as raw object bytes.
void PrintTo(const PackCase& packCase, std::ostream* stream) { *stream << packCase.name; }

// Produces the reference bytes: a message in which only the field of this case is present, packed
// by protobuf-c.
Bytes packedByProtobufC(const PackCase& packCase) {
    Packtest__AllTypes message = PACKTEST__ALL_TYPES__INIT;
    Packtest__Nested nested = PACKTEST__NESTED__INIT;
    // Attached before the setter runs, because the message cases write through this pointer. It
    // points to a local, so packing has to finish before the function returns.
    message.message_value = &nested;
    packCase.setOnMessage(message);
    // protobuf-c writes a submessage whenever its pointer is set. Left attached, the empty nested
    // message would add a two-byte tag and a zero length to the expected bytes of every other
    // case.
    if (message.message_value == &nested && packCase.type != PROTOBUF_C_TYPE_MESSAGE) {
        message.message_value = nullptr;
    }
    // The pack call checks no bounds, so the buffer gets the exact measured size first.
    Bytes bytes(packtest__all_types__get_packed_size(&message));
    packtest__all_types__pack(&message, bytes.data());
    return bytes;
}

// Stream formatting keeps six significant digits: the largest double becomes 1.79769e+308, where
// std::to_string would print all 309 digits before the point.
std::string shortText(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// Builds both halves of a case from one value, so they cannot drift apart. Value must be the C
// type the encoder reads for this field type, because the encoder gets only an address. Callers
// name Value explicitly, since it cannot be deduced from a lambda passed as a std::function.
template <typename Value>
PackCase scalarCase(std::string name, std::uint32_t fieldNumber, ProtobufCType type, Value value,
                    std::function<void(Packtest__AllTypes&, Value)> set) {
    // Both closures hold their own copy of the value, so the address given to the encoder stays
    // valid after this function returns.
    return PackCase{std::move(name), [set, value](Packtest__AllTypes& message) { set(message, value); }, fieldNumber,
                    type, [fieldNumber, type, value](rdcrash_async_file* file) {
                        return rdcrash_writer_pack(file, fieldNumber, type, &value);
                    }};
}

// Lists the edge values of each field type, mostly where the encoded length changes. A new case
// needs a matching field in the generated message, with the same number and type on both sides.
std::vector<PackCase> packCases() {
    std::vector<PackCase> cases;
    // The presence flag makes protobuf-c write the field even when it is zero, which the encoder
    // also does. Without the flag the expected bytes would be empty.
    const auto int32Set = [](Packtest__AllTypes& m, std::int32_t v) { m.has_int32_value = 1, m.int32_value = v; };
    // 127 is the last value that fits one varint byte and 128 the first that needs two. Negative
    // values are sign-extended to 64 bits and take ten.
    for (std::int32_t value : {0, 1, 127, 128, std::numeric_limits<std::int32_t>::max(), -1,
                               std::numeric_limits<std::int32_t>::min()}) {
        cases.push_back(scalarCase<std::int32_t>("int32 " + std::to_string(value), 1, PROTOBUF_C_TYPE_INT32, value,
                                                 int32Set));
    }
    const auto sint32Set = [](Packtest__AllTypes& m, std::int32_t v) { m.has_sint32_value = 1, m.sint32_value = v; };
    // Zigzag maps 63 to 126 and -64 to 127, both one byte, while 64 becomes 128 and needs two. The
    // minimum maps to 4294967295, which takes five bytes and not ten.
    for (std::int32_t value : {0, 1, -1, 63, -64, 64, std::numeric_limits<std::int32_t>::max(),
                               std::numeric_limits<std::int32_t>::min()}) {
        cases.push_back(scalarCase<std::int32_t>("sint32 " + std::to_string(value), 2, PROTOBUF_C_TYPE_SINT32, value,
                                                 sint32Set));
    }
    const auto sfixed32Set = [](Packtest__AllTypes& m, std::int32_t v) {
        m.has_sfixed32_value = 1, m.sfixed32_value = v;
    };
    for (std::int32_t value : {0, -1, std::numeric_limits<std::int32_t>::max()}) {
        cases.push_back(scalarCase<std::int32_t>("sfixed32 " + std::to_string(value), 3, PROTOBUF_C_TYPE_SFIXED32,
                                                 value, sfixed32Set));
    }
    const auto int64Set = [](Packtest__AllTypes& m, std::int64_t v) { m.has_int64_value = 1, m.int64_value = v; };
    // 4294967295 has all of its low 32 bits set: an encoder that cut the value to a signed 32-bit
    // integer would write it as -1, in ten bytes instead of five.
    for (std::int64_t value : {std::int64_t{0}, std::int64_t{1}, std::int64_t{127}, std::int64_t{128},
                               std::int64_t{4294967295}, std::numeric_limits<std::int64_t>::max(), std::int64_t{-1},
                               std::numeric_limits<std::int64_t>::min()}) {
        cases.push_back(scalarCase<std::int64_t>("int64 " + std::to_string(value), 4, PROTOBUF_C_TYPE_INT64, value,
                                                 int64Set));
    }
    const auto sint64Set = [](Packtest__AllTypes& m, std::int64_t v) { m.has_sint64_value = 1, m.sint64_value = v; };
    // -4294967296 becomes 8589934591 in zigzag form, which needs 33 bits, so 32-bit arithmetic
    // would show up as different bytes.
    for (std::int64_t value : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1}, std::int64_t{-4294967296},
                               std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
        cases.push_back(scalarCase<std::int64_t>("sint64 " + std::to_string(value), 5, PROTOBUF_C_TYPE_SINT64, value,
                                                 sint64Set));
    }
    const auto sfixed64Set = [](Packtest__AllTypes& m, std::int64_t v) {
        m.has_sfixed64_value = 1, m.sfixed64_value = v;
    };
    for (std::int64_t value : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
        cases.push_back(scalarCase<std::int64_t>("sfixed64 " + std::to_string(value), 6, PROTOBUF_C_TYPE_SFIXED64,
                                                 value, sfixed64Set));
    }
    const auto uint32Set = [](Packtest__AllTypes& m, std::uint32_t v) { m.has_uint32_value = 1, m.uint32_value = v; };
    // 16384 is 2 to the 14th, the first value that needs a third varint byte.
    for (std::uint32_t value : {0U, 1U, 127U, 128U, 16384U, std::numeric_limits<std::uint32_t>::max()}) {
        cases.push_back(scalarCase<std::uint32_t>("uint32 " + std::to_string(value), 7, PROTOBUF_C_TYPE_UINT32, value,
                                                  uint32Set));
    }
    const auto fixed32Set = [](Packtest__AllTypes& m, std::uint32_t v) {
        m.has_fixed32_value = 1, m.fixed32_value = v;
    };
    // The four bytes of 0x01020304 differ, so a wrong byte order is visible: the wire holds 04 03
    // 02 01.
    for (std::uint32_t value : {0U, 0x01020304U, std::numeric_limits<std::uint32_t>::max()}) {
        cases.push_back(scalarCase<std::uint32_t>("fixed32 " + std::to_string(value), 8, PROTOBUF_C_TYPE_FIXED32,
                                                  value, fixed32Set));
    }
    const auto uint64Set = [](Packtest__AllTypes& m, std::uint64_t v) { m.has_uint64_value = 1, m.uint64_value = v; };
    // 4294967295 and 4294967296 lie on either side of the 32-bit limit, so a lost upper half
    // changes the second one to zero.
    for (std::uint64_t value : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{127}, std::uint64_t{128},
                                std::uint64_t{4294967295}, std::uint64_t{4294967296},
                                std::numeric_limits<std::uint64_t>::max()}) {
        cases.push_back(scalarCase<std::uint64_t>("uint64 " + std::to_string(value), 9, PROTOBUF_C_TYPE_UINT64, value,
                                                  uint64Set));
    }
    const auto fixed64Set = [](Packtest__AllTypes& m, std::uint64_t v) {
        m.has_fixed64_value = 1, m.fixed64_value = v;
    };
    for (std::uint64_t value : {std::uint64_t{0}, std::uint64_t{0x0102030405060708},
                                std::numeric_limits<std::uint64_t>::max()}) {
        cases.push_back(scalarCase<std::uint64_t>("fixed64 " + std::to_string(value), 10, PROTOBUF_C_TYPE_FIXED64,
                                                  value, fixed64Set));
    }
    const auto floatSet = [](Packtest__AllTypes& m, float v) { m.has_float_value = 1, m.float_value = v; };
    for (float value : {0.0F, -1.5F, std::numeric_limits<float>::infinity()}) {
        cases.push_back(scalarCase<float>("float " + shortText(value), 11, PROTOBUF_C_TYPE_FLOAT, value, floatSet));
    }
    const auto doubleSet = [](Packtest__AllTypes& m, double v) { m.has_double_value = 1, m.double_value = v; };
    // Negative zero compares equal to zero but has its sign bit set, so its last byte on the wire
    // is 0x80. Only copying the bits, not testing the value, keeps it.
    for (double value : {0.0, 3.25, -0.0, std::numeric_limits<double>::max()}) {
        cases.push_back(scalarCase<double>("double " + shortText(value), 12, PROTOBUF_C_TYPE_DOUBLE, value,
                                           doubleSet));
    }
    // The encoder takes one byte for a bool; protobuf-c an int. Any non-zero byte is true.
    for (std::uint8_t value : {0, 1, 2}) {
        // For the value 2 the expected message holds 1, so the encoder has to write 0x01 and may
        // not copy the caller's byte.
        cases.push_back(PackCase{"bool " + std::to_string(value),
                                 [value](Packtest__AllTypes& m) { m.has_bool_value = 1, m.bool_value = value != 0; },
                                 13, PROTOBUF_C_TYPE_BOOL, [value](rdcrash_async_file* file) {
                                     return rdcrash_writer_pack(file, 13, PROTOBUF_C_TYPE_BOOL, &value);
                                 }});
    }
    const auto enumSet = [](Packtest__AllTypes& m, std::int32_t v) {
        m.has_enum_value = 1, m.enum_value = static_cast<Packtest__Kind>(v);
    };
    // An enum is encoded like an int32, so -1 again takes ten bytes after the tag.
    for (std::int32_t value : {0, 1, std::numeric_limits<std::int32_t>::max(), -1}) {
        cases.push_back(scalarCase<std::int32_t>("enum " + std::to_string(value), 14, PROTOBUF_C_TYPE_ENUM, value,
                                                 enumSet));
    }
    // The length prefix counts bytes, not characters, which the text with multi-byte characters
    // checks. 200 bytes need a two-byte length.
    for (const std::string& text :
         {std::string(), std::string("a"), std::string("Grüße, 世界"), std::string(200, 'x')}) {
        // The setter's pointer leads into the string captured by the closure, which lives as long
        // as the case. The const_cast only satisfies the generated struct's type, as packing does
        // not write to the text.
        cases.push_back(PackCase{"string of " + std::to_string(text.size()) + " bytes",
                                 [text](Packtest__AllTypes& m) { m.string_value = const_cast<char*>(text.c_str()); },
                                 15, PROTOBUF_C_TYPE_STRING, [text](rdcrash_async_file* file) {
                                     return rdcrash_writer_pack(file, 15, PROTOBUF_C_TYPE_STRING, text.c_str());
                                 }});
    }
    // 2047 is the largest field number with a two-byte tag: 2047 * 8 + 2 is 16378, just below
    // 16384.
    cases.push_back(PackCase{"string with a two-byte tag",
                             [](Packtest__AllTypes& m) { m.string_at_2047 = const_cast<char*>("tag"); }, 2047,
                             PROTOBUF_C_TYPE_STRING, [](rdcrash_async_file* file) {
                                 return rdcrash_writer_pack(file, 2047, PROTOBUF_C_TYPE_STRING, "tag");
                             }});
    // 536870911 is the largest field number protobuf allows, 2 to the 29th minus 1. Its tag,
    // 4294967288, still fits 32 unsigned bits and takes five bytes, so with the ten-byte value the
    // field has 15.
    cases.push_back(scalarCase<std::uint64_t>(
        "uint64 at the largest field number", 536870911, PROTOBUF_C_TYPE_UINT64,
        std::numeric_limits<std::uint64_t>::max(), [](Packtest__AllTypes& m, std::uint64_t v) {
            m.has_uint64_at_largest_number = 1, m.uint64_at_largest_number = v;
        }));
    for (const Bytes& bytes : {Bytes{}, Bytes{0, 1, 255}, Bytes(300, 0xab)}) {
        cases.push_back(PackCase{"bytes of " + std::to_string(bytes.size()),
                                 [bytes](Packtest__AllTypes& m) {
                                     m.has_bytes_value = 1;
                                     m.bytes_value.len = bytes.size();
                                     m.bytes_value.data = const_cast<std::uint8_t*>(bytes.data());
                                 },
                                 16, PROTOBUF_C_TYPE_BYTES, [bytes](rdcrash_async_file* file) {
                                     // The empty case passes a null pointer with length 0, which
                                     // the encoder must accept and write as a tag and a zero
                                     // length.
                                     const rdprotobuf_cbinary_data data{bytes.size(),
                                                                        bytes.empty() ? nullptr : bytes.data()};
                                     return rdcrash_writer_pack(file, 16, PROTOBUF_C_TYPE_BYTES, &data);
                                 }});
    }
    // A nested message is written in two passes: measure the body, write the header, then the body.
    for (std::optional<std::uint32_t> nestedValue :
         {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(300)}) {
        cases.push_back(PackCase{nestedValue ? "message with a field" : "empty message",
                                 [nestedValue](Packtest__AllTypes& m) {
                                     // The pointer is valid here only because packedByProtobufC
                                     // attaches the nested message before it calls the setter.
                                     m.message_value->has_value = nestedValue.has_value();
                                     m.message_value->value = nestedValue.value_or(0);
                                 },
                                 17, PROTOBUF_C_TYPE_MESSAGE, [nestedValue](rdcrash_async_file* file) {
                                     // One closure serves both passes, so the measured length and
                                     // the written body cannot differ. The value 300 gives the
                                     // three bytes 08 ac 02, and no value gives an empty body.
                                     const auto body = [&](rdcrash_async_file* target) -> std::size_t {
                                         return nestedValue ? rdcrash_writer_pack(target, 1, PROTOBUF_C_TYPE_UINT32,
                                                                                  &*nestedValue)
                                                            : 0;
                                     };
                                     // For a message field the encoder reads a 32-bit length
                                     // through the pointer, so the size_t is narrowed first.
                                     const auto length = static_cast<std::uint32_t>(body(nullptr));
                                     const std::size_t header =
                                         rdcrash_writer_pack(file, 17, PROTOBUF_C_TYPE_MESSAGE, &length);
                                     body(file);
                                     // The encoder returned the header size alone, so the body is
                                     // added by hand. With the value 300 that is two tag bytes,
                                     // one length byte and three body bytes, 6 in all.
                                     return header + length;
                                 }});
    }
    return cases;
}

class WriterPackMatchesProtobufC : public testing::TestWithParam<PackCase> {};

TEST_P(WriterPackMatchesProtobufC, WritesTheSameBytesAndMeasuresThemWithoutAFile) {
    const PackCase& packCase = GetParam();
    const Bytes expected = packedByProtobufC(packCase);

    MemoryAsyncFile file;
    const std::size_t written = packCase.pack(file.file());
    EXPECT_EQ(file.contents(), expected);
    EXPECT_EQ(written, expected.size());
    // A wrong measurement would corrupt real output, because the header of a nested message is
    // written from the measured length before its body.
    EXPECT_EQ(packCase.pack(nullptr), expected.size());
}

INSTANTIATE_TEST_SUITE_P(EveryFieldType, WriterPackMatchesProtobufC, testing::ValuesIn(packCases()),
                         [](const testing::TestParamInfo<PackCase>& info) {
                             // The index keeps names unique even if two texts become equal once
                             // their signs and spaces are replaced.
                             std::string name = std::to_string(info.index) + "_" + info.param.name;
                             for (char& character : name) {
                                 // Test names may hold only letters, digits and underscores. The
                                 // cast matters because isalnum is undefined for negative char
                                 // values, such as bytes of non-ASCII text.
                                 if (!std::isalnum(static_cast<unsigned char>(character))) {
                                     character = '_';
                                 }
                             }
                             return name;
                         });

// The 64 bits of the sign-extended value split into groups of seven, which makes ten bytes, and
// the tag adds one.
TEST(WriterPack, NegativeInt32TakesTenBytesAfterTheTag) {
    const std::int32_t value = -1;
    EXPECT_EQ(rdcrash_writer_pack(nullptr, 1, PROTOBUF_C_TYPE_INT32, &value), 11U);
}

// The tag is 4 * 8 + 2, or 0x22. The length 200 splits into its low seven bits, 0x48, with the
// continuation bit set, giving 0xc8, and then 0x01. The 200 body bytes are left to the caller.
TEST(WriterPack, MessageFieldReturnsItsHeaderSizeOnlyAndWritesNoBody) {
    const std::uint32_t length = 200;
    MemoryAsyncFile file;
    EXPECT_EQ(rdcrash_writer_pack(file.file(), 4, PROTOBUF_C_TYPE_MESSAGE, &length), 3U);
    EXPECT_EQ(file.contents(), (Bytes{0x22, 0xc8, 0x01}));
}

TEST(WriterPack, MeasuringWritesNothing) {
    MemoryAsyncFile file;
    // One tag byte, one length byte and six characters make 8.
    EXPECT_EQ(rdcrash_writer_pack(nullptr, 1, PROTOBUF_C_TYPE_STRING, "report"), 8U);
    EXPECT_TRUE(file.contents().empty());
}

// A null pointer does not drop the field: the tag 0x12 and a zero length are still written, so a
// reader sees the field as present and empty.
TEST(WriterPack, MissingTextIsWrittenAsAnEmptyString) {
    MemoryAsyncFile file;
    EXPECT_EQ(rdcrash_writer_pack(file.file(), 2, PROTOBUF_C_TYPE_STRING, nullptr), 2U);
    EXPECT_EQ(file.contents(), (Bytes{0x12, 0x00}));
}

// protobuf-c numbers its types from 0 to 16, so 17 is the first value outside. The call runs in a
// child process, and the empty pattern accepts whatever it prints while dying.
TEST(WriterPackDeathTest, TypeOutsideProtobufCsNumberingStopsTheProcess) {
    const std::uint32_t value = 0;
    EXPECT_DEATH(rdcrash_writer_pack(nullptr, 1, static_cast<ProtobufCType>(17), &value), "");
}

} // namespace
