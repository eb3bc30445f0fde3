// content_type_test.cpp - file extensions and content classification from leading bytes and name
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "classify/content_type.hpp"
#include "classify/profile.hpp"
#include "reference/reference_codec.hpp"

namespace qvr {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Just the first dot counts, and a slash has no special meaning: "dir.old/data.bmp" gives
// "old/data.bmp" because the dot in the directory part comes first, and ".." gives the second dot.
// A name with no dot, or with its only dot at the end, gives an empty extension.
TEST(FileExtension, EverythingAfterTheFirstDot) {
    struct Case {
        const char* name;
        const char* extension;
    };
    const Case cases[] = {
        {"", ""},
        {"noext", ""},
        {"file.", ""},
        {".", ""},
        {"x.txt", "txt"},
        {"a.tar.log", "tar.log"},
        {"notes.txt.bak", "txt.bak"},
        {"dir.old/data.bmp", "old/data.bmp"},
        {"..", "."},
        {".hidden", "hidden"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(file_extension(c.name), c.extension) << '"' << c.name << '"';

    // A 255-character name that begins with '.' gives the longest extension, 254 characters.
    const std::string longest = "." + std::string(254, 'e');
    EXPECT_EQ(file_extension(longest), std::string(254, 'e'));
    // Longer names must still give an extension that fits its 256-byte buffer.
    for (const std::size_t size : {256, 257, 300, 511, 512, 513, 4096})
        for (const std::size_t dot : {std::size_t{0}, std::size_t{1}, std::size_t{200}, size - 2, size - 1}) {
            std::string name(size, 'n');
            name[dot] = '.';
            // The check is an upper bound, so an overlong name may give a shortened extension or
            // an empty one. At size 4096 the dot at 0 leaves 4095 characters after it, the dot at
            // size - 2 leaves one, and the dot at size - 1 leaves none.
            EXPECT_LE(file_extension(name).size(), kMaxExtension) << "size " << size << ", dot at " << dot;
        }
}

// A wave header of 36 bytes (or the first `size` of them) with the given channels and width.
Bytes riff(std::uint16_t channels, std::uint16_t width, std::size_t size = 36) {
    // Built at full length and cut last, so the stores at 34 and 35 stay in bounds when a smaller
    // size is asked for.
    Bytes b(36, 0);
    // The text holds zero bytes at 5 to 7, so the loop copies a fixed 16 bytes; a copy up to the
    // terminator would stop after five.
    const char* tag = "RIFF\x24\x00\x00\x00WAVEfmt ";
    for (int i = 0; i < 16; ++i)
        b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(tag[i]);
    b[22] = static_cast<std::uint8_t>(channels);
    b[23] = static_cast<std::uint8_t>(channels >> 8);
    // Low byte first: a width of 0x0110 is stored as 0x10, 0x01, so a classifier that looked at
    // byte 34 alone would take it for 16 bits.
    b[34] = static_cast<std::uint8_t>(width);
    b[35] = static_cast<std::uint8_t>(width >> 8);
    b.resize(size);
    return b;
}

// A known extension decides by itself: riff(2, 16) with "doc" is 6, not 16. An unknown one such as
// "wav" leaves the choice to the leading bytes, and the type is 0 when neither matches.
TEST(ClassifyContent, MagicAndExtensionTests) {
    struct Case {
        Bytes first;
        const char* extension;
        std::uint8_t type;
    };
    const Bytes mz = {0x4D, 0x5A, 0x90, 0x00, 0x03, 0x00, 0x00, 0x00};
    // Where one signature begins another, the longer match wins: D0 CF 11 E0 alone is 6, all eight
    // bytes are 14, and seven fall back to 6. Some signatures skip bytes, such as 4 and 5 before
    // "JFIF". A bare "RIFF" is 11; a full header refines it to 16 to 23 by width, with one channel
    // giving the odd number and more channels the even one, while zero channels or an unlisted
    // width stays 11.
    const Case cases[] = {
        {{}, "", 0},
        {{0x42}, "dat", 0},  // BM needs two bytes
        {{0x42, 0x4D}, "", 2},
        {{0x42, 0x4D, 1, 2}, "txt", 9},  // the extension overrides the magic tests
        {{}, "exe", 4},
        {mz, "", 4},
        {Bytes(mz.begin(), mz.end() - 1), "", 0},  // needs all eight bytes
        {{0x4D, 0x5A, 0x90, 0x00, 0x03, 0x00, 0x00, 0x01}, "", 0},
        {{0x4D, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "", 0},
        {{0x4D, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "dll", 4},
        {{0x4D, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "DLL", 4},
        {{0x4D, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "Exe", 0},
        {{'%', 'P', 'D', 'F'}, "", 7},
        {{'%', 'P', 'D'}, "", 0},
        {{0x3F, 0x5F, 0x03, 0x00}, "", 5},
        {{0xD0, 0xCF, 0x11, 0xE0}, "", 6},
        {{0xD0, 0xCF, 0x11, 0xE0, 0x00, 0, 0, 0, 0}, "", 6},
        {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, "", 14},
        {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A}, "", 6},
        {{0xFF, 0xD8, 0xFF, 0xE0, 0x12, 0x34, 'J', 'F', 'I', 'F'}, "", 8},
        {{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'}, "", 8},
        {{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I'}, "", 0},
        {{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x10, 'J', 'F', 'I', 'F'}, "", 0},
        {{0x06, 1, 2, 3, 'D', 'O', 'O', 'M', ' '}, "", 12},
        {{0x06, 0xFF, 0xFF, 0xFF, 'D', 'O', 'O', 'M', ' '}, "", 12},
        {{0x06, 1, 2, 3, 'D', 'O', 'O', 'M'}, "", 0},
        {{0x06, 1, 2, 3, 'D', 'O', 'O', 'M', '!'}, "", 0},
        {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, "", 15},
        {{'I', 'D', '3', 0x03}, "", 13},
        {{'I', 'D', '3', 0x04}, "", 0},
        {{'R', 'I', 'F', 'F'}, "", 11},
        {riff(2, 16), "", 16},
        {riff(1, 16), "", 17},
        {riff(2, 8), "", 18},
        {riff(1, 8), "", 19},
        {riff(6, 24), "", 20},
        {riff(1, 24), "", 21},
        {riff(2, 32), "", 22},
        {riff(1, 32), "", 23},
        {riff(0x0102, 32), "", 22},  // the channel count is 16 bits wide
        {riff(0, 16), "", 11},
        {riff(2, 12), "", 11},
        {riff(2, 0x0110), "", 11},  // the width is 16 bits wide too
        {riff(2, 16, 35), "", 11},  // one byte short of the sample width
        {riff(2, 16), "wav", 16},
        {riff(2, 16), "doc", 6},
        // Extension forms: all lower or all upper case, whole extension only.
        {{}, "log", 1},   {{}, "LOG", 1},   {{}, "bmp", 2},  {{}, "BMP", 2},  {{}, "dic", 3},  {{}, "DIC", 3},
        {{}, "EXE", 4},   {{}, "hlp", 5},   {{}, "HLP", 5},  {{}, "doc", 6},  {{}, "DOC", 6},  {{}, "xls", 6},
        {{}, "XLS", 6},   {{}, "pdf", 7},   {{}, "PDF", 7},  {{}, "jpg", 8},  {{}, "JPG", 8},  {{}, "dll", 4},
        {{}, "txt", 9},   {{}, "TXT", 9},   {{}, "iso", 10}, {{}, "ISO", 10}, {{}, "save", 12}, {{}, "SAVE", 12},
        {{}, "mp3", 13},  {{}, "MP3", 13},  {{}, "mp2", 13}, {{}, "MP2", 13}, {{}, "m2a", 13}, {{}, "M2A", 13},
        {{}, "aac", 13},  {{}, "AAC", 13},  {{}, "vob", 13}, {{}, "VOB", 13}, {{}, "pps", 14}, {{}, "PPS", 14},
        {{}, "png", 15},  {{}, "PNG", 15},
        {{}, "Txt", 0},   {{}, "txt.bak", 0}, {{}, "old/data.bmp", 0}, {{}, "sav", 0}, {{}, "jpeg", 0},
        {{}, "tx", 0},    {{}, "txtx", 0},  {{}, "wav", 0},
    };
    for (const Case& c : cases) {
        // Rows with no bytes pass the data() of an empty vector, which may be null, together with
        // size 0, so the classifier must test the size before it reads.
        const std::uint8_t got = classify_content(c.first.data(), c.first.size(), c.extension);
        // The unary plus promotes the 8-bit values to int; without it a failure would print them
        // as characters.
        EXPECT_EQ(+got, +c.type) << c.first.size() << " bytes, extension \"" << c.extension << '"';
    }
}

// The profile table against the model's own, written separately from the type list.
TEST(ClassifyContent, ProfileOfEveryType) {
    // The 8-bit counter ends the loop only while kContentTypeCount is at most 255; a larger count
    // would make it wrap to 0 and run on.
    for (std::uint8_t type = 0; type < kContentTypeCount; ++type) {
        const CodingProfile& got = kContentTypes[type].profile;
        const reference::Profile want = reference::profile_of(type);
        SCOPED_TRACE(testing::Message() << "type " << +type << kContentTypes[type].display_name);
        EXPECT_EQ(got.prev_shift, want.prev_shift);
        EXPECT_EQ(got.prev2_shift, want.prev2_shift);
        EXPECT_EQ(got.flag_coding, want.flag_coding);
        // Compared by number, so reordering the filter enumerators breaks the match with the
        // model.
        EXPECT_EQ(static_cast<int>(got.filter), want.filter);
        // The stride is compared only for filter numbers from 2 up; below that the two tables may
        // hold different strides.
        if (want.filter >= 2) {
            EXPECT_EQ(got.delta_stride, want.delta_stride);
        }
    }
}

}  // namespace
}  // namespace qvr
