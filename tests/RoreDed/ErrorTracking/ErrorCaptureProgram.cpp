// Captures a handled C++ exception three named functions deep and writes the event's properties as JSON to the
// file named by its argument, and its memory map beside it (".maps"), for tests that compare them with what
// gdb, readelf and the kernel say about the same run.

#include "RoreDed/ErrorTracking/RoreDedExceptionProcessor.h"

#include <fstream>
#include <stdexcept>
#include <string>

extern "C" {

void failingOperation()
{
    throw std::runtime_error("disk full");
}

void levelThree(const char* outputPath)
{
    try {
        failingOperation();
    } catch (...) {
        const RoreDedErrorTrackingConfig config;
        const RoreDedProperties properties =
            RoreDedExceptionProcessor::handledExceptionProperties(std::current_exception(), config);
        std::ofstream(outputPath) << RoreDedValue(properties).toJson()->dump();
        std::ofstream(std::string(outputPath) + ".maps") << std::ifstream("/proc/self/maps").rdbuf();
    }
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
