/*
 * Describes the option buttons, their row and the percentage slider to assistive technology. Once
 * the factory is installed, Qt passes it a class name and object, and it returns the matching
 * adapter. Adapters keep no copy of the state: they read the widget at each query and act through
 * its own click() and setValue(). Install the factory before these widgets are first queried, as
 * Qt caches the interface it gets for an object.
 */
#include "Features/MainWindow/Presets/OptionAccessibility.h"

#include "Features/MainWindow/Presets/ManualSizeText.h"
#include "Features/MainWindow/Presets/OptionButtonRow.h"
#include "Features/MainWindow/Presets/PercentSlider.h"
#include "Features/MainWindow/Presets/SelectableOptionButton.h"
#include "UI/AccessibleViews.h"

#include <QAccessibleWidget>

#include <cmath>

namespace {

class OptionButtonAccessible final : public QAccessibleWidget {
public:
    explicit OptionButtonAccessible(SelectableOptionButton* button) : QAccessibleWidget(button, QAccessible::RadioButton)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        const QString text = QAccessibleWidget::text(kind);
        // A name set explicitly wins; the button's caption stands in only when the name is empty.
        return kind == QAccessible::Name && text.isEmpty() ? button()->text() : text;
    }
    QAccessible::State state() const override
    {
        // Starts from the widget's general state, such as focus, and adds the choice from
        // isSelected().
        QAccessible::State state = QAccessibleWidget::state();
        state.checkable = true;
        state.checked = button()->isSelected();
        return state;
    }

    QStringList actionNames() const override
    {
        // Both names lead to the same click in doAction(), so a client that knows only one of them
        // can still choose the option.
        return QStringList{pressAction(), toggleAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override
    {
        if (name != pressAction() && name != toggleAction()) {
            QAccessibleWidget::doAction(name);
            return;
        }
        // A request on a disabled option is dropped.
        if (button()->isEnabled())
            button()->click();
    }

private:
    // The cast holds because accessibleOption() creates this adapter only for that class.
    SelectableOptionButton* button() const { return static_cast<SelectableOptionButton*>(widget()); }
};

class OptionButtonRowAccessible final : public ChoiceGroupAccessible {
public:
    explicit OptionButtonRowAccessible(OptionButtonRow* row) : ChoiceGroupAccessible(row) {}

protected:
    // Gives the caption of the first selected button, or an empty text when none is selected.
    QString chosenText() const override
    {
        for (const SelectableOptionButton* button : static_cast<OptionButtonRow*>(widget())->buttons()) {
            if (button->isSelected())
                return button->text();
        }
        return {};
    }
};

// The slider's positions are steps of a percentage: it is read, and set, in the percentage the page shows.
class PercentSliderAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit PercentSliderAccessible(PercentSlider* slider) : QAccessibleWidget(slider, QAccessible::Slider) {}

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // The value interface is a second base class, so the cast must adjust the pointer;
        // returning plain `this` as void* would point at the wrong base.
        return type == QAccessible::ValueInterface ? static_cast<QAccessibleValueInterface*>(this)
                                                   : QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text kind) const override
    {
        return kind == QAccessible::Value ? percentText(slider()->shownPercent()) : QAccessibleWidget::text(kind);
    }

    QVariant currentValue() const override { return static_cast<qlonglong>(slider()->shownPercent()); }
    void setCurrentValue(const QVariant& value) override
    {
        // Turns a percentage into the nearest slider position. If a step were 5%, a request for 43
        // would give 8.6, hence position 9, or 45%.
        if (slider()->isEnabled())
            slider()->setValue(static_cast<int>(std::lround(value.toDouble() / slider()->percentPerStep())));
    }
    // The bounds and step are scaled to percent as well, so they share a unit with currentValue().
    QVariant maximumValue() const override { return slider()->maximum() * slider()->percentPerStep(); }
    QVariant minimumValue() const override { return slider()->minimum() * slider()->percentPerStep(); }
    QVariant minimumStepSize() const override { return slider()->percentPerStep(); }

private:
    PercentSlider* slider() const { return static_cast<PercentSlider*>(widget()); }
};

QAccessibleInterface* accessibleOption(const QString& className, QObject* object)
{
    if (className == QLatin1String("SelectableOptionButton"))
        return new OptionButtonAccessible(static_cast<SelectableOptionButton*>(object));
    if (className == QLatin1String("OptionButtonRow"))
        return new OptionButtonRowAccessible(static_cast<OptionButtonRow*>(object));
    if (className == QLatin1String("PercentSlider"))
        return new PercentSliderAccessible(static_cast<PercentSlider*>(object));
    // Null tells Qt that this factory does not handle the class, and it goes on looking elsewhere.
    return nullptr;
}

} // namespace

void installOptionAccessibility()
{
    // A static local is initialised once, so repeated calls do not install the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(&accessibleOption);
        return true;
    }();
    (void)installed;
}
