/*
 * Keeps the open containers on a stack, innermost last, and puts a told value into the last one,
 * or into the result when none is open; a closed container is added to its parent as a value.
 */
#include "RoreDed/Utils/JSONValueSink.h"

#include <iterator>

JSONValueSink::Mark JSONValueSink::mark() const
{
    // Needs an open container.
    return {m_open.size(), m_open.back().object.size()};
}

void JSONValueSink::rewind(Mark mark)
{
    m_open.resize(mark.openContainers);
    RoreDedProperties& object = m_open.back().object;
    // The last entry is last by key, not by age.
    if (object.size() > mark.entries)
        object.erase(std::prev(object.end()));
}

void JSONValueSink::add(RoreDedValue value)
{
    if (m_open.empty()) {
        m_result = std::move(value);
        return;
    }
    Container& container = m_open.back();
    // Keys mostly come in order, so the end is where most go.
    if (container.isObject)
        container.object.insert_or_assign(container.object.end(), std::move(container.key), std::move(value));
    else
        container.array.push_back(std::move(value));
}

void JSONValueSink::close()
{
    // Taken off the stack first, so that add() sees the parent, or no container and sets the
    // result.
    Container container = std::move(m_open.back());
    m_open.pop_back();
    add(container.isObject ? RoreDedValue(std::move(container.object)) : RoreDedValue(std::move(container.array)));
}
