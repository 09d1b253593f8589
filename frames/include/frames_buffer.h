// Memory for plain items taken from the C allocator, which says when there
// is none instead of throwing: the layer answers running out of memory.
#ifndef QV3GIF_FRAMES_BUFFER_H
#define QV3GIF_FRAMES_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

namespace frames {

template <class T> class Buffer {
    static_assert(std::is_trivially_copyable_v<T>, "items are plain bytes");

  public:
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { std::free(items_); }

    // Room for `count` items, zero bytes; what was held is let go. False,
    // holding none, where no memory holds them.
    bool Allocate(size_t count) {
        std::free(items_);
        items_ = nullptr;
        size_ = 0;
        if (count == 0) return true;
        items_ = static_cast<T *>(std::calloc(count, sizeof(T)));
        if (items_ == nullptr) return false;
        size_ = count;
        return true;
    }
    // Room for at least `count` items; what was held is kept only where
    // it already had room.
    bool Reserve(size_t count) { return count <= size_ || Allocate(count); }
    void Swap(Buffer &other) {
        T *items = items_;
        const size_t size = size_;
        items_ = other.items_;
        size_ = other.size_;
        other.items_ = items;
        other.size_ = size;
    }

    T *data() { return items_; }
    const T *data() const { return items_; }
    size_t size() const { return size_; }
    T &operator[](size_t i) { return items_[i]; }
    const T &operator[](size_t i) const { return items_[i]; }

  private:
    T *items_ = nullptr;
    size_t size_ = 0;
};

} // namespace frames

#endif
