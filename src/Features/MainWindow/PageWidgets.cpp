#include "Features/MainWindow/PageWidgets.h"

#include "UI/Colors.h"
#include "UI/SelectableOptionLook.h"
#include "UI/StyledLabel.h"
#include "UI/SymbolView.h"
#include "UI/SystemSymbols.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

QLabel* makeLabel(const QString& text, TextStyle style, QFont::Weight weight, Foreground foreground, QWidget* parent)
{
    return new StyledLabel(text, style, weight, foreground, parent);
}

QPixmap symbolPixmap(const QString& symbolName, double pointSize, const QColor& color, double devicePixelRatio)
{
    const int side = static_cast<int>(std::ceil(pointSize));
    QPixmap pixmap(QSize(side, side) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    SystemSymbols::paint(&painter, symbolName, QRectF(0, 0, side, side), color);
    return pixmap;
}

namespace {

// A page's push button, coloured from the palette it inherits: at start, when it is put on a page, and at every
// light/dark switch. Its own palette is what its style sheet made of it, so the parent's is the one read.
class PageButton : public QPushButton {
public:
    PageButton(const QString& text, const QString& symbolName, ButtonProminence prominence, TextStyle style,
               QMargins padding)
        : QPushButton(text), m_symbolName(symbolName), m_prominence(prominence), m_style(style), m_padding(padding)
    {
        followPalette();
    }

protected:
    void changeEvent(QEvent* event) override
    {
        QPushButton::changeEvent(event);
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange)
            followPalette();
        // The style sheet's palette keeps a new application palette from reaching the button, and the widgets are
        // told of it in no set order: the parent's is whole once all of them were.
        if (event->type() == QEvent::ApplicationPaletteChange)
            QMetaObject::invokeMethod(this, &PageButton::followPalette, Qt::QueuedConnection);
    }

private:
    void followPalette()
    {
        const QPalette palette = parentWidget() ? parentWidget()->palette() : QApplication::palette();
        const bool prominent = m_prominence == ButtonProminence::prominent;
        const QString paddingText = QStringLiteral("padding: %1px %2px %3px %4px;")
                                        .arg(m_padding.top())
                                        .arg(m_padding.right())
                                        .arg(m_padding.bottom())
                                        .arg(m_padding.left());
        // A prominent button is filled as a chosen pill is, with text that reads on that fill whatever the accent.
        const SelectableOptionLook filled = SelectableOptionLook::pill();
        const QColor fill = filled.selectedFillColor(palette);
        const QColor filledText = filled.textColor(palette, {.selected = true});
        const QString sheet = prominent
            ? QStringLiteral("QPushButton { color: %5; background: %1; border: none; border-radius: 6px; %2 }"
                             " QPushButton:hover { background: %3; } QPushButton:pressed { background: %4; }")
                  .arg(fill.name(), paddingText, fill.lighter(110).name(), fill.darker(115).name(), filledText.name())
            : QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 6px; %4 }"
                             " QPushButton:hover { background: %5; }")
                  .arg(Colors::primary(palette).name(QColor::HexArgb),
                       Colors::withOpacity(palette.color(QPalette::Button), 0.9).name(QColor::HexArgb),
                       Colors::withOpacity(Colors::primary(palette), 0.18).name(QColor::HexArgb), paddingText,
                       palette.color(QPalette::Button).lighter(105).name());
        // The style sheet changes this button's palette in turn; the same sheet again is where that ends.
        if (sheet == styleSheet())
            return;
        if (!m_symbolName.isEmpty()) {
            const QColor textColor = prominent ? filledText : Colors::primary(palette);
            const int size = textStyleFont(m_style).pixelSize();
            setIcon(QIcon(symbolPixmap(m_symbolName, size, textColor, devicePixelRatioF())));
            setIconSize(QSize(size, size));
        }
        setStyleSheet(sheet);
    }

    QString m_symbolName;
    ButtonProminence m_prominence;
    TextStyle m_style;
    QMargins m_padding;
};

} // namespace

QPushButton* makeButton(const QString& text, const QString& symbolName, ButtonProminence prominence, TextStyle style,
                        QFont::Weight weight, QMargins padding)
{
    auto* button = new PageButton(text, symbolName, prominence, style, padding);
    button->setFont(textStyleFont(style, weight));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QWidget* makeTitleRow(const QString& symbolName, const QBrush& symbolBrush, const QString& title, int spacing)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    layout->addWidget(new SymbolView(symbolName, Style::subheadlineSize + 2, symbolBrush));
    layout->addWidget(makeLabel(title, TextStyle::headline, QFont::DemiBold));
    layout->addStretch();
    return row;
}

LiquidGlassCardWidget* makePaddedCard(const Style::CardMetrics& metrics, double padding)
{
    auto* card = new LiquidGlassCardWidget(LiquidGlassCard::fromMetrics(metrics));
    auto* layout = new QVBoxLayout(card);
    const int inset = static_cast<int>(padding);
    layout->setContentsMargins(inset, inset, inset, inset);
    return card;
}

QMargins shadowRoom(const Style::CardMetrics& metrics)
{
    const QMarginsF room = LiquidGlassCard::fromMetrics(metrics).shadowMargins();
    return QMargins(static_cast<int>(std::ceil(room.left())), static_cast<int>(std::ceil(room.top())),
                    static_cast<int>(std::ceil(room.right())), static_cast<int>(std::ceil(room.bottom())));
}
