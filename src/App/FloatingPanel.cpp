#include "App/FloatingPanel.h"

#include "Platform/WindowSystem/WindowHints.h"

#include <QVBoxLayout>

FloatingPanel::FloatingPanel(QWidget* content)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , m_content(content)
{
    setWindowTitle(QStringLiteral("Vemblark Panel"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    content->setFixedWidth(defaultSize.width());
    if (content->sizeHint().height() <= 0)
        content->setFixedHeight(defaultSize.height());
    // The hints must be on the native window before it is first mapped, when the window manager reads them.
    WindowHints::keepOnAllDesktopsOutOfTaskBar(this);
}
