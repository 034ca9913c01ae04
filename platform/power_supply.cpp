/*
 * Turns the sysfs power supply folders into PowerSupply records. list() reads each folder's files
 * through attribute(), parses the numeric ones with number() and falls back to
 * capacityFromCharge() for the percent; hasSystemPowerSource() then looks for a record whose
 * powersSystem() is true. Nothing is cached, so each call reads the tree afresh, and an unreadable
 * attribute leaves its field empty without dropping the supply.
 */
#include "platform/power_supply.h"

#include "platform/host_parse.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace tavro::platform {

namespace {

// Takes the text as a whole or not at all: "87" gives 87, while "87%" and a value too big for long
// give nothing. errno is cleared first because strtol() does not reset it on success.
std::optional<long> number(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text->c_str(), &end, 10);
    if (errno != 0 || end == text->c_str() || *end != '\0') return std::nullopt;
    return v;
}

}  // namespace

bool PowerSupply::powersSystem() const {
    if (type != "Battery" && type != "UPS") return false;
    if (scope == "Device") return false;
    // A supply that does not report its presence counts as present.
    return present.value_or(true);
}

PowerSupplyReader::PowerSupplyReader(SystemRoot root) : root_(std::move(root)) {}

// Drivers without a "capacity" file publish the charge as energy (µWh) or
// charge (µAh), now and when full: the percent is now / full × 100, truncated.
std::optional<int> PowerSupplyReader::capacityFromCharge(const PowerSupply& supply) const {
    for (const char* kind : {"energy", "charge"}) {
        auto now = number(attribute(supply, std::string(kind) + "_now"));
        auto full = number(attribute(supply, std::string(kind) + "_full"));
        // A full value of 0 would divide by zero; such a pair is passed over and the next kind
        // tried.
        if (!now || !full || *now < 0 || *full < 1) continue;
        // Widened before the multiplication, which could overflow a 32-bit long. For example,
        // 41000000 of 50000000 gives 82.
        const long long percent = static_cast<long long>(*now) * 100 / *full;
        if (percent <= 1000) return static_cast<int>(percent);
    }
    return std::nullopt;
}

std::optional<std::string> PowerSupplyReader::attribute(const PowerSupply& supply, const std::string& name) const {
    // A slash in the name could lead out of the supply's folder.
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    auto text = readFile(supply.path + "/" + name, 64 * 1024);
    if (!text) return std::nullopt;
    return std::string(trimmed(*text));
}

std::vector<PowerSupply> PowerSupplyReader::list() const {
    std::vector<PowerSupply> out;
    const std::string folder = root_.path("/sys/class/power_supply");
    forEachFolderEntry(folder, [&](std::string_view name) {
        PowerSupply s;
        s.name = name;
        s.path = folder + "/" + s.name;
        struct stat st {};
        if (::stat(s.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;  // entries are links to folders
        s.type = attribute(s, "type").value_or("");
        s.scope = attribute(s, "scope").value_or("");
        s.status = attribute(s, "status").value_or("");
        if (auto v = number(attribute(s, "online"))) s.online = *v != 0;
        if (auto v = number(attribute(s, "present"))) s.present = *v != 0;
        // A reading outside 0 to 1000 counts as missing, and the charge files are tried instead.
        if (auto v = number(attribute(s, "capacity")); v && *v >= 0 && *v <= 1000) s.capacity = static_cast<int>(*v);
        else s.capacity = capacityFromCharge(s);
        out.push_back(std::move(s));
    });
    std::sort(out.begin(), out.end(), [](const PowerSupply& a, const PowerSupply& b) { return a.name < b.name; });
    return out;
}

bool PowerSupplyReader::hasSystemPowerSource() const {
    auto all = list();
    return std::any_of(all.begin(), all.end(), [](const PowerSupply& s) { return s.powersSystem(); });
}

}  // namespace tavro::platform
