/*
 * Keeps each value as one file whose path is built in a single place from the folder and the key's
 * stored name, so reads, writes and removals of a key meet on the same file. Nothing is cached:
 * each call goes to the disk again. A failed read comes back as nothing, while a failed write or
 * removal becomes an error that names the file.
 */
#include "Platform/UserDefaults/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

platformfiles::Error writeError(const QString& path, const QString& reason)
{
    return platformfiles::Error{platformfiles::fileErrorDomain, platformfiles::fileWriteUnknown,
                 QStringLiteral("Could not store \"%1\": %2").arg(QFileInfo(path).fileName(), reason).toStdString()};
}

} // namespace

UserDefaults::UserDefaults(QString folder) : m_folder(std::move(folder)) {}

UserDefaults& UserDefaults::standard()
{
    static UserDefaults defaults(standardFolder());
    return defaults;
}

QString UserDefaults::standardFolder()
{
    // The XDG base-directory rules say a relative $XDG_CONFIG_HOME is to be ignored.
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An unset, empty or relative variable falls back to the home folder: "conf" gives
    // ~/.config/Vemblark, "/x" gives /x/Vemblark.
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/Vemblark");
}

std::optional<QByteArray> UserDefaults::data(DefaultsKey key) const
{
    QFile file(filePath(key));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    // readAll() has no failure result of its own and may return only part of the file, so the
    // error state decides whether the bytes count as the value.
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

bool UserDefaults::contains(DefaultsKey key) const
{
    return QFileInfo::exists(filePath(key));
}

std::optional<platformfiles::Error> UserDefaults::setData(DefaultsKey key, const QByteArray& bytes)
{
    const QString path = filePath(key);
    if (!QDir().mkpath(m_folder))
        return writeError(path, QStringLiteral("the folder %1 cannot be created").arg(m_folder));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return writeError(path, file.errorString());
    if (file.write(bytes) != bytes.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return writeError(path, reason);
    }
    // Only commit() puts the new bytes in the old file's place; on the earlier returns the
    // temporary file is discarded.
    if (!file.commit())
        return writeError(path, file.errorString());
    return std::nullopt;
}

std::optional<platformfiles::Error> UserDefaults::removeValue(DefaultsKey key)
{
    const QString path = filePath(key);
    QFile file(path);
    // A missing file counts as success, so removing an absent value is no error.
    if (!file.exists() || file.remove())
        return std::nullopt;
    return writeError(path, file.errorString());
}

QString UserDefaults::filePath(DefaultsKey key) const
{
    return m_folder + QLatin1Char('/') + QString::fromLatin1(storedName(key));
}
