#pragma once

#include <QString>

#include <cstdint>

// Which way a byte count is cut to the shown precision.
enum class ByteRounding {
    // Never shows more than the file holds, so a file that met its size target never reads larger than it.
    down,
    // Never shows less: a file over its target never reads as within it.
    up,
};

// A byte count as the size targets count it: binary units (1 KB = 1024 bytes, 1 MB = 1024 KB), kilobytes as whole
// numbers, megabytes with one decimal and larger units with two, trailing zeros dropped ("1 MB", "1.2 MB",
// "600 KB"). The text is the same in every locale: a '.' decimal point and no grouping.
QString fileStyleByteCount(int64_t bytes, ByteRounding rounding = ByteRounding::down);
