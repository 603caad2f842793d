// Owning wrappers for GLib and GObject handles, so that no reference is counted by hand. Only
// GLib is needed here, so that the GLib tools (tools/dev-backend) share them; the toolkit's own
// handles have their wrappers in glib_ptr.hpp. The portable shell uses no GLib.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>
#include <utility>

namespace vorblin::shell {

// A strong reference to a GObject: copying takes another reference, destruction drops one.
template <class T> class GRef {
public:
    GRef() = default;
    // Takes over a reference the caller owns ("transfer full").
    static GRef adopt(T* object) noexcept
    {
        GRef ref;
        ref.object_ = object;
        return ref;
    }
    // Takes a new reference of its own ("transfer none").
    static GRef retain(T* object) noexcept
    {
        if (object)
            g_object_ref(object);
        return adopt(object);
    }
    GRef(const GRef& other) noexcept : object_(other.object_)
    {
        if (object_)
            g_object_ref(object_);
    }
    GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) { }
    GRef& operator=(GRef other) noexcept
    {
        std::swap(object_, other.object_);
        return *this;
    }
    ~GRef() { reset(); }

    T* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    void reset() noexcept
    {
        if (auto* object = std::exchange(object_, nullptr))
            g_object_unref(object);
    }
    // Gives the reference away on purpose, for the rare case where dropping it is unsafe.
    T* leak() noexcept { return std::exchange(object_, nullptr); }

private:
    T* object_ = nullptr;
};

// A deleter that calls a C free function, for boxed and plain GLib types.
template <auto Free> struct FreeWith {
    template <class T> void operator()(T* pointer) const noexcept { Free(pointer); }
};

using GErrorPtr = std::unique_ptr<GError, FreeWith<g_error_free>>;
using GBytesPtr = std::unique_ptr<GBytes, FreeWith<g_bytes_unref>>;
using GCharPtr = std::unique_ptr<char, FreeWith<g_free>>;
using GUriPtr = std::unique_ptr<GUri, FreeWith<g_uri_unref>>;

// A GError out-parameter that frees whatever the callee put there.
class ErrorOut {
public:
    ErrorOut() = default;
    ErrorOut(const ErrorOut&) = delete;
    ErrorOut& operator=(const ErrorOut&) = delete;
    ~ErrorOut() { g_clear_error(&error_); }
    GError** out() noexcept { return &error_; }
    GError* get() const noexcept { return error_; }
    explicit operator bool() const noexcept { return error_ != nullptr; }
    std::string message() const { return error_ && error_->message ? error_->message : ""; }

private:
    GError* error_ = nullptr;
};

// A GLib source id that is removed when the holder goes.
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

}  // namespace vorblin::shell
