#pragma once

#include <string>

// Switches the C library's locale of the whole process to German (decimal comma, "5,0") for the object's lifetime,
// so tests can show that texts for people do not depend on the process locale. The locale is compiled once per
// process from the system's locale sources into a temporary folder, as test machines rarely have it generated.
class CommaDecimalLocale {
public:
    CommaDecimalLocale();
    ~CommaDecimalLocale();
    CommaDecimalLocale(const CommaDecimalLocale&) = delete;
    CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

    // False when the locale could not be made; whyNot() then says why.
    bool isActive() const { return m_active; }
    const std::string& whyNot() const { return m_whyNot; }

private:
    bool m_active = false;
    std::string m_whyNot;
    std::string m_previousLocale;
};
