/*
 * Checks, from one table, how humanReadableError turns an error's domain, code and text into the
 * sentence a person reads. Eight codes of the file error domain get a fixed sentence in place of
 * the error's own text; the other rows expect that text back unchanged.
 */
#include "Services/HumanReadableError.h"

#include <gtest/gtest.h>

TEST(HumanReadableError, FileErrorsWithAKnownCauseReadAsPlainSentences)
{
    struct Case {
        platformfiles::Error error;
        const char* text;
    };
    // "raw" stands in the rows whose own text must be replaced, so seeing it in a result means
    // that the code's sentence is missing. Codes 4 and 642 keep their text although the domain
    // matches. 256 under "Vemblark" and 513 under "FileErrorDomainX" keep theirs too, so the code
    // alone must not decide.
    const Case cases[] = {
        {{platformfiles::fileErrorDomain, 256, "raw"},
         "Could not read the file. It may be damaged or in an unsupported format."},
        {{platformfiles::fileErrorDomain, 257, "raw"},
         "Permission denied. Check the access permissions of the file and its folder."},
        {{platformfiles::fileErrorDomain, 513, "raw"},
         "Permission denied: this folder does not let new files be saved in it."},
        {{platformfiles::fileErrorDomain, 259, "raw"}, "File appears to be corrupt or unreadable."},
        {{platformfiles::fileErrorDomain, 640, "raw"}, "Not enough disk space to save the converted file."},
        {{platformfiles::fileErrorDomain, 641, "raw"},
         "The converted file would pass the file size limit set for this program."},
        {{platformfiles::fileErrorDomain, 270, "raw"},
         "Not converted: another user placed this link in a shared folder, and a copy could reveal the file it leads "
         "to."},
        {{platformfiles::fileErrorDomain, 271, "raw"},
         "Not converted: this link belongs to another user, and a copy in another user's folder could reveal the file "
         "it leads to."},
        {{platformfiles::fileErrorDomain, 4, "The file \"a.png\" does not exist."},
         "The file \"a.png\" does not exist."},
        {{platformfiles::fileErrorDomain, 642, "The volume is read only."}, "The volume is read only."},
        {{"Vemblark", 256, "Failed to read image at a.png"}, "Failed to read image at a.png"},
        {{"Vemblark", 2, "Could not decode image pixels from scan.png"}, "Could not decode image pixels from scan.png"},
        {{"FileErrorDomainX", 513, "other domain"}, "other domain"},
        {{"", 640, ""}, ""},
    };
    // A mismatch does not stop the loop, so the domain and code are printed to tell which row
    // failed.
    for (const Case& c : cases)
        EXPECT_EQ(humanReadableError(c.error), c.text) << c.error.domain << " " << c.error.code;
}
