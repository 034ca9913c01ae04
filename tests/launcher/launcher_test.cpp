/*
 * Drives the launcher both through its functions and by executing the built tavrocli binary, then
 * checks the console-user and privilege-drop code beside it. Each launch runs in a forked child,
 * whose exit status and output streams come back as one value. Where the application should start,
 * the argdump tool is installed under the application's name, so its output shows exactly what was
 * handed over, and parsing that output gives fields to compare. Two cases need root to change
 * users or file owners and skip without it.
 */
#include "launcher/launcher.h"
#include "platform/console_user.h"
#include "platform/privilege_drop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tavro;

namespace {

// A world-readable temp folder, so a dropped user can run what lies in it.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tavro-launcher.XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
        // mkdtemp creates the folder with mode 0700, which would keep uid 65534 from reaching the
        // binaries inside.
        fs::permissions(path, fs::perms(0755));
    }
    ~TempDir() { fs::remove_all(path); }
};

// Copies rather than links: the launcher looks beside its resolved path, so a link would lead it
// back to the build folder. Setting the mode here makes the result independent of the source's
// mode.
void copyExecutable(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
}

// status holds the exit code, or 128 plus the signal number if the child was killed.
struct ChildRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads until end of file, which comes once no process holds the write end any more, then closes
// fd. A read error also ends the loop and returns what has arrived so far.
std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
    ::close(fd);
    return s;
}

// Forks; the child gets pipes on 1 and 2 and runs `body`; the parent collects both streams.
template <class Body>
ChildRun inChild(Body body) {
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    pid_t pid = ::fork();
    // A successful exec inside body never returns, so the value of body becomes the exit status
    // only when no exec took place. Leaving through _exit skips the exit handlers and stdio
    // buffers copied from the test process.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        ::close(out[1]);
        ::close(err[1]);
        ::_exit(body());
    }
    ::close(out[1]);
    ::close(err[1]);
    ChildRun r;
    // Standard error is small; read it after standard output ends.
    r.out = drain(out[0]);
    r.err = drain(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // For example, a child killed by signal 9 gives 137, which cannot be mistaken for the codes 0,
    // 1, 90 and 91 used below.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// The argdump entries: every "arg", "env" in order, the others by key.
struct Dump {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::map<std::string, std::string> values;
};

// Cuts at NUL bytes, then at the first '=' of each entry, so "env=LANG=de_DE.UTF-8" yields key
// "env" and value "LANG=de_DE.UTF-8". Without an '=', eq + 1 wraps to 0 and the whole entry serves
// as both key and value.
Dump parse(const std::string& out) {
    Dump d;
    std::size_t pos = 0;
    while (pos < out.size()) {
        auto end = out.find('\0', pos);
        // A last entry without its NUL still counts; pos then lands past the end and stops the
        // loop.
        if (end == std::string::npos) end = out.size();
        std::string entry = out.substr(pos, end - pos);
        pos = end + 1;
        auto eq = entry.find('=');
        std::string key = entry.substr(0, eq), value = entry.substr(eq + 1);
        if (key == "arg") d.args.push_back(value);
        else if (key == "env") d.env.push_back(value);
        else d.values[key] = value;
    }
    // The environment is compared as a set, so its order must not matter; the arguments keep
    // theirs.
    std::sort(d.env.begin(), d.env.end());
    return d;
}

// Answers with whatever the test stored; an empty optional means that nobody is logged in.
struct FixedConsole : platform::ConsoleUserSource {
    std::optional<platform::ConsoleUser> user;
    std::optional<platform::ConsoleUser> consoleUser() const override { return user; }
};

platform::ConsoleUser rootConsoleUser() {
    platform::ConsoleUser u;
    u.username = "root";
    u.home = "/root";
    return u;
}

// Values that a pass through a shell would alter: the empty one would vanish, "a b" would split in
// two, and $HOME and * would be expanded.
const std::vector<std::string> kArgs{"--start", "", "a b", "$HOME", "*", "--watch", "Google Chrome", "-NSFoo"};

}  // namespace

TEST(Launcher, AppPathIsBesideTheResolvedLauncher) {
    struct Case {
        std::string self, app;
    };
    // The edges are a launcher in the root folder, which must not give a double slash, and a path
    // without a slash, which is kept whole as the folder.
    for (const auto& c : {Case{"/opt/tavro/bin/tavrocli", "/opt/tavro/bin/tavro-endpoint"},
                          Case{"/tavrocli", "/tavro-endpoint"}, Case{"tavrocli", "tavrocli/tavro-endpoint"}}) {
        EXPECT_EQ(launcher::appPathBeside(c.self), c.app) << c.self;
    }
}

// The real launcher, started through a symbolic link elsewhere: it finds the
// application beside its target and hands the arguments over unchanged. Run
// as 'nobody' when the test runs as root, so the direct form is taken.
TEST(Launcher, DirectFormExecsTheAppBesideItsTargetWithArgumentsUnchanged) {
    TempDir install, elsewhere;
    copyExecutable(fs::path(TAVRO_BIN_DIR) / "tavrocli", install.path / "tavrocli");
    copyExecutable(TAVRO_ARGDUMP, install.path / "tavro-endpoint");
    // No application lies beside the link, so a launcher that failed to resolve it would find
    // nothing to start.
    fs::create_symlink(install.path / "tavrocli", elsewhere.path / "tavrocli");
    std::string link = (elsewhere.path / "tavrocli").string();

    uid_t expectUid = ::getuid();
    if (::getuid() == 0) expectUid = 65534;
    ChildRun r = inChild([&] {
        // The group goes first, because after setuid the process may no longer change it. Exit
        // code 90 marks a failed switch and 91 a failed exec, apart from the launcher's own 1.
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 90;
        std::vector<char*> argv{link.data()};
        for (const auto& a : kArgs) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(link.c_str(), argv.data());
        return 91;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    Dump d = parse(r.out);
    std::vector<std::string> expected{(install.path / "tavro-endpoint").string()};
    expected.insert(expected.end(), kArgs.begin(), kArgs.end());
    EXPECT_EQ(d.args, expected);
    std::string u = std::to_string(expectUid);
    EXPECT_EQ(d.values["uid"], u + "," + u + "," + u);
}

TEST(Launcher, MissingOrNotExecutableAppIsRefused) {
    TempDir install;
    copyExecutable(fs::path(TAVRO_BIN_DIR) / "tavrocli", install.path / "tavrocli");
    std::string app = (install.path / "tavro-endpoint").string();
    std::string expected = "ERROR: Tavro Endpoint binary not found at " + app +
                           "\nPlease install tavro-endpoint first.\n";
    for (bool present : {false, true}) {
        SCOPED_TRACE(present ? "not executable" : "missing");
        // The first pass needs the file to be absent, so it is created only now. With no execute
        // bit set at all, even root cannot execute it, so the case holds for root too.
        if (present) {
            std::ofstream(app) << "#!/bin/sh\n";
            fs::permissions(app, fs::perms(0644));
        }
        std::string self = (install.path / "tavrocli").string();
        ChildRun r = inChild([&] {
            char* argv[] = {self.data(), const_cast<char*>("--status"), nullptr};
            ::execv(self.c_str(), argv);
            return 91;
        });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, expected);
    }
}

TEST(Launcher, RootWithoutUsableConsoleUserRefuses) {
    TempDir install;
    copyExecutable(TAVRO_ARGDUMP, install.path / "tavro-endpoint");
    std::string app = (install.path / "tavro-endpoint").string();
    FixedConsole none;
    // A console user who is root must be refused with the same message as an empty console.
    FixedConsole rootUser;
    rootUser.user = rootConsoleUser();
    for (const FixedConsole* console : {&none, &rootUser}) {
        ChildRun r = inChild([&] { return launcher::launch(app, kArgs, true, *console, stderr); });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "") << "nothing may have been started";
        EXPECT_EQ(r.err,
                  "ERROR: No user logged in (console user is 'loginwindow')\n"
                  "Tavro Endpoint requires an active user session to display its interface.\n");
    }
}

// As root with a fixture console user: the application runs as that user,
// with its groups, a clean session environment, only descriptors 0..2, a new
// session, its home (or /) as folder, and the arguments unchanged.
TEST(Launcher, RootStartsTheAppAsTheConsoleUser) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to switch users";
    TempDir install, runtime;
    copyExecutable(TAVRO_ARGDUMP, install.path / "tavro-endpoint");
    std::string app = (install.path / "tavro-endpoint").string();

    // The user's runtime folder with a session-bus socket in it.
    fs::path userRuntime = runtime.path / "65534";
    fs::create_directory(userRuntime);
    // describeUser ignores a runtime folder that belongs to someone else, and the two variables
    // derived from it would then be missing from the expected environment.
    ASSERT_EQ(::chown(userRuntime.c_str(), 65534, 65534), 0);
    // Binding is enough to create the socket file; nothing listens on it, since argdump merely
    // prints the address.
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string busPath = (userRuntime / "bus").string();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", busPath.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    FixedConsole console;
    console.user = platform::describeUser(65534, ":5", runtime.path.string());
    ASSERT_TRUE(console.user);
    // The expected HOME and SHELL below also come from this host's account entry for uid 65534.
    EXPECT_EQ(console.user->username, "nobody");
    // What the session's processes carry (see SessionVariables below).
    console.user->xauthority = "/run/user/65534/gdm/Xauthority";
    console.user->locale = {"LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8"};

    ::setenv("TAVRO_SHOULD_NOT_LEAK", "1", 1);
    ChildRun r = inChild([&] {
        // A stray descriptor without close-on-exec must not reach the application.
        int stray = ::open("/dev/null", O_RDONLY);
        (void)stray;
        // The last argument ends the ownership check at the install folder; the world-writable
        // temp folder above it would otherwise cause a refusal.
        return launcher::launch(app, kArgs, true, console, stderr, install.path.string());
    });
    ::unsetenv("TAVRO_SHOULD_NOT_LEAK");
    ::close(sock);
    ASSERT_EQ(r.status, 0) << r.err;

    Dump d = parse(r.out);
    std::vector<std::string> expectedArgs{app};
    expectedArgs.insert(expectedArgs.end(), kArgs.begin(), kArgs.end());
    EXPECT_EQ(d.args, expectedArgs);
    EXPECT_EQ(d.values["uid"], "65534,65534,65534");
    EXPECT_EQ(d.values["gid"], "65534,65534,65534");
    EXPECT_EQ(d.values["groups"], "65534");
    EXPECT_EQ(d.values["session_leader"], "1");
    std::vector<std::string> fds;
    std::string f = d.values["fds"];
    // For "0,1,2" the pieces start at 0, 2 and 4; the last finds no comma, so c becomes 5 and p 6,
    // which ends the loop.
    for (std::size_t p = 0; p < f.size();) {
        auto c = f.find(',', p);
        if (c == std::string::npos) c = f.size();
        fds.push_back(f.substr(p, c - p));
        p = c + 1;
    }
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(d.values["cwd"], "/") << "nobody's home does not exist";
    // Kept in sorted order to match what parse() returns. Comparing the whole list also catches
    // additions, such as the TAVRO_SHOULD_NOT_LEAK set above.
    std::vector<std::string> env{
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + busPath,
        "DISPLAY=:5",
        "HOME=/nonexistent",
        "LANG=de_DE.UTF-8",
        "LC_TIME=en_GB.UTF-8",
        "LOGNAME=nobody",
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "SHELL=/usr/sbin/nologin",
        "USER=nobody",
        "XAUTHORITY=/run/user/65534/gdm/Xauthority",
        "XDG_RUNTIME_DIR=" + userRuntime.string(),
    };
    EXPECT_EQ(d.env, env);
}

// Mended: root starts only an application that no one but root can have
// changed: the file and every folder above it root's and not group/other-writable.
TEST(Launcher, RootRefusesAnApplicationOthersCouldHaveChanged) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to own the fixture as root";
    TempDir install;
    fs::path bin = install.path / "bin";
    fs::create_directory(bin);
    fs::permissions(bin, fs::perms(0755));
    copyExecutable(TAVRO_ARGDUMP, bin / "tavro-endpoint");
    std::string app = (bin / "tavro-endpoint").string();
    const std::string root = install.path.string();
    // The untouched fixture must pass first, so that each problem below can be put down to its own
    // spoil step.
    EXPECT_EQ(launcher::untrustedAppProblem(app, root), "");

    struct Case {
        const char* name;
        // mend undoes spoil, so the next case starts from the accepted state again. Both return
        // void because ASSERT_EQ requires it; a failed one leaves just the lambda, not the test.
        std::function<void()> spoil, mend;
        std::string problem;
    };
    const Case cases[] = {
        {"group-writable file", [&] { fs::permissions(app, fs::perms(0775)); },
         [&] { fs::permissions(app, fs::perms(0755)); }, app + " is writable by group or others"},
        {"other-writable folder", [&] { fs::permissions(bin, fs::perms(0777)); },
         [&] { fs::permissions(bin, fs::perms(0755)); }, bin.string() + " is writable by group or others"},
        {"file of another user", [&] { ASSERT_EQ(::chown(app.c_str(), 65534, 0), 0); },
         [&] { ASSERT_EQ(::chown(app.c_str(), 0, 0), 0); }, app + " is not owned by root"},
        {"folder of another user", [&] { ASSERT_EQ(::chown(bin.c_str(), 65534, 0), 0); },
         [&] { ASSERT_EQ(::chown(bin.c_str(), 0, 0), 0); }, bin.string() + " is not owned by root"},
        {"symbolic link", [&] {
             // The link's target stays a root-owned file with mode 0755, so the refusal shows that
             // the path itself is examined without following the link.
             fs::rename(app, bin / "real");
             fs::create_symlink(bin / "real", app);
         },
         [&] {
             fs::remove(app);
             fs::rename(bin / "real", app);
         },
         app + " is not a regular file"},
    };
    FixedConsole console;
    // A console user other than root gets launch() past the console check, so the refusal concerns
    // the application.
    console.user = platform::describeUser(65534);
    ASSERT_TRUE(console.user);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        EXPECT_EQ(launcher::untrustedAppProblem(app, root), c.problem);
        ChildRun r = inChild([&] { return launcher::launch(app, kArgs, true, console, stderr, root); });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "") << "nothing may have been started";
        EXPECT_EQ(r.err, "ERROR: Refusing to start Tavro Endpoint as the console user: " + c.problem + "\n");
        c.mend();
    }
    // The real folders above a temporary one: /tmp is writable by everyone.
    EXPECT_NE(launcher::untrustedAppProblem(app), "");
}

// Mended: a launcher installed set-user-ID or set-group-ID refuses to run at all.
TEST(Launcher, SetIdInstallIsRefused) {
    TempDir install;
    copyExecutable(fs::path(TAVRO_BIN_DIR) / "tavrocli", install.path / "tavrocli");
    copyExecutable(TAVRO_ARGDUMP, install.path / "tavro-endpoint");
    std::string self = (install.path / "tavrocli").string();
    EXPECT_EQ(launcher::unsafeInstallProblem(self, false), "");
    EXPECT_EQ(launcher::unsafeInstallProblem(self, true), self + " was started with raised rights");
    for (auto mode : {fs::perms(04755), fs::perms(02755)}) {
        fs::permissions(self, mode);
        EXPECT_EQ(launcher::unsafeInstallProblem(self, false), self + " is installed set-user-ID or set-group-ID");
        // The copy belongs to the uid running the test, so its set-user-ID bit raises nothing and
        // the refusal has to come from the file's mode.
        ChildRun r = inChild([&] {
            char* argv[] = {self.data(), const_cast<char*>("--status"), nullptr};
            ::execv(self.c_str(), argv);
            return 91;
        });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "") << "the application was not started";
        EXPECT_EQ(r.err, "ERROR: Refusing to run: " + self + " is installed set-user-ID or set-group-ID\n");
    }
}

// XAUTHORITY and the locale come from the environments of the session's
// processes: the user's own authority file, and locale names only.
TEST(ConsoleUser, SessionVariablesComeFromTheSessionsProcesses) {
    TempDir root;
    // Writes a made-up /proc/<pid>/environ below the temp root. Callers pass literals with the s
    // suffix, because a plain one would be cut at its first NUL.
    auto environ = [&](pid_t pid, const std::string& entries) {
        fs::create_directories(root.path / "proc" / std::to_string(pid));
        std::ofstream(root.path / "proc" / std::to_string(pid) / "environ") << entries;
    };
    fs::create_directories(root.path / "run/user/1000");
    std::ofstream(root.path / "run/user/1000/Xauthority") << "x";
    std::ofstream(root.path / "run/user/1000/other") << "x";
    if (::getuid() == 0) {
        ASSERT_EQ(::chown((root.path / "run/user/1000/other").c_str(), 65534, 0), 0);
    }
    using namespace std::string_literals;
    // The leader: the locale of the login, no display.
    environ(100, "PATH=/bin\0LANG=de_DE.UTF-8\0LC_TIME=en_GB.UTF-8\0LC_CTYPE=../../tmp/evil\0"s);
    // A process of the session with a bad authority path first, then the user's own.
    environ(200, "XAUTHORITY=relative/path\0LANG=fr_FR.UTF-8\0"s);
    environ(300, "XAUTHORITY=/run/user/1000/Xauthority\0"s);
    environ(400, "XAUTHORITY=/run/user/1000/other\0"s);

    platform::ConsoleUser user;
    user.uid = ::getuid();
    // Process 150 has no environ file and must be passed over without ending the search. The
    // locale comes whole from process 100: its LC_CTYPE is dropped, and the LANG of process 200 is
    // not mixed in.
    platform::addSessionVariables(user, {100, 150, 200, 300, 400}, platform::SystemRoot(root.path.string()));
    EXPECT_EQ(user.xauthority, "/run/user/1000/Xauthority");
    EXPECT_EQ(user.locale, (std::vector<std::string>{"LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8"}))
        << "the first process with a locale, without a value that reads as a path";

    platform::ConsoleUser other;
    // The same file as before, now judged for a uid that does not own it.
    other.uid = ::getuid() + 1;
    platform::addSessionVariables(other, {300}, platform::SystemRoot(root.path.string()));
    EXPECT_EQ(other.xauthority, "") << "another user's file is not passed on";
}

TEST(ConsoleUser, RuntimePiecesCountOnlyInTheUsersOwnFolder) {
    TempDir runtime;
    fs::create_directory(runtime.path / "65534");  // owned by whoever runs the test
    auto user = platform::describeUser(65534, "", runtime.path.string());
    ASSERT_TRUE(user);
    // If the tests run as 65534 itself, the folder is that user's own and these expectations do
    // not apply.
    if (::getuid() != 65534) {
        EXPECT_EQ(user->runtimeDir, "");
        EXPECT_EQ(user->sessionBusAddress, "");
    }
    EXPECT_FALSE(platform::describeUser(4000000000u, "", runtime.path.string())) << "unknown uid";
}

TEST(PrivilegeDrop, RootIsNeverATarget) {
    platform::ConsoleUser root = rootConsoleUser();
    EXPECT_EQ(platform::dropPrivileges(root), "refusing to run as root");
    // Called in the test process itself, so if this were not refused, /bin/true would replace the
    // test program.
    EXPECT_EQ(platform::execAsUser(root, "/bin/true", {"/bin/true"}), "refusing to run as root");
    EXPECT_EQ(::geteuid(), ::getuid()) << "nothing changed";
}
