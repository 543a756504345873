#pragma once

#include <QScrollArea>

// The reference page of formats: what the application reads, what it writes, and how its engine works. Static:
// it reads no settings and has no controls.
class FormatsView : public QScrollArea {
    Q_OBJECT

public:
    explicit FormatsView(QWidget* parent = nullptr);
};
