#pragma once

#include <QByteArray>
#include <QUrl>

#include <functional>
#include <optional>

// One item of a drop, able to hand over the file URL it carries in two forms. Both loads are asynchronous: each
// completion runs exactly once, later, on whatever thread the provider chooses.
class DropItemProvider {
public:
    using DataCompletion = std::function<void(std::optional<QByteArray>)>;
    using UrlCompletion = std::function<void(std::optional<QUrl>)>;

    virtual ~DropItemProvider() = default;

    // The bytes of the item's file-URL representation (the URL's text), or nothing.
    virtual void loadFileUrlData(DataCompletion completion) = 0;
    // The item as a URL object, or nothing.
    virtual void loadUrlObject(UrlCompletion completion) = 0;
};
