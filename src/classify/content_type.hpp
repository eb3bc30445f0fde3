// content_type.hpp - picks the content type from a file's leading bytes and its name
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "profile.hpp"

namespace qvr {

// Longest extension kept: it and its terminator fill a 256-byte buffer.
inline constexpr std::size_t kMaxExtension = 254;

// Everything after the first '.' of the whole name (directory part included); empty when there
// is none or it is the last character. Names longer than 255 characters are cut to their first
// 255 before the scan, so the result always fits kMaxExtension.
std::string file_extension(std::string_view name);

// The content type of a compression run, from its first block and the extension.
std::uint8_t classify_content(const std::uint8_t* first_block, std::size_t length, std::string_view extension);

}  // namespace qvr
