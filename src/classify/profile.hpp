// profile.hpp - content types and the coding profile each one selects
#pragma once

#include <cstdint>

namespace qvr {

inline constexpr std::uint32_t kContentTypeCount = 24;

enum class Filter : std::uint32_t {
    none = 0,
    call_address = 1,  // x86 call/jump operands made block-absolute
    delta_bitmap = 2,  // per-channel delta; 2 and 3 behave the same
    delta_audio = 3,
};

// How a run forms contexts, codes tokens and filters blocks; fixed for the whole file.
struct CodingProfile {
    std::uint32_t prev_shift = 0;   // 0 or 4: shift of the byte before the position
    std::uint32_t prev2_shift = 8;  // 8 or 4: shift of the byte two before (8 drops it)
    bool flag_coding = false;       // literal/phrase flag, else one joint alphabet
    Filter filter = Filter::none;
    std::uint8_t delta_stride = 1;  // 1..8 interleaved channels; read only by the delta filter
};

struct ContentType {
    // As the command line prints it: one blank, then the name. The name alone is display_name + 1.
    const char* display_name;
    CodingProfile profile;
};

// Indexed by the content type code stored in the stream header.
inline constexpr ContentType kContentTypes[kContentTypeCount] = {
    {" Default", {0, 8, false, Filter::none, 1}},
    {" LOG file", {0, 8, false, Filter::none, 1}},
    {" IMAGE BMP", {4, 4, false, Filter::delta_bitmap, 1}},
    {" Dictionary", {0, 8, false, Filter::none, 1}},
    {" EXE file", {0, 8, true, Filter::call_address, 1}},
    {" Help file", {0, 8, false, Filter::none, 1}},
    {" DOC file", {0, 8, true, Filter::none, 1}},
    {" Acrobat Reader", {0, 8, true, Filter::none, 1}},
    {" IMAGE JPEG", {0, 8, true, Filter::none, 1}},
    {" Text", {0, 8, false, Filter::none, 1}},
    {" ISO image", {0, 8, false, Filter::none, 1}},
    {" Wave Audio", {0, 8, true, Filter::none, 1}},
    {" Save game", {0, 8, false, Filter::none, 1}},
    {" mpeg stream", {0, 8, true, Filter::none, 1}},
    {" pps file", {0, 8, true, Filter::none, 1}},
    {" png file", {0, 8, true, Filter::none, 1}},
    {" Wave Audio - stereo - 16 bit", {4, 4, true, Filter::delta_audio, 4}},
    {" Wave Audio - mono - 16 bit", {4, 4, true, Filter::delta_audio, 2}},
    {" Wave Audio - stereo - 8 bit", {4, 4, true, Filter::delta_audio, 2}},
    {" Wave Audio - mono - 8 bit", {4, 4, true, Filter::delta_audio, 1}},
    {" Wave Audio - stereo HQ - 24 bit", {4, 4, true, Filter::delta_audio, 6}},
    {" Wave Audio - mono HQ - 24 bit", {4, 4, true, Filter::delta_audio, 3}},
    {" Wave Audio - stereo HQ - 32 bit", {4, 4, true, Filter::delta_audio, 8}},
    {" Wave Audio - mono HQ - 32 bit", {4, 4, true, Filter::delta_audio, 4}},
};

// The plain name is taken as display_name + 1, which holds only while every display name starts
// with its one blank.
constexpr bool display_names_start_with_one_blank() {
    for (const ContentType& t : kContentTypes)
        if (t.display_name[0] != ' ' || t.display_name[1] == ' ' || t.display_name[1] == '\0')
            return false;
    return true;
}
static_assert(display_names_start_with_one_blank());

}  // namespace qvr
