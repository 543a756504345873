#pragma once

#include "Models/ConversionSettingsStore.h"
#include "Platform/Desktop/QtMainQueue.h"
#include "Platform/Desktop/Thumbnailer.h"
#include "Platform/UserDefaults/UserDefaults.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

// What the panel's widget tests build panels on: the test application, a settings store in a temporary folder,
// the main queue over Qt's event loop and a thumbnailer.
class PanelWidgetTest : public testing::Test {
protected:
    PanelWidgetTest();

    // A small file that is no picture, in the test's folder.
    std::filesystem::path file(const char* name);

    TemporaryDirectory m_folder;
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<ConversionSettingsStore> m_store;
    QtMainQueue m_mainQueue;
    Thumbnailer m_thumbnailer;
};
