/*
 * Turns the outcome of opening a file into an error worded for the user, or into nothing when
 * permission was not the cause. A refused link is known from the outcome alone, while a failed
 * opening is judged by its system error number.
 */
#include "Platform/Files/ReadPermission.h"

#include "Platform/Files/ReadableFile.h"

#include <cerrno>

namespace platformfiles {

std::optional<Error> readPermissionError(const ReadableFile& file)
{
    // Shows the last name only, without its folders: /a/b.txt becomes "b.txt", quotes included.
    const auto quoted = [](const std::filesystem::path& path) { return "\"" + path.filename().string() + "\""; };
    const std::string link = quoted(file.refusedLink());
    switch (file.outcome()) {
    case ReadableFile::Outcome::opened:
        return std::nullopt;
    case ReadableFile::Outcome::linkOfAnotherUser:
        return Error{fileErrorDomain, fileReadLinkOfAnotherUser,
                     "The file " + link + " is a link that another user placed in a folder others can write, so it "
                                          "is not followed."};
    case ReadableFile::Outcome::linkInAnotherUsersFolder:
        return Error{fileErrorDomain, fileReadLinkInAnotherUsersFolder,
                     "The file " + link + " is another user's link, and its copy would land in a folder that another "
                                          "user owns, so it is not followed."};
    case ReadableFile::Outcome::failed:
        // Leaves the switch for the errno test below, the one case that needs it.
        break;
    }
    if (file.openError() != EACCES && file.openError() != EPERM)
        return std::nullopt;
    return Error{fileErrorDomain, fileReadNoPermission,
                 "You don't have permission to read the file " + quoted(file.path()) + "."};
}

} // namespace platformfiles
