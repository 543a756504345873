#include "RDCrashReporter/Source/Reader/RDCrashReportBounds.h"

#include "RDCrashReporter/Source/Crash/RDCrashLogWriter.h"
#include "RDCrashReporter/Source/Crash/RDCrashThreadSuspension.h"
#include "RDCrashReporter/Source/Reader/RDCrashCPUType.h"

#include <algorithm>

const std::size_t RDCrashReportMaximumFrames = RDCrashLogWriterMaximumFrames;
const std::size_t RDCrashReportMaximumThreads = RDCrashThreadSuspensionMaximumThreads + 1;
const std::size_t RDCrashReportMaximumRegisters = 64;

namespace {

using Bytes = std::span<const std::uint8_t>;

// Field numbers of the report schema (Format/RDCrashReportFormat.proto) that the bounds look into.
constexpr std::uint32_t reportThreads = 3;
constexpr std::uint32_t reportImages = 4;
constexpr std::uint32_t reportException = 5;
constexpr std::uint32_t reportSignal = 6;
constexpr std::uint32_t threadFrames = 2;
constexpr std::uint32_t threadCrashed = 3;
constexpr std::uint32_t threadRegisters = 4;
constexpr std::uint32_t framePc = 3;
constexpr std::uint32_t imageBase = 1;
constexpr std::uint32_t imageSize = 2;
constexpr std::uint32_t exceptionFrames = 3;
constexpr std::uint32_t signalMachException = 4;
constexpr std::uint32_t machExceptionCodes = 2;


enum WireType : std::uint32_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };

bool readVarint(Bytes& bytes, std::uint64_t* value) {
    std::uint64_t result = 0;
    for (unsigned shift = 0; shift < 64 && !bytes.empty(); shift += 7) {
        const std::uint8_t byte = bytes.front();
        bytes = bytes.subspan(1);
        result |= std::uint64_t{byte & 0x7fu} << shift;
        if ((byte & 0x80) == 0) {
            *value = result;
            return true;
        }
    }
    return false;
}

void appendVarint(std::vector<std::uint8_t>& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

void appendBytes(std::vector<std::uint8_t>& out, Bytes bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void appendMessage(std::vector<std::uint8_t>& out, std::uint32_t number, const std::vector<std::uint8_t>& content) {
    appendVarint(out, std::uint64_t{number} << 3 | LengthDelimited);
    appendVarint(out, content.size());
    appendBytes(out, content);
}

struct Field {
    std::uint32_t number = 0;
    std::uint32_t type = 0;
    // A varint's value.
    std::uint64_t value = 0;
    // A length-delimited field's content.
    Bytes payload;
    // The key and the value as written.
    Bytes whole;
};

// The fields of one message in their order. Iteration stops at the end or at the first damaged field; failed()
// tells which.
class Fields {
public:
    explicit Fields(Bytes message) : m_rest(message) {}

    bool next(Field* field) {
        if (m_rest.empty() || m_failed) {
            return false;
        }
        const Bytes start = m_rest;
        std::uint64_t key = 0;
        if (!readVarint(m_rest, &key) || (key >> 3) == 0 || (key >> 3) > UINT32_MAX) {
            return fail();
        }
        field->number = static_cast<std::uint32_t>(key >> 3);
        field->type = static_cast<std::uint32_t>(key & 7);
        field->payload = {};
        switch (field->type) {
        case Varint:
            if (!readVarint(m_rest, &field->value)) {
                return fail();
            }
            break;
        case Fixed64:
        case Fixed32: {
            const std::size_t width = field->type == Fixed64 ? 8 : 4;
            if (m_rest.size() < width) {
                return fail();
            }
            m_rest = m_rest.subspan(width);
            break;
        }
        case LengthDelimited: {
            std::uint64_t length = 0;
            if (!readVarint(m_rest, &length) || length > m_rest.size()) {
                return fail();
            }
            field->payload = m_rest.first(length);
            m_rest = m_rest.subspan(length);
            break;
        }
        default:
            // Groups: the schema has none, and protobuf-c refuses them.
            return fail();
        }
        field->whole = start.first(start.size() - m_rest.size());
        return true;
    }
    bool failed() const { return m_failed; }

private:
    bool fail() {
        m_failed = true;
        return false;
    }

    Bytes m_rest;
    bool m_failed = false;
};

bool isMessage(const Field& field, std::uint32_t number) {
    return field.number == number && field.type == LengthDelimited;
}

// Adds the pcs of a stack's first frames (the ones a reading keeps, `framesLeft` of them at most, which it counts
// down) to `pcs`, and of a thread tells whether it is marked crashed (the last flag written wins, as protobuf reads
// it); false when it is damaged.
bool lookAtStack(Bytes owner, std::uint32_t framesField, std::size_t* framesLeft, std::vector<std::uint64_t>& pcs,
                 bool* crashed) {
    Fields fields(owner);
    for (Field field; fields.next(&field);) {
        if (crashed != nullptr && field.number == threadCrashed && field.type == Varint) {
            *crashed = field.value != 0;
        }
        if (!isMessage(field, framesField) || *framesLeft == 0) {
            continue;
        }
        --*framesLeft;
        Fields frame(field.payload);
        for (Field part; frame.next(&part);) {
            if (part.number == framePc && part.type == Varint) {
                pcs.push_back(part.value);
                pcs.push_back(part.value & RDCrashPointerAuthenticationAddressMask);
            }
        }
        if (frame.failed()) {
            return false;
        }
    }
    return !fields.failed();
}

// What a first look at the report finds: which thread is the crashed one, and the pcs of the frames a reading
// keeps for the crashed thread (the first one marked, or the first thread) and the exception.
struct Survey {
    std::optional<std::size_t> firstCrashed;
    std::size_t stackThread = 0;
    // Sorted.
    std::vector<std::uint64_t> pcs;
};

std::optional<Survey> survey(Bytes message) {
    Survey result;
    std::vector<std::uint64_t> stackPcs;
    std::vector<std::uint64_t> threadPcs;
    std::vector<std::uint64_t> exceptionPcs;
    std::size_t threadIndex = 0;
    // Protobuf merges the exception written more than once into one, whose frames follow on.
    std::size_t exceptionFramesLeft = RDCrashReportMaximumFrames;
    Fields fields(message);
    for (Field field; fields.next(&field);) {
        if (isMessage(field, reportThreads) && !result.firstCrashed) {
            threadPcs.clear();
            bool crashed = false;
            std::size_t threadFramesLeft = RDCrashReportMaximumFrames;
            if (!lookAtStack(field.payload, threadFrames, &threadFramesLeft, threadPcs, &crashed)) {
                return std::nullopt;
            }
            if (threadIndex == 0) {
                stackPcs = threadPcs;
            }
            if (crashed) {
                result.firstCrashed = threadIndex;
                result.stackThread = threadIndex;
                stackPcs = std::move(threadPcs);
            }
            ++threadIndex;
        } else if (isMessage(field, reportException)
                   && !lookAtStack(field.payload, exceptionFrames, &exceptionFramesLeft, exceptionPcs, nullptr)) {
            return std::nullopt;
        }
    }
    if (fields.failed()) {
        return std::nullopt;
    }
    result.pcs = std::move(stackPcs);
    result.pcs.insert(result.pcs.end(), exceptionPcs.begin(), exceptionPcs.end());
    std::sort(result.pcs.begin(), result.pcs.end());
    return result;
}

// Copies a message's fields, keeping at most `*left` fields of the number `repeated` (none past them) and counting
// the kept ones off; nothing when it is damaged.
std::optional<std::vector<std::uint8_t>> withFirst(Bytes message, std::uint32_t repeated, std::size_t* left,
                                                   std::uint32_t repeatedToo = 0, std::size_t* leftToo = nullptr) {
    std::vector<std::uint8_t> out;
    out.reserve(message.size());
    Fields fields(message);
    for (Field field; fields.next(&field);) {
        std::size_t* const count = field.number == repeated                            ? left
                                   : leftToo != nullptr && field.number == repeatedToo ? leftToo
                                                                                       : nullptr;
        if (count != nullptr) {
            if (*count == 0) {
                continue;
            }
            --*count;
        }
        appendBytes(out, field.whole);
    }
    if (fields.failed()) {
        return std::nullopt;
    }
    return out;
}

// The first codes a reading keeps, written or packed, `*codesLeft` at most, which it counts down; nothing when
// damaged.
std::optional<std::vector<std::uint8_t>> boundedMachException(Bytes machException, std::size_t* codesLeft) {
    std::vector<std::uint8_t> out;
    Fields fields(machException);
    for (Field field; fields.next(&field);) {
        if (field.number != machExceptionCodes) {
            appendBytes(out, field.whole);
        } else if (field.type != LengthDelimited) {
            if (*codesLeft > 0) {
                --*codesLeft;
                appendBytes(out, field.whole);
            }
        } else {
            Bytes packed = field.payload;
            std::vector<std::uint8_t> kept;
            for (std::uint64_t code = 0; !packed.empty() && *codesLeft > 0; --*codesLeft) {
                const Bytes before = packed;
                if (!readVarint(packed, &code)) {
                    return std::nullopt;
                }
                appendBytes(kept, before.first(before.size() - packed.size()));
            }
            if (!kept.empty()) {
                appendMessage(out, machExceptionCodes, kept);
            }
        }
    }
    if (fields.failed()) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> boundedSignal(Bytes signal, std::size_t* codesLeft) {
    std::vector<std::uint8_t> out;
    Fields fields(signal);
    for (Field field; fields.next(&field);) {
        if (!isMessage(field, signalMachException)) {
            appendBytes(out, field.whole);
            continue;
        }
        const std::optional<std::vector<std::uint8_t>> machException = boundedMachException(field.payload, codesLeft);
        if (!machException) {
            return std::nullopt;
        }
        appendMessage(out, signalMachException, *machException);
    }
    if (fields.failed()) {
        return std::nullopt;
    }
    return out;
}

// Whether an image past the first ones holds a pc the reading keeps; nothing when it is damaged.
std::optional<bool> holdsKeptPc(Bytes image, const std::vector<std::uint64_t>& pcs) {
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    Fields fields(image);
    for (Field field; fields.next(&field);) {
        if (field.type == Varint && field.number == imageBase) {
            base = field.value;
        } else if (field.type == Varint && field.number == imageSize) {
            size = field.value;
        }
    }
    if (fields.failed()) {
        return std::nullopt;
    }
    const auto first = std::lower_bound(pcs.begin(), pcs.end(), base);
    return first != pcs.end() && *first - base < size;
}

} // namespace

std::optional<std::vector<std::uint8_t>> rdcrash_report_bounded_message(Bytes message, RDCrashReportStacks stacks) {
    const std::optional<Survey> found = survey(message);
    if (!found) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    out.reserve(message.size());
    std::size_t threadIndex = 0;
    std::size_t imageIndex = 0;
    // Protobuf merges a section written again into the first, joining their repeated fields, and each merge copies
    // what the earlier ones gathered: the frames and codes kept are counted over every writing, which also keeps a
    // report written over and over from taking time that grows with the square of its writings.
    std::size_t exceptionFramesLeft = RDCrashReportMaximumFrames;
    // One more code than the reader accepts, so that it still refuses the report.
    std::size_t machExceptionCodesLeft = RDCrashReportMaximumMachExceptionCodes + 1;
    Fields fields(message);
    for (Field field; fields.next(&field);) {
        std::optional<std::vector<std::uint8_t>> bounded;
        if (isMessage(field, reportThreads)) {
            const std::size_t index = threadIndex++;
            if (index >= RDCrashReportMaximumThreads && index != found->firstCrashed) {
                continue;
            }
            const bool withStack = stacks == RDCrashReportStacks::Every || index == found->stackThread;
            std::size_t framesLeft = withStack ? RDCrashReportMaximumFrames : 0;
            std::size_t registersLeft = withStack ? RDCrashReportMaximumRegisters : 0;
            bounded = withFirst(field.payload, threadFrames, &framesLeft, threadRegisters, &registersLeft);
        } else if (isMessage(field, reportImages)) {
            if (imageIndex++ >= RDCrashReportMaximumImages) {
                const std::optional<bool> holds = holdsKeptPc(field.payload, found->pcs);
                if (!holds) {
                    return std::nullopt;
                }
                if (!*holds) {
                    continue;
                }
            }
            appendBytes(out, field.whole);
            continue;
        } else if (isMessage(field, reportException)) {
            bounded = withFirst(field.payload, exceptionFrames, &exceptionFramesLeft);
        } else if (isMessage(field, reportSignal)) {
            bounded = boundedSignal(field.payload, &machExceptionCodesLeft);
        } else {
            appendBytes(out, field.whole);
            continue;
        }
        if (!bounded) {
            return std::nullopt;
        }
        appendMessage(out, field.number, *bounded);
    }
    if (fields.failed()) {
        return std::nullopt;
    }
    return out;
}
