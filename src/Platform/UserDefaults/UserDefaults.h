#pragma once

#include "Platform/Files/FileError.h"
#include "Platform/UserDefaults/DefaultsKey.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The user's small per-application key-value store: one file per key holding the value's bytes, in a folder of
// the user's configuration directory. Every write goes to a temporary file that replaces the old one in a
// single rename, so a crash or a full disk leaves either the old value or the new one, never a mix.
class UserDefaults {
public:
    // Values live in `folder`, which is created on the first write.
    explicit UserDefaults(QString folder);

    // The process's store, in standardFolder().
    static UserDefaults& standard();
    // "Vemblark" in $XDG_CONFIG_HOME, or in ~/.config when that is not set.
    static QString standardFolder();

    const QString& folder() const { return m_folder; }

    // The stored bytes, or nothing when no value is stored or the stored one cannot be read.
    std::optional<QByteArray> data(DefaultsKey key) const;
    // Whether a value is stored, readable or not.
    bool contains(DefaultsKey key) const;
    // Nothing on success, else why the value was not stored (the old value then stays).
    [[nodiscard]] std::optional<platformfiles::Error> setData(DefaultsKey key, const QByteArray& bytes);
    [[nodiscard]] std::optional<platformfiles::Error> removeValue(DefaultsKey key);

private:
    QString filePath(DefaultsKey key) const;

    QString m_folder;
};
