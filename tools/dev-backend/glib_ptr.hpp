// Owning wrappers for the GLib, GIO and libsoup objects that the development backend uses, so
// that every reference is dropped exactly once on every path, early returns included.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <memory>
#include <string>
#include <utility>

namespace vorblin::devbackend {

struct GObjectUnref {
    void operator()(gpointer object) const noexcept
    {
        if (object)
            g_object_unref(object);
    }
};
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GUriUnref {
    void operator()(GUri* uri) const noexcept { g_uri_unref(uri); }
};
using GUriPtr = std::unique_ptr<GUri, GUriUnref>;

struct GBytesUnref {
    void operator()(GBytes* bytes) const noexcept { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GMainLoopUnref {
    void operator()(GMainLoop* loop) const noexcept { g_main_loop_unref(loop); }
};
using GMainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopUnref>;

// Collects a GError from a call that takes a GError** and owns it afterwards.
class ErrorSlot {
public:
    GError** out() noexcept { return &error_; }
    explicit operator bool() const noexcept { return error_ != nullptr; }
    std::string message() const { return error_ && error_->message ? error_->message : ""; }
    const GError* get() const noexcept { return error_; }
    ~ErrorSlot()
    {
        if (error_)
            g_error_free(error_);
    }
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;

private:
    GError* error_ = nullptr;
};

// A main-loop source that is removed when its owner goes away.
class SourceId {
public:
    SourceId() = default;
    explicit SourceId(guint id) noexcept : id_(id) { }
    SourceId(SourceId&& other) noexcept : id_(std::exchange(other.id_, 0)) { }
    SourceId& operator=(SourceId&& other) noexcept
    {
        if (this != &other) {
            reset();
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    SourceId(const SourceId&) = delete;
    SourceId& operator=(const SourceId&) = delete;
    ~SourceId() { reset(); }
    void reset() noexcept
    {
        if (id_ != 0)
            g_source_remove(std::exchange(id_, 0));
    }

private:
    guint id_ = 0;
};

}  // namespace vorblin::devbackend
