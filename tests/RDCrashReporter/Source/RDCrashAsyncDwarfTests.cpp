// DWARF call-frame pieces on hand-made bytes: numbers, encoded pointers, CIE and FDE parsing, the expression
// machine with its guards, the row table and the application of a row.

#include "RDCrashReporter/Source/Async/RDCrashAsyncDwarfCFAState.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncDwarfExpression.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

using namespace rdcrash::async;

namespace {

// The multi-byte values in these tests are written least significant byte first, so the readers
// are given this order whatever the host's own order is.
const rdcrash_async_byteorder* order() {
    return rdcrash_async_byteorder_little_endian();
}

// A memory object over a copy of `bytes`; the bytes' own address is their task address.
class Bytes {
public:
    // The reserve can move the buffer, so it has to come before the init, which is given the
    // buffer's address and size. After that nothing may grow or reassign m_bytes, or the memory
    // object and address() would no longer agree.
    explicit Bytes(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {
        m_bytes.reserve(m_bytes.size() + 16);
        // The object covers exactly the bytes passed in and not the spare capacity, so a read past
        // them has to be refused. The tests of truncated input depend on that.
        EXPECT_EQ(rdcrash_async_mobject_init(&m_mobj, rdcrash_async_task_self(), address(), m_bytes.size(), true),
                  RDCRASH_ERR_NONE);
    }
    ~Bytes() { rdcrash_async_mobject_free(&m_mobj); }
    // A copied m_mobj would still describe the source's buffer, and the copy's destructor would
    // free it a second time.
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;

    std::uint64_t address() const { return reinterpret_cast<std::uintptr_t>(m_bytes.data()); }
    const rdcrash_async_mobject* mobj() const { return &m_mobj; }

private:
    std::vector<std::uint8_t> m_bytes;
    rdcrash_async_mobject m_mobj{};
};

TEST(DwarfNumbers, Leb128DecodesBoundsAndLength) {
    std::uint64_t value = 0;
    std::int64_t signed_value = 0;
    std::uint64_t size = 0;
    {
        // Each byte gives seven bits, lowest group first: 0x65 + (0x0E << 7) + (0x26 << 14) = 101
        // + 1792 + 622592 = 624485. The first two bytes have the top bit set, so the third ends
        // the number and the size is 3.
        Bytes bytes({0xE5, 0x8E, 0x26});
        ASSERT_EQ(rdcrash_async_dwarf_read_uleb128(bytes.mobj(), bytes.address(), 0, &value, &size), RDCRASH_ERR_NONE);
        EXPECT_EQ(value, 624485U);
        EXPECT_EQ(size, 3U);
        // The same number read through the task instead of the memory object; both ways must
        // agree.
        ASSERT_EQ(rdcrash_async_dwarf_read_task_uleb128(rdcrash_async_task_self(), bytes.address(), 0, &value, &size),
                  RDCRASH_ERR_NONE);
        EXPECT_EQ(value, 624485U);
    }
    {
        // 0x7F has its sign bit, bit 6, set and no successor, so it extends to -1. From offset 1
        // the groups 0x40, 0x3B and 0x78 make 1973696; the sign bit is now bit 20, so 2097152 is
        // subtracted, which gives -123456.
        Bytes bytes({0x7F, 0xC0, 0xBB, 0x78});
        ASSERT_EQ(rdcrash_async_dwarf_read_sleb128(bytes.mobj(), bytes.address(), 0, &signed_value, &size),
                  RDCRASH_ERR_NONE);
        EXPECT_EQ(signed_value, -1);
        ASSERT_EQ(rdcrash_async_dwarf_read_sleb128(bytes.mobj(), bytes.address(), 1, &signed_value, &size),
                  RDCRASH_ERR_NONE);
        EXPECT_EQ(signed_value, -123456);
    }
    {
        // Ten groups of seven bits already cover 64, so an eleventh continuation byte means a
        // number too wide for the result. It gets another error than a number that is cut short.
        Bytes bytes(std::vector<std::uint8_t>(11, 0x80));
        EXPECT_EQ(rdcrash_async_dwarf_read_uleb128(bytes.mobj(), bytes.address(), 0, &value, &size),
                  RDCRASH_ERR_NOT_SUPPORTED);
    }
    {
        // Both bytes announce a further one where the object ends, so the reader has to stop at
        // the boundary.
        Bytes bytes({0x80, 0x80});
        EXPECT_EQ(rdcrash_async_dwarf_read_uleb128(bytes.mobj(), bytes.address(), 0, &value, &size),
                  RDCRASH_ERR_INVALID_ARGUMENT);
    }
}

TEST(DwarfNumbers, EncodedPointersApplyTheirBaseOrFail) {
    // The first four bytes are -16 as a signed 32-bit value and the last two are 16, so one block
    // serves both the signed and the unsigned reads.
    Bytes bytes({0xF0, 0xFF, 0xFF, 0xFF, 0x10, 0x00});
    gnu_ehptr_reader<std::uint64_t> reader(order());
    std::uint64_t value = 0;
    std::uint64_t size = 0;
    // A pc-relative value counts from the address of the encoded field itself, here offset 0, so
    // -16 gives address() - 16. The size is that of the encoded form, 4, and not of the 64-bit
    // result.
    ASSERT_EQ(reader.read(bytes.mobj(), bytes.address(), 0, DW_EH_PE_pcrel | DW_EH_PE_sdata4, &value, &size),
              RDCRASH_ERR_NONE);
    EXPECT_EQ(value, bytes.address() - 16);
    EXPECT_EQ(size, 4U);
    // No text base was set on this reader, so the value cannot be resolved; taking the base as
    // zero would return a wrong address as if it were good.
    EXPECT_EQ(reader.read(bytes.mobj(), bytes.address(), 0, DW_EH_PE_textrel | DW_EH_PE_udata4, &value, &size),
              RDCRASH_ERR_NOT_SUPPORTED);
    // The omit encoding says that no pointer is stored, hence "not found" instead of a decoding
    // error.
    EXPECT_EQ(reader.read(bytes.mobj(), bytes.address(), 0, DW_EH_PE_omit, &value, &size), RDCRASH_ERR_NOT_FOUND);
    // A data-relative read needs this base beforehand: the 0x0010 at offset 4 plus 0x1000 gives
    // 0x1010.
    reader.set_data_base(0x1000);
    ASSERT_EQ(reader.read(bytes.mobj(), bytes.address(), 4, DW_EH_PE_datarel | DW_EH_PE_udata2, &value, &size),
              RDCRASH_ERR_NONE);
    EXPECT_EQ(value, 0x1010U);
    // Only two bytes are left at offset 4, so a four-byte read crosses the end of the object.
    EXPECT_EQ(reader.read(bytes.mobj(), bytes.address(), 4, DW_EH_PE_udata4, &value, &size),
              RDCRASH_ERR_INVALID_ARGUMENT);
}

// Appends a 32-bit little-endian value.
void put32(std::vector<std::uint8_t>* bytes, std::uint32_t value) {
    // Shifting keeps the result independent of the host's byte order: 0x100 is stored as 00 01 00
    // 00.
    for (int shift = 0; shift < 32; shift += 8) {
        bytes->push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// An entry: 32-bit length, then `body`.
void putEntry(std::vector<std::uint8_t>* bytes, const std::vector<std::uint8_t>& body) {
    // The length counts only what follows the length field, so an entry takes body.size() + 4
    // bytes of the section. This is the first 4 in the instruction offsets the tests expect.
    put32(bytes, static_cast<std::uint32_t>(body.size()));
    bytes->insert(bytes->end(), body.begin(), body.end());
}

// Builds a CIE without its length: the zero identifier that marks a CIE in .eh_frame, the version,
// the terminated augmentation string, the three factors, the augmentation data and the
// instructions. Each factor fits one LEB128 byte; 0x10 therefore reads alike as the plain byte of
// version 1 and the LEB128 number of version 3.
std::vector<std::uint8_t> cieBody(const std::string& augmentation, std::uint8_t version,
                                  const std::vector<std::uint8_t>& augmentation_data,
                                  const std::vector<std::uint8_t>& instructions) {
    std::vector<std::uint8_t> body = {0, 0, 0, 0, version};
    body.insert(body.end(), augmentation.begin(), augmentation.end());
    body.push_back(0);
    body.insert(body.end(), {0x01, 0x78, 0x10});  // code factor 1, data factor -8, return address column 16
    // The length in front lets a reader skip data it does not interpret. With an empty string
    // there is neither length nor data, and the instructions follow the factors at once.
    if (!augmentation.empty()) {
        body.push_back(static_cast<std::uint8_t>(augmentation_data.size()));
        body.insert(body.end(), augmentation_data.begin(), augmentation_data.end());
    }
    body.insert(body.end(), instructions.begin(), instructions.end());
    return body;
}

TEST(DwarfEntries, PcRelativeFdeOfAZRCieHasItsInstructionsAfterTheAugmentationData) {
    std::vector<std::uint8_t> section;
    putEntry(&section, cieBody("zR", 1, {DW_EH_PE_pcrel | DW_EH_PE_sdata4}, {0x0C, 0x07, 0x08}));
    // The CIE's body is 16 bytes, so the FDE starts at 20. Its CIE pointer lies at 24 and holds
    // 24, which leads back to offset 0, and its pc start field lies at 28, that is fde + 8.
    const std::size_t fde = section.size();
    std::vector<std::uint8_t> body;
    put32(&body, static_cast<std::uint32_t>(fde + 4));  // back to the CIE
    put32(&body, 0x100);                                 // pc start, relative to this field
    put32(&body, 0x40);                                  // range
    body.push_back(0);                                   // augmentation data length
    body.insert(body.end(), {0x41, 0x0E, 0x10});
    putEntry(&section, body);
    // A zero length ends the section, so a search that goes past the FDE stops here.
    put32(&section, 0);
    Bytes bytes(section);

    rdcrash_async_dwarf_fde_info info{};
    ASSERT_EQ(rdcrash_async_dwarf_fde_info_init<std::uint64_t>(&info, bytes.mobj(), order(), bytes.address() + fde,
                                                               false),
              RDCRASH_ERR_NONE);
    // The start is relative to the address of its own field, while the range is a plain length:
    // the end is field + 0x100 + 0x40.
    const std::uint64_t field = bytes.address() + fde + 8;
    EXPECT_EQ(info.pc_start, field + 0x100);
    EXPECT_EQ(info.pc_end, field + 0x140);
    EXPECT_EQ(info.cie_offset, 0U);
    // Length, CIE pointer, pc start and range take four bytes each and the augmentation length
    // one, so the instructions start at 20 + 17 = 37.
    EXPECT_EQ(rdcrash_async_dwarf_fde_info_instructions_offset(&info), fde + 4 + 4 + 4 + 4 + 1);
    EXPECT_EQ(rdcrash_async_dwarf_fde_info_instructions_length(&info), 3U);

    dwarf_frame_reader<std::uint64_t> frames;
    ASSERT_EQ(frames.init(bytes.mobj(), order(), true, false), RDCRASH_ERR_NONE);
    rdcrash_async_dwarf_fde_info found{};
    // The entry covers 0x100 up to but not including 0x140 from the field, so 0x120 is found and
    // the end address, tried below, belongs to no entry.
    EXPECT_EQ(frames.find_fde(0, field + 0x120, &found), RDCRASH_ERR_NONE);
    EXPECT_EQ(found.pc_start, info.pc_start);
    EXPECT_EQ(frames.find_fde(0, field + 0x140, &found), RDCRASH_ERR_NOT_FOUND);
}

// An FDE names its CIE by the CIE's offset in the section, whichever way the section points at it: .eh_frame counts
// back from the pointer field, .debug_frame from the section's start. The CIE here is the section's second entry.
TEST(DwarfEntries, FdeRecordsItsCieBySectionOffsetAndBothEntriesTellWhereTheirInstructionsLie) {
    for (const bool debugFrame : {false, true}) {
        SCOPED_TRACE(debugFrame ? "debug frame" : "eh frame");
        std::vector<std::uint8_t> section;
        // This leading CIE, holding two no-operation instructions, only takes up room: it moves
        // the CIE under test to offset 15, so a cie_offset left at zero cannot pass.
        std::vector<std::uint8_t> first = cieBody("", 1, {}, {0x00, 0x00});
        std::vector<std::uint8_t> second = cieBody("", 3, {}, {0x0C, 0x07, 0x08, 0x90, 0x01});
        if (debugFrame) {
            // .debug_frame marks a CIE by an identifier of all ones, where cieBody wrote the zeros
            // of .eh_frame. With zeros the entry would count as an FDE there.
            std::fill(first.begin(), first.begin() + 4, 0xFF);
            std::fill(second.begin(), second.begin() + 4, 0xFF);
        }
        putEntry(&section, first);
        const std::size_t cie = section.size();
        putEntry(&section, second);
        const std::size_t fde = section.size();
        std::vector<std::uint8_t> body;
        // The entries before take 15 and 18 bytes, so the CIE is at 15 and the FDE at 33. Counted
        // back from the pointer field at 37 the distance is 37 - 15 = 22; counted from the
        // section's start the value is 15 itself.
        put32(&body, static_cast<std::uint32_t>(debugFrame ? cie : fde + 4 - cie));
        // Without an augmentation there is no pointer encoding, so both fields have the full
        // target width. Their zeros do not matter, as only offsets and lengths are checked.
        for (int byte = 0; byte < 16; byte++) {
            body.push_back(0);  // pc start and range, absolute 8 bytes each
        }
        // Five bytes: advance by one, CFA offset 16, and register 6 saved at 2 * -8 from the CFA.
        // Here they only have to be located, not run.
        body.insert(body.end(), {0x41, 0x0E, 0x10, 0x86, 0x02});
        putEntry(&section, body);
        Bytes bytes(section);

        const gnu_ehptr_reader<std::uint64_t> reader(order());
        rdcrash_async_dwarf_cie_info cieInfo{};
        ASSERT_EQ(rdcrash_async_dwarf_cie_info_init(&cieInfo, bytes.mobj(), order(), &reader, bytes.address() + cie),
                  RDCRASH_ERR_NONE);
        // length, identifier, version, empty augmentation, three one-byte factors
        EXPECT_EQ(rdcrash_async_dwarf_cie_info_initial_instructions_offset(&cieInfo), cie + 4 + 4 + 1 + 1 + 3);
        EXPECT_EQ(rdcrash_async_dwarf_cie_info_initial_instructions_length(&cieInfo), 5U);

        rdcrash_async_dwarf_fde_info fdeInfo{};
        ASSERT_EQ(rdcrash_async_dwarf_fde_info_init<std::uint64_t>(&fdeInfo, bytes.mobj(), order(),
                                                                   bytes.address() + fde, debugFrame),
                  RDCRASH_ERR_NONE);
        EXPECT_EQ(fdeInfo.cie_offset, cie);
        // The length and the CIE pointer take 8 bytes and the two pointers 16. No augmentation
        // length byte follows, unlike in the "zR" entry.
        EXPECT_EQ(rdcrash_async_dwarf_fde_info_instructions_offset(&fdeInfo), fde + 4 + 4 + 16);
        EXPECT_EQ(rdcrash_async_dwarf_fde_info_instructions_length(&fdeInfo), 5U);
        rdcrash_async_dwarf_cie_info_free(&cieInfo);
        rdcrash_async_dwarf_fde_info_free(&fdeInfo);
    }
}

TEST(DwarfEntries, CieAugmentationsAndVersionsAreCheckedAndDataSkipped) {
    const gnu_ehptr_reader<std::uint64_t> reader(order());
    rdcrash_async_dwarf_cie_info cie{};
    {
        std::vector<std::uint8_t> section;
        // An augmentation string that does not start with "z" promises no length for its data, so
        // a reader that does not know it cannot tell where the instructions begin.
        putEntry(&section, cieBody("eh", 1, {}, {}));
        Bytes bytes(section);
        EXPECT_EQ(rdcrash_async_dwarf_cie_info_init(&cie, bytes.mobj(), order(), &reader, bytes.address()),
                  RDCRASH_ERR_NOT_SUPPORTED);
    }
    {
        std::vector<std::uint8_t> section;
        // DWARF's CIE versions go from 1 to 3, so 2 marks damaged data and not merely an
        // unsupported format.
        putEntry(&section, cieBody("", 2, {}, {}));
        Bytes bytes(section);
        EXPECT_EQ(rdcrash_async_dwarf_cie_info_init(&cie, bytes.mobj(), order(), &reader, bytes.address()),
                  RDCRASH_ERR_INVALID_ARGUMENT);
    }
    {
        // "zPLRS": personality (absolute 8 bytes), LSDA encoding, pointer encoding, signal frame.
        std::vector<std::uint8_t> data = {DW_EH_PE_udata8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                                          DW_EH_PE_udata4, DW_EH_PE_udata4};
        // The data follows the order of the letters: P takes an encoding byte and an eight-byte
        // pointer, L and R one encoding byte each, and S nothing, eleven bytes in all.
        std::vector<std::uint8_t> section;
        putEntry(&section, cieBody("zPLRS", 3, data, {0x0C, 0x07, 0x08}));
        Bytes bytes(section);
        ASSERT_EQ(rdcrash_async_dwarf_cie_info_init(&cie, bytes.mobj(), order(), &reader, bytes.address()),
                  RDCRASH_ERR_NONE);
        EXPECT_TRUE(cie.has_personality_address);
        EXPECT_EQ(cie.personality_address, 0x1122334455667788ULL);
        EXPECT_TRUE(cie.has_lsda_encoding);
        EXPECT_TRUE(cie.has_pointer_encoding);
        EXPECT_EQ(cie.pointer_encoding, DW_EH_PE_udata4);
        EXPECT_TRUE(cie.signal_frame);
        EXPECT_EQ(cie.data_alignment_factor, -8);
        EXPECT_EQ(cie.return_address_register, 16U);
        // Only the three instruction bytes may be left, which shows that the length byte and the
        // eleven data bytes were passed over.
        EXPECT_EQ(cie.initial_instructions_length, 3U);
    }
    {
        std::vector<std::uint8_t> section;
        // The section consists of its terminator alone, so the search has to end at once without
        // an entry.
        put32(&section, 0);
        Bytes bytes(section);
        dwarf_frame_reader<std::uint64_t> frames;
        frames.init(bytes.mobj(), order(), true, false);
        rdcrash_async_dwarf_fde_info found{};
        EXPECT_EQ(frames.find_fde(0, 0x1000, &found), RDCRASH_ERR_NOT_FOUND);
    }
}

// The result is compared only when the expected error is RDCRASH_ERR_NONE; failing cases just fill
// it with 0.
struct ExpressionCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    rdcrash_error_t error;
    std::uint64_t result;
};

// Division is signed: -1 / 2 truncates to 0, where an unsigned division would give
// 0x7FFFFFFFFFFFFFFF. The smallest 64-bit value divided by -1 has no representable result and
// would be undefined behaviour in C++, so it is refused like a zero divisor.
TEST(DwarfExpression, OperationsAndTheirGuards) {
    // 101 pushes of lit0 with nothing popped, enough to overrun the evaluator's stack.
    std::vector<std::uint8_t> overflow(101, 0x30);
    // lit1, then forever: lit1, bra back to that lit1.
    std::vector<std::uint8_t> long_loop = {0x31, 0x31, 0x28, 0xFC, 0xFF};
    // The top entry is the right operand. In the pick case the stack 1 2 3 gets a copy of its
    // third entry on top, rot turns 1 2 3 1 into 1 1 2 3, and minus gives 2 - 3 = -1. Branch
    // distances count from the byte after the operand: a skip of -3 from offset 3 lands on itself
    // at 0. The long loop pushes and pops one value a round, so the stack never fills and only the
    // budget can end it.
    const ExpressionCase cases[] = {
        {"5 - 3", {0x35, 0x33, 0x1C}, RDCRASH_ERR_NONE, 2},
        {"-1 / 2 is 0", {0x30, 0x31, 0x1C, 0x32, 0x1B}, RDCRASH_ERR_NONE, 0},
        {"-1 >> 1 logical", {0x31, 0x1F, 0x31, 0x25}, RDCRASH_ERR_NONE, 0x7FFFFFFFFFFFFFFFULL},
        {"-8 >> 1 arithmetic", {0x38, 0x1F, 0x31, 0x26}, RDCRASH_ERR_NONE, static_cast<std::uint64_t>(-4)},
        {"const2s", {0x0B, 0xFE, 0xFF}, RDCRASH_ERR_NONE, static_cast<std::uint64_t>(-2)},
        {"pick and rot", {0x31, 0x32, 0x33, 0x15, 0x02, 0x17, 0x1C}, RDCRASH_ERR_NONE, static_cast<std::uint64_t>(-1)},
        {"bra taken skips", {0x31, 0x28, 0x01, 0x00, 0x30, 0x37}, RDCRASH_ERR_NONE, 7},
        {"empty", {}, RDCRASH_ERR_INVALID_ARGUMENT, 0},
        {"division by zero", {0x31, 0x30, 0x1B}, RDCRASH_ERR_INVALID_ARGUMENT, 0},
        {"modulo by zero", {0x31, 0x30, 0x1D}, RDCRASH_ERR_INVALID_ARGUMENT, 0},
        {"INT_MIN / -1", {0x0E, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x31, 0x1F, 0x1B}, RDCRASH_ERR_INVALID_ARGUMENT, 0},
        {"push onto a full stack", overflow, RDCRASH_ERR_INTERNAL, 0},
        {"drop of nothing", {0x13}, RDCRASH_ERR_INVALID_ARGUMENT, 0},
        {"plus of one value", {0x31, 0x22}, RDCRASH_ERR_INTERNAL, 0},
        {"skip onto itself", {0x2F, 0xFD, 0xFF}, RDCRASH_ERR_INVALID_ARGUMENT, 0},
        {"skip out of the expression", {0x2F, 0x10, 0x00}, RDCRASH_ERR_INVALID_ARGUMENT, 0},
        {"bra before the start", {0x31, 0x28, 0xF0, 0xFF}, RDCRASH_ERR_INVALID_ARGUMENT, 0},
        {"bra onto itself", {0x31, 0x28, 0xFD, 0xFF}, RDCRASH_ERR_INVALID_ARGUMENT, 0},
        {"loop beyond the budget", long_loop, RDCRASH_ERR_INVALID_ARGUMENT, 0},
        {"truncated operand", {0x0C, 0x01}, RDCRASH_ERR_INVALID_ARGUMENT, 0},
        {"deref_size 3", {0x31, 0x94, 0x03}, RDCRASH_ERR_INVALID_ARGUMENT, 0},
        {"unknown opcode", {0xE0}, RDCRASH_ERR_NOT_SUPPORTED, 0},
    };
    // None of the cases reads a register, so the state is initialised and nothing is set in it.
    rdcrash_async_thread_state state;
    rdcrash_async_thread_state_init(&state, RDCRASH_CPU_TYPE_X86_64);
    for (const ExpressionCase& each : cases) {
        std::vector<std::uint8_t> bytes = each.bytes;
        bytes.push_back(0);  // the object needs at least one byte; the expression excludes it
        Bytes block(bytes);
        std::uint64_t result = 0;
        // The length given is that of the expression alone. The padding byte lies inside the
        // object but outside that length, so the "empty" case really runs with length 0.
        EXPECT_EQ(rdcrash_async_dwarf_expression_eval<std::uint64_t>(block.mobj(), rdcrash_async_task_self(), &state,
                                                                     order(), block.address(), 0, each.bytes.size(),
                                                                     nullptr, 0, &result),
                  each.error)
            << each.name;
        if (each.error == RDCRASH_ERR_NONE) {
            EXPECT_EQ(result, each.result) << each.name;
        }
    }
}

TEST(DwarfExpression, RegistersAndMemoryComeFromTheThreadStateAndTheTask) {
    std::uint64_t saved = 0xABCDEF;
    rdcrash_async_thread_state state;
    rdcrash_async_thread_state_init(&state, RDCRASH_CPU_TYPE_X86_64);
    // The stack pointer is set 8 below the variable, so breg7 with operand 8 yields the variable's
    // address and deref reads it back from this process.
    rdcrash_async_thread_state_set_reg(&state, RDCRASH_REG_SP, reinterpret_cast<std::uintptr_t>(&saved) - 8);
    // DW_OP_breg7 (rsp) + 8, DW_OP_deref.
    Bytes block({0x77, 0x08, 0x06, 0x00});
    std::uint64_t result = 0;
    ASSERT_EQ(rdcrash_async_dwarf_expression_eval<std::uint64_t>(block.mobj(), rdcrash_async_task_self(), &state,
                                                                 order(), block.address(), 0, 3, nullptr, 0, &result),
              RDCRASH_ERR_NONE);
    EXPECT_EQ(result, saved);
    // DW_OP_breg3 (rbx): not valid in the state.
    Bytes missing({0x73, 0x00, 0x00});
    // A register without a value has to end the evaluation; taking it as 0 would pass off an
    // invented address as the result.
    EXPECT_EQ(rdcrash_async_dwarf_expression_eval<std::uint64_t>(missing.mobj(), rdcrash_async_task_self(), &state,
                                                                 order(), missing.address(), 0, 2, nullptr, 0,
                                                                 &result),
              RDCRASH_ERR_NOT_FOUND);
    // The initial value is the stack's bottom: DW_OP_lit1, DW_OP_plus.
    Bytes plus({0x31, 0x22, 0x00});
    const std::uint64_t initial = 41;
    // Without the initial value, lit1 and plus would fail as in the "plus of one value" case, so
    // 42 shows that 41 was already on the stack.
    ASSERT_EQ(rdcrash_async_dwarf_expression_eval<std::uint64_t>(plus.mobj(), rdcrash_async_task_self(), &state,
                                                                 order(), plus.address(), 0, 2, &initial, 1, &result),
              RDCRASH_ERR_NONE);
    EXPECT_EQ(result, 42U);
}

// Runs `program` as CFA instructions of a CIE with code factor 1 and data factor -8, up to `pc`.
rdcrash_error_t run(dwarf_cfa_state<std::uint64_t>* state, std::vector<std::uint8_t> program, std::uint64_t pc) {
    rdcrash_async_dwarf_cie_info cie{};
    cie.code_alignment_factor = 1;
    cie.data_alignment_factor = -8;
    cie.return_address_register = 16;
    program.push_back(0);
    Bytes bytes(program);
    // The location starts at 0x1000. Callers that pass a pc of 0 use programs without an advance;
    // the two that test the limit pass 0x1003 and 0x1004.
    return state->eval_program(bytes.mobj(), pc, 0x1000, &cie, nullptr, order(), bytes.address(), 0,
                               program.size() - 1);
}

TEST(DwarfRows, ProgramsBuildRowsWithinTheTablesCapacity) {
    {
        dwarf_cfa_state<std::uint64_t> state;
        std::vector<std::uint8_t> program;
        // 0x05 takes a register and a factored offset. A different register each time makes every
        // rule need an entry of its own, and the numbers up to 100 still fit one LEB128 byte.
        for (int reg = 0; reg < 101; reg++) {
            program.insert(program.end(), {0x05, static_cast<std::uint8_t>(reg), 0x01});
        }
        EXPECT_EQ(run(&state, program, 0), RDCRASH_ERR_NO_MEMORY);
    }
    {
        dwarf_cfa_state<std::uint64_t> state;
        // Each 0x0A saves the current row. Five saves without a restore fit and a sixth finds no
        // room, so a program cannot nest them without limit.
        EXPECT_EQ(run(&state, {0x0A, 0x0A, 0x0A, 0x0A, 0x0A}, 0), RDCRASH_ERR_NONE);
        dwarf_cfa_state<std::uint64_t> deeper;
        EXPECT_EQ(run(&deeper, {0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A}, 0), RDCRASH_ERR_NO_MEMORY);
    }
    {
        // def_cfa rsp+8, rip at cfa-8, remember, def_cfa_offset 16, rbx at cfa-16; then restore.
        dwarf_cfa_state<std::uint64_t> state;
        ASSERT_EQ(run(&state, {0x0C, 0x07, 0x08, 0x90, 0x01, 0x0A, 0x0E, 0x10, 0x83, 0x02}, 0), RDCRASH_ERR_NONE);
        EXPECT_EQ(state.get_cfa_rule().offset, 16U);
        // The low six bits of 0x90 and 0x83 name the registers 16 and 3, and the operand is
        // multiplied by the data factor: 1 * -8 and 2 * -8.
        EXPECT_EQ(state.get_register_count(), 2U);
        dwarf_cfa_state<std::uint64_t> restored;
        ASSERT_EQ(run(&restored, {0x0C, 0x07, 0x08, 0x90, 0x01, 0x0A, 0x0E, 0x10, 0x83, 0x02, 0x0B}, 0),
                  RDCRASH_ERR_NONE);
        // A restore brings back the CFA and the register rules together: the offset is 8 again and
        // the rule for register 3 is gone.
        EXPECT_EQ(restored.get_cfa_rule().offset, 8U);
        EXPECT_EQ(restored.get_register_count(), 1U);
        // The starting values differ from the expected ones, so an output the lookup leaves
        // untouched fails the checks.
        rdcrash_dwarf_cfa_reg_rule_t rule = CFA_RULE_SAME_VALUE;
        std::uint64_t value = 0;
        ASSERT_TRUE(restored.get_register_rule(16, &rule, &value));
        EXPECT_EQ(rule, CFA_RULE_OFFSET);
        EXPECT_EQ(static_cast<std::int64_t>(value), -8);
    }
    {
        dwarf_cfa_state<std::uint64_t> state;
        // Nothing was saved, so there is no row to restore.
        EXPECT_EQ(run(&state, {0x0B}, 0), RDCRASH_ERR_INVALID_ARGUMENT);
        dwarf_cfa_state<std::uint64_t> undefined;
        // 0x0D replaces only the register of the CFA and keeps its offset, so it needs an earlier
        // definition.
        EXPECT_EQ(run(&undefined, {0x0D, 0x06}, 0), RDCRASH_ERR_INVALID_ARGUMENT);
        dwarf_cfa_state<std::uint64_t> vendor;
        EXPECT_EQ(run(&vendor, {0x2F, 0x01}, 0), RDCRASH_ERR_NOT_SUPPORTED);
    }
    {
        // def_cfa rsp+8, advance 4, def_cfa_offset 16: at 0x1003 the advance lies beyond the pc.
        dwarf_cfa_state<std::uint64_t> before;
        // The low six bits of 0x44 are the advance, 4 * 1, which moves the location from 0x1000 to
        // 0x1004. At 0x1003 the program has to stop before the new offset.
        ASSERT_EQ(run(&before, {0x0C, 0x07, 0x08, 0x44, 0x0E, 0x10}, 0x1003), RDCRASH_ERR_NONE);
        EXPECT_EQ(before.get_cfa_rule().offset, 8U);
        dwarf_cfa_state<std::uint64_t> at;
        // A row holds from its own location on, so at exactly 0x1004 the new offset applies.
        ASSERT_EQ(run(&at, {0x0C, 0x07, 0x08, 0x44, 0x0E, 0x10}, 0x1004), RDCRASH_ERR_NONE);
        EXPECT_EQ(at.get_cfa_rule().offset, 16U);
    }
    {
        // DW_CFA_GNU_args_size 16 between two rules is accepted and changes nothing.
        dwarf_cfa_state<std::uint64_t> state;
        // The operand 0x10 has to be consumed along with 0x2E. Taken as an opcode it would throw
        // the decoding of the rule after it out of step.
        ASSERT_EQ(run(&state, {0x0C, 0x07, 0x08, 0x2E, 0x10, 0x90, 0x01}, 0), RDCRASH_ERR_NONE);
        EXPECT_EQ(state.get_register_count(), 1U);
    }
}

TEST(DwarfRows, ApplyingRowsRebuildsTheCallersRegisters) {
    std::uint64_t frame[2] = {0x7000, 0x4321};  // saved fp, saved lr
    const auto fp = reinterpret_cast<std::uintptr_t>(&frame[0]);
    rdcrash_async_dwarf_cie_info arm64{};
    arm64.return_address_register = 30;
    rdcrash_async_thread_state current;
    rdcrash_async_thread_state caller;
    rdcrash_async_thread_state_init(&current, RDCRASH_CPU_TYPE_ARM64);
    // Stack addresses fit in 36 bits only on the original processor; rows are checked with low addresses there.
    if (fp >> 36 == 0) {
        rdcrash_async_thread_state_set_reg(&current, RDCRASH_REG_FP, fp);
        dwarf_cfa_state<std::uint64_t> row;
        // The CFA is fp + 16, the end of the array, so -8 reads the saved lr from frame[1] and -16
        // the saved fp from frame[0].
        row.set_cfa_register(29, 16);
        row.set_register(30, CFA_RULE_OFFSET, static_cast<std::uint64_t>(-8));
        row.set_register(29, CFA_RULE_OFFSET, static_cast<std::uint64_t>(-16));
        ASSERT_EQ(row.apply_state(rdcrash_async_task_self(), &arm64, &current, order(), &caller), RDCRASH_ERR_NONE);
        // The caller's stack pointer is the CFA itself and needs no rule; the pc comes from the
        // rule of the return address column, 30.
        EXPECT_EQ(rdcrash_async_thread_state_get_reg(&caller, RDCRASH_REG_SP), fp + 16);
        EXPECT_EQ(rdcrash_async_thread_state_get_reg(&caller, RDCRASH_REG_PC), 0x4321U);
        EXPECT_EQ(rdcrash_async_thread_state_get_reg(&caller, RDCRASH_REG_FP), 0x7000U);
    }
    {
        // A leaf: no rule for lr, whose current value is the return address.
        rdcrash_async_thread_state_set_reg(&current, RDCRASH_REG_SP, 0x9000);
        // The thread state has a numbering of its own, in which lr is 32; the CIE and the rows use
        // the DWARF number, 30.
        rdcrash_async_thread_state_set_reg(&current, 32, 0x5555);
        dwarf_cfa_state<std::uint64_t> row;
        row.set_cfa_register(31, 0);
        ASSERT_EQ(row.apply_state(rdcrash_async_task_self(), &arm64, &current, order(), &caller), RDCRASH_ERR_NONE);
        EXPECT_EQ(rdcrash_async_thread_state_get_reg(&caller, RDCRASH_REG_PC), 0x5555U);
        // A rule for a floating-point register has no place in the thread state.
        row.set_register(64, CFA_RULE_OFFSET, 0);
        EXPECT_EQ(row.apply_state(rdcrash_async_task_self(), &arm64, &current, order(), &caller),
                  RDCRASH_ERR_INVALID_ARGUMENT);
    }
    {
        // x86-64: the return address column is rip's own. Undefined, it ends the stack instead of repeating rip.
        rdcrash_async_dwarf_cie_info x86{};
        x86.return_address_register = 16;
        rdcrash_async_thread_state_init(&current, RDCRASH_CPU_TYPE_X86_64);
        // This value must not reach the caller: if it were copied like a register without a rule,
        // the next frame would have the same pc again.
        rdcrash_async_thread_state_set_reg(&current, RDCRASH_REG_PC, 0x401000);
        rdcrash_async_thread_state_set_reg(&current, RDCRASH_REG_SP, reinterpret_cast<std::uintptr_t>(&frame[0]));
        dwarf_cfa_state<std::uint64_t> row;
        row.set_cfa_register(7, 16);
        ASSERT_EQ(row.apply_state(rdcrash_async_task_self(), &x86, &current, order(), &caller), RDCRASH_ERR_NONE);
        EXPECT_FALSE(rdcrash_async_thread_state_has_reg(&caller, RDCRASH_REG_PC));
        // The CFA is rsp + 16, just past the array, so -8 reads frame[1].
        row.set_register(16, CFA_RULE_OFFSET, static_cast<std::uint64_t>(-8));
        ASSERT_EQ(row.apply_state(rdcrash_async_task_self(), &x86, &current, order(), &caller), RDCRASH_ERR_NONE);
        EXPECT_EQ(rdcrash_async_thread_state_get_reg(&caller, RDCRASH_REG_PC), 0x4321U);
        EXPECT_EQ(rdcrash_async_thread_state_get_reg(&caller, RDCRASH_REG_SP), fp + 16);
    }
}

} // namespace
