// main.cpp - the qvr command: arguments, console text, and one call into the library
#include <qvr.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "console.hpp"
#include "../platform/process.hpp"

namespace {

// ---- Settings from the machine ---------------------------------------------------------------

// QVR_THREADS, when set to a positive number, fixes the count of blocks coded at once (and with 1
// keeps a restore's writing on its thread); otherwise the library takes every CPU the process may
// use.
unsigned threads_from_environment() {
    const char* text = std::getenv("QVR_THREADS");
    if (text == nullptr)
        return 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value == 0 || value > 1024)
        return 0;
    return static_cast<unsigned>(value);
}

// ---- The run ---------------------------------------------------------------------------------

// The summary's speed: uncompressed KiB per second, truncated, 0 when no tick elapsed; the low
// 32 bits of the 64-bit truncation are what gets printed.
std::int32_t summary_speed(std::uint64_t uncompressed_size, float seconds) {
    const float speed = static_cast<float>(uncompressed_size) / seconds * 0.0009765625f;
    // No tick elapsed gives a quotient that is not finite; print 0 rather than convert it.
    if (!std::isfinite(speed))
        return 0;
    // Far beyond any real speed, but a float-to-integer conversion out of range is undefined.
    if (speed >= 9.2e18f || speed <= -9.2e18f)
        return 0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(speed)));
}

struct ProgressState {
    qvr_context* ctx;
    cli::ProgressLine* line;
    std::FILE* out;
    bool named = false;
};

// The first call comes as soon as the content type is known: its name is printed then, before
// the work, as it always has been.
int on_progress(void* user, std::uint64_t done, std::uint64_t total) {
    auto& state = *static_cast<ProgressState*>(user);
    if (!state.named) {
        state.named = true;
        std::fprintf(state.out, "%s\n", qvr_content_type_display_name(qvr_result_content_type(state.ctx)));
        std::fflush(state.out);
    }
    state.line->update(done, total);
    return 0;
}

int run(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    const cli::Command cmd = cli::parse_command_line(static_cast<int>(argv.size()), argv.data());
    if (cmd.kind == cli::Command::Kind::usage) {
        std::printf("%s\n", cli::kUsageText);
        return 1;
    }
    const bool compress = cmd.kind == cli::Command::Kind::compress;

    const auto start = std::chrono::steady_clock::now();
    std::printf("%s\n", cli::kBanner);
    std::fflush(stdout);

    qvr_context* ctx = qvr_create();
    if (ctx == nullptr) {
        std::fprintf(stderr, "qvr: %s: out of memory\n", compress ? cmd.input : cmd.output);
        return 1;
    }
    cli::ProgressLine line(stderr, qvr::platform::is_terminal(stderr));
    ProgressState progress{ctx, &line, stdout};
    qvr_set_progress(ctx, on_progress, &progress);
    qvr_set_output_watch(ctx, qvr::platform::watch_output, nullptr);
    qvr_set_memory_budget(ctx, qvr::platform::memory_budget());
    qvr_set_threads(ctx, threads_from_environment());
    qvr_status status;
    if (compress) {
        qvr_set_mode(ctx, cmd.mode);
        status = qvr_compress_file(ctx, cmd.input, cmd.output);
    } else {
        status = qvr_decompress_file(ctx, cmd.input, cmd.output);
    }
    line.erase();

    int exit_status = 0;
    switch (status) {
    case QVR_OK: {
        const auto ticks = static_cast<std::int32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        const float seconds = static_cast<float>(ticks) * 0.001f;
        // Sizes as 64-bit values: long is 32 bits on 32-bit systems and on Windows, where a file of
        // 2 GiB or more printed a negative size.
        std::printf("%s (%lld) to %s (%lld) in %1.2f s. %dKB/s.\n", cmd.input,
                    static_cast<long long>(qvr_result_bytes_in(ctx)), cmd.output,
                    static_cast<long long>(qvr_result_bytes_out(ctx)), static_cast<double>(seconds),
                    summary_speed(qvr_result_uncompressed_size(ctx), seconds));
        break;
    }
    case QVR_ERROR_NO_MEMORY:
        std::printf("no memory\n");
        exit_status = 1;
        break;
    case QVR_ERROR_OPEN_INPUT:
    case QVR_ERROR_OPEN_OUTPUT:
        // As perror prints it: the name as typed and the system's reason.
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", qvr_message(ctx));
        exit_status = 1;
        break;
    default:
        std::fprintf(stderr, "qvr: %s\n", qvr_message(ctx));
        exit_status = 1;
        break;
    }
    qvr_free(ctx);
    return exit_status;
}

}  // namespace

int main(int argc, char** argv) {
    qvr::platform::prepare_process();
    return run(qvr::platform::arguments(argc, argv));
}
