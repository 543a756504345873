#include "Services/HumanReadableError.h"

#include <string_view>

std::string humanReadableError(const Error& error)
{
    if (error.domain == std::string_view(fileErrorDomain)) {
        switch (error.code) {
        case fileReadUnknown:
            return "Could not read the file. It may be damaged or in an unsupported format.";
        case fileReadNoPermission:
            return "Permission denied. Check the access permissions of the file and its folder.";
        case fileWriteNoPermission:
            return "Permission denied: this folder does not let new files be saved in it.";
        case fileReadCorruptFile:
            return "File appears to be corrupt or unreadable.";
        case fileWriteOutOfSpace:
            return "Not enough disk space to save the converted file.";
        case fileWriteTooLarge:
            return "The converted file would pass the file size limit set for this program.";
        case fileReadLinkOfAnotherUser:
            return "Not converted: another user placed this link in a shared folder, and a copy could reveal the "
                   "file it leads to.";
        default:
            break;
        }
    }
    return error.localizedDescription;
}
