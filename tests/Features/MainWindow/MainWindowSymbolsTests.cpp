/*
 * Collects symbol names from a hand-kept list, the sidebar tabs and both format tables, and
 * expects a non-empty theme icon name for each.
 */
#include "Features/MainWindow/Formats/SupportedFormats.h"
#include "Models/ConversionOptions.h"
#include "UI/SystemSymbols.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

// Every symbol the main window draws by name, beside those its tables name.
const QStringList pageSymbols = {
    "arrow.down.doc.fill", "arrow.up.doc.fill", "checkmark.circle", "square.and.pencil", "cpu.fill",
    "square.stack.3d.up.fill", "slider.horizontal.3", "aspectratio.fill", "bookmark.fill", "checkmark.circle.fill",
    "plus.circle.fill", "tray", "play.fill", "doc.fill", "clock.fill", "arrow.down.circle.fill", "folder.fill",
    "exclamationmark.triangle.fill"};

TEST(MainWindowSymbols, everySymbolTheWindowDrawsHasAnIcon)
{
    QStringList names = pageSymbols;
    // Tabs and table rows are read from their own sources, so a new one is covered without
    // touching this test.
    for (SidebarTab tab : allCases<SidebarTab>())
        names << QString::fromUtf8(systemImage(tab));
    for (auto table : {supportedInputFormats(), supportedOutputFormats()}) {
        for (const FormatRowText& row : table)
            names << QString::fromUtf8(row.icon);
    }
    // A failed expectation does not end the loop, so one run names each symbol that lacks an icon.
    for (const QString& name : names)
        EXPECT_FALSE(SystemSymbols::themeIconName(name).isEmpty()) << name.toStdString();
}

} // namespace
