/*
 * Turns wireframes and their styles into dictionaries for a replay snapshot. Both toDict() methods
 * pass their optional fields one by one through a helper that skips the unset ones. A wireframe
 * calls itself for the views nested in it and the style's method for its style, so one call on the
 * root converts the whole tree.
 */
#include "RoreDed/Models/RRWireframe.h"

namespace {

// Tests whether the optional holds something, not what it holds: a borderWidth of 0 is written as
// 0, and false or an empty string is written too.
template<typename T>
void setIfPresent(RoreDedProperties& dictionary, const char* key, const std::optional<T>& value)
{
    if (value)
        dictionary[key] = RoreDedValue(*value);
}

} // namespace

RoreDedProperties RRStyle::toDict() const
{
    RoreDedProperties dictionary;
    setIfPresent(dictionary, "color", color);
    setIfPresent(dictionary, "backgroundColor", backgroundColor);
    setIfPresent(dictionary, "backgroundImage", backgroundImage);
    setIfPresent(dictionary, "borderWidth", borderWidth);
    setIfPresent(dictionary, "borderRadius", borderRadius);
    setIfPresent(dictionary, "borderColor", borderColor);
    setIfPresent(dictionary, "fontSize", fontSize);
    setIfPresent(dictionary, "fontFamily", fontFamily);
    setIfPresent(dictionary, "horizontalAlign", horizontalAlign);
    setIfPresent(dictionary, "verticalAlign", verticalAlign);
    setIfPresent(dictionary, "paddingTop", paddingTop);
    setIfPresent(dictionary, "paddingBottom", paddingBottom);
    setIfPresent(dictionary, "paddingLeft", paddingLeft);
    setIfPresent(dictionary, "paddingRight", paddingRight);
    setIfPresent(dictionary, "bar", bar);
    return dictionary;
}

RoreDedProperties RRWireframe::toDict() const
{
    RoreDedProperties dictionary{{"id", id}, {"posX", posX}, {"posY", posY}, {"width", width}, {"height", height}};
    // A list that is set but empty still gives an empty array. The recursion goes as deep as the
    // views nest.
    if (childWireframes) {
        RoreDedArray children;
        for (const RRWireframe& child : *childWireframes)
            children.emplace_back(child.toDict());
        dictionary["childWireframes"] = std::move(children);
    }
    setIfPresent(dictionary, "type", type);
    setIfPresent(dictionary, "inputType", inputType);
    setIfPresent(dictionary, "text", text);
    setIfPresent(dictionary, "label", label);
    // Already a RoreDedValue, so it is stored as it stands.
    if (value)
        dictionary["value"] = *value;
    setIfPresent(dictionary, "base64", base64);
    if (style)
        dictionary["style"] = style->toDict();
    setIfPresent(dictionary, "disabled", disabled);
    setIfPresent(dictionary, "checked", checked);
    if (options)
        dictionary["options"] = RoreDedArray(options->begin(), options->end());
    setIfPresent(dictionary, "max", max);
    setIfPresent(dictionary, "parentId", parentId);
    return dictionary;
}
