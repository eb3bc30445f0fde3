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
#include <filesystem>
#include <string>
#include <vector>

#include "container/block_loops.hpp"
#include "container/stream_header.hpp"
#include "support/process.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args = qvr::support::program_arguments(argc, argv);
    const bool compress = args.size() == 5 && args[1] == "c";
    if (!compress && !(args.size() == 4 && args[1] == "d")) {
        std::fprintf(stderr, "usage: qvr_budget_probe c MODE IN OUT | d IN OUT\n");
        return 2;
    }
    qvr_context* ctx = qvr_create();
    qvr_set_threads(ctx, 1);
    std::uint64_t budget = 0;
    qvr_status status;
    if (compress) {
        const int mode = std::atoi(args[2].c_str());
        std::error_code missing;
        const std::uintmax_t size = std::filesystem::file_size(qvr::support::from_utf8(args[3]), missing);
        if (missing)
            return 2;
        budget = qvr::compress_memory(qvr::block_size_for(mode, size), 1, 1);
        qvr_set_mode(ctx, mode);
        qvr_set_memory_budget(ctx, budget);
        status = qvr_compress_file(ctx, args[3].c_str(), args[4].c_str());
    } else {
        qvr_header header{};
        if (qvr_read_header_file(ctx, args[2].c_str(), &header) != QVR_OK)
            return 2;
        budget = qvr::decoder_memory(qvr::block_size_for(header.mode, header.uncompressed_size));
        qvr_set_memory_budget(ctx, budget);
        status = qvr_decompress_file(ctx, args[2].c_str(), args[3].c_str());
    }
    std::printf("%llu %llu %d\n", static_cast<unsigned long long>(qvr::support::peak_resident_bytes()),
                static_cast<unsigned long long>(budget), status);
    if (status != QVR_OK)
        std::fprintf(stderr, "%s\n", qvr_message(ctx));
    qvr_free(ctx);
    return status == QVR_OK ? 0 : 1;
}
