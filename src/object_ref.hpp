// Owning handles for GLib and GObject references, so that every early return
// releases what it holds exactly once.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace pimbrel {

// One strong reference to a GObject (or to nothing).
template <typename T>
class ObjectRef {
  public:
    ObjectRef() = default;
    ObjectRef(const ObjectRef &other) : object_{other.object_} {
        if (object_ != nullptr) {
            g_object_ref(object_);
        }
    }
    ObjectRef(ObjectRef &&other) noexcept : object_{std::exchange(other.object_, nullptr)} {}
    ObjectRef &operator=(ObjectRef other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~ObjectRef() { reset(); }

    // Takes over a reference that the caller already owns.
    static ObjectRef adopt(T *object) {
        ObjectRef handle;
        handle.object_ = object;
        return handle;
    }
    // Takes a new reference of its own.
    static ObjectRef take_ref(T *object) {
        if (object != nullptr) {
            g_object_ref(object);
        }
        return adopt(object);
    }

    T *get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void reset() {
        if (auto *object = std::exchange(object_, nullptr)) {
            g_object_unref(object);
        }
    }
    // Hands the reference to a caller that will release it.
    T *release() { return std::exchange(object_, nullptr); }

  private:
    T *object_ = nullptr;
};

struct GFreeDeleter {
    void operator()(void *memory) const { g_free(memory); }
};
// A string that GLib allocated and the caller must free.
using OwnedString = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError *error) const { g_error_free(error); }
};
using OwnedError = std::unique_ptr<GError, GErrorDeleter>;

struct GVariantDeleter {
    void operator()(GVariant *value) const { g_variant_unref(value); }
};
// A GVariant reference of the caller's own (sunk, if it was floating).
using OwnedVariant = std::unique_ptr<GVariant, GVariantDeleter>;

} // namespace pimbrel
