#pragma once

#include <span>

// What the formats page tells the user: the formats read and written, and how the engine works. Texts are UTF-8.

struct FormatRowText {
    const char* name;
    const char* ext;
    const char* icon;
    const char* note;
};

struct EngineFactText {
    const char* label;
    const char* value;
};

std::span<const FormatRowText> supportedInputFormats();
std::span<const FormatRowText> supportedOutputFormats();
std::span<const EngineFactText> engineFacts();

// The line under the page's heading.
const char* formatsTagline();
