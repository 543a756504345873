#pragma once

#include "Features/MenuBarPanel/PanelBatchServices.h"
#include "Services/HandedOverFiles.h"
#include "UI/LiquidGlassCardWidget.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

class CircleSymbolButton;
class ConversionSettingsStore;
class DropZoneView;
class LinkButton;
class MainQueue;
class PanelBatchRunner;
class QLabel;
class QWidget;
class SegmentedControl;
class SmartDefaultButton;
class SymbolView;
class Thumbnailer;

// The whole content of the floating panel: a title row with settings, pin and close buttons, the drop zone, the
// operation picker, the action button with a link to the main window while files are held, and a footer with the
// version and Quit. The panel holds the files of the last drop until a batch starts, and its own pin flag; both
// survive hiding the panel. The window around it belongs to the application.
class MenuBarPanelView : public LiquidGlassCardWidget {
    Q_OBJECT
public:
    // What the panel asks of the application. Each may be left empty: its control then does nothing, except Quit,
    // which then quits the application itself.
    struct Callbacks {
        std::function<void(std::vector<std::filesystem::path>)> onOpenMainWindowCustomize;
        std::function<void()> onOpenSettings;
        std::function<void()> onQuit;
        std::function<void(bool pinned)> onTogglePin;
    };

    // The platform pieces the panel runs on; the application passes the shared ones.
    struct Environment {
        MainQueue& mainQueue;
        Thumbnailer& thumbnailer;
        PanelBatchServices batchServices;
    };

    MenuBarPanelView(ConversionSettingsStore& settingsStore, Callbacks callbacks, Environment environment,
                     QWidget* parent = nullptr);
    ~MenuBarPanelView() override;

    Callbacks& callbacks() { return m_callbacks; }

    const std::vector<std::filesystem::path>& activeDroppedURLs() const { return m_activeDroppedURLs; }
    bool isPinned() const { return m_isPinned; }
    bool isTargeted() const { return m_isTargeted; }

    // The version shown in the footer: the application's, or "1.0" when it has none.
    static QString versionText();

    // The parts, for the application's window and for tests.
    DropZoneView* dropZone() const { return m_dropZone; }
    SmartDefaultButton* actionButton() const { return m_actionButton; }
    LinkButton* customizeLink() const { return m_customizeLink; }
    CircleSymbolButton* settingsButton() const { return m_settingsButton; }
    CircleSymbolButton* pinButton() const { return m_pinButton; }
    CircleSymbolButton* closeButton() const { return m_closeButton; }
    SegmentedControl* operationPicker() const { return m_operationPicker; }
    QWidget* actionRow() const { return m_actionRow; }
    QLabel* versionLabel() const { return m_versionLabel; }
    QWidget* quitButton() const { return m_quitButton; }
    // Tells what the panel could not do: why part of the last drop was refused, or that files of the last batch
    // failed. Hidden when there is nothing to tell.
    QLabel* notice() const { return m_notice; }

protected:
    void changeEvent(QEvent* event) override;
    // Qt moves the focus of a control being hidden to the next one in the tab order, which may be Quit. Such a
    // control gives its focus to the drop zone instead, where no key acts; Tab still moves on as usual.
    bool focusNextPrevChild(bool next) override;

private:
    QWidget* buildTitleRow();
    QWidget* buildOperationRow();
    QWidget* buildActionRow();
    QWidget* buildFooter();
    // A drop: its folders become the images directly inside them; a folder without images is refused, with a word.
    void takeDrop(const std::vector<std::filesystem::path>& urls);
    void takeScannedDrop(HandedOverFiles taken);
    void showNotice(const QString& text);
    // The batch services, telling failures in the panel as well as wherever `services` tell them.
    PanelBatchServices withFailuresShown(PanelBatchServices services);
    void setActiveDroppedURLs(std::vector<std::filesystem::path> urls);
    void followStore();
    // Records the pin flag, shows it on the pin button and reports it.
    void setPinned(bool pinned);
    // The brand symbol's colours, worked out from the palette: at start and at every light/dark switch.
    void followPalette();
    void executeSmartBatchConversion(const std::vector<std::filesystem::path>& urls);

    ConversionSettingsStore& m_settingsStore;
    Callbacks m_callbacks;
    MainQueue& m_mainQueue;
    Thumbnailer& m_thumbnailer;
    std::unique_ptr<PanelBatchRunner> m_batchRunner;
    bool m_isTargeted = false;
    bool m_isPinned = false;
    std::vector<std::filesystem::path> m_activeDroppedURLs;

    SymbolView* m_brandSymbol = nullptr;
    CircleSymbolButton* m_settingsButton = nullptr;
    CircleSymbolButton* m_pinButton = nullptr;
    CircleSymbolButton* m_closeButton = nullptr;
    DropZoneView* m_dropZone = nullptr;
    SegmentedControl* m_operationPicker = nullptr;
    QWidget* m_actionRow = nullptr;
    SmartDefaultButton* m_actionButton = nullptr;
    LinkButton* m_customizeLink = nullptr;
    QLabel* m_versionLabel = nullptr;
    QWidget* m_quitButton = nullptr;
    QLabel* m_notice = nullptr;
};
