/*
 * Compiles a German locale with localedef and switches the C library to it while an object lives.
 * The constructor points LOCPATH at the compiled folder, calls setlocale and then proves the
 * result by formatting 5.0. A step that fails leaves the object inactive with a reason in
 * m_whyNot.
 */
#include "Support/CommaDecimalLocale.h"

#include "Support/TemporaryDirectory.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/wait.h>

namespace {

constexpr const char* localeName = "de_DE.UTF-8";

// The folder holding the compiled locale, made on first use and kept until the process ends.
const TemporaryDirectory* compiledLocales(std::string& whyNot)
{
    // Static because the compilation runs only once: after a failure, later objects get the same
    // reason without another attempt.
    static std::string failure;
    static const std::unique_ptr<TemporaryDirectory> folder = []() -> std::unique_ptr<TemporaryDirectory> {
        auto made = std::make_unique<TemporaryDirectory>();
        // glibc looks the name up with its normalised codeset, "utf8".
        const std::string command = "localedef -i de_DE -f UTF-8 '" + (made->path() / "de_DE.utf8").string() + "' 2>&1";
        const int status = std::system(command.c_str());
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {  // 1 only reports warnings
            failure = "localedef could not compile de_DE.UTF-8 (is the locales package installed?)";
            return nullptr;
        }
        return made;
    }();
    whyNot = failure;
    return folder.get();
}

} // namespace

CommaDecimalLocale::CommaDecimalLocale()
{
    const TemporaryDirectory* folder = compiledLocales(m_whyNot);
    if (!folder)
        return;
    // Copied into a string, since a later setlocale call may overwrite the text this pointer leads
    // to.
    m_previousLocale = std::setlocale(LC_ALL, nullptr);
    // Must come before setlocale, which searches this folder for the locale.
    setenv("LOCPATH", folder->path().c_str(), 1);
    if (!std::setlocale(LC_ALL, localeName)) {
        m_whyNot = "setlocale refused the compiled locale";
        return;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 5.0);
    m_active = std::string(text) == "5,0";
    if (!m_active)
        m_whyNot = std::string("the locale formats 5.0 as ") + text;
}

CommaDecimalLocale::~CommaDecimalLocale()
{
    // Empty when the constructor gave up before touching the locale, so there is nothing to
    // restore.
    if (!m_previousLocale.empty())
        std::setlocale(LC_ALL, m_previousLocale.c_str());
    unsetenv("LOCPATH");
}
