#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// One coded picture lifted out of a HEIF file that holds exactly one image item: what a grid needs to carry it as
// one of its tiles.
struct HeifCodedImage {
    // The file's 'ftyp' box, whole.
    std::vector<uint8_t> fileType;
    // The item's properties ('hvcC', 'ispe', 'colr', ...), each a whole box, in the order the item lists them.
    struct Property {
        std::vector<uint8_t> box;
        bool essential = false;
    };
    std::vector<Property> properties;
    // The item's coded data, as the item location points to it.
    std::vector<uint8_t> data;
};

// Nothing when the file is not a HEIF file with exactly one item stored in the file itself.
std::optional<HeifCodedImage> readHeifCodedImage(std::span<const uint8_t> file);

// The four-character type of a whole box.
bool isBoxOfType(std::span<const uint8_t> box, const char (&type)[5]);
