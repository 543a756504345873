#pragma once

#include "RoreDed/Utils/RoreDedValue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The replay snapshot's description of one view: position and size in points, its kind and contents, its style
// and the views inside it. toDict() gives the dictionary a snapshot event carries, keyed by the field names,
// without the fields that are not set.

struct RRStyle {
    std::optional<std::string> color;
    std::optional<std::string> backgroundColor;
    std::optional<std::string> backgroundImage;
    std::optional<int64_t> borderWidth;
    std::optional<int64_t> borderRadius;
    std::optional<std::string> borderColor;
    std::optional<int64_t> fontSize;
    std::optional<std::string> fontFamily;
    std::optional<std::string> horizontalAlign;
    std::optional<std::string> verticalAlign;
    std::optional<int64_t> paddingTop;
    std::optional<int64_t> paddingBottom;
    std::optional<int64_t> paddingLeft;
    std::optional<int64_t> paddingRight;
    std::optional<std::string> bar;

    RoreDedProperties toDict() const;
};

struct RRWireframe {
    int64_t id = 0;
    int64_t posX = 0;
    int64_t posY = 0;
    int64_t width = 0;
    int64_t height = 0;
    std::optional<std::vector<RRWireframe>> childWireframes;
    std::optional<std::string> type;
    std::optional<std::string> inputType;
    std::optional<std::string> text;
    std::optional<std::string> label;
    std::optional<RoreDedValue> value;
    std::optional<std::string> base64;
    std::optional<RRStyle> style;
    std::optional<bool> disabled;
    std::optional<bool> checked;
    std::optional<std::vector<std::string>> options;
    std::optional<int64_t> max;
    std::optional<int64_t> parentId;

    RoreDedProperties toDict() const;
};

// What a replay recorder remembers between two snapshots of the view tree.
struct ViewTreeSnapshotStatus {
    bool sentFullSnapshot = false;
    bool sentMetaEvent = false;
    bool keyboardVisible = false;
    bool lastSnapshot = false;
    std::optional<int64_t> lastImageHash;
};
