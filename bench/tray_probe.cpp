// tray-probe: clicks through XTest and measures from outside the application
// how long a window it opens takes to be on screen painted, by reading the
// screen's pixels (an X pixel probe; nothing inside the application is asked).
//   tray-probe X Y RUNS [BUTTON]
// A first click calibrates: the new window's place, the screen behind it and
// the pixels its painted drawing changes (after 2 s). Then each run clicks
// (X, Y) after a second of idle and waits until 90 % of those pixels no
// longer show the screen behind (its figures differ from one opening to the
// next, so not the same drawing), prints the milliseconds, and presses
// Escape to close it. Ends with the median, 90th percentile and maximum.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

Display* dpy = nullptr;

std::set<Window> viewable() {
    std::set<Window> out;
    Window root_return, parent;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent, &children, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable && a.width > 40 && a.height > 40)
            out.insert(children[i]);
    }
    if (children) XFree(children);
    return out;
}

std::optional<Rect> newWindow(const std::set<Window>& before) {
    for (Window w : viewable()) {
        if (before.count(w)) continue;
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, w, &a)) continue;
        return Rect{a.x, a.y, a.width, a.height};
    }
    return std::nullopt;
}

// Every 16th row of the area: reading all of it at each poll would keep the X server
// (which also draws the window watched) busy.
constexpr int kRowStep = 16;

std::vector<unsigned long> grab(const Rect& r) {
    std::vector<unsigned long> px;
    px.reserve(static_cast<std::size_t>(r.w) * (r.h / kRowStep + 1));
    for (int y = 0; y < r.h; y += kRowStep) {
        XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), r.x, r.y + y, r.w, 1, AllPlanes, ZPixmap);
        if (!img) return {};
        for (int x = 0; x < r.w; ++x) px.push_back(XGetPixel(img, x, 0));
        XDestroyImage(img);
    }
    return px;
}

void click(int x, int y, unsigned button) {
    XTestFakeMotionEvent(dpy, -1, x, y, 0);
    XTestFakeButtonEvent(dpy, button, True, 0);
    XTestFakeButtonEvent(dpy, button, False, 0);
    XFlush(dpy);
}

void escape() {
    const KeyCode k = XKeysymToKeycode(dpy, XK_Escape);
    XTestFakeKeyEvent(dpy, k, True, 0);
    XTestFakeKeyEvent(dpy, k, False, 0);
    XFlush(dpy);
}

template <class F>
bool waitFor(F&& done, std::chrono::milliseconds limit, std::chrono::microseconds step = 3000us) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(step);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: tray-probe X Y RUNS [BUTTON]\n");
        return 2;
    }
    const int x = std::atoi(argv[1]), y = std::atoi(argv[2]), runs = std::atoi(argv[3]);
    const unsigned button = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 1;
    dpy = XOpenDisplay(nullptr);
    // Windows come and go between a listing and a look at them: such errors are no failure here.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    int ev, er, maj, min;
    if (!dpy || !XTestQueryExtension(dpy, &ev, &er, &maj, &min)) {
        std::fprintf(stderr, "tray-probe: no display with XTest\n");
        return 2;
    }

    // Calibration: where the window opens and how it looks painted; the screen behind it.
    auto before = viewable();
    click(x, y, button);
    std::optional<Rect> area;
    if (!waitFor([&] { return (area = newWindow(before)).has_value(); }, 10s)) {
        std::fprintf(stderr, "tray-probe: no window opened\n");
        return 1;
    }
    std::this_thread::sleep_for(2s);
    const auto painted = grab(*area);
    escape();
    waitFor([&] { return !newWindow(before); }, 5s);
    std::this_thread::sleep_for(500ms);
    const auto behind = grab(*area);
    std::vector<std::size_t> telling;
    for (std::size_t i = 0; i < painted.size() && i < behind.size(); ++i)
        if (painted[i] != behind[i]) telling.push_back(i);
    std::printf("window %dx%d+%d+%d, %zu telling pixels\n", area->w, area->h, area->x, area->y, telling.size());
    if (telling.empty()) return 1;

    std::vector<double> ms;
    for (int run = 0; run < runs; ++run) {
        std::this_thread::sleep_for(1s);
        before = viewable();
        const auto t0 = Clock::now();
        click(x, y, button);
        double best = 0;
        const bool shown = waitFor(
            [&] {
                auto now = grab(*area);
                if (now.size() != painted.size()) return false;
                // Its figures change from one opening to the next: what counts is that the window's
                // drawing covers the screen behind it where its first showing did.
                std::size_t covered = 0;
                for (std::size_t i : telling) covered += now[i] != behind[i];
                best = std::max(best, static_cast<double>(covered) / static_cast<double>(telling.size()));
                return covered * 10 >= telling.size() * 9;
            },
            10s);
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!shown) {
            std::printf("run %d: not painted within 10 s (at best %.0f %% of it)\n", run + 1, best * 100);
        } else {
            ms.push_back(took);
            std::printf("run %d: %.1f ms\n", run + 1, took);
        }
        escape();
        waitFor([&] { return !newWindow(before); }, 5s);
    }
    if (ms.empty()) return 1;
    std::sort(ms.begin(), ms.end());
    std::printf("click to painted: median %.1f ms, p90 %.1f ms, max %.1f ms over %zu runs\n", ms[ms.size() / 2],
                ms[std::min(ms.size() - 1, ms.size() * 9 / 10)], ms.back(), ms.size());
    XCloseDisplay(dpy);
    return 0;
}
