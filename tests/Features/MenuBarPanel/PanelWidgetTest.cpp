/*
 * Starts the test application, then builds the settings store on defaults kept in the test's
 * temporary folder.
 */
#include "PanelWidgetTest.h"

#include "Support/QtTestApplication.h"

#include <fstream>

PanelWidgetTest::PanelWidgetTest()
{
    qtTestApplication();
    m_defaults = std::make_unique<UserDefaults>(QString::fromStdString((m_folder / "defaults").string()));
    m_store = std::make_unique<ConversionSettingsStore>(*m_defaults);
}

std::filesystem::path PanelWidgetTest::file(const char* name)
{
    const std::filesystem::path path = m_folder / name;
    // The unnamed stream closes at the end of this statement, so the content is on disk before the
    // path is returned.
    std::ofstream(path) << "picture";
    return path;
}
