// An array of plain items grown with the C allocator, which says when there
// is no memory for more instead of throwing: the module behaves the same
// built with exceptions or without, where a failed allocation of a
// standard container ends the process.
#ifndef QV3GIF_GROWING_ARRAY_H
#define QV3GIF_GROWING_ARRAY_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

template <class T> class GrowingArray {
    static_assert(std::is_trivially_copyable_v<T>, "items are moved as bytes");

  public:
    GrowingArray() = default;
    GrowingArray(const GrowingArray &) = delete;
    GrowingArray &operator=(const GrowingArray &) = delete;
    ~GrowingArray() { std::free(items_); }

    // Appends `count` items: false, the array as it was, when no memory
    // holds them.
    bool Append(const T *items, size_t count) {
        if (count == 0) return true;
        if (count > capacity_ - size_ && !Grow(count)) return false;
        std::memcpy(items_ + size_, items, count * sizeof(T));
        size_ += count;
        return true;
    }
    bool Push(const T &item) { return Append(&item, 1); }
    // Appends `count` items whose values are left to be written in place:
    // false, the array as it was, when no memory holds them.
    bool Extend(size_t count) {
        if (count == 0) return true;
        if (count > capacity_ - size_ && !Grow(count)) return false;
        size_ += count;
        return true;
    }

    // Empties the array; its memory stays for what comes next.
    void Clear() { size_ = 0; }

    // Drops the items past the first `count` (no more than held).
    void Shorten(size_t count) {
        if (count < size_) size_ = count;
    }

    const T *data() const { return items_; }
    T *data() { return items_; }
    size_t size() const { return size_; }

  private:
    // Room for `more` items past the ones held: at least twice as many
    // items as now.
    bool Grow(size_t more) {
        constexpr size_t kMost = SIZE_MAX / sizeof(T);
        if (more > kMost - size_) return false;
        size_t wanted = capacity_ > kMost / 2 ? kMost : capacity_ * 2;
        if (wanted < size_ + more) wanted = size_ + more;
        void *grown = std::realloc(items_, wanted * sizeof(T));
        if (grown == nullptr) return false;
        items_ = static_cast<T *>(grown);
        capacity_ = wanted;
        return true;
    }

    T *items_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

#endif
