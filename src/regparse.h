// Registry Editor 5.00 text (a .reg file: UTF-16LE after its byte-order
// mark) read an item at a time: each section and each typed value with the
// line it starts on, checked as it comes. It takes what Windows' reg import
// takes whole, and refuses with the line and the reason whatever Windows would
// import only in part, and every section outside one key.
//
// Memory is bounded: a line of more than kMaxRegLine characters or a value of
// more than kMaxRegValue bytes is refused, and the buffers that hold them grow
// without ending the process when memory runs out (outOfMemory()).
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

// Key and value names compared as Windows compares them.
bool SameText(std::wstring_view a, std::wstring_view b);
// Text as shown in a message: control characters escaped, long text cut.
std::wstring Excerpt(std::wstring_view text);

// A value's data: 4 MiB, four times what the registry's older hive format
// holds in one value, far past what settings use.
inline constexpr size_t kMaxRegValue = 4 * 1024 * 1024;
// A line: such a value as a string with every character escaped, and its name.
inline constexpr size_t kMaxRegLine = kMaxRegValue + 64 * 1024;

// Where the bytes come from: a file, read from where its pointer is, or
// bytes in memory (which must outlive it). One class, not a hierarchy: a
// virtual class's type information comes from the C++ runtime library.
class RegSource {
public:
    explicit RegSource(HANDLE file) : file_(file) {}
    explicit RegSource(std::string_view bytes) : bytes_(bytes) {}
    RegSource(const RegSource&) = delete;
    RegSource& operator=(const RegSource&) = delete;

    // Up to `room` bytes into `into`; `got` is 0 at the end. False when they
    // cannot be read (GetLastError() says why).
    bool Read(BYTE* into, DWORD room, DWORD& got);

private:
    HANDLE file_ = nullptr;  // null: the bytes
    std::string_view bytes_;
};

// A buffer that grows as asked, or says it cannot: memory running out is an
// answer here, not the end of the process (nothrow.cpp).
template <typename T>
class GrowingBuffer {
public:
    GrowingBuffer() = default;
    GrowingBuffer(const GrowingBuffer&) = delete;
    GrowingBuffer& operator=(const GrowingBuffer&) = delete;
    ~GrowingBuffer() { std::free(data_); }

    // Room for `more` after what it holds; false when there is no memory.
    bool Reserve(size_t more)
    {
        if (capacity_ - size_ >= more) return true;
        const size_t want = std::max({capacity_ * 2, size_ + more, size_t{256}});
        void* grown = std::realloc(data_, want * sizeof(T));
        if (!grown) return false;
        data_ = static_cast<T*>(grown);
        capacity_ = want;
        return true;
    }
    bool Append(const T* from, size_t count)
    {
        if (!Reserve(count)) return false;
        if (count) std::memcpy(data_ + size_, from, count * sizeof(T));
        size_ += count;
        return true;
    }
    void Clear() { size_ = 0; }
    void Resize(size_t size) { size_ = size; }  // within what Reserve gave
    T* data() { return data_; }
    const T* data() const { return data_; }
    size_t size() const { return size_; }

private:
    T* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

// The lines of UTF-16LE text, a chunk at a time, each without its line break.
class RegLines {
public:
    enum class Got {
        line,
        end,     // no more lines
        failed,  // why() says why
    };

    explicit RegLines(RegSource& source) : source_(source) {}
    // The next line into `line`; `broken`: a line break ended it.
    Got Next(std::wstring_view& line, bool& broken);
    const std::wstring& why() const { return why_; }
    bool oddLength() const { return odd_; }  // the end came after an odd number of bytes
    bool outOfMemory() const { return outOfMemory_; }

private:
    bool Fill();
    Got Failed(std::wstring why);

    RegSource& source_;
    GrowingBuffer<wchar_t> chunk_, line_;
    size_t pos_ = 0;
    BYTE oddByte_ = 0;
    bool hasOdd_ = false, odd_ = false, failed_ = false, outOfMemory_ = false;
    std::wstring why_;
};

class RegParser {
public:
    enum class Item {
        section,
        value,
        end,
        error
    };

    // Sections must name HKEY_CURRENT_USER\<key> or a key below it.
    RegParser(RegSource& source, std::wstring_view key) : lines_(source), key_(key) {}

    Item Next();
    // The next section, the lines before it only counted: for a reading after
    // the first, which checked them.
    Item NextSection();

    // Each holds until the next call.
    std::wstring_view path() const { return path_; }  // the section below the key; "" for the key itself
    std::wstring_view name() const { return name_; }  // "" for the default value
    DWORD type() const { return type_; }
    const BYTE* data() const { return data_.data(); }
    size_t size() const { return data_.size(); }
    unsigned line() const { return itemLine_; }  // where the item starts
    // The error is that memory ran out (the file may be good).
    bool outOfMemory() const { return outOfMemory_ || lines_.outOfMemory(); }

    std::wstring error;  // "line N: what"
    unsigned links = 0;  // comments naming a registry link left out
    std::wstring user;   // the first "; User ..." comment before the first section

private:
    bool NextLine(Item& failed);
    Item Fail(std::wstring_view what, bool shown = false);
    void Comment(std::wstring_view text);
    Item Section(size_t open);
    bool Quoted(size_t& i, std::wstring* name, std::wstring& why);
    bool EndsHere(size_t i) const;
    Item HexList(size_t i);
    Item Value(size_t i);
    bool Keep(const BYTE* bytes, size_t count, std::wstring& why);

    RegLines lines_;
    std::wstring_view key_;
    std::wstring_view text_;  // the line in hand
    bool broken_ = false;     // a line break ended it
    unsigned number_ = 0, itemLine_ = 0, sections_ = 0;
    bool outOfMemory_ = false;
    std::wstring path_;
    std::wstring name_;
    DWORD type_ = REG_NONE;
    GrowingBuffer<BYTE> data_;
};
