#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;

// The small alert that names a new preset: a name field, "Save" and "Cancel". Either button closes it; what
// "Save" does is its owner's.
class SavePresetDialog : public QDialog {
    Q_OBJECT

public:
    explicit SavePresetDialog(QWidget* parent = nullptr);

    QLineEdit* nameField() const { return m_nameField; }
    QPushButton* saveButton() const { return m_saveButton; }
    QPushButton* cancelButton() const { return m_cancelButton; }

signals:
    void saveRequested(const QString& name);

private:
    QLineEdit* m_nameField;
    QPushButton* m_saveButton;
    QPushButton* m_cancelButton;
};
