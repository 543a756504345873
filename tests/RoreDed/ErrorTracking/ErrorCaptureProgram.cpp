// Captures a handled C++ exception thrown two named functions below the one that catches it, three named
// functions deep, and writes the event's properties as JSON to the file named by its argument; then captures an
// exception never thrown at the same place into that name with ".unthrown" added, and writes its memory map
// beside them (".maps"), for tests that compare them with what gdb, readelf and the kernel say about the same run.

#include "RoreDed/ErrorTracking/RoreDedExceptionProcessor.h"

#include <fstream>
#include <stdexcept>
#include <string>

extern "C" {

void failingOperation()
{
    throw std::runtime_error("disk full");
}

void writeFile()
{
    failingOperation();
}

void writeCapture(const std::exception_ptr& exception, const std::string& path)
{
    const RoreDedErrorTrackingConfig config;
    std::ofstream(path) << RoreDedValue(RoreDedExceptionProcessor::handledExceptionProperties(exception, config))
                               .toJson()
                               ->dump();
}

void levelThree(const char* outputPath)
{
    try {
        writeFile();
    } catch (...) {
        writeCapture(std::current_exception(), outputPath);
    }
    writeCapture(std::make_exception_ptr(std::runtime_error("never thrown")), std::string(outputPath) + ".unthrown");
    std::ofstream(std::string(outputPath) + ".maps") << std::ifstream("/proc/self/maps").rdbuf();
}

void levelTwo(const char* outputPath)
{
    levelThree(outputPath);
}

void levelOne(const char* outputPath)
{
    levelTwo(outputPath);
}
}

int main(int argumentCount, char** arguments)
{
    if (argumentCount != 2)
        return 2;
    levelOne(arguments[1]);
    return 0;
}
