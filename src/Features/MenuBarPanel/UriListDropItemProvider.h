#pragma once

#include "Features/MenuBarPanel/DropItemProvider.h"

#include <memory>
#include <vector>

class QMimeData;

// The provider of one URI of a Qt drag's "text/uri-list": its data form is the URI's line as sent, its object form
// the URL Qt reads from that line. Completions run on a thread of Qt's global pool.
class UriListDropItemProvider final : public DropItemProvider {
public:
    explicit UriListDropItemProvider(QByteArray uriLine);

    // One provider per URI of the drag, in the drag's order; none when it carries no URI list.
    static std::vector<std::shared_ptr<DropItemProvider>> providersFor(const QMimeData& mimeData);

    void loadFileUrlData(DataCompletion completion) override;
    void loadUrlObject(UrlCompletion completion) override;

private:
    const QByteArray m_uriLine;
};
