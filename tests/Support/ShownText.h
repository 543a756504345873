#pragma once

#include <QTextDocument>
#include <Qt>

// The text a reader sees of `text` shown in `format`, decided as Qt's labels, message boxes and tool tips decide
// it: automatic text that looks like markup is read as markup.
inline QString shownText(const QString& text, Qt::TextFormat format = Qt::AutoText)
{
    const bool markup = format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text));
    if (!markup)
        return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}
