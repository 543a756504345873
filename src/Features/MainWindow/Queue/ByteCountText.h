#pragma once

#include <QString>

#include <cstdint>

// A byte count as a file manager shows it: decimal units (1 KB = 1000 bytes), kilobytes as whole numbers,
// megabytes with one decimal and larger units with two, trailing zeros dropped ("1 MB", "1.2 MB", "600 KB").
// The text is the same in every locale: a '.' decimal point and no grouping.
QString fileStyleByteCount(int64_t bytes);
