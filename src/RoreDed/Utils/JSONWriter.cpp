/*
 * Turns property values into JSON text by appending to one string. TextRules goes through a value
 * and decides what is written, while JSONTextSink formats the pieces and can cut its text back to
 * a mark. The sink keeps no state besides the text: whether a comma is due is read from the last
 * character. JSONObjectWriter leaves its object open between calls, so finish() must come last,
 * and once.
 */
#include "RoreDed/Utils/JSONWriter.h"

#include "RoreDed/Utils/JSONRules.h"

#include <charconv>

namespace {

// JSON text, formatted and escaped as the JSON library writes it.
class JSONTextSink {
public:
    using Piece = std::string;
    using Mark = size_t;

    // A sink for a piece writes into a text of its own, the others into the caller's.
    JSONTextSink() = default;
    explicit JSONTextSink(std::string& out) : m_out(out) {}

    Mark mark() const { return m_out.size(); }
    void rewind(Mark mark) { m_out.resize(mark); }
    Piece take() { return std::move(m_out); }
    void put(const Piece& piece) { m_out += piece; }

    void null() { m_out += "null"; }
    void boolean(bool value) { m_out += value ? "true" : "false"; }
    template<typename Integer>
    void integer(Integer number)
    {
        // A 64-bit integer takes at most 20 characters, sign included, so the conversion has room.
        // to_chars writes no terminator, hence the append up to the returned pointer.
        char digits[24];
        m_out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
    }
    // The JSON library's shortest form that reads back the same.
    void number(double number)
    {
        // The number must be finite, as JSON has no form for infinity or NaN.
        char digits[64];
        m_out.append(digits, nlohmann::detail::to_chars(digits, digits + sizeof digits, number));
    }
    void text(std::string_view text)
    {
        m_out += '"';
        roreded::appendRepairedUTF8(
            m_out, text, [](unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; },
            [this](unsigned char byte) { escape(byte); });
        m_out += '"';
    }

    // The separator when the entry is not the first of the open object, and its key.
    void key(std::string_view key)
    {
        // Only an object just opened ends in '{': a finished value ends in a quote, a digit, a
        // letter or a closing bracket, and even the text "a{" has its quote after the brace. The
        // text must not be empty here.
        if (m_out.back() != '{')
            m_out += ',';
        text(key);
        m_out += ':';
    }
    void openObject() { m_out += '{'; }
    void closeObject() { m_out += '}'; }
    void openArray() { m_out += '['; }
    void closeArray() { m_out += ']'; }
    void beginElement()
    {
        if (m_out.back() != '[')
            m_out += ',';
    }

private:
    void escape(unsigned char byte)
    {
        switch (byte) {
        case '"':
            m_out += "\\\"";
            return;
        case '\\':
            m_out += "\\\\";
            return;
        case '\b':
            m_out += "\\b";
            return;
        case '\f':
            m_out += "\\f";
            return;
        case '\n':
            m_out += "\\n";
            return;
        case '\r':
            m_out += "\\r";
            return;
        case '\t':
            m_out += "\\t";
            return;
        default:
            static constexpr char hex[] = "0123456789abcdef";
            m_out += "\\u00";
            m_out += hex[byte >> 4];
            m_out += hex[byte & 0xF];
        }
    }

    std::string m_own;
    std::string& m_out = m_own;
};

using TextRules = JSONRules<JSONTextSink>;

} // namespace

JSONObjectWriter::JSONObjectWriter(int maximumDepth)
    : m_maximumDepth(maximumDepth)
{
    m_text.reserve(1024);
    m_text += '{';
}

void JSONObjectWriter::add(std::string_view key, const RoreDedProperties& dictionary)
{
    // A new sink for each entry will do, since the comma follows from the text so far: the
    // constructor's '{' before the first entry, the end of the previous value before a later one.
    JSONTextSink sink(m_text);
    TextRules(sink, JSONTop::sanitised, m_maximumDepth).entry(key, dictionary, TextRules::topLevel);
}

void JSONObjectWriter::addText(std::string_view key, std::string_view text)
{
    JSONTextSink sink(m_text);
    sink.key(key);
    sink.text(text);
}

RoreDedData JSONObjectWriter::finish()
{
    m_text += '}';
    return RoreDedData(m_text.begin(), m_text.end());
}

std::string writeJSONObject(const RoreDedProperties& dictionary)
{
    std::string text;
    text.reserve(1024);
    JSONTextSink sink(text);
    TextRules(sink, JSONTop::sanitised).dictionary(dictionary, TextRules::topLevel);
    return text;
}

namespace {

std::optional<std::string> writeJSON(const RoreDedValue& value, JSONTop top)
{
    std::string text;
    JSONTextSink sink(text);
    // With any other outcome the text written so far is thrown away, so a caller never gets half a
    // document.
    if (TextRules(sink, top).value(value, TextRules::topLevel) != JSONOutcome::written)
        return std::nullopt;
    return text;
}

} // namespace

std::optional<std::string> writeJSON(const RoreDedValue& value)
{
    return writeJSON(value, JSONTop::plain);
}

std::optional<std::string> writeWholeJSON(const RoreDedValue& value)
{
    return writeJSON(value, JSONTop::whole);
}
