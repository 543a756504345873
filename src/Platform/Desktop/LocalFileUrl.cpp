#include "Platform/Desktop/LocalFileUrl.h"

QUrl fileUrl(const std::filesystem::path& path)
{
    const QByteArray encoded = QByteArray::fromStdString(path.native()).toPercentEncoding("/");
    return QUrl::fromEncoded("file://" + encoded, QUrl::StrictMode);
}

std::optional<std::filesystem::path> localFilePath(const QUrl& url)
{
    if (!url.isLocalFile())
        return std::nullopt;
    // Fully encoded, the path is ASCII with every other byte still escaped, so decoding it loses nothing.
    QByteArray bytes = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    const QString host = url.host(QUrl::FullyEncoded);
    if (!host.isEmpty())
        bytes.prepend("//" + host.toLatin1());
    return std::filesystem::path(bytes.toStdString());
}
