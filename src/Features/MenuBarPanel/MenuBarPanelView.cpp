#include "Features/MenuBarPanel/MenuBarPanelView.h"

#include "Features/MenuBarPanel/PanelStyle.h"

#include "Features/MenuBarPanel/CircleSymbolButton.h"
#include "Features/MenuBarPanel/DropZoneView.h"
#include "Features/MenuBarPanel/LinkButton.h"
#include "Features/MenuBarPanel/PanelBatchRunner.h"
#include "Features/MenuBarPanel/PlainTextButton.h"
#include "Features/MenuBarPanel/SmartDefaultButton.h"
#include "Models/ConversionSettingsStore.h"
#include "Platform/Desktop/MainQueue.h"
#include "Services/HandedOverFilesScan.h"
#include "Services/NotificationManager.h"
#include "UI/Colors.h"
#include "UI/DividerLine.h"
#include "UI/SegmentedControl.h"
#include "UI/StyledLabel.h"
#include "UI/SymbolView.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace {

// The green "running" dot of the footer.
class StatusDot : public QWidget {
public:
    explicit StatusDot(QWidget* parent = nullptr)
        : QWidget(parent)
    {
        setFixedSize(PanelStyle::statusDotSide, PanelStyle::statusDotSide);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Colors::systemGreen(palette()));
        painter.drawEllipse(QRectF(rect()));
    }
};

CircleSymbolButton::Look settingsLook(const QPalette& palette)
{
    return {"gearshape.fill", Colors::secondary(palette),
            Colors::withOpacity(Colors::primary(palette), PanelStyle::circleFillOpacity), "Open Settings & Presets",
            "Open Settings & Presets"};
}

CircleSymbolButton::Look pinLook(const QPalette& palette, bool pinned)
{
    if (pinned)
        return {"pin.fill", Colors::accent(palette),
                Colors::withOpacity(Colors::accent(palette), PanelStyle::pinnedFillOpacity), "Unpin Window",
                "Unpin Window"};
    return {"pin", Colors::secondary(palette),
            Colors::withOpacity(Colors::primary(palette), PanelStyle::circleFillOpacity),
            "Pin Window (Stay on top while dragging)", "Pin Window"};
}

CircleSymbolButton::Look closeLook(const QPalette& palette)
{
    return {"xmark.circle.fill", Colors::secondary(palette),
            Colors::withOpacity(Colors::primary(palette), PanelStyle::circleFillOpacity), "Close Panel", "Close Panel"};
}

QStringList operationLabels()
{
    QStringList labels;
    for (OperationTask task : allCases<OperationTask>())
        labels.append(QString::fromUtf8(rawValue(task).data(), static_cast<qsizetype>(rawValue(task).size())));
    return labels;
}

int operationIndex(OperationTask task)
{
    const auto cases = allCases<OperationTask>();
    return static_cast<int>(std::find(cases.begin(), cases.end(), task) - cases.begin());
}

} // namespace

MenuBarPanelView::MenuBarPanelView(ConversionSettingsStore& settingsStore, Callbacks callbacks, Environment environment,
                                   QWidget* parent)
    : LiquidGlassCardWidget(LiquidGlassCard::fromMetrics(Style::panelCard), parent)
    , m_settingsStore(settingsStore)
    , m_callbacks(std::move(callbacks))
    , m_mainQueue(environment.mainQueue)
    , m_thumbnailer(environment.thumbnailer)
    , m_batchRunner(std::make_unique<PanelBatchRunner>(settingsStore, environment.mainQueue,
                                                       withFailuresShown(std::move(environment.batchServices))))
{
    const QMargins room = contentsMargins();
    setFixedWidth(PanelStyle::panelWidth + room.left() + room.right());

    // The widget's own contents margins already keep the shadow room free around the rows.
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(PanelStyle::rowSpacing);
    rows->addWidget(buildTitleRow());
    rows->addWidget(new DividerLine(PanelStyle::dividerOpacity, this));

    m_dropZone = new DropZoneView(
        m_mainQueue, m_thumbnailer,
        [this](std::vector<std::filesystem::path> urls) { takeDrop(urls); }, this);
    connect(m_dropZone, &DropZoneView::targetedChanged, this, [this](bool targeted) { m_isTargeted = targeted; });
    auto* zoneRow = new QVBoxLayout;
    const QMargins zoneRoom = DropZoneView::shadowRoom();
    zoneRow->setContentsMargins(PanelStyle::sidePadding - zoneRoom.left(), 0,
                                PanelStyle::sidePadding - zoneRoom.right(), 0);
    zoneRow->addWidget(m_dropZone);
    rows->addLayout(zoneRow);

    // What the panel could not do; shown until the next drop or batch.
    m_notice = new StyledLabel(QString(), TextStyle::caption, QFont::Medium, Foreground::secondary, this);
    m_notice->setWordWrap(true);
    m_notice->setContentsMargins(PanelStyle::sidePadding, 0, PanelStyle::sidePadding, 0);
    m_notice->setVisible(false);
    rows->addWidget(m_notice);

    rows->addWidget(buildOperationRow());
    rows->addWidget(buildActionRow());
    rows->addWidget(new DividerLine(PanelStyle::dividerOpacity, this));
    rows->addWidget(buildFooter());

    connect(&m_settingsStore, &ConversionSettingsStore::changed, this, &MenuBarPanelView::followStore);
    followStore();
    m_actionRow->setVisible(false);
}

MenuBarPanelView::~MenuBarPanelView() = default;

PanelBatchServices MenuBarPanelView::withFailuresShown(PanelBatchServices services)
{
    // Failures are told by the desktop notification too, but a desktop may have no notification service. The run
    // may outlive the panel: the panel is reached on the main queue, and only while it exists.
    services.reportFailures = [panel = QPointer<MenuBarPanelView>(this), &mainQueue = m_mainQueue,
                               report = std::move(services.reportFailures)](
                                  int64_t failedFiles, const std::filesystem::path& firstFailedFile,
                                  const std::string& firstFailure) {
        if (report)
            report(failedFiles, firstFailedFile, firstFailure);
        const QString text = NotificationManager::batchFailureBody(failedFiles, firstFailedFile,
                                                                   QString::fromStdString(firstFailure));
        mainQueue.post([panel, text] {
            if (panel)
                panel->showNotice(text);
        });
    };
    return services;
}

QWidget* MenuBarPanelView::buildTitleRow()
{
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(PanelStyle::sidePadding, PanelStyle::titleTopPadding, PanelStyle::sidePadding, 0);

    auto* brand = new QHBoxLayout;
    brand->setSpacing(PanelStyle::titleGap);
    const QFontMetricsF title2(textStyleFont(TextStyle::title2));
    m_brandSymbol = new SymbolView("arrow.triangle.2.circlepath.circle.fill", title2.height(), QBrush(), row);
    brand->addWidget(m_brandSymbol);
    brand->addWidget(new StyledLabel("Vemblark", TextStyle::headline, QFont::Bold, Foreground::primary, row));
    layout->addLayout(brand);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(PanelStyle::circleButtonGap);
    m_settingsButton = new CircleSymbolButton(settingsLook, row);
    m_pinButton = new CircleSymbolButton([this](const QPalette& colors) { return pinLook(colors, m_isPinned); }, row);
    m_closeButton = new CircleSymbolButton(closeLook, row);
    followPalette();
    buttons->addWidget(m_settingsButton);
    buttons->addWidget(m_pinButton);
    buttons->addWidget(m_closeButton);
    layout->addLayout(buttons);

    connect(m_settingsButton, &QAbstractButton::clicked, this, [this] {
        if (m_callbacks.onOpenSettings)
            m_callbacks.onOpenSettings();
    });
    connect(m_pinButton, &QAbstractButton::clicked, this, [this] { setPinned(!m_isPinned); });
    // Closing unpins: the pin button must not go on showing a pin that no longer holds the panel.
    connect(m_closeButton, &QAbstractButton::clicked, this, [this] {
        if (m_callbacks.onTogglePin)
            setPinned(false);
    });
    return row;
}

QWidget* MenuBarPanelView::buildOperationRow()
{
    auto* row = new QWidget(this);
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(PanelStyle::sidePadding, 0, PanelStyle::sidePadding, 0);
    layout->setSpacing(PanelStyle::operationGap);
    layout->addWidget(
        new StyledLabel("Operation Mode:", TextStyle::caption2, QFont::Medium, Foreground::secondary, row));
    m_operationPicker = new SegmentedControl(operationLabels(), row);
    m_operationPicker->setAccessibleName(QStringLiteral("Operation Mode"));
    layout->addWidget(m_operationPicker);
    connect(m_operationPicker, &SegmentedControl::activated, this, [this](int index) {
        m_settingsStore.setActiveTask(allCases<OperationTask>().at(static_cast<std::size_t>(index)));
    });
    return row;
}

QWidget* MenuBarPanelView::buildActionRow()
{
    m_actionRow = new QWidget(this);
    auto* layout = new QVBoxLayout(m_actionRow);
    const QMargins buttonRoom = SmartDefaultButton::shadowRoom();
    layout->setContentsMargins(PanelStyle::sidePadding - buttonRoom.left(), 0,
                               PanelStyle::sidePadding - buttonRoom.right(), 0);
    // The button's shadow room below it already separates it from the link.
    layout->setSpacing(0);
    m_actionButton = new SmartDefaultButton(
        QString(), [this] { executeSmartBatchConversion(m_activeDroppedURLs); }, m_actionRow);
    layout->addWidget(m_actionButton);
    m_customizeLink = new LinkButton("Customize settings...", "arrow.up.forward.square", m_actionRow);
    layout->addSpacing(PanelStyle::linkTopPadding);
    layout->addWidget(m_customizeLink, 0, Qt::AlignHCenter);
    connect(m_customizeLink, &QAbstractButton::clicked, this, [this] {
        if (m_callbacks.onOpenMainWindowCustomize)
            m_callbacks.onOpenMainWindowCustomize(m_activeDroppedURLs);
    });
    return m_actionRow;
}

QWidget* MenuBarPanelView::buildFooter()
{
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(PanelStyle::sidePadding, 0, PanelStyle::sidePadding, PanelStyle::footerBottomPadding);
    auto* status = new QHBoxLayout;
    status->setSpacing(PanelStyle::footerGap);
    status->addWidget(new StatusDot(row));
    m_versionLabel
        = new StyledLabel("v" + versionText(), TextStyle::caption2, QFont::Medium, Foreground::secondary, row);
    status->addWidget(m_versionLabel);
    layout->addLayout(status);
    layout->addStretch(1);
    auto* quit = new PlainTextButton("Quit", TextStyle::caption2, QFont::Medium, Foreground::secondary, row);
    m_quitButton = quit;
    layout->addWidget(quit);
    connect(quit, &QAbstractButton::clicked, this, [this] {
        if (m_callbacks.onQuit)
            m_callbacks.onQuit();
        else
            QCoreApplication::quit();
    });
    return row;
}

QString MenuBarPanelView::versionText()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("1.0") : version;
}

void MenuBarPanelView::takeDrop(const std::vector<std::filesystem::path>& urls)
{
    // A dropped folder is read on a thread of its own; the panel may be gone when it has been.
    const QPointer<MenuBarPanelView> panel(this);
    HandedOverFilesScan::start(
        urls, m_mainQueue,
        [panel](HandedOverFiles taken) {
            if (panel)
                panel->takeScannedDrop(std::move(taken));
        },
        [panel](std::size_t examined) {
            if (panel)
                panel->showNotice(HandedOverFilesScan::progressText(examined));
        });
}

void MenuBarPanelView::takeScannedDrop(HandedOverFiles taken)
{
    showNotice(taken.refusalMessage());
    // A drop of nothing but refused folders keeps what the panel held.
    if (!taken.files.empty())
        setActiveDroppedURLs(std::move(taken.files));
}

void MenuBarPanelView::showNotice(const QString& text)
{
    m_notice->setText(text);
    m_notice->setVisible(!text.isEmpty());
}

void MenuBarPanelView::setActiveDroppedURLs(std::vector<std::filesystem::path> urls)
{
    m_activeDroppedURLs = std::move(urls);
    m_dropZone->setDroppedFileURLs(m_activeDroppedURLs);
    m_actionRow->setVisible(!m_activeDroppedURLs.empty());
    followStore();
}

void MenuBarPanelView::followStore()
{
    m_operationPicker->setCurrentIndex(operationIndex(m_settingsStore.activeTask()));
    m_actionButton->setTitle(m_settingsStore.getSmartDefaultActionTitle(m_activeDroppedURLs));
}

void MenuBarPanelView::setPinned(bool pinned)
{
    m_isPinned = pinned;
    m_pinButton->setLook([this](const QPalette& colors) { return pinLook(colors, m_isPinned); });
    if (m_callbacks.onTogglePin)
        m_callbacks.onTogglePin(m_isPinned);
}

void MenuBarPanelView::changeEvent(QEvent* event)
{
    LiquidGlassCardWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && m_brandSymbol)
        followPalette();
}

bool MenuBarPanelView::focusNextPrevChild(bool next)
{
    const QWidget* focused = focusWidget();
    if (focused && !focused->isVisible() && m_dropZone->isVisible()) {
        m_dropZone->setFocus(Qt::OtherFocusReason);
        return true;
    }
    return LiquidGlassCardWidget::focusNextPrevChild(next);
}

void MenuBarPanelView::followPalette()
{
    const QPalette& colors = palette();
    m_brandSymbol->setBrush(diagonalGradient(Colors::systemBlue(colors), Colors::systemCyan(colors)));
}

void MenuBarPanelView::executeSmartBatchConversion(const std::vector<std::filesystem::path>& urls)
{
    // The runner copies the list before it is emptied here, so the panel is ready for the next drop at once.
    m_batchRunner->start(urls);
    setActiveDroppedURLs({});
    showNotice(QString());
}
