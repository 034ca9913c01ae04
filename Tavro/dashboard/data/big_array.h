// Room for the big arrays of a loaded day. An allocation of a megabyte or
// more is mapped on its own and asked for huge pages: filling a fresh array
// then faults once per 2 MiB instead of once per 4 KiB page, which is most of
// the cost of keeping a day's samples on a virtual machine. Smaller ones come
// from the heap as usual.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

namespace tavro::dashboard {

namespace detail {
void* allocateBig(std::size_t bytes);  // throws std::bad_alloc
void freeBig(void* p, std::size_t bytes) noexcept;
inline constexpr std::size_t kBigArrayBytes = std::size_t{1} << 20;
}  // namespace detail

template <class T>
struct BigArrayAllocator {
    using value_type = T;
    BigArrayAllocator() = default;
    template <class U>
    BigArrayAllocator(const BigArrayAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < detail::kBigArrayBytes) return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
        return static_cast<T*>(detail::allocateBig(bytes));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < detail::kBigArrayBytes) ::operator delete(p, std::align_val_t{alignof(T)});
        else detail::freeBig(p, bytes);
    }
    template <class U>
    bool operator==(const BigArrayAllocator<U>&) const noexcept { return true; }
};

template <class T>
using BigArray = std::vector<T, BigArrayAllocator<T>>;

// Uninitialised room for `count` plain values, from the same source.
template <class T>
class BigBuffer {
public:
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    explicit BigBuffer(std::size_t count) : count_(count), data_(count ? BigArrayAllocator<T>().allocate(count) : nullptr) {}
    ~BigBuffer() {
        if (data_) BigArrayAllocator<T>().deallocate(data_, count_);
    }
    BigBuffer(const BigBuffer&) = delete;
    BigBuffer& operator=(const BigBuffer&) = delete;
    T* data() { return data_; }
    std::size_t size() const { return count_; }

private:
    std::size_t count_;
    T* data_;
};

}  // namespace tavro::dashboard
