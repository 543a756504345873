#pragma once

// The file types an image destination can write, named after what they are rather than by extension.
enum class UniformType {
    png,
    jpeg,
    heic,
    tiff,
    bmp,
};
