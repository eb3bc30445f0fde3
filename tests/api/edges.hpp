// edges.hpp - what the portable and the POSIX edges of the C interface share: a text compressed
// in memory, and a run whose output's name is switched to the input just before its open
#pragma once

#include <gtest/gtest.h>
#include <qvr.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "api/context_guard.hpp"
#include "cli/cli_harness.hpp"
#include "container/context.hpp"

namespace qvr::edges {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline Bytes packed(const std::string& text, int mode = 1) {
    qvr::testing::Context ctx;
    qvr_set_mode(ctx, mode);
    Bytes out(qvr_compress_bound(text.size(), mode));
    std::size_t size = 0;
    EXPECT_EQ(qvr_compress_buffer(ctx, text.data(), text.size(), out.data(), out.size(), &size), QVR_OK);
    out.resize(size);
    return out;
}

// The output's name switched, between the run's look at it and its open, to a link to the input
// (made by `link(target, name)`): the run must see that the file it opened is the input, and
// leave it whole, compressing and restoring.
inline void expect_output_switched_to_the_input_refused(void (*link)(const fs::path& target, const fs::path& name)) {
    qvr::cli::TempDir dir;
    const std::string text = qvr::cli::filler(300000, 3);
    const Bytes stream = packed(text);
    qvr::cli::write_file(dir.path() / "in.txt", text);
    qvr::cli::write_file(dir.path() / "in.qvr", std::string(stream.begin(), stream.end()));
    for (const bool compress : {true, false}) {
        SCOPED_TRACE(compress ? "compressing" : "restoring");
        const fs::path in = dir.path() / (compress ? "in.txt" : "in.qvr");
        const fs::path out = dir.path() / "out";
        const std::string before = qvr::cli::read_file(in);
        qvr::cli::write_file(out, "an older output");
        qvr::testing::Context ctx;
        static_cast<qvr_context*>(ctx)->before_output_open = [&] {
            fs::remove(out);
            link(in, out);
        };
        const std::string in_arg = support::utf8(in), out_arg = support::utf8(out);
        const qvr_status s = compress ? qvr_compress_file(ctx, in_arg.c_str(), out_arg.c_str())
                                      : qvr_decompress_file(ctx, in_arg.c_str(), out_arg.c_str());
        EXPECT_EQ(s, QVR_ERROR_SAME_FILE) << qvr_message(ctx);
        EXPECT_EQ(qvr::cli::read_file(in), before);
        fs::remove(out);
    }
}

}  // namespace qvr::edges
