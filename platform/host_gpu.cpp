/*
 * Lists the graphics cards under /sys/class/drm and gives each a readable model name and whatever
 * usage counters its driver offers. devices() walks the folder, drops connectors and framebuffer
 * drivers, then names the card from its product name, its PCI ids or its driver, in that order.
 * Names found through PCI ids go through a cache guarded by a mutex, because searching the id text
 * is costly. A missing file leaves its field empty and does not drop the card.
 */
#include "platform/host_gpu.h"

#include "platform/host_parse.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>
#include <unistd.h>

namespace tavro::platform {

namespace {

// Takes one to four hex digits with an optional "0x" and nothing after them, so "0x1002" gives
// 4098. The length limit keeps the value within the 16 bits that hex4 prints.
std::optional<uint32_t> parsePciId(std::string_view text) {
    if (text.rfind("0x", 0) == 0) text.remove_prefix(2);
    uint32_t value = 0;
    if (text.empty() || text.size() > 4) return std::nullopt;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string shortVendor(uint32_t vendor) {
    switch (vendor) {
        case 0x1002: return "AMD";
        case 0x10de: return "NVIDIA";
        case 0x8086: return "Intel";
        case 0x1af4: return "Virtio";
        case 0x15ad: return "VMware";
        case 0x1234: return "QEMU";
        case 0x1b36: return "Red Hat";
        default: return {};
    }
}

// Lower case and zero padding matter: lookupPciName compares this text directly with the keys of
// pci.ids.
std::string hex4(uint32_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v & 0xffff);
    return buf;
}

std::optional<int64_t> readCount(const std::string& path) {
    auto v = readUnsignedFile(path);
    if (!v || *v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(*v);
}

std::string driverName(const std::string& deviceDir) {
    char buf[PATH_MAX];
    // readlink adds no terminating NUL, so the view is built from the returned length. The link's
    // last component is the driver's name; a device with no bound driver yields an empty string.
    ssize_t n = ::readlink((deviceDir + "/driver").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string_view link(buf, static_cast<size_t>(n));
    auto slash = link.rfind('/');
    return std::string(slash == std::string_view::npos ? link : link.substr(slash + 1));
}

bool isCardName(std::string_view name) {
    if (name.rfind("card", 0) != 0 || name.size() == 4) return false;
    for (char c : name.substr(4))
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;  // "card0-HDMI-A-1" is a connector
    return true;
}

}  // namespace

// Vendor lines start in the first column, device lines after one tab and subsystem lines after
// two. The scan finds the vendor, then looks only at the single-tab lines below it. A listed
// vendor without the device still gives a name, such as "AMD GPU 1002:abcd"; the short vendor name
// is preferred to the listed one.
std::optional<std::string> lookupPciName(std::string_view pciIds, uint32_t vendor, uint32_t device) {
    const std::string vendorKey = hex4(vendor), deviceKey = hex4(device);
    bool inVendor = false;
    std::string vendorName;
    for (auto line : splitLines(pciIds)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] != '\t') {
            if (inVendor) break;  // the vendor's device list is over
            if (line.substr(0, 4) == vendorKey && line.size() > 4) {
                inVendor = true;
                vendorName = std::string(trimmed(line.substr(4)));
            } else if (line.rfind("C ", 0) == 0) {
                break;  // class list after the vendors
            }
            continue;
        }
        // Device ids repeat between vendors, so a device line counts only inside the wanted
        // vendor's block.
        if (!inVendor || line.size() < 2 || line[1] == '\t') continue;
        if (line.substr(1, 4) == deviceKey && line.size() > 5) {
            std::string vendorText = shortVendor(vendor);
            if (vendorText.empty()) vendorText = vendorName;
            return vendorText + " " + std::string(trimmed(line.substr(5)));
        }
    }
    if (!inVendor) return std::nullopt;
    std::string vendorText = shortVendor(vendor);
    return (vendorText.empty() ? vendorName : vendorText) + " GPU " + vendorKey + ":" + deviceKey;
}

std::string LinuxGpuSource::pciModel(uint32_t vendor, uint32_t device) {
    // Held during the file search too, so two threads asking for the same ids do not both read the
    // files.
    std::lock_guard lock(namesMutex_);
    auto key = std::make_pair(vendor, device);
    if (auto it = names_.find(key); it != names_.end()) return it->second;
    std::optional<std::string> name;
    for (const char* file : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
        if (auto text = readFile(root_.path(file))) {
            name = lookupPciName(*text, vendor, device);
            // A file that knows the vendor but not the device also ends the search, as
            // lookupPciName then returns a generic name.
            if (name) break;
        }
    }
    if (!name) {
        std::string vendorText = shortVendor(vendor);
        name = (vendorText.empty() ? std::string("GPU") : vendorText + " GPU") + " " + hex4(vendor) + ":" + hex4(device);
    }
    // The fallback name is cached as well, so an unlisted card does not cause the files to be read
    // again on the next call.
    names_.emplace(key, *name);
    return *name;
}

std::vector<GpuDevice> LinuxGpuSource::devices() {
    std::vector<GpuDevice> out;
    const std::string base = root_.path("/sys/class/drm");
    for (const auto& card : listFolder(base)) {
        if (!isCardName(card)) continue;
        const std::string dir = base + "/" + card + "/device";
        // An entry without a device folder has no hardware behind it to describe.
        if (!pathExists(dir)) continue;
        const std::string driver = driverName(dir);
        // Firmware framebuffers and the virtual test driver are no GPU.
        if (driver == "simple-framebuffer" || driver == "simpledrm" || driver == "efi-framebuffer" || driver == "vkms")
            continue;
        GpuDevice gpu;
        gpu.card = card;
        if (auto product = readTrimmedFile(dir + "/product_name"); product && !product->empty()) {
            gpu.model = *product;
        } else {
            auto vendorText = readTrimmedFile(dir + "/vendor"), deviceText = readTrimmedFile(dir + "/device");
            auto vendor = vendorText ? parsePciId(*vendorText) : std::nullopt;
            auto device = deviceText ? parsePciId(*deviceText) : std::nullopt;
            // Both ids are needed for a lookup. With neither these nor a driver, model stays
            // empty.
            if (vendor && device) gpu.model = pciModel(*vendor, *device);
            else if (!driver.empty()) gpu.model = driver;
        }
        gpu.busyPercent = readCount(dir + "/gpu_busy_percent");
        gpu.vramUsedBytes = readCount(dir + "/mem_info_vram_used");
        gpu.vramTotalBytes = readCount(dir + "/mem_info_vram_total");
        gpu.gttUsedBytes = readCount(dir + "/mem_info_gtt_used");
        out.push_back(std::move(gpu));
    }
    return out;
}

}  // namespace tavro::platform
