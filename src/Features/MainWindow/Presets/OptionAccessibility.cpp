#include "Features/MainWindow/Presets/OptionAccessibility.h"

#include "Features/MainWindow/Presets/OptionButtonRow.h"
#include "Features/MainWindow/Presets/SelectableOptionButton.h"

#include <QAccessibleWidget>

namespace {

class OptionButtonAccessible final : public QAccessibleWidget {
public:
    explicit OptionButtonAccessible(SelectableOptionButton* button) : QAccessibleWidget(button, QAccessible::RadioButton)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        const QString text = QAccessibleWidget::text(kind);
        return kind == QAccessible::Name && text.isEmpty() ? button()->text() : text;
    }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.checkable = true;
        state.checked = button()->isSelected();
        return state;
    }

    QStringList actionNames() const override
    {
        return QStringList{pressAction(), toggleAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override
    {
        if (name != pressAction() && name != toggleAction()) {
            QAccessibleWidget::doAction(name);
            return;
        }
        if (button()->isEnabled())
            button()->click();
    }

private:
    SelectableOptionButton* button() const { return static_cast<SelectableOptionButton*>(widget()); }
};

class OptionButtonRowAccessible final : public QAccessibleWidget {
public:
    explicit OptionButtonRowAccessible(OptionButtonRow* row) : QAccessibleWidget(row, QAccessible::Grouping) {}

    QString text(QAccessible::Text kind) const override
    {
        if (kind != QAccessible::Value)
            return QAccessibleWidget::text(kind);
        for (const SelectableOptionButton* button : static_cast<OptionButtonRow*>(widget())->buttons()) {
            if (button->isSelected())
                return button->text();
        }
        return {};
    }
};

QAccessibleInterface* accessibleOption(const QString& className, QObject* object)
{
    if (className == QLatin1String("SelectableOptionButton"))
        return new OptionButtonAccessible(static_cast<SelectableOptionButton*>(object));
    if (className == QLatin1String("OptionButtonRow"))
        return new OptionButtonRowAccessible(static_cast<OptionButtonRow*>(object));
    return nullptr;
}

} // namespace

void installOptionAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(&accessibleOption);
        return true;
    }();
    (void)installed;
}
