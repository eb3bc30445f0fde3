// _qvr.cpp - the CPython binding of libqvr: one-shot calls on bytes, and incremental compressor and
// decompressor objects over the library's push streams.
//
// Every call into the library that codes data runs with the GIL released, so other Python threads
// go on meanwhile and several threads compress at once on their own contexts. A compressor or
// decompressor object holds a lock of its own: two threads that use the same object take turns
// instead of corrupting its pending input.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "qvr.h"

namespace {

PyObject* qvr_error = nullptr;  // qvr.QvrError, set once at module creation

// Raises QvrError(text) with .status and .message. Steals nothing; returns null.
PyObject* raise_text(qvr_status status, PyObject* text) {
    PyObject* exc = PyObject_CallOneArg(qvr_error, text);
    if (exc == nullptr)
        return nullptr;
    PyObject* code = PyLong_FromLong(static_cast<long>(status));
    if (code != nullptr && PyObject_SetAttrString(exc, "status", code) == 0 &&
        PyObject_SetAttrString(exc, "message", text) == 0)
        PyErr_SetObject(qvr_error, exc);
    Py_XDECREF(code);
    Py_DECREF(exc);
    return nullptr;
}

// Raises the context's failure: its message, or the status's fixed text when the context has none
// (or there is no context).
PyObject* raise_status(qvr_status status, const qvr_context* ctx) {
    const char* message = ctx != nullptr ? qvr_message(ctx) : "";
    if (message == nullptr || message[0] == '\0')
        message = qvr_status_text(status);
    PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "replace");
    if (text == nullptr)
        return nullptr;
    raise_text(status, text);
    Py_DECREF(text);
    return nullptr;
}

// Owns a context for the length of a one-shot call.
struct Context {
    qvr_context* ctx = qvr_create();
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() { qvr_free(ctx); }
};

// Sets the context's name from a str, bytes or os.PathLike object (None: no name). Compressing, its
// extension takes part in detection; restoring, it stands for the data in messages.
bool apply_name(qvr_context* ctx, PyObject* name) {
    if (name == nullptr || name == Py_None)
        return true;
    PyObject* path = nullptr;
    if (!PyUnicode_FSDecoder(name, &path))
        return false;
    const char* utf8 = PyUnicode_AsUTF8(path);
    if (utf8 != nullptr)
        qvr_set_name(ctx, utf8);
    Py_DECREF(path);
    return utf8 != nullptr;
}

// Applies the keyword settings shared by compress() and Compressor(). content_type and name may
// be None. Returns false with an exception set.
bool apply_settings(qvr_context* ctx, int mode, PyObject* content_type, PyObject* name, unsigned long long budget) {
    if (mode < 1 || mode > 10) {
        PyErr_Format(PyExc_ValueError, "mode must be 1..10, not %d", mode);
        return false;
    }
    qvr_set_mode(ctx, mode);
    if (content_type != nullptr && content_type != Py_None) {
        const long type = PyLong_AsLong(content_type);
        if (type == -1 && PyErr_Occurred())
            return false;
        if (type < 0 || type >= QVR_CONTENT_TYPE_COUNT) {
            PyErr_Format(PyExc_ValueError, "content_type must be 0..%d or None, not %ld", QVR_CONTENT_TYPE_COUNT - 1,
                         type);
            return false;
        }
        qvr_set_content_type(ctx, static_cast<int>(type));
    }
    if (!apply_name(ctx, name))
        return false;
    qvr_set_memory_budget(ctx, budget);
    return true;
}

using NextFn = qvr_status (*)(qvr_context*, qvr_in*, qvr_out*, int*);

// Runs `next` over src[*consumed, size) into a new bytes object, growing it while the stream has
// more to give, up to max_length bytes (negative: no limit). Stops when the stream has ended, when
// the output reached max_length, or when the library wants more input. Returns the bytes (new
// reference) or null with QvrError set (and `failed`); *consumed advances over what the library
// took, and `stream_ended` turns true at the end of the stream.
PyObject* pump(qvr_context* ctx, bool& stream_ended, bool& failed, NextFn next, const uint8_t* src, size_t size,
               size_t* consumed, Py_ssize_t max_length) {
    constexpr Py_ssize_t first_size = 64 * 1024;
    Py_ssize_t capacity = first_size;
    if (max_length >= 0 && max_length < capacity)
        capacity = max_length;
    PyObject* out = PyBytes_FromStringAndSize(nullptr, capacity);
    if (out == nullptr)
        return nullptr;
    size_t used = 0;
    while (!stream_ended) {
        qvr_in in{src, size, *consumed};
        qvr_out o{PyBytes_AS_STRING(out), static_cast<size_t>(capacity), used};
        int ended = 0;
        qvr_status status;
        Py_BEGIN_ALLOW_THREADS
        status = next(ctx, &in, &o, &ended);
        Py_END_ALLOW_THREADS
        const bool progress = in.pos != *consumed || o.pos != used;
        *consumed = in.pos;
        used = o.pos;
        if (status != QVR_OK) {
            failed = true;
            Py_DECREF(out);
            return raise_status(status, ctx);
        }
        if (ended != 0) {
            stream_ended = true;
            break;
        }
        if (used < static_cast<size_t>(capacity)) {
            // Room was left: the library has used up the input, or can do nothing more with it.
            if (*consumed == size || !progress)
                break;
            continue;
        }
        if (max_length >= 0 && capacity >= max_length)
            break;
        Py_ssize_t grown = capacity <= PY_SSIZE_T_MAX / 2 ? capacity * 2 : PY_SSIZE_T_MAX;
        if (max_length >= 0 && grown > max_length)
            grown = max_length;
        if (_PyBytes_Resize(&out, grown) < 0)
            return nullptr;
        capacity = grown;
    }
    if (static_cast<Py_ssize_t>(used) != capacity && _PyBytes_Resize(&out, static_cast<Py_ssize_t>(used)) < 0)
        return nullptr;
    return out;
}

// ---- One-shot calls ----------------------------------------------------------------------------

PyObject* py_compress(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"data", "mode", "content_type", "name", "threads", "memory_budget", nullptr};
    Py_buffer data;
    int mode = 1;
    PyObject* content_type = Py_None;
    PyObject* name = Py_None;
    unsigned int threads = 0;
    unsigned long long budget = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|i$OOIK:compress", const_cast<char**>(keywords), &data, &mode,
                                     &content_type, &name, &threads, &budget))
        return nullptr;
    PyObject* result = nullptr;
    Context c;
    if (c.ctx == nullptr) {
        PyErr_NoMemory();
    } else if (apply_settings(c.ctx, mode, content_type, name, budget)) {
        qvr_set_threads(c.ctx, threads);
        const size_t bound = qvr_compress_bound(static_cast<uint64_t>(data.len), mode);
        if (bound == 0 || bound > static_cast<size_t>(PY_SSIZE_T_MAX)) {
            PyErr_SetString(PyExc_OverflowError, "data too large to compress in memory");
        } else if ((result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bound))) != nullptr) {
            size_t written = 0;
            qvr_status status;
            Py_BEGIN_ALLOW_THREADS
            status = qvr_compress_buffer(c.ctx, data.buf, static_cast<size_t>(data.len), PyBytes_AS_STRING(result),
                                         bound, &written);
            Py_END_ALLOW_THREADS
            if (status != QVR_OK) {
                Py_CLEAR(result);
                raise_status(status, c.ctx);
            } else if (_PyBytes_Resize(&result, static_cast<Py_ssize_t>(written)) < 0) {
                result = nullptr;
            }
        }
    }
    PyBuffer_Release(&data);
    return result;
}

// Up to this size the header's claim is taken at its word and the result allocated whole; above it,
// the result grows with what the body really gives, so that a damaged or hostile header claiming
// gigabytes costs only what its body decodes to.
constexpr uint64_t kTrustedClaim = 64u << 20;

// Restores a stream whose header claims more than kTrustedClaim through the push interface.
PyObject* decompress_growing(qvr_context* ctx, const Py_buffer& data, PyObject* name, unsigned long long budget) {
    qvr_set_memory_budget(ctx, budget);
    qvr_status status = qvr_decompress_begin(ctx);
    if (status != QVR_OK)
        return raise_status(status, ctx);
    bool ended = false;
    bool failed = false;
    size_t consumed = 0;
    PyObject* result = pump(ctx, ended, failed, qvr_decompress_next, static_cast<const uint8_t*>(data.buf),
                            static_cast<size_t>(data.len), &consumed, -1);
    if (result == nullptr || ended)
        return result;
    // The whole input was given and the stream wants more: it is cut short (the push interface
    // cannot tell an end of input from a pause; here the buffer is all there is). Worded as the
    // buffer call words it.
    Py_DECREF(result);
    qvr_stream_reset(ctx);
    PyObject* subject = nullptr;
    if (name != Py_None && !PyUnicode_FSDecoder(name, &subject))
        return nullptr;
    if (subject == nullptr && (subject = PyUnicode_FromString("memory")) == nullptr)
        return nullptr;
    PyObject* text = PyUnicode_FromFormat("%U: compressed data is truncated: the body ends before the last block",
                                          subject);
    Py_DECREF(subject);
    if (text != nullptr) {
        raise_text(QVR_ERROR_TRUNCATED, text);
        Py_DECREF(text);
    }
    return nullptr;
}

PyObject* py_decompress(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"data", "name", "memory_budget", nullptr};
    Py_buffer data;
    PyObject* name = Py_None;
    unsigned long long budget = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|$OK:decompress", const_cast<char**>(keywords), &data, &name,
                                     &budget))
        return nullptr;
    PyObject* result = nullptr;
    Context c;
    qvr_header header{};
    const qvr_status head = qvr_read_header(data.buf, static_cast<size_t>(data.len), &header);
    if (c.ctx == nullptr) {
        PyErr_NoMemory();
    } else if (!apply_name(c.ctx, name)) {
    } else if (head != QVR_OK) {
        // The buffer call gives the same status, with the context's message.
        size_t none = 0;
        raise_status(qvr_decompress_buffer(c.ctx, data.buf, static_cast<size_t>(data.len), nullptr, 0, &none), c.ctx);
    } else if (header.uncompressed_size > kTrustedClaim) {
        result = decompress_growing(c.ctx, data, name, budget);
    } else if ((result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(header.uncompressed_size))) !=
               nullptr) {
        qvr_set_memory_budget(c.ctx, budget);
        size_t written = 0;
        qvr_status status;
        Py_BEGIN_ALLOW_THREADS
        status = qvr_decompress_buffer(c.ctx, data.buf, static_cast<size_t>(data.len), PyBytes_AS_STRING(result),
                                       static_cast<size_t>(header.uncompressed_size), &written);
        Py_END_ALLOW_THREADS
        if (status != QVR_OK) {
            Py_CLEAR(result);
            raise_status(status, c.ctx);
        }
    }
    PyBuffer_Release(&data);
    return result;
}

// Returns (uncompressed_size, content_type, content_type_name, mode); the package wraps it.
PyObject* py_read_header(PyObject*, PyObject* arg) {
    Py_buffer data;
    if (PyObject_GetBuffer(arg, &data, PyBUF_SIMPLE) < 0)
        return nullptr;
    qvr_header header{};
    const qvr_status status = qvr_read_header(data.buf, static_cast<size_t>(data.len), &header);
    if (status != QVR_OK) {
        // The buffer call on a header it refuses fails the same way, and words the reason.
        Context c;
        size_t none = 0;
        if (c.ctx == nullptr)
            PyErr_NoMemory();
        else
            raise_status(qvr_decompress_buffer(c.ctx, data.buf, static_cast<size_t>(data.len), nullptr, 0, &none),
                         c.ctx);
        PyBuffer_Release(&data);
        return nullptr;
    }
    PyBuffer_Release(&data);
    const char* name = header.content_type_name != nullptr ? header.content_type_name : "";
    return Py_BuildValue("(Kisi)", static_cast<unsigned long long>(header.uncompressed_size), header.content_type,
                         name, header.mode);
}

PyObject* py_content_type_name(PyObject*, PyObject* arg) {
    const long type = PyLong_AsLong(arg);
    if (type == -1 && PyErr_Occurred())
        return nullptr;
    const char* name = type >= 0 && type < QVR_CONTENT_TYPE_COUNT ? qvr_content_type_name(static_cast<int>(type))
                                                                  : nullptr;
    if (name == nullptr) {
        PyErr_Format(PyExc_ValueError, "content type must be 0..%d, not %ld", QVR_CONTENT_TYPE_COUNT - 1, type);
        return nullptr;
    }
    return PyUnicode_FromString(name);
}

PyObject* py_status_text(PyObject*, PyObject* arg) {
    const long status = PyLong_AsLong(arg);
    if (status == -1 && PyErr_Occurred())
        return nullptr;
    return PyUnicode_FromString(qvr_status_text(static_cast<qvr_status>(status)));
}

// ---- Push streams ------------------------------------------------------------------------------

// What the compressor and the decompressor objects share: a context with one stream in progress,
// the lock that serialises their methods, and where the stream stands.
struct StreamObject {
    PyObject_HEAD
    qvr_context* ctx;
    PyThread_type_lock lock;
    bool ended;   // the stream has been written whole
    bool failed;  // a call failed: the stream is over
};

// Takes the object's lock, letting other threads run while it waits.
void acquire(StreamObject* self) {
    if (!PyThread_acquire_lock(self->lock, 0)) {
        Py_BEGIN_ALLOW_THREADS
        PyThread_acquire_lock(self->lock, 1);
        Py_END_ALLOW_THREADS
    }
}

struct Held {
    StreamObject* self;
    explicit Held(StreamObject* s) : self(s) { acquire(s); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { PyThread_release_lock(self->lock); }
};

bool init_stream(StreamObject* self) {
    self->ctx = qvr_create();
    self->lock = PyThread_allocate_lock();
    self->ended = false;
    self->failed = false;
    if (self->ctx == nullptr || self->lock == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

void stream_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<StreamObject*>(obj);
    qvr_free(self->ctx);
    if (self->lock != nullptr)
        PyThread_free_lock(self->lock);
    PyTypeObject* type = Py_TYPE(obj);
    type->tp_free(obj);
    Py_DECREF(type);
}

// ---- Compressor --------------------------------------------------------------------------------

struct Compressor {
    StreamObject base;
    uint64_t size;   // declared uncompressed size
    uint64_t given;  // bytes taken so far
};

PyObject* compressor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"size", "mode", "content_type", "name", "memory_budget", nullptr};
    unsigned long long size = 0;
    int mode = 1;
    PyObject* content_type = Py_None;
    PyObject* name = Py_None;
    unsigned long long budget = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "K|i$OOK:Compressor", const_cast<char**>(keywords), &size, &mode,
                                     &content_type, &name, &budget))
        return nullptr;
    auto* self = reinterpret_cast<Compressor*>(type->tp_alloc(type, 0));
    if (self == nullptr)
        return nullptr;
    self->size = size;
    self->given = 0;
    if (!init_stream(&self->base) || !apply_settings(self->base.ctx, mode, content_type, name, budget)) {
        Py_DECREF(self);
        return nullptr;
    }
    const qvr_status status = qvr_compress_begin(self->base.ctx, size);
    if (status != QVR_OK) {
        raise_status(status, self->base.ctx);
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(self);
}

bool compressor_usable(const Compressor* self, const char* what) {
    if (self->base.failed)
        PyErr_Format(PyExc_ValueError, "%s: the stream failed earlier", what);
    return !self->base.failed;
}

PyObject* compressor_compress(PyObject* obj, PyObject* arg) {
    auto* self = reinterpret_cast<Compressor*>(obj);
    Py_buffer data;
    if (PyObject_GetBuffer(arg, &data, PyBUF_SIMPLE) < 0)
        return nullptr;
    PyObject* result = nullptr;
    {
        Held held(&self->base);
        const auto n = static_cast<uint64_t>(data.len);
        if (!compressor_usable(self, "compress")) {
        } else if (n > self->size - self->given) {
            PyErr_Format(PyExc_ValueError, "compress: %llu bytes more than the declared size of %llu",
                         static_cast<unsigned long long>(n - (self->size - self->given)),
                         static_cast<unsigned long long>(self->size));
        } else {
            size_t consumed = 0;
            result = pump(self->base.ctx, self->base.ended, self->base.failed, qvr_compress_next,
                          static_cast<const uint8_t*>(data.buf), static_cast<size_t>(data.len), &consumed, -1);
            self->given += consumed;
            if (result != nullptr && consumed != static_cast<size_t>(data.len)) {
                Py_CLEAR(result);
                self->base.failed = true;
                PyErr_SetString(PyExc_RuntimeError, "compress: the library left input it should have taken");
            }
        }
    }
    PyBuffer_Release(&data);
    return result;
}

PyObject* compressor_flush(PyObject* obj, PyObject*) {
    auto* self = reinterpret_cast<Compressor*>(obj);
    Held held(&self->base);
    if (!compressor_usable(self, "flush"))
        return nullptr;
    if (self->given != self->size) {
        PyErr_Format(PyExc_ValueError, "flush: %llu of the declared %llu bytes given",
                     static_cast<unsigned long long>(self->given), static_cast<unsigned long long>(self->size));
        return nullptr;
    }
    size_t consumed = 0;
    return pump(self->base.ctx, self->base.ended, self->base.failed, qvr_compress_next, nullptr, 0, &consumed, -1);
}

PyMethodDef compressor_methods[] = {
    {"compress", compressor_compress, METH_O,
     "compress(data) -> bytes\n\nTakes the next part of the input; returns the compressed bytes ready so far "
     "(often none until a block's worth has been given)."},
    {"flush", compressor_flush, METH_NOARGS,
     "flush() -> bytes\n\nAfter exactly `size` bytes have been given: returns the rest of the compressed stream."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* compressor_remaining(PyObject* obj, void*) {
    auto* self = reinterpret_cast<Compressor*>(obj);
    return PyLong_FromUnsignedLongLong(self->size - self->given);
}

PyGetSetDef compressor_getset[] = {
    {"remaining", compressor_remaining, nullptr, "Bytes still to give before flush().", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot compressor_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(compressor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_methods, compressor_methods},
    {Py_tp_getset, compressor_getset},
    {Py_tp_doc, const_cast<char*>(
                    "Compressor(size, mode=1, *, content_type=None, name=None, memory_budget=0)\n\n"
                    "Compresses a stream of exactly `size` bytes (the header's first field) given in pieces to "
                    "compress(); flush() returns the end. Codes on the calling thread.")},
    {0, nullptr},
};

PyType_Spec compressor_type = {"qvr.Compressor", sizeof(Compressor), 0, Py_TPFLAGS_DEFAULT, compressor_slots};

// ---- Decompressor ------------------------------------------------------------------------------

struct Decompressor {
    StreamObject base;
    std::vector<uint8_t>* pending;  // input given but not yet taken by the library
    PyObject* unused_data;          // bytes after the end of the stream
    bool needs_input;
};

PyObject* decompressor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "memory_budget", nullptr};
    PyObject* name = Py_None;
    unsigned long long budget = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OK:Decompressor", const_cast<char**>(keywords), &name, &budget))
        return nullptr;
    auto* self = reinterpret_cast<Decompressor*>(type->tp_alloc(type, 0));
    if (self == nullptr)
        return nullptr;
    self->needs_input = true;
    self->unused_data = PyBytes_FromStringAndSize(nullptr, 0);
    self->pending = new (std::nothrow) std::vector<uint8_t>();
    if (self->unused_data == nullptr || self->pending == nullptr || !init_stream(&self->base) ||
        !apply_name(self->base.ctx, name)) {
        if (self->pending == nullptr)
            PyErr_NoMemory();
        Py_DECREF(self);
        return nullptr;
    }
    qvr_set_memory_budget(self->base.ctx, budget);
    const qvr_status status = qvr_decompress_begin(self->base.ctx);
    if (status != QVR_OK) {
        raise_status(status, self->base.ctx);
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(self);
}

void decompressor_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<Decompressor*>(obj);
    delete self->pending;
    Py_XDECREF(self->unused_data);
    stream_dealloc(obj);
}

PyObject* decompressor_decompress(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"data", "max_length", nullptr};
    auto* self = reinterpret_cast<Decompressor*>(obj);
    Py_buffer data;
    Py_ssize_t max_length = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|n:decompress", const_cast<char**>(keywords), &data,
                                     &max_length))
        return nullptr;
    PyObject* result = nullptr;
    {
        Held held(&self->base);
        std::vector<uint8_t>& pending = *self->pending;
        if (self->base.ended) {
            PyErr_SetString(PyExc_EOFError, "End of stream already reached");
        } else if (self->base.failed) {
            PyErr_SetString(PyExc_ValueError, "decompress: the stream failed earlier");
        } else {
            // New input is read in place when nothing is pending, else after what is.
            const auto* in = static_cast<const uint8_t*>(data.buf);
            size_t size = static_cast<size_t>(data.len);
            bool appended = false;
            if (!pending.empty()) {
                try {
                    pending.insert(pending.end(), in, in + size);
                } catch (const std::bad_alloc&) {
                    PyBuffer_Release(&data);
                    return PyErr_NoMemory();
                }
                in = pending.data();
                size = pending.size();
                appended = true;
            }
            size_t consumed = 0;
            result = pump(self->base.ctx, self->base.ended, self->base.failed, qvr_decompress_next, in, size,
                          &consumed, max_length);
            if (result != nullptr) {
                const uint8_t* rest = in + consumed;
                const size_t rest_size = size - consumed;
                if (self->base.ended) {
                    PyObject* unused = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(rest),
                                                                 static_cast<Py_ssize_t>(rest_size));
                    if (unused == nullptr) {
                        Py_CLEAR(result);
                    } else {
                        Py_SETREF(self->unused_data, unused);
                    }
                    std::vector<uint8_t>().swap(pending);
                    self->needs_input = false;
                } else {
                    try {
                        if (appended)
                            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
                        else
                            pending.assign(rest, rest + rest_size);
                    } catch (const std::bad_alloc&) {
                        Py_CLEAR(result);
                        PyErr_NoMemory();
                    }
                    // More output may wait inside the library when the limit stopped this call.
                    const bool limited = max_length >= 0 && PyBytes_GET_SIZE(result) >= max_length;
                    self->needs_input = pending.empty() && !limited;
                }
            } else {
                std::vector<uint8_t>().swap(pending);
            }
        }
    }
    PyBuffer_Release(&data);
    return result;
}

PyMethodDef decompressor_methods[] = {
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decompressor_decompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress(data, max_length=-1) -> bytes\n\nTakes the next part of the compressed stream and returns the "
     "restored bytes ready so far, at most max_length of them when it is not negative (the rest of the input "
     "is kept: call again with b'' for more). After the end of the stream, eof is True and unused_data holds "
     "the bytes that followed it."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* decompressor_eof(PyObject* obj, void*) {
    return PyBool_FromLong(reinterpret_cast<StreamObject*>(obj)->ended);
}

PyObject* decompressor_unused(PyObject* obj, void*) {
    auto* self = reinterpret_cast<Decompressor*>(obj);
    return Py_NewRef(self->unused_data);
}

PyObject* decompressor_needs_input(PyObject* obj, void*) {
    return PyBool_FromLong(reinterpret_cast<Decompressor*>(obj)->needs_input);
}

PyObject* decompressor_header_size(PyObject* obj, void*) {
    // The header's claim, once the stream has got that far.
    return PyLong_FromUnsignedLongLong(qvr_result_uncompressed_size(reinterpret_cast<StreamObject*>(obj)->ctx));
}

PyGetSetDef decompressor_getset[] = {
    {"eof", decompressor_eof, nullptr, "True once the end of the stream has been reached.", nullptr},
    {"unused_data", decompressor_unused, nullptr, "Bytes found after the end of the stream.", nullptr},
    {"needs_input", decompressor_needs_input, nullptr,
     "False when decompress() has more output to give without new input (max_length stopped it).", nullptr},
    {"uncompressed_size", decompressor_header_size, nullptr,
     "The size the header claims, once it has been read (0 before).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot decompressor_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(decompressor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(decompressor_dealloc)},
    {Py_tp_methods, decompressor_methods},
    {Py_tp_getset, decompressor_getset},
    {Py_tp_doc, const_cast<char*>("Decompressor(*, name=None, memory_budget=0)\n\n"
                                  "Restores one compressed stream given in pieces to decompress(); `name` "
                                  "stands for the data in error messages.")},
    {0, nullptr},
};

PyType_Spec decompressor_type = {"qvr.Decompressor", sizeof(Decompressor), 0, Py_TPFLAGS_DEFAULT,
                                 decompressor_slots};

// ---- Module ------------------------------------------------------------------------------------

PyMethodDef module_methods[] = {
    {"compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_compress)),
     METH_VARARGS | METH_KEYWORDS,
     "compress(data, mode=1, *, content_type=None, name=None, threads=0, memory_budget=0) -> bytes"},
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_decompress)),
     METH_VARARGS | METH_KEYWORDS, "decompress(data, *, name=None, memory_budget=0) -> bytes\n\n"
     "Restores the stream at the start of data (bytes after it are ignored); `name` stands for the data in "
     "error messages."},
    {"read_header", py_read_header, METH_O,
     "read_header(data) -> (uncompressed_size, content_type, content_type_name, mode)"},
    {"content_type_name", py_content_type_name, METH_O, "content_type_name(n) -> str"},
    {"status_text", py_status_text, METH_O, "status_text(status) -> str"},
    {nullptr, nullptr, 0, nullptr},
};

int add_type(PyObject* module, PyType_Spec* definition, const char* name) {
    PyObject* type = PyType_FromSpec(definition);
    if (type == nullptr)
        return -1;
    const int r = PyModule_AddObjectRef(module, name, type);
    Py_DECREF(type);
    return r;
}

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "qvr._qvr", "The libqvr binding; use the qvr package.", -1,
                          module_methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__qvr(void) {
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr)
        return nullptr;
    // Errors made by Python code (QvrError("text")) have no status: the class attributes stand in.
    PyObject* defaults = Py_BuildValue("{s:O,s:s}", "status", Py_None, "message", "");
    if (defaults != nullptr)
        qvr_error = PyErr_NewExceptionWithDoc("qvr.QvrError",
                                              "A failure reported by libqvr: .status is the library's status "
                                              "number, .message its message.",
                                              PyExc_Exception, defaults);
    Py_XDECREF(defaults);
    if (qvr_error == nullptr || PyModule_AddObjectRef(module, "QvrError", qvr_error) < 0 ||
        add_type(module, &compressor_type, "Compressor") < 0 ||
        add_type(module, &decompressor_type, "Decompressor") < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    struct Constant {
        const char* name;
        long value;
    };
    static const Constant constants[] = {
        {"OK", QVR_OK},
        {"ERROR_ARGUMENT", QVR_ERROR_ARGUMENT},
        {"ERROR_OPEN_INPUT", QVR_ERROR_OPEN_INPUT},
        {"ERROR_OPEN_OUTPUT", QVR_ERROR_OPEN_OUTPUT},
        {"ERROR_SAME_FILE", QVR_ERROR_SAME_FILE},
        {"ERROR_READ", QVR_ERROR_READ},
        {"ERROR_WRITE", QVR_ERROR_WRITE},
        {"ERROR_INPUT_CHANGED", QVR_ERROR_INPUT_CHANGED},
        {"ERROR_NOT_COMPRESSED", QVR_ERROR_NOT_COMPRESSED},
        {"ERROR_TRUNCATED", QVR_ERROR_TRUNCATED},
        {"ERROR_DAMAGED", QVR_ERROR_DAMAGED},
        {"ERROR_NO_MEMORY", QVR_ERROR_NO_MEMORY},
        {"ERROR_OUT_OF_MEMORY", QVR_ERROR_OUT_OF_MEMORY},
        {"ERROR_OUTPUT_TOO_SMALL", QVR_ERROR_OUTPUT_TOO_SMALL},
        {"ERROR_STOPPED", QVR_ERROR_STOPPED},
        {"CONTENT_TYPE_COUNT", QVR_CONTENT_TYPE_COUNT},
        {"LIBRARY_VERSION_NUMBER", static_cast<long>(qvr_version_number())},
    };
    for (const Constant& c : constants)
        if (PyModule_AddIntConstant(module, c.name, c.value) < 0) {
            Py_DECREF(module);
            return nullptr;
        }
    if (PyModule_AddStringConstant(module, "LIBRARY_VERSION", qvr_version_string()) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
