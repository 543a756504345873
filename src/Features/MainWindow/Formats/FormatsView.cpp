/*
 * Builds the scrollable page that lists the supported input and output formats and some facts
 * about the engine. The constructor stacks a heading and three cards in one column. `formatsCard`
 * turns a table of texts into a card with one `FormatRow` per entry, and `engineCard` does the
 * same with label and value pairs; both take their title line from `headerRow`. Everything is
 * built once, and only the row backdrops are painted here.
 */
#include "Features/MainWindow/Formats/FormatsView.h"

#include "Features/MainWindow/Formats/SupportedFormats.h"
#include "Features/MainWindow/PageWidgets.h"
#include "UI/Colors.h"
#include "UI/LiquidGlassBadgeWidget.h"
#include "UI/SymbolView.h"
#include "UI/ShapePaths.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <span>

namespace {

constexpr int pagePadding = 32;
constexpr int sectionSpacing = 28;

QLabel* fixedWidthLabel(const char* text, TextStyle style, QFont::Weight weight, Foreground foreground, int width)
{
    QLabel* label = makeLabel(QString::fromUtf8(text), style, weight, foreground);
    label->setFixedWidth(width);
    return label;
}

// One table row: symbol, name, extension and note on a faint rounded backdrop.
class FormatRow : public QWidget {
public:
    // The texts are copied into strings while the row is built, so no reference to `row` is kept.
    explicit FormatRow(const FormatRowText& row)
    {
        setObjectName(QString::fromUtf8(row.name));
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(8, 6, 8, 6);
        layout->setSpacing(12);
        // The symbol sits centred in a fixed 20-point column so the names line up.
        auto* symbolColumn = new QWidget;
        symbolColumn->setFixedWidth(20);
        auto* symbolLayout = new QHBoxLayout(symbolColumn);
        symbolLayout->setContentsMargins(0, 0, 0, 0);
        symbolLayout->addWidget(new SymbolView(QString::fromUtf8(row.icon), Style::captionSize + 2, Colors::secondary), 0,
                                Qt::AlignCenter);
        layout->addWidget(symbolColumn);
        layout->addWidget(fixedWidthLabel(row.name, TextStyle::subheadline, QFont::Medium, Foreground::primary, 100));
        QLabel* ext = fixedWidthLabel(row.ext, TextStyle::caption, QFont::Normal, Foreground::secondary, 100);
        // Starts from the label's own font, so the size and weight set by `makeLabel` stay and
        // only the family changes. The style hint helps Qt choose a substitute when neither family
        // is installed.
        QFont monospaced = ext->font();
        monospaced.setFamilies({"DejaVu Sans Mono", "monospace"});
        monospaced.setStyleHint(QFont::Monospace);
        ext->setFont(monospaced);
        layout->addWidget(ext);
        QLabel* note = makeLabel(QString::fromUtf8(row.note), TextStyle::caption, QFont::Normal, Foreground::tertiary);
        note->setWordWrap(true);
        // The note is the only stretching column and wraps in what the others leave: margins, gaps
        // and fixed columns take 272, so a row 600 wide gives it 328.
        layout->addWidget(note, 1);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The palette is read at each paint, so the backdrop follows a change of colours without
        // rebuilding the row.
        painter.fillPath(continuousRoundedRect(rect(), 6), Colors::withOpacity(Colors::primary(palette()), 0.02));
    }
};

// A title line with an optional badge; a null `badge` leaves the row as `makeTitleRow` built it.
QWidget* headerRow(const QString& symbol, const QColor& symbolColor, const QString& title, QWidget* badge)
{
    QWidget* row = makeTitleRow(symbol, symbolColor, title, 8);
    if (badge) {
        // The unchecked cast relies on `makeTitleRow` giving its row a horizontal layout.
        auto* layout = static_cast<QHBoxLayout*>(row->layout());
        // Goes in before the row's last item, which therefore stays at the end. Inserting also
        // makes the row the badge's parent.
        layout->insertWidget(layout->count() - 1, badge);
    }
    return row;
}

// One card for a table of formats. `badgeWord` has to begin with a space, as it is joined directly
// to the count: 7 rows and " SUPPORTED" give "7 SUPPORTED".
QWidget* formatsCard(const QString& symbol, const QColor& symbolColor, const QString& title,
                     std::span<const FormatRowText> rows, const char* badgeWord, const char* badgeSymbol,
                     LiquidGlassBadgeWidget::Tint badgeTint)
{
    // As with the title row, the cast below holds only while `makePaddedCard` gives its card a
    // vertical layout.
    LiquidGlassCardWidget* card = makePaddedCard(Style::formatsPageCard, Style::pageCardPadding);
    auto* layout = static_cast<QVBoxLayout*>(card->layout());
    layout->setSpacing(14);
    // The count follows the table, so a table of another length changes the badge.
    const QString badgeText = QString::number(rows.size()) + QString::fromUtf8(badgeWord);
    layout->addWidget(headerRow(symbol, symbolColor, title,
                                new LiquidGlassBadgeWidget(badgeText, QString::fromUtf8(badgeSymbol), badgeTint)));
    auto* list = new QVBoxLayout;
    list->setSpacing(2);
    for (const FormatRowText& row : rows)
        list->addWidget(new FormatRow(row));
    layout->addLayout(list);
    return card;
}

QWidget* engineCard(const QPalette& palette)
{
    LiquidGlassCardWidget* card = makePaddedCard(Style::formatsPageCard, Style::pageCardPadding);
    card->setObjectName("engineCard");
    auto* layout = static_cast<QVBoxLayout*>(card->layout());
    layout->setSpacing(10);
    layout->addWidget(headerRow("cpu.fill", Colors::systemOrange(palette), QObject::tr("Engine Details"), nullptr));
    auto* facts = new QVBoxLayout;
    facts->setSpacing(6);
    for (const EngineFactText& fact : engineFacts()) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 3, 0, 3);
        // The fixed label width makes the values of separate row layouts start at the same
        // position.
        row->addWidget(fixedWidthLabel(fact.label, TextStyle::subheadline, QFont::Medium, Foreground::primary, 130));
        QLabel* value =
            makeLabel(QString::fromUtf8(fact.value), TextStyle::caption, QFont::Normal, Foreground::secondary);
        value->setWordWrap(true);
        row->addWidget(value, 1);
        facts->addLayout(row);
    }
    layout->addLayout(facts);
    return card;
}

} // namespace

FormatsView::FormatsView(QWidget* parent) : QScrollArea(parent)
{
    setObjectName("formatsPage");
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // A permanent scroll bar keeps the width for wrapped text the same whether or not the page
    // overflows.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setAutoFillBackground(false);

    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(content);
    // The accent colours of the titles are worked out from this palette once, during construction.
    const QPalette& colors = palette();
    const QMargins room = shadowRoom(Style::formatsPageCard);
    // The cards keep room for their shadows; the page's padding and gaps are measured to the cards' edges.
    layout->setContentsMargins(pagePadding - room.left(), pagePadding, pagePadding - room.right(), pagePadding);
    // With a shadow room of 8 above and 12 below, the spacing becomes 8, and two neighbouring
    // cards still stand 28 apart edge to edge.
    layout->setSpacing(sectionSpacing - room.top() - room.bottom());

    auto* heading = new QVBoxLayout;
    // The heading casts no shadow, so the side room taken off the page margins is added back to
    // line its text up with the cards' edges.
    heading->setContentsMargins(room.left(), 0, room.right(), room.top() + room.bottom());
    heading->setSpacing(6);
    heading->addWidget(makeLabel(tr("Supported Formats"), TextStyle::title, QFont::Bold));
    QLabel* tagline = makeLabel(tr(formatsTagline()), TextStyle::subheadline, QFont::Normal, Foreground::secondary);
    tagline->setWordWrap(true);
    heading->addWidget(tagline);
    layout->addLayout(heading);

    layout->addWidget(formatsCard("arrow.down.doc.fill", Colors::systemBlue(colors), tr("Input Formats"),
                                  supportedInputFormats(), " SUPPORTED", "checkmark.circle", Colors::systemGreen));
    layout->addWidget(formatsCard("arrow.up.doc.fill", Colors::systemCyan(colors), tr("Output Formats"),
                                  supportedOutputFormats(), " AVAILABLE", "square.and.pencil", Colors::systemBlue));
    layout->addWidget(engineCard(colors));
    // Takes up the spare height in a tall window, so the cards stay together at the top.
    layout->addStretch();
    // Comes after the layout is in place, as `QScrollArea` requires, and hands ownership of the
    // content to the scroll area.
    setWidget(content);
}
