/*
 * Checks the trace fields of a log record and clears those that do not have the required form.
 * Each field is judged alone, so a bad span id costs neither the trace id nor the record.
 */
#include "RoreDed/Logs/RoreDedTraceContext.h"

#include "RoreDed/Logs/RoreDedLogRecord.h"
#include "RoreDed/Runtime/RoreDedLog.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

namespace {

// The length is compared first, so a text of the wrong size is refused without looking at its
// characters.
bool isHexadecimal(std::string_view text, size_t length)
{
    return text.size() == length
        && std::all_of(text.begin(), text.end(), [](unsigned char character) { return std::isxdigit(character); });
}

} // namespace

bool isValidTraceId(std::string_view text)
{
    return isHexadecimal(text, 32);
}

bool isValidSpanId(std::string_view text)
{
    return isHexadecimal(text, 16);
}

// The upper bound is 4294967295, widened to 64 bits so that the comparison is signed and a
// negative value stays negative.
bool isValidTraceFlags(int64_t flags)
{
    return flags >= 0 && flags <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max());
}

void dropInvalidTraceContext(RoreDedLogRecord& record)
{
    if (record.traceId && !isValidTraceId(*record.traceId)) {
        // The message must be built before the reset, since it quotes the value being dropped.
        roreDedLog("captureLog: traceId '" + *record.traceId + "' is not 32 hexadecimal characters, dropping it");
        record.traceId.reset();
    }
    if (record.spanId && !isValidSpanId(*record.spanId)) {
        roreDedLog("captureLog: spanId '" + *record.spanId + "' is not 16 hexadecimal characters, dropping it");
        record.spanId.reset();
    }
    if (record.traceFlags && !isValidTraceFlags(*record.traceFlags)) {
        roreDedLog("captureLog: traceFlags " + std::to_string(*record.traceFlags)
                   + " is outside 0 to 4294967295, dropping it");
        record.traceFlags.reset();
    }
}
