#pragma once

#include "Features/MainWindow/MainWindowServices.h"

#include <QWidget>

class QListWidget;
class QVBoxLayout;

// The main window's content: a sidebar listing the three pages beside the page the store's `activeSidebarTab`
// names. The store is the one source of the selection: a click on a row sets it, and any change of it (the
// window controller sets it when it opens the window) moves the selection and builds the page afresh.
class MainWindowView : public QWidget {
    Q_OBJECT

public:
    explicit MainWindowView(MainWindowServices services, QWidget* parent = nullptr);

    QListWidget* sidebar() const { return m_sidebar; }
    // The page on show; a new object after every change of page.
    QWidget* currentPage() const { return m_page; }

    static constexpr int minimumWidth = 820;
    static constexpr int minimumHeight = 540;
    static constexpr int sidebarMinimumWidth = 190;
    static constexpr int sidebarIdealWidth = 210;
    static constexpr int sidebarMaximumWidth = 250;

protected:
    void changeEvent(QEvent* event) override;

private:
    // The sidebar's colours and symbols, from this view's palette: at start and at every light/dark switch.
    void followPalette();
    void followStore();
    QWidget* buildPage(SidebarTab tab);

    MainWindowServices m_services;
    QListWidget* m_sidebar = nullptr;
    QVBoxLayout* m_detailLayout = nullptr;
    QWidget* m_page = nullptr;
};
