/*
 * Builds a modal alert that only reports its outcome: Save emits the typed name and then accepts,
 * while Cancel rejects. The text is neither checked nor cleared here, so both are left to the
 * owner.
 */
#include "Features/MainWindow/Presets/SavePresetDialog.h"

#include "Features/MainWindow/PageWidgets.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

SavePresetDialog::SavePresetDialog(QWidget* parent)
    : QDialog(parent)
    , m_nameField(new QLineEdit)
    , m_saveButton(new QPushButton(tr("Save")))
    , m_cancelButton(new QPushButton(tr("Cancel")))
{
    setObjectName("savePresetDialog");
    setWindowTitle(tr("Save Current Preset"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(12);
    layout->addWidget(makeLabel(tr("Save Current Preset"), TextStyle::headline, QFont::DemiBold));
    m_nameField->setPlaceholderText(tr("Preset Name (e.g. Web PNG <200KB)"));
    m_nameField->setMinimumWidth(260);
    layout->addWidget(m_nameField);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_saveButton);
    layout->addLayout(buttons);
    // As the default button, Save is also pressed by Enter in the name field.
    m_saveButton->setDefault(true);

    connect(m_saveButton, &QPushButton::clicked, this, [this] {
        // Emitted before accept, so a directly connected slot runs while the dialog is still open.
        emit saveRequested(m_nameField->text());
        accept();
    });
    connect(m_cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}
