#pragma once

#include "Features/MenuBarPanel/DropItemProvider.h"

#include <QList>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

class MainQueue;

// Collects the URLs of one drop from its item providers. Each provider is asked for its file-URL bytes; when those
// are missing, are not UTF-8 or do not read as a URL, the same provider is asked for a URL object instead. URLs
// are gathered under a lock in the order their loads complete; once every provider has finished, `deliver` runs on
// the main queue with the whole list, unless no URL could be read, in which case it is not called at all.
// Drops in flight at the same time are independent.
void collectDroppedUrls(const std::vector<std::shared_ptr<DropItemProvider>>& providers, MainQueue& mainQueue,
                        std::function<void(QList<QUrl>)> deliver);

// The URL in the bytes of a file-URL item: UTF-8 text holding a URL. Nothing when the bytes are not that.
std::optional<QUrl> urlFromFileUrlData(const QByteArray& bytes);
