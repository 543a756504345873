/*
 * Turns a short description of a crash into the bytes of a report file and, on request, decodes
 * them again. Helpers write one nested message each for a thread, image, signal or exception, and
 * return the number of bytes packed. Every caller adds these sizes up and returns the sum to the
 * packer around it, up to the whole file. System, processor and application details are constants,
 * so reports differ only in what the fixture describes.
 */
#include "CrashReportFixtures.h"

#include "RDCrashReporter/Source/Reader/RDCrashCPUType.h"
#include "Support/ReportPacking.h"

#include <stdexcept>

namespace {

// A frame without a symbol passes a null name, which is not the same as an empty one. The field
// number differs by owner: 2 inside a thread, 3 inside an exception.
std::size_t packFixtureFrame(rdcrash_async_file* file, std::uint32_t field, const FixtureFrame& frame) {
    return packFrame(file, field, frame.pc, frame.symbol ? frame.symbol->c_str() : nullptr, frame.symbolStart);
}

std::size_t packThread(rdcrash_async_file* file, const FixtureThread& thread) {
    // The callback must write to the target it is given and return the size of all it packed. A
    // field left out of the sum would make the reported size wrong.
    return packMessage(file, 3, [&](rdcrash_async_file* target) {
        std::size_t size = packUInt32(target, 1, thread.number);
        for (const FixtureFrame& frame : thread.frames)
            size += packFixtureFrame(target, 2, frame);
        size += packBool(target, 3, thread.crashed);
        // All registers share one name, and a count of 3 gives the values 0, 1 and 2.
        for (std::size_t index = 0; index < thread.registerCount; ++index)
            size += packRegister(target, "r", index);
        return size;
    });
}

std::size_t packImage(rdcrash_async_file* file, const FixtureImage& image) {
    return packMessage(file, 4, [&](rdcrash_async_file* target) {
        std::size_t size = packUInt64(target, 1, image.base) + packUInt64(target, 2, image.size)
                           + packString(target, 3, image.name.c_str());
        // An image without a build-id gets no such field at all, not an empty one. The processor
        // below is left out in the same way.
        if (!image.uuid.empty())
            size += packBytes(target, 4, image.uuid);
        if (image.codeType)
            size += packProcessor(target, 5, image.codeType->first, image.codeType->second);
        return size;
    });
}

std::size_t packSignal(rdcrash_async_file* file, const FixtureSignal& signal) {
    return packMessage(file, 6, [&](rdcrash_async_file* target) {
        std::size_t size = packString(target, 1, signal.name.c_str()) + packString(target, 2, signal.code.c_str())
                           + packUInt64(target, 3, signal.address);
        if (signal.machException) {
            size += packMessage(target, 4, [&](rdcrash_async_file* machTarget) {
                std::size_t machSize = packUInt64(machTarget, 1, signal.machException->type);
                // The codes repeat one field in their given order, which matters to readers: {1,
                // 0x20} is code 1 followed by subcode 0x20.
                for (std::uint64_t code : signal.machException->codes)
                    machSize += packUInt64(machTarget, 2, code);
                return machSize;
            });
        }
        if (signal.crashInfoMessage)
            size += packString(target, 5, signal.crashInfoMessage->c_str());
        return size;
    });
}

std::size_t packException(rdcrash_async_file* file, const FixtureException& exception) {
    return packMessage(file, 5, [&](rdcrash_async_file* target) {
        std::size_t size =
            packString(target, 1, exception.name.c_str()) + packString(target, 2, exception.reason.c_str());
        for (const FixtureFrame& frame : exception.frames)
            size += packFixtureFrame(target, 3, frame);
        return size;
    });
}

} // namespace

// Threads and images are written in the fixture's order, and tests rely on it: the first thread is
// used when none crashed, and debug images are expected in report order.
std::vector<std::uint8_t> writeCrashFixture(const CrashFixture& fixture) {
    return packReportFile([&](rdcrash_async_file* file) {
        std::size_t size = packMessage(file, 1, [](rdcrash_async_file* target) {
            return packEnum(target, 1, 5) + packString(target, 2, "6.1.0") + packEnum(target, 3, 1)
                   + packInt64(target, 4, 1797059945);
        });
        size += packMessage(file, 8, [](rdcrash_async_file* target) {
            return packProcessor(target, 2, RDCrashCPUTypeX86_64, RDCrashCPUSubtypeX86All) + packUInt32(target, 3, 4)
                   + packUInt32(target, 4, 8);
        });
        size += packMessage(file, 2, [](rdcrash_async_file* target) {
            return packString(target, 1, "org.vemblark.Vemblark") + packString(target, 2, "1234");
        });
        for (const FixtureThread& thread : fixture.threads)
            size += packThread(file, thread);
        for (const FixtureImage& image : fixture.images)
            size += packImage(file, image);
        // The exception is optional but the signal after it is not, so even a fixture that
        // describes an exception yields a report with a signal.
        if (fixture.exception)
            size += packException(file, *fixture.exception);
        return size + packSignal(file, fixture.signal);
    });
}

RDCrashReport decodedCrashFixture(const CrashFixture& fixture) {
    const std::vector<std::uint8_t> bytes = writeCrashFixture(fixture);
    RDCrashResult<RDCrashReport> report = RDCrashReport::initWithData(bytes);
    if (!report)
        throw std::runtime_error("the crash fixture does not decode: "
                                 + report.error().localizedDescription().value_or(""));
    // The result is a named variable, so it has to be moved explicitly for the report to be taken
    // out and not copied.
    return std::move(report).value();
}
