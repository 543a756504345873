#pragma once

#include "Support/TemporaryDirectory.h"

#include <cstdio>
#include <fstream>
#include <string>

struct ProtobufCheckResult {
    bool accepted = false;
    std::string output; // the parsed request in protobuf's JSON form, or the parser's complaint
};

// Parses a logs upload document with protobuf's own JSON parser, built from the protocol's published .proto
// files (see otlp_logs_check.py).
inline ProtobufCheckResult checkWithProtobuf(const std::string& document)
{
    TemporaryDirectory folder;
    std::ofstream(folder / "document.json", std::ios::binary) << document;
    std::string command = std::string("/usr/bin/python3 ") + OTLP_LOGS_CHECK + " " + OTLP_PROTO_ROOT + " "
        + (folder / "document.json").string() + " 2>&1";
    ProtobufCheckResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, count);
    result.accepted = pclose(pipe) == 0;
    return result;
}
