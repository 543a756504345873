#include "App/FloatingPanel.h"

#include "Platform/WindowSystem/WindowHints.h"
#include "UI/LiquidGlassCardWidget.h"
#include "UI/ShapePaths.h"

#include <QPainter>
#include <QVBoxLayout>

FloatingPanel::FloatingPanel(LiquidGlassCardWidget* content)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , m_content(content)
{
    setWindowTitle(QStringLiteral("Vemblark Panel"));
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    const QSize preferred = content->sizeHint();
    if (preferred.width() <= 0)
        content->setFixedWidth(defaultSize.width());
    if (preferred.height() <= 0)
        content->setFixedHeight(defaultSize.height());
}

void FloatingPanel::showEvent(QShowEvent* event)
{
    // The show event comes before the native window is mapped, when the window manager reads the hints.
    WindowHints::keepOnAllDesktopsOutOfTaskBar(this);
    followCompositing();
    QWidget::showEvent(event);
}

void FloatingPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The card grows and shrinks with the panel's rows; its outline follows.
    if (m_shapedToCard)
        setMask(cardRegion());
    emit resized();
}

void FloatingPanel::followCompositing()
{
    m_shapedToCard = !WindowHints::compositingManagerRunning(this);
    if (m_shapedToCard)
        setMask(cardRegion());
    else
        clearMask();
    update();
}

QMargins FloatingPanel::shadowRoom() const
{
    // The content fills the window, so its card lies where the content keeps its shadow room free.
    return m_content->contentsMargins();
}

QRegion FloatingPanel::cardRegion() const
{
    const QRectF card = QRectF(rect().marginsRemoved(shadowRoom()));
    const QPainterPath outline = continuousRoundedRect(card, m_content->card().cornerRadius);
    return QRegion(outline.toFillPolygon().toPolygon(), Qt::WindingFill);
}

void FloatingPanel::paintEvent(QPaintEvent*)
{
    if (!m_shapedToCard)
        return;
    // Nothing behind the window shows through without a compositor: the card's translucent material is laid on
    // the window colour instead, the look it has over a light desktop.
    QPainter painter(this);
    painter.setClipRegion(mask());
    painter.fillRect(rect(), palette().color(QPalette::Window));
}
