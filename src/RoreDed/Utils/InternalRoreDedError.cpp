/*
 * Appends the caller's file name, without its directories, and line to the message: "failed
 * (RoreDed/Queue.cpp:42)".
 */
#include "RoreDed/Utils/InternalRoreDedError.h"

#include <filesystem>

InternalRoreDedError InternalRoreDedError::make(const std::string& message, std::source_location location)
{
    std::string file = std::filesystem::path(location.file_name()).filename().string();
    return InternalRoreDedError{message + " (RoreDed/" + file + ":" + std::to_string(location.line()) + ")"};
}
