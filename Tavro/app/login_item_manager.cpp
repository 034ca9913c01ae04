#include "Tavro/app/login_item_manager.h"

#include "Tavro/model/logger.h"
#include "platform/fs_util.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace tavro::app {
namespace {

using model::Logger;

std::string configHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') return xdg;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config";
}

std::string ownExecutable() {
    char buf[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::string desktopExecValue(const std::string& path) {
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return {};
    // Reserved characters force quoting; inside quotes ", `, $ and \ take a backslash.
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    bool quote = path.find_first_of(reserved) != std::string::npos;
    std::string arg;
    for (char c : path) {
        if (c == '%') {
            arg += "%%";
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
        arg += c;
    }
    if (quote) arg = "\"" + arg + "\"";
    // String-value escaping comes on top: every backslash is written twice.
    std::string value;
    for (char c : arg) {
        if (c == '\\') value += "\\\\";
        else value += c;
    }
    return value;
}

LoginItemManager& LoginItemManager::shared() {
    static LoginItemManager* instance = new LoginItemManager(configHome() + "/autostart", ownExecutable());
    return *instance;
}

LoginItemManager::LoginItemManager(std::string autostartFolder, std::string programPath, QObject* parent)
    : QObject(parent), folder_(std::move(autostartFolder)), program_(std::move(programPath)) {
    updateStatus();
}

void LoginItemManager::updateStatus() {
    // Enabled while the entry exists and nothing in it switches it off.
    bool enabled = false;
    if (auto text = platform::readFile(entryPath(), 1 << 20)) {
        enabled = true;
        std::istringstream in(*text);
        std::string line;
        bool inEntry = false;
        while (std::getline(in, line)) {
            line = std::string(platform::trimmed(line));
            if (!line.empty() && line.front() == '[') {
                inEntry = line == "[Desktop Entry]";
                continue;
            }
            if (!inEntry) continue;
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key(platform::trimmed(line.substr(0, eq))), value(platform::trimmed(line.substr(eq + 1)));
            if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
                enabled = false;
        }
    }
    if (enabled != enabled_) {
        enabled_ = enabled;
        emit isEnabledChanged(enabled_);
    }
}

void LoginItemManager::setEnabled(bool enabled) {
    std::string failure;
    if (enabled) {
        std::string exec = desktopExecValue(program_);
        if (program_.empty() || program_.front() != '/' || exec.empty()) {
            failure = "the program path cannot be written in an autostart entry";
        } else {
            std::string entry =
                "[Desktop Entry]\n"
                "Type=Application\n"
                "Name=Tavro Endpoint\n"
                "Exec=" + exec + "\n"
                "Terminal=false\n"
                "X-GNOME-Autostart-enabled=true\n";
            failure = platform::ensureDirectory(folder_);
            if (failure.empty()) failure = platform::writeFileAtomic(entryPath(), entry, 0644);
        }
    } else if (::unlink(entryPath().c_str()) != 0 && errno != ENOENT) {
        failure = platform::errnoText("unlink " + entryPath(), errno);
    }
    if (failure.empty())
        Logger::info(enabled ? "Registered as login item" : "Unregistered from login items");
    else
        Logger::error(std::string("Failed to ") + (enabled ? "register" : "unregister") + " login item: " + failure);
    updateStatus();
}

}  // namespace tavro::app
