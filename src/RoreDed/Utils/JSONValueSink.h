#pragma once

#include "RoreDed/Utils/RoreDedValue.h"

#include <string>
#include <string_view>
#include <vector>

// Builds a value from JSON told piece by piece: values, keys, and containers opened and closed around them. It
// serves the reader, fed by the parser, and JSONRules, for the sanitised copy.
class JSONValueSink {
public:
    using Piece = RoreDedValue;
    struct Mark {
        size_t openContainers;
        size_t entries;
    };

    // What was told since the mark is forgotten: containers opened since, and the entry added to the object open
    // then, which must be its last.
    Mark mark() const;
    void rewind(Mark mark);
    // The value told, or null when none was.
    Piece take() { return std::move(m_result); }
    void put(Piece piece) { add(std::move(piece)); }

    void add(RoreDedValue value);
    void null() { add(RoreDedValue(nullptr)); }
    void boolean(bool value) { add(RoreDedValue(value)); }
    void integer(int64_t value) { add(RoreDedValue(value)); }
    void integer(uint64_t value) { add(RoreDedValue(value)); }
    void number(double value) { add(RoreDedValue(value)); }
    // Invalid UTF-8 becomes U+FFFD.
    void text(std::string_view text) { add(RoreDedValue(roreded::replacingInvalidUTF8(text))); }

    // The key of the next value added to the open object; a later value of the same key replaces an earlier one.
    void key(std::string_view key) { m_open.back().key.assign(key); }
    void key(std::string&& key) { m_open.back().key = std::move(key); }
    void openObject() { m_open.push_back(Container{true, {}, {}, {}}); }
    void closeObject() { close(); }
    void openArray() { m_open.push_back(Container{false, {}, {}, {}}); }
    void closeArray() { close(); }
    void beginElement() {}

    size_t openContainers() const { return m_open.size(); }

private:
    struct Container {
        bool isObject = false;
        RoreDedProperties object;
        RoreDedArray array;
        std::string key;
    };

    void close();

    std::vector<Container> m_open;
    RoreDedValue m_result;
};
