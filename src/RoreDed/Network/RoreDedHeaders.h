#pragma once

#include <string>
#include <utility>
#include <vector>

// Header fields of a request or an answer, names and values, in order.
using RoreDedHeaders = std::vector<std::pair<std::string, std::string>>;
