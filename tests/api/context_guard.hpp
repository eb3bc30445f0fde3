// context_guard.hpp - a qvr_context freed at the end of its scope, for the tests of the C interface
#pragma once

#include <qvr.h>

namespace qvr::testing {

struct Context {
    Context() : ctx(qvr_create()) {}
    ~Context() { qvr_free(ctx); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    operator qvr_context*() const { return ctx; }
    qvr_context* ctx;
};

}  // namespace qvr::testing
