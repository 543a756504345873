#pragma once

#include <QMimeData>

#include <filesystem>
#include <vector>

class MenuBarPanelView;
class QWidget;

// Sends the event of a real drag entering `zone`; true when the zone accepts it.
bool dragOver(QWidget& zone, const QMimeData& data);

// Sends the event of a real drop on `zone`.
void dropOn(QWidget& zone, const QMimeData& data);

// What a file manager's drag of these files carries.
void setFileUrls(QMimeData& data, const std::vector<std::filesystem::path>& files);

// Drops the files on the panel's drop zone the way a file manager's drag does, and waits until the panel holds
// them. Fails the test when it does not.
void dropOnPanel(MenuBarPanelView& panel, const std::vector<std::filesystem::path>& files);
