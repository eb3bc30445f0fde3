// main.cpp - qvr's entry point: the run, and removing a partial output when the process is killed
#include <climits>
#include <initializer_list>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "run.hpp"

namespace {

// The one piece of process-wide state: what a fatal signal must clean up. Written only while the
// signals are blocked (see OutputWatch), read by the handler.
char partial_output[PATH_MAX];
volatile std::sig_atomic_t has_partial_output = 0;

void remove_partial_output(int signal_number) {
    if (has_partial_output)
        ::unlink(partial_output);
    // End the process by the same signal, so the caller sees how it died.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void watch_incomplete(const char* path) {
    if (std::strlen(path) >= sizeof partial_output)
        return;  // cannot be held; such a file is left behind if the process is killed
    std::strcpy(partial_output, path);
    has_partial_output = 1;
}

void watch_settled() { has_partial_output = 0; }

void install_handlers() {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        if (old.sa_handler == SIG_IGN)
            continue;  // started ignoring it (nohup, a background job): keep ignoring it
        struct sigaction action {};
        action.sa_handler = remove_partial_output;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    install_handlers();
    qvr::OutputWatch watch;
    watch.incomplete = watch_incomplete;
    watch.settled = watch_settled;
    return qvr::run_main(argc, argv, stdout, stderr, watch);
}
