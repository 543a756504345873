/*
 * Plays a file manager's drag against a widget by sending it hand-built Qt events whose mime data
 * holds file URLs. A full panel drop sends the enter event first, then the drop, then waits on the
 * panel's own list of dropped files.
 */
#include "PanelDragSupport.h"

#include "Features/MenuBarPanel/DropZoneView.h"
#include "Features/MenuBarPanel/MenuBarPanelView.h"
#include "Platform/Desktop/LocalFileUrl.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

bool dragOver(QWidget& zone, const QMimeData& data)
{
    QDragEnterEvent enter(zone.rect().center(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&zone, &enter);
    return enter.isAccepted();
}

void dropOn(QWidget& zone, const QMimeData& data)
{
    QDropEvent drop(QPointF(zone.rect().center()), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&zone, &drop);
}

void setFileUrls(QMimeData& data, const std::vector<std::filesystem::path>& files)
{
    QList<QUrl> urls;
    for (const std::filesystem::path& path : files)
        urls.append(fileUrl(path));
    data.setUrls(urls);
}

void dropOnPanel(MenuBarPanelView& panel, const std::vector<std::filesystem::path>& files)
{
    QMimeData data;
    setFileUrls(data, files);
    dragOver(*panel.dropZone(), data);
    dropOn(*panel.dropZone(), data);
    const auto expected = files.size();
    // qWaitFor keeps the event loop running while it polls. A failed assertion leaves only this
    // helper, so the calling test goes on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.activeDroppedURLs().size() == expected; }, 5000));
}
