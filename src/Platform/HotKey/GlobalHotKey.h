#pragma once

#include <QObject>
#include <QString>

#include <memory>

// A key combination that reaches us while another application has the keyboard focus.
class GlobalHotKey : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~GlobalHotKey() override = default;

    // Claims Super+Shift+C for the whole desktop session. False, with the reason in `whyNot`, when it cannot
    // (another program holds it, or the session has no X11 display).
    virtual bool registerHotKey(QString* whyNot) = 0;

signals:
    // Emitted once per press, on the GUI thread.
    void activated();
};

// The X11 implementation when the application runs on X11, otherwise one that always declines.
std::unique_ptr<GlobalHotKey> createGlobalHotKey();
