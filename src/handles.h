// Small owners for Windows handles: each closes its handle on every path out.
#pragma once

#include <windows.h>

#include <utility>

// Holds one Windows handle and closes it when the owner is destroyed, refilled or emptied. The
// Traits type supplies the value that means "no handle" and the call that closes a real one, so
// one template serves handles that differ in both. Ownership moves but is never copied, which
// keeps two owners from closing the same handle.
template <typename H, typename Traits>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(H h) : h_(h) {}
    ~UniqueHandle() { reset(); }

    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    // The source is left with the invalid value, so its destructor closes nothing.
    UniqueHandle(UniqueHandle&& other) noexcept : h_(std::exchange(other.h_, Traits::invalid())) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        // Without this test, moving an owner into itself would close the handle it is meant to
        // keep.
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, Traits::invalid());
        }
        return *this;
    }

    H get() const { return h_; }
    explicit operator bool() const { return h_ != Traits::invalid(); }

    // For out-parameters of Win32 calls: releases the current handle first.
    H* put()
    {
        // The slot is invalid before the call fills it, so a call that fails without writing
        // leaves an empty owner.
        reset();
        return &h_;
    }

    void reset(H h = Traits::invalid())
    {
        if (h_ != Traits::invalid()) Traits::close(h_);
        h_ = h;
    }

private:
    H h_ = Traits::invalid();
};

struct RegKeyTraits {
    static HKEY invalid() { return nullptr; }
    static void close(HKEY h) { RegCloseKey(h); }
};
struct FontTraits {
    static HFONT invalid() { return nullptr; }
    static void close(HFONT h) { DeleteObject(h); }
};
// CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so that value stands for empty
// here.
struct KernelHandleTraits {
    static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) { CloseHandle(h); }
};

struct KernelObjectTraits {  // process, thread and token handles: null when absent
    static HANDLE invalid() { return nullptr; }
    static void close(HANDLE h) { CloseHandle(h); }
};

struct ModuleTraits {
    static HMODULE invalid() { return nullptr; }
    static void close(HMODULE h) { FreeLibrary(h); }
};

struct FindTraits {
    static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) { FindClose(h); }
};

using UniqueKey = UniqueHandle<HKEY, RegKeyTraits>;
using UniqueFont = UniqueHandle<HFONT, FontTraits>;
using UniqueFile = UniqueHandle<HANDLE, KernelHandleTraits>;
using UniqueKernelObject = UniqueHandle<HANDLE, KernelObjectTraits>;
using UniqueFind = UniqueHandle<HANDLE, FindTraits>;
using UniqueModule = UniqueHandle<HMODULE, ModuleTraits>;
