#pragma once

#include <optional>
#include <string>
#include <string_view>

// The bytes a gzip stream holds; none when the stream is not whole and valid.
std::optional<std::string> gunzipped(std::string_view compressed);
