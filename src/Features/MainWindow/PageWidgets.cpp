#include "Features/MainWindow/PageWidgets.h"

#include "UI/Colors.h"
#include "UI/SystemSymbols.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QPainter>

#include <cmath>

namespace {

QColor foregroundColor(const QPalette& palette, Foreground foreground)
{
    switch (foreground) {
    case Foreground::primary: return Colors::primary(palette);
    case Foreground::secondary: return Colors::secondary(palette);
    case Foreground::tertiary: return Colors::tertiary(palette);
    }
    return Colors::primary(palette);
}

} // namespace

QLabel* makeLabel(const QString& text, TextStyle style, QFont::Weight weight, Foreground foreground, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(textStyleFont(style, weight));
    setForeground(label, foreground);
    return label;
}

void setForeground(QWidget* widget, Foreground foreground)
{
    QPalette palette = widget->palette();
    const QColor color = foregroundColor(palette, foreground);
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

SymbolView::SymbolView(QString symbolName, double pointSize, QBrush brush, QWidget* parent)
    : QWidget(parent), m_symbolName(std::move(symbolName)), m_pointSize(pointSize), m_brush(std::move(brush))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolView::setWidth(int width)
{
    m_width = width;
    updateGeometry();
}

QSize SymbolView::sizeHint() const
{
    const int side = static_cast<int>(std::ceil(m_pointSize * 1.25));
    return QSize(std::max(side, m_width), side);
}

void SymbolView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double side = std::min<double>(height(), m_pointSize * 1.25);
    const QRectF square((width() - side) / 2, (height() - side) / 2, side, side);
    SystemSymbols::paint(&painter, m_symbolName, square, m_brush);
}

CardFrame::CardFrame(const Style::CardMetrics& metrics, double padding, QWidget* parent)
    : QWidget(parent), m_card(LiquidGlassCard::fromMetrics(metrics)), m_padding(padding)
{
    updateMargins();
}

void CardFrame::setMetrics(const Style::CardMetrics& metrics)
{
    m_card = LiquidGlassCard::fromMetrics(metrics);
    updateMargins();
    update();
}

void CardFrame::reserveRoomFor(const Style::CardMetrics& metrics)
{
    m_reservedRoom = LiquidGlassCard::fromMetrics(metrics).shadowMargins().toMargins();
    updateMargins();
}

QMargins CardFrame::shadowRoom() const
{
    const QMargins own = m_card.shadowMargins().toMargins();
    return QMargins(std::max(own.left(), m_reservedRoom.left()), std::max(own.top(), m_reservedRoom.top()),
                    std::max(own.right(), m_reservedRoom.right()), std::max(own.bottom(), m_reservedRoom.bottom()));
}

void CardFrame::updateMargins()
{
    const int padding = static_cast<int>(m_padding);
    setContentsMargins(shadowRoom() + QMargins(padding, padding, padding, padding));
}

void CardFrame::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    m_card.paint(&painter, QRectF(rect()).marginsRemoved(QMarginsF(shadowRoom())), palette());
}

QPixmap symbolPixmap(const QString& symbolName, double pointSize, const QColor& color, double devicePixelRatio)
{
    const int side = static_cast<int>(std::ceil(pointSize * 1.25));
    QPixmap pixmap(QSize(side, side) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    SystemSymbols::paint(&painter, symbolName, QRectF(0, 0, side, side), color);
    return pixmap;
}

QPushButton* makeButton(const QString& text, const QString& symbolName, ButtonProminence prominence, TextStyle style,
                        QFont::Weight weight, QMargins padding)
{
    auto* button = new QPushButton(text);
    button->setFont(textStyleFont(style, weight));
    button->setCursor(Qt::PointingHandCursor);
    const QPalette& palette = button->palette();
    const bool prominent = prominence == ButtonProminence::prominent;
    const QColor textColor = prominent ? QColor(Qt::white) : Colors::primary(palette);
    if (!symbolName.isEmpty()) {
        const double size = textStyleFont(style).pixelSize();
        button->setIcon(QIcon(symbolPixmap(symbolName, size, textColor, button->devicePixelRatioF())));
        button->setIconSize(QSize(static_cast<int>(size * 1.25), static_cast<int>(size * 1.25)));
    }
    const QColor accent = Colors::accent(palette);
    const QString sheet = prominent
        ? QStringLiteral("QPushButton { color: white; background: %1; border: none; border-radius: 6px;"
                         " padding: %2px %3px %4px %5px; }"
                         " QPushButton:hover { background: %6; } QPushButton:pressed { background: %7; }")
              .arg(accent.name(), QString::number(padding.top()), QString::number(padding.right()),
                   QString::number(padding.bottom()), QString::number(padding.left()),
                   accent.lighter(110).name(), accent.darker(115).name())
        : QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 6px;"
                         " padding: %4px %5px %6px %7px; }"
                         " QPushButton:hover { background: %8; }")
              .arg(Colors::primary(palette).name(QColor::HexArgb),
                   Colors::withOpacity(palette.color(QPalette::Button), 0.9).name(QColor::HexArgb),
                   Colors::withOpacity(Colors::primary(palette), 0.18).name(QColor::HexArgb),
                   QString::number(padding.top()), QString::number(padding.right()),
                   QString::number(padding.bottom()), QString::number(padding.left()),
                   palette.color(QPalette::Button).lighter(105).name());
    button->setStyleSheet(sheet);
    return button;
}

QWidget* makeTitleRow(const QString& symbolName, const QBrush& symbolBrush, const QString& title, int spacing)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    layout->addWidget(new SymbolView(symbolName, Style::subheadlineSize, symbolBrush));
    layout->addWidget(makeLabel(title, TextStyle::headline, QFont::DemiBold));
    layout->addStretch();
    return row;
}

BadgeView::BadgeView(const QString& text, const QString& systemImage, const QColor& color, QWidget* parent)
    : QWidget(parent), m_badge{text, systemImage, color}
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize BadgeView::sizeHint() const
{
    return m_badge.size().toSize() + QSize(1, 1);
}

void BadgeView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    m_badge.paint(&painter, QPointF(0, (height() - m_badge.size().height()) / 2));
}
