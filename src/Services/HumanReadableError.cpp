/*
 * Picks the text by the error's domain first and its code second, with the error's own description
 * as the way out for whatever has no sentence here.
 */
#include "Services/HumanReadableError.h"

#include <string_view>

std::string humanReadableError(const platformfiles::Error& error)
{
    // A code has meaning only within its domain: without this test, another domain's error that
    // shares a number would get a sentence about files. The string_view makes this a comparison of
    // characters, not of pointers.
    if (error.domain == std::string_view(platformfiles::fileErrorDomain)) {
        switch (error.code) {
        case platformfiles::fileReadUnknown:
            return "Could not read the file. It may be damaged or in an unsupported format.";
        case platformfiles::fileReadNoPermission:
            return "Permission denied. Check the access permissions of the file and its folder.";
        case platformfiles::fileWriteNoPermission:
            return "Permission denied: this folder does not let new files be saved in it.";
        case platformfiles::fileReadCorruptFile:
            return "File appears to be corrupt or unreadable.";
        case platformfiles::fileWriteOutOfSpace:
            return "Not enough disk space to save the converted file.";
        case platformfiles::fileWriteTooLarge:
            return "The converted file would pass the file size limit set for this program.";
        case platformfiles::fileReadLinkOfAnotherUser:
            return "Not converted: another user placed this link in a shared folder, and a copy could reveal the "
                   "file it leads to.";
        case platformfiles::fileReadLinkInAnotherUsersFolder:
            return "Not converted: this link belongs to another user, and a copy in another user's folder could reveal "
                   "the file it leads to.";
        // A file error without a case leaves the switch and ends at the description below, so a
        // new code needs a case only when it deserves plainer words.
        default:
            break;
        }
    }
    return error.localizedDescription;
}
