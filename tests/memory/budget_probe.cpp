// budget_probe.cpp - one file call, on one thread, with the least memory budget the library
// accepts for it; prints the process's peak resident memory beside that budget.
//
//   qvr_budget_probe c MODE IN OUT     compress
//   qvr_budget_probe d IN OUT          restore
//
// Prints "<peak bytes> <budget bytes> <status>"; exits 0 when the call succeeded.
#include <qvr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "container/block_loops.hpp"
#include "container/stream_header.hpp"

namespace {

// The most memory the process has held, from the kernel's own count.
unsigned long long peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    unsigned long long kib = 0;
    while (status >> key) {
        if (key == "VmHWM:" && status >> kib)
            return kib * 1024;
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool compress = argc == 5 && std::strcmp(argv[1], "c") == 0;
    if (!compress && !(argc == 4 && std::strcmp(argv[1], "d") == 0)) {
        std::fprintf(stderr, "usage: qvr_budget_probe c MODE IN OUT | d IN OUT\n");
        return 2;
    }
    qvr_context* ctx = qvr_create();
    qvr_set_threads(ctx, 1);
    std::uint64_t budget = 0;
    qvr_status status;
    if (compress) {
        const int mode = std::atoi(argv[2]);
        struct stat st {};
        if (::stat(argv[3], &st) != 0)
            return 2;
        budget = qvr::compress_memory(qvr::block_size_for(mode, static_cast<std::uint64_t>(st.st_size)), 1, 1);
        qvr_set_mode(ctx, mode);
        qvr_set_memory_budget(ctx, budget);
        status = qvr_compress_file(ctx, argv[3], argv[4]);
    } else {
        qvr_header header{};
        if (qvr_read_header_file(ctx, argv[2], &header) != QVR_OK)
            return 2;
        budget = qvr::decoder_memory(qvr::block_size_for(header.mode, header.uncompressed_size));
        qvr_set_memory_budget(ctx, budget);
        status = qvr_decompress_file(ctx, argv[2], argv[3]);
    }
    std::printf("%llu %llu %d\n", peak_resident_bytes(), static_cast<unsigned long long>(budget), status);
    if (status != QVR_OK)
        std::fprintf(stderr, "%s\n", qvr_message(ctx));
    qvr_free(ctx);
    return status == QVR_OK ? 0 : 1;
}
