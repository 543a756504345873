/*
 * Formats the 16 identifier bytes as text, two digits a byte, high half first.
 */
#include "RDCrashReporter/Source/Foundation/RDCrashUUID.h"

std::string RDCrashUUID::string() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    // 32 digits and 4 hyphens.
    text.reserve(36);
    for (std::size_t index = 0; index < m_bytes.size(); ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            text.push_back('-');
        }
        text.push_back(digits[m_bytes[index] >> 4]);
        text.push_back(digits[m_bytes[index] & 0x0f]);
    }
    return text;
}
