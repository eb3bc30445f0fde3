// content_type.cpp - magic tests on the first block, then extension tests
#include "content_type.hpp"

#include <initializer_list>

namespace qvr {

std::string file_extension(std::string_view name) {
    // The name's length is counted in 8 bits; longer names are scanned over their first 255
    // characters, which keeps the extension within its buffer.
    const std::size_t length = std::min<std::size_t>(name.size(), 255);
    const std::size_t dot = name.substr(0, length).find('.');
    if (dot == std::string_view::npos || dot + 1 >= length)
        return {};
    return std::string(name.substr(dot + 1, length - dot - 1));
}

namespace {

struct Magic {
    std::size_t offset;
    std::initializer_list<std::uint8_t> bytes;
};

// True when the block holds `needs` bytes and every listed byte matches.
bool matches(const std::uint8_t* block, std::size_t length, std::size_t needs, std::initializer_list<Magic> parts) {
    if (length < needs)
        return false;
    for (const Magic& m : parts) {
        std::size_t i = m.offset;
        for (const std::uint8_t b : m.bytes)
            if (block[i++] != b)
                return false;
    }
    return true;
}

std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8; }

struct ExtensionRule {
    const char* lower;
    const char* upper;
    std::uint8_t type;
};

constexpr ExtensionRule kExtensionRules[] = {
    {"log", "LOG", 1},   {"bmp", "BMP", 2},   {"dic", "DIC", 3},   {"exe", "EXE", 4},   {"hlp", "HLP", 5},
    {"doc", "DOC", 6},   {"xls", "XLS", 6},   {"pdf", "PDF", 7},   {"jpg", "JPG", 8},   {"dll", "DLL", 4},
    {"txt", "TXT", 9},   {"iso", "ISO", 10},  {"save", "SAVE", 12}, {"mp3", "MP3", 13}, {"mp2", "MP2", 13},
    {"m2a", "M2A", 13},  {"aac", "AAC", 13},  {"vob", "VOB", 13},  {"pps", "PPS", 14},  {"png", "PNG", 15},
};

}  // namespace

std::uint8_t classify_content(const std::uint8_t* b, std::size_t n, std::string_view extension) {
    std::uint8_t type = 0;
    // Every test fixes its own byte at offset 0, so at most one family applies; within a family a
    // later test refines an earlier one (compound file -> pps, RIFF -> wave kinds).
    if (matches(b, n, 2, {{0, {0x42, 0x4D}}}))
        type = 2;
    if (matches(b, n, 8, {{0, {0x4D, 0x5A, 0x90, 0x00, 0x03, 0x00, 0x00, 0x00}}}))
        type = 4;
    if (matches(b, n, 4, {{0, {0x25, 0x50, 0x44, 0x46}}}))
        type = 7;
    if (matches(b, n, 4, {{0, {0x3F, 0x5F, 0x03, 0x00}}}))
        type = 5;
    if (matches(b, n, 4, {{0, {0xD0, 0xCF, 0x11, 0xE0}}}))
        type = 6;
    if (matches(b, n, 10, {{0, {0xFF, 0xD8, 0xFF, 0xE0}}, {6, {0x4A, 0x46, 0x49, 0x46}}}))
        type = 8;
    if (matches(b, n, 4, {{0, {0x52, 0x49, 0x46, 0x46}}}))
        type = 11;
    if (matches(b, n, 9, {{0, {0x06}}, {4, {0x44, 0x4F, 0x4F, 0x4D, 0x20}}}))
        type = 12;
    if (matches(b, n, 8, {{0, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}}}))
        type = 14;
    if (matches(b, n, 8, {{0, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}}}))
        type = 15;
    if (matches(b, n, 4, {{0, {0x49, 0x44, 0x33, 0x03}}}))
        type = 13;
    if (matches(b, n, 36, {{0, {0x52, 0x49, 0x46, 0x46}}})) {
        const std::uint32_t channels = le16(b + 22);
        const std::uint32_t width = le16(b + 34);
        const bool stereo = channels >= 2;
        if (channels >= 1) {
            switch (width) {
            case 16: type = stereo ? 16 : 17; break;
            case 8: type = stereo ? 18 : 19; break;
            case 24: type = stereo ? 20 : 21; break;
            case 32: type = stereo ? 22 : 23; break;
            default: break;
            }
        }
    }
    for (const ExtensionRule& rule : kExtensionRules)
        if (extension == rule.lower || extension == rule.upper)
            type = rule.type;
    return type;
}

}  // namespace qvr
