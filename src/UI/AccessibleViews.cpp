/*
 * Gives the self-drawn views an interface that screen readers can query and sends them events when
 * a picker changes. Qt calls the installed factory with a class name and an object; a picker gets
 * a group interface that creates one child per label on first request and remembers it by its
 * registry id. Group and children keep no copy of the picker's state but read it live from the
 * control. The announcing functions find the same interfaces through Qt and only name what
 * changed, so the control must already hold its new choice or focus when it calls them.
 */
#include "UI/AccessibleViews.h"

#include "UI/LiquidGlassBadgeWidget.h"
#include "UI/SegmentedControl.h"

#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QPointer>

#include <vector>

namespace {

// One choice of a picker. It is no widget of its own, so it lives in the accessibility registry, which its
// picker's interface clears when it goes.
class SegmentAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    SegmentAccessible(SegmentedControl* control, int index) : m_control(control), m_index(index) {}

    // The label count can shrink while this interface stays registered, so validity is worked out
    // on each call. A negative index needs no test, because the picker's child() refuses it before
    // creating a segment.
    bool isValid() const override { return m_control && m_index < m_control->labels().size(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return parent() ? parent()->window() : nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    // The way up goes through the control, as a segment has no QObject for Qt to find a parent
    // from; window() relies on it too.
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_control); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text kind) const override
    {
        return kind == QAccessible::Name && isValid() ? m_control->labels()[m_index] : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect segment = m_control->segmentRect(m_index);
        // Only the corner needs mapping to screen coordinates; the size is passed on unchanged.
        return QRect(m_control->mapToGlobal(segment.topLeft()), segment.size());
    }
    QAccessible::Role role() const override { return QAccessible::RadioButton; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.checkable = true;
        // Checked and focused are separate: with choice 0 and the keyboard focus on segment 2,
        // segment 0 reports checked and segment 2 focused. Once the control is gone, the segment
        // reports itself invisible and disabled.
        state.checked = isValid() && m_control->currentIndex() == m_index;
        state.invisible = !m_control || !m_control->isVisible();
        state.disabled = !m_control || !m_control->isEnabled();
        state.focusable = m_control && (m_control->focusPolicy() & Qt::TabFocus);
        state.focused = isValid() && m_control->hasFocus() && m_control->focusedSegment() == m_index;
        return state;
    }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast matters because the result is a void pointer: the action interface is the
        // second base, so its address differs from that of the object itself.
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }

    // As an option of the presets page: pressing or toggling chooses it as a click does, and it can take the focus
    // without being chosen, as a radio button does.
    QStringList actionNames() const override { return {pressAction(), toggleAction(), setFocusAction()}; }
    void doAction(const QString& name) override
    {
        // A request can arrive after the label was removed or the control disabled, so both are
        // tested at the moment of acting.
        if (!isValid() || !m_control->isEnabled())
            return;
        if (name == pressAction() || name == toggleAction())
            m_control->choose(m_index);
        else if (name == setFocusAction())
            m_control->focusSegment(m_index);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<SegmentedControl> m_control;
    int m_index;
};

class SegmentedControlAccessible final : public ChoiceGroupAccessible {
public:
    explicit SegmentedControlAccessible(SegmentedControl* control) : ChoiceGroupAccessible(control) {}
    ~SegmentedControlAccessible() override
    {
        // The registry owns the segments, so they are deleted through it. An id of 0 marks a
        // segment that was never asked for.
        for (QAccessible::Id id : m_segments) {
            if (id)
                QAccessible::deleteAccessibleInterface(id);
        }
    }

    int childCount() const override { return static_cast<int>(control()->labels().size()); }
    // Creates a segment on the first request and returns the same one afterwards, so that its
    // identity holds between queries and events. The id list grows but never shrinks: going from
    // three labels to two keeps the third id, while the range check stops it from being handed
    // out.
    QAccessibleInterface* child(int index) const override
    {
        if (index < 0 || index >= childCount())
            return nullptr;
        if (m_segments.size() < static_cast<std::size_t>(childCount()))
            m_segments.resize(static_cast<std::size_t>(childCount()), 0);
        QAccessible::Id& id = m_segments[static_cast<std::size_t>(index)];
        if (!id)
            id = QAccessible::registerAccessibleInterface(new SegmentAccessible(control(), index));
        return QAccessible::accessibleInterface(id);
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        // Searches only segments already created, as an interface that was never handed out cannot
        // be the one asked about.
        for (int index = 0; index < static_cast<int>(m_segments.size()); ++index) {
            if (m_segments[static_cast<std::size_t>(index)]
                && QAccessible::accessibleInterface(m_segments[static_cast<std::size_t>(index)]) == child)
                return index;
        }
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        // Assistive technology asks in screen coordinates, while segment rectangles are in the
        // control's own. A point outside every segment yields null.
        const QPoint local = control()->mapFromGlobal(QPoint(x, y));
        for (int index = 0; index < childCount(); ++index) {
            if (control()->segmentRect(index).contains(local))
                return child(index);
        }
        return nullptr;
    }
    QAccessibleInterface* focusChild() const override
    {
        return control()->hasFocus() ? child(control()->focusedSegment()) : nullptr;
    }

protected:
    QString chosenText() const override
    {
        const int chosen = control()->currentIndex();
        // An index of -1, or one past the last label, gives an empty text instead of reading
        // outside the list.
        return chosen >= 0 && chosen < control()->labels().size() ? control()->labels()[chosen] : QString();
    }

private:
    SegmentedControl* control() const { return static_cast<SegmentedControl*>(widget()); }

    // Mutable because the const child() fills it on demand; the position in the list is the
    // segment's index.
    mutable std::vector<QAccessible::Id> m_segments;
};

// The class name is what justifies each static_cast. Null means that this factory does not handle
// the class, which leaves it to Qt's other factories.
QAccessibleInterface* accessibleView(const QString& className, QObject* object)
{
    if (className == QLatin1String("SegmentedControl"))
        return new SegmentedControlAccessible(static_cast<SegmentedControl*>(object));
    if (className == QLatin1String("LiquidGlassBadgeWidget"))
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::StaticText);
    return nullptr;
}

} // namespace

void installAccessibleViews()
{
    // A function's static is initialised once, so every view may call this and the factory is
    // still installed by the first call alone.
    static const bool installed = [] {
        QAccessible::installFactory(&accessibleView);
        return true;
    }();
    (void)installed;
}

QString ChoiceGroupAccessible::text(QAccessible::Text kind) const
{
    const QString text = QAccessibleWidget::text(kind);
    // The value is always the chosen text, but the description falls back to it only when the base
    // class has none to give.
    if (kind == QAccessible::Value || (kind == QAccessible::Description && text.isEmpty()))
        return chosenText();
    return text;
}

void announceNewChoice(QWidget& group)
{
    if (!QAccessible::isActive())
        return;
    QAccessibleEvent description(&group, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&description);
}

void announceSegmentFocus(SegmentedControl& control, int previous, int current)
{
    // While the control lacks the focus, a move of its focused segment is not announced, since no
    // segment then reports itself focused.
    if (!QAccessible::isActive() || !control.hasFocus())
        return;
    QAccessibleInterface* picker = QAccessible::queryAccessibleInterface(&control);
    if (!picker)
        return;
    // Both segments tell their changed focused state; the focus event comes last, so that a screen reader following
    // the focus ends on the new segment.
    const auto tellFocusedState = [picker](int index) {
        if (QAccessibleInterface* segment = picker->child(index)) {
            // The flag names the state that changed, not its new value; the listener reads that
            // from the segment's state(). Moving from 0 to 2 thus sends the same event for both,
            // and each answers differently.
            QAccessible::State focused;
            focused.focused = true;
            QAccessibleStateChangeEvent changed(segment, focused);
            QAccessible::updateAccessibility(&changed);
        }
    };
    if (previous != current)
        tellFocusedState(previous);
    tellFocusedState(current);
    if (QAccessibleInterface* segment = picker->child(current)) {
        QAccessibleEvent focus(segment, QAccessible::Focus);
        QAccessible::updateAccessibility(&focus);
    }
}

void announceChoice(SegmentedControl& control, int previous, int current)
{
    if (!QAccessible::isActive())
        return;
    QAccessibleInterface* picker = QAccessible::queryAccessibleInterface(&control);
    if (!picker)
        return;
    QAccessible::State checked;
    checked.checked = true;
    // With nothing chosen before, `previous` can be -1; child() then returns null and only the new
    // segment is told.
    for (int index : {previous, current}) {
        if (QAccessibleInterface* segment = picker->child(index)) {
            QAccessibleStateChangeEvent changed(segment, checked);
            QAccessible::updateAccessibility(&changed);
        }
    }
    announceNewChoice(control);
}
