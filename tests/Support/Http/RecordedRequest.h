#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// One request as a test server received it.
struct RecordedRequest {
    std::string method;
    std::string path;                                  // without the query
    std::vector<std::pair<std::string, std::string>> query; // decoded items, in order
    std::vector<std::pair<std::string, std::string>> headers; // as sent, in order
    std::string body;                                  // gunzipped when it came with "Content-Encoding: gzip"
    size_t bodyBytesOnWire = 0;                        // its size as sent

    // The value of the first header of that name, compared without regard to case.
    std::optional<std::string> header(const std::string& name) const;
    // How many headers of that name it carried, compared without regard to case.
    size_t headerCount(const std::string& name) const;
    std::optional<std::string> queryItem(const std::string& name) const;
};
