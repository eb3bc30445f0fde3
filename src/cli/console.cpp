// console.cpp - the progress line
#include "console.hpp"

namespace cli {

namespace {
constexpr auto kQuietStart = std::chrono::milliseconds(1000);
constexpr auto kRedrawEvery = std::chrono::milliseconds(250);
}  // namespace

ProgressLine::ProgressLine(std::FILE* err, bool enabled)
    : err_(err), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

void ProgressLine::update(std::uint64_t done, std::uint64_t total) {
    if (!enabled_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < kQuietStart || (shown_ && now - last_draw_ < kRedrawEvery))
        return;
    last_draw_ = now;
    shown_ = true;
    const double percent = total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
    std::fprintf(err_, "\r\033[Kqvr: %5.1f%%  %llu of %llu MB", percent,
                 static_cast<unsigned long long>(done / 1000000), static_cast<unsigned long long>(total / 1000000));
    std::fflush(err_);
}

void ProgressLine::erase() {
    if (!shown_)
        return;
    shown_ = false;
    std::fputs("\r\033[K", err_);
    std::fflush(err_);
}

}  // namespace cli
