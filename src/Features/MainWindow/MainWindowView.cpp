/*
 * Places a sidebar and one page side by side and keeps both in step with the tab held in the
 * store. A new current row writes its tab to the store, and the store's change signal leads to
 * followStore(), which moves the row if needed and replaces the page. Colours travel separately:
 * followPalette() rewrites the sidebar's style sheet and icons at start and on each palette
 * change. Rows are added in allCases order, so a row number is also an index into the tabs; code
 * that reorders the rows would break both directions.
 */
#include "Features/MainWindow/MainWindowView.h"

#include "Features/MainWindow/Formats/FormatsView.h"
#include "Features/MainWindow/PageWidgets.h"
#include "Features/MainWindow/Presets/PresetsView.h"
#include "Features/MainWindow/Queue/QueueView.h"
#include "Models/ConversionSettingsStore.h"
#include "UI/Colors.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPainter>
#include <QSplitter>

#include <algorithm>

namespace {

constexpr int pageTopPadding = 24;
constexpr double detailBackgroundOpacity = 0.4;

// The detail column's backdrop: the window colour, thinned so the window behind shows through.
class DetailBackdrop : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        QColor color = palette().color(QPalette::Window);
        // This replaces whatever alpha the palette colour had, so the fill is 40% opaque in every
        // theme.
        color.setAlphaF(detailBackgroundOpacity);
        painter.fillRect(rect(), color);
    }
};

} // namespace

// The order of the steps matters: followPalette() gives icons to rows that already exist, and
// followStore() needs both the rows and m_detailLayout. Widgets made without a parent are adopted
// when they are added to the splitter or a layout.
MainWindowView::MainWindowView(MainWindowServices services, QWidget* parent)
    : QWidget(parent), m_services(std::move(services))
{
    setMinimumSize(minimumWidth, minimumHeight);

    m_sidebar = new QListWidget;
    m_sidebar->setObjectName("sidebar");
    m_sidebar->setFrameShape(QFrame::NoFrame);
    m_sidebar->setMinimumWidth(sidebarMinimumWidth);
    m_sidebar->setMaximumWidth(sidebarMaximumWidth);
    m_sidebar->setIconSize(QSize(16, 16));
    m_sidebar->setSpacing(2);
    m_sidebar->setFont(textStyleFont(TextStyle::subheadline, QFont::Medium));
    for (SidebarTab tab : allCases<SidebarTab>()) {
        auto* row = new QListWidgetItem(QString::fromUtf8(rawValue(tab)));
        row->setSizeHint(QSize(0, 30));
        m_sidebar->addItem(row);
    }
    followPalette();

    auto* detail = new DetailBackdrop;
    m_detailLayout = new QVBoxLayout(detail);
    m_detailLayout->setContentsMargins(0, pageTopPadding, 0, 0);

    auto* splitter = new QSplitter(Qt::Horizontal);
    // This allows both panes to collapse; the call for index 1 below then exempts the page, so
    // only the sidebar can be dragged shut.
    splitter->setChildrenCollapsible(true);
    splitter->addWidget(m_sidebar);
    splitter->addWidget(detail);
    // Extra width goes to the page, as the sidebar keeps a stretch of 0.
    splitter->setStretchFactor(1, 1);
    splitter->setCollapsible(1, false);
    // The starting split is 210 for the sidebar and 820 - 210 = 610 for the page.
    splitter->setSizes({sidebarIdealWidth, minimumWidth - sidebarIdealWidth});

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitter);

    // The row is -1 when the list has no current item, so it is checked before it is used as an
    // index.
    connect(m_sidebar, &QListWidget::currentRowChanged, this, [this](int row) {
        const auto tabs = allCases<SidebarTab>();
        if (row >= 0 && row < static_cast<int>(tabs.size()))
            m_services.store.setActiveSidebarTab(tabs[row]);
    });
    // The sidebar always shows its page as selected: a click on the list's empty space would otherwise clear it.
    connect(m_sidebar, &QListWidget::itemSelectionChanged, this, [this] {
        // Selecting the item raises this signal again, but the selection is no longer empty then,
        // so it ends after one round.
        if (m_sidebar->selectedItems().isEmpty() && m_sidebar->currentItem())
            m_sidebar->currentItem()->setSelected(true);
    });
    connect(&m_services.store, &ConversionSettingsStore::activeSidebarTabChanged, this, &MainWindowView::followStore);
    // The signal reports later changes only; this call selects the first row and builds the first
    // page.
    followStore();
}

void MainWindowView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // m_sidebar is null until the constructor creates the list, so a palette change arriving
    // earlier is ignored.
    if (event->type() == QEvent::PaletteChange && m_sidebar)
        followPalette();
}

void MainWindowView::followPalette()
{
    // The view's own palette: the sidebar's is what its style sheet made of it.
    const QPalette& colors = palette();
    // HexArgb keeps the alpha in the colour names; without it the 5% hover and 22% selection tints
    // would turn solid.
    m_sidebar->setStyleSheet(
        QStringLiteral("QListWidget#sidebar { padding: %1px 10px 0px 10px; background: transparent; outline: none; }"
                       " QListWidget#sidebar::item { padding: 4px 8px; border-radius: 6px; color: %2; }"
                       " QListWidget#sidebar::item:hover { background: %3; }"
                       " QListWidget#sidebar::item:selected { background: %4; color: %2; }"
                       // The list draws no focus frame of its own: its current row shows the keyboard's focus.
                       " QListWidget#sidebar::item:focus { border: 2px solid %5; }")
            .arg(QString::number(pageTopPadding), Colors::primary(colors).name(QColor::HexArgb),
                 Colors::withOpacity(Colors::primary(colors), 0.05).name(QColor::HexArgb),
                 Colors::withOpacity(Colors::accent(colors), 0.22).name(QColor::HexArgb),
                 Colors::accent(colors).name(QColor::HexArgb)));
    // Sidebar symbols take the accent colour, as the platform's sidebars tint theirs.
    const auto tabs = allCases<SidebarTab>();
    for (int row = 0; row < m_sidebar->count(); ++row) {
        // The pixmap is drawn at the screen's pixel ratio to stay sharp: a 16-point icon at ratio
        // 2 is 32 pixels wide.
        const QString symbol = QString::fromUtf8(systemImage(tabs[static_cast<std::size_t>(row)]));
        m_sidebar->item(row)->setIcon(QIcon(symbolPixmap(symbol, m_sidebar->iconSize().width(),
                                                         Colors::accent(colors), devicePixelRatioF())));
    }
}

void MainWindowView::followStore()
{
    const SidebarTab tab = m_services.store.activeSidebarTab();
    const auto tabs = allCases<SidebarTab>();
    const int row = static_cast<int>(std::find(tabs.begin(), tabs.end(), tab) - tabs.begin());
    // After a click the row already matches, so the list is left alone; only a change from
    // elsewhere moves it.
    if (m_sidebar->currentRow() != row)
        m_sidebar->setCurrentRow(row);

    // Every switch builds the page anew, so it starts from its initial view state.
    if (m_page) {
        // Leaving the layout does not end the page's parenthood, so it is hidden at once to keep
        // it from showing beside its successor. Deletion waits for the event loop because the tab
        // change may have started in the page's own code, which would still be running.
        m_detailLayout->removeWidget(m_page);
        m_page->hide();
        m_page->deleteLater();
    }
    m_page = buildPage(tab);
    m_detailLayout->addWidget(m_page);
}

QWidget* MainWindowView::buildPage(SidebarTab tab)
{
    switch (tab) {
    case SidebarTab::presets: return new PresetsView(m_services.store);
    case SidebarTab::queue: return new QueueView(m_services);
    case SidebarTab::formats: return new FormatsView;
    }
    // Reached only for a value outside the enumerators; the switch has no default, so compilers
    // can warn when a new tab has no case.
    return new FormatsView;
}
