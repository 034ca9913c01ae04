/*
 * Keeps the user's autostart entry and the enabled flag in step. setEnabled() writes or deletes
 * the file and then has updateStatus() read it back, so the flag comes from the disk and not from
 * the request. desktopExecValue() and desktopExecProgram() must stay exact opposites: if a written
 * path did not read back the same, a fresh entry would not count as enabled.
 */
#include "Tavro/app/login_item_manager.h"

#include "Tavro/model/logger.h"
#include "platform/detached_launch.h"
#include "platform/fs_util.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::app {
namespace {

using model::Logger;

// A relative or empty XDG_CONFIG_HOME is ignored, as the XDG rules ask, and the folder under HOME
// is used.
std::string configHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') return xdg;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config";
}

std::string ownExecutable() { return platform::ownExecutablePath(); }

// Undoes the string-value escapes of a desktop entry (\s \n \t \r \\).
std::optional<std::string> unescapeValue(const std::string& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\') {
            out += v[i];
            continue;
        }
        // A backslash at the very end, like an unknown escape below, makes the whole value
        // unreadable instead of being guessed at.
        if (++i == v.size()) return std::nullopt;
        switch (v[i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default: return std::nullopt;
        }
    }
    return out;
}


}  // namespace

// Works in two layers, argument quoting and then string escaping. For /opt/a$b the first gives
// "/opt/a\$b" with its quotes, the second doubles the backslash: "/opt/a\\$b".
std::string desktopExecValue(const std::string& path) {
    // Unsigned, because with a signed char the bytes of UTF-8 letters would be negative and be
    // taken for control characters.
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
    // A backslash in the path itself therefore ends up as four: quoting makes it two, and this
    // step doubles both.
    for (char c : arg) {
        if (c == '\\') value += "\\\\";
        else value += c;
    }
    return value;
}

// Undoes the two layers in reverse order and stops after the first argument: "/opt/a\\$b" --x
// gives /opt/a$b.
std::optional<std::string> desktopExecProgram(const std::string& execValue) {
    auto text = unescapeValue(execValue);
    if (!text) return std::nullopt;
    std::string arg;
    std::size_t i = text->find_first_not_of(" \t");
    if (i == std::string::npos) return std::nullopt;
    bool quoted = (*text)[i] == '"';
    if (quoted) ++i;
    for (; i < text->size(); ++i) {
        char c = (*text)[i];
        if (quoted) {
            // The closing quote ends the program; whatever follows it is not examined.
            if (c == '"') return arg;
            if (c == '\\') {
                if (++i == text->size()) return std::nullopt;
                c = (*text)[i];
                if (c != '"' && c != '`' && c != '$' && c != '\\') return std::nullopt;
            }
        } else if (c == ' ' || c == '\t') {
            break;
        } else if (c == '"' || c == '\\') {
            return std::nullopt;  // reserved outside quotes
        }
        if (c == '%') {
            if (i + 1 < text->size() && (*text)[i + 1] == '%') ++i;
            else return std::nullopt;  // a field code cannot be part of the program
        }
        arg += c;
    }
    if (quoted) return std::nullopt;  // never closed
    return arg;
}

std::string installedProgramPath(std::string exeLink) { return platform::withoutDeletedMark(std::move(exeLink)); }

// Never deleted, so it stays usable while other static objects are destroyed at exit.
LoginItemManager& LoginItemManager::shared() {
    static LoginItemManager* instance = new LoginItemManager(configHome() + "/autostart", ownExecutable());
    return *instance;
}

// Nobody can be connected to changed() yet, so the first state has to be read through isEnabled().
LoginItemManager::LoginItemManager(std::string autostartFolder, std::string programPath, QObject* parent)
    : LoginItemControl(parent), folder_(std::move(autostartFolder)), program_(std::move(programPath)) {
    updateStatus();
}

// Reads the entry afresh and stays at "not enabled" unless every check passes, so a missing or
// unreadable file counts as off.
void LoginItemManager::updateStatus() {
    bool enabled = false;
    struct stat st{};
    // Only a regular file of this user counts as ours; a link or someone else's file does not.
    if (!program_.empty() && ::lstat(entryPath().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid()) {
        if (auto text = platform::readFile(entryPath(), 1 << 20)) {
            std::istringstream in(*text);
            std::string line;
            bool inEntry = false, hidden = false, sawExec = false, ours = false;
            while (std::getline(in, line)) {
                line = std::string(platform::trimmed(line));
                if (!line.empty() && line.front() == '[') {
                    // Keys count only inside this group; an Exec under a [Desktop Action ...]
                    // heading is ignored.
                    inEntry = line == "[Desktop Entry]";
                    continue;
                }
                if (!inEntry) continue;
                auto eq = line.find('=');
                if (eq == std::string::npos) continue;
                std::string key(platform::trimmed(line.substr(0, eq))), value(platform::trimmed(line.substr(eq + 1)));
                // Either key switches the entry off, wherever it stands in the group, even after a
                // matching Exec.
                if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
                    hidden = true;
                // The first Exec decides. One that cannot be parsed or that starts another path
                // leaves `ours` false, so an entry for a copy installed elsewhere does not count.
                if (key == "Exec" && !sawExec) {
                    sawExec = true;
                    ours = desktopExecProgram(value) == program_;
                }
            }
            enabled = ours && !hidden;
        }
    }
    if (enabled != enabled_) {
        enabled_ = enabled;
        emit changed();
    }
}

// Reports no result: a failure is only logged, and the caller learns the outcome from isEnabled()
// after changed().
void LoginItemManager::setEnabled(bool enabled) {
    std::string failure;
    if (enabled) {
        std::string exec = desktopExecValue(program_);
        // A relative path is refused too, since a login session would not start it from this
        // working directory.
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
        // Only reached for real failures: an entry that is already gone (ENOENT) counts as
        // switched off.
        failure = platform::errnoText("unlink " + entryPath(), errno);
    }
    if (failure.empty())
        Logger::info(enabled ? "Registered as login item" : "Unregistered from login items");
    else
        Logger::error(std::string("Failed to ") + (enabled ? "register" : "unregister") + " login item: " + failure);
    const bool before = enabled_;
    updateStatus();
    // updateStatus() has already signalled a difference, so this covers only the unchanged case
    // and a call does not signal twice.
    if (enabled_ == before) emit changed();
}

}  // namespace tavro::app
