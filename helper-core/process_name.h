// A process's name in a record, in 16 bytes instead of a std::string's 32:
// names of up to 15 bytes (most of them) are kept inline, longer ones in
// storage of their own. Read as a std::string_view; `str()` (or a conversion
// to std::string) makes a copy.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

namespace tavro::core {

class alignas(8) ProcessName {
public:
    ProcessName() noexcept { setInline({}); }
    ProcessName(std::string_view name) : ProcessName() { assign(name); }
    ProcessName(const std::string& name) : ProcessName(std::string_view(name)) {}
    ProcessName(const char* name) : ProcessName(std::string_view(name)) {}
    ProcessName(const ProcessName& other) : ProcessName(other.view()) {}
    ProcessName(ProcessName&& other) noexcept {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        other.setInline({});
    }
    ~ProcessName() { release(); }

    ProcessName& operator=(const ProcessName& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    ProcessName& operator=(ProcessName&& other) noexcept {
        if (this != &other) {
            release();
            std::memcpy(bytes_, other.bytes_, sizeof bytes_);
            other.setInline({});
        }
        return *this;
    }
    ProcessName& operator=(std::string_view name) {
        assign(name);
        return *this;
    }
    ProcessName& operator=(const std::string& name) { return *this = std::string_view(name); }
    ProcessName& operator=(const char* name) { return *this = std::string_view(name); }

    std::string_view view() const noexcept { return {data(), size()}; }
    operator std::string_view() const noexcept { return view(); }
    std::string str() const { return std::string(view()); }
    operator std::string() const { return str(); }

    // Both forms end with a zero byte.
    const char* data() const noexcept { return isLong() ? longData() : bytes_; }
    const char* c_str() const noexcept { return data(); }
    std::size_t size() const noexcept { return isLong() ? longSize() : kInline - static_cast<unsigned char>(bytes_[kInline]); }
    bool empty() const noexcept { return size() == 0; }

    friend bool operator==(const ProcessName& a, const ProcessName& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const ProcessName& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const ProcessName& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const ProcessName& a, const char* b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const ProcessName& a, const ProcessName& b) noexcept {
        return a.view() <=> b.view();
    }
    friend std::strong_ordering operator<=>(const ProcessName& a, std::string_view b) noexcept { return a.view() <=> b; }

private:
    // bytes_[15] tells the form: 15 - length for an inline name (so a name of
    // 15 bytes ends with the zero that marks it), kLongMark for a long one,
    // whose pointer and length sit at the start.
    static constexpr std::size_t kInline = 15;
    static constexpr unsigned char kLongMark = 0x80;

    bool isLong() const noexcept { return static_cast<unsigned char>(bytes_[kInline]) == kLongMark; }
    const char* longData() const noexcept {
        const char* p;
        std::memcpy(&p, bytes_, sizeof p);
        return p;
    }
    std::size_t longSize() const noexcept {
        std::uint32_t n;
        std::memcpy(&n, bytes_ + sizeof(char*), sizeof n);
        return n;
    }
    void setInline(std::string_view name) noexcept {
        if (!name.empty()) std::memcpy(bytes_, name.data(), name.size());
        std::memset(bytes_ + name.size(), 0, kInline - name.size());
        bytes_[kInline] = static_cast<char>(kInline - name.size());
    }
    void assign(std::string_view name);
    void release() noexcept;

    char bytes_[16];
};

static_assert(sizeof(ProcessName) == 16);

std::ostream& operator<<(std::ostream& out, const ProcessName& name);

}  // namespace tavro::core
