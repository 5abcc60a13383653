// SPDX-License-Identifier: MIT
// A small X client for tests and scripts run under Xvfb, where no window
// manager runs: it finds a top-level window by its title and asks it to
// close the way a window manager's close button does (WM_DELETE_WINDOW).
//
//   tarnwick-xwindow close TITLE [TIMEOUT_MS]
//       waits for the window, prints its geometry, asks it to close
//   tarnwick-xwindow geometry TITLE [TIMEOUT_MS]
//       waits for the window and prints WIDTHxHEIGHT+X+Y
//   tarnwick-xwindow smoke TITLE PROGRAM [ARGS...]
//       starts PROGRAM, waits for its window, prints its geometry, closes it
//       and exits with the program's own exit status
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Finds a viewable top-level window by its exact title on the X server and asks it to close with
// the same WM_DELETE_WINDOW client message a window manager sends. main opens one xcb connection,
// takes the root of the screen that DISPLAY names, and then either polls for the window right away
// (close, geometry) or first starts a program and polls while checking that the child is still
// running. In smoke mode it then waits for the child's exit and passes on its status. The helpers
// share only the connection and the root, and each X reply is held in a Reply that frees it.
// environ is handed to posix_spawn so the program gets this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Deleter that lets the Connection unique_ptr disconnect from X on every return path out of main.
struct ConnectionCloser {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

// xcb replies are allocated with malloc and must be released with free, so every reply is wrapped
// in a Reply and early returns do not leak.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct Geometry {
    xcb_window_t window = 0;
    int x = 0, y = 0, width = 0, height = 0;
};

// Passing only_if_exists 0 makes the server create the atom if it is missing; a failed reply gives
// XCB_ATOM_NONE instead of a null dereference.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    const auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The length is in 32-bit units, so at most 4096 bytes of a property of any type are read. Only
// 8-bit data counts as text, so a missing property or a 16- or 32-bit one gives an empty string.
std::string textProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property) {
    const auto cookie = xcb_get_property(c, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
    if (!reply || reply->format != 8) return {};
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    return std::string(data, static_cast<size_t>(xcb_get_property_value_length(reply.get())));
}

// A mapped top-level window whose title is `title`.
std::optional<Geometry> findWindow(xcb_connection_t* c, xcb_window_t root,
                                   const std::string& title) {
    // Only the root's direct children are searched, which is where top-level windows sit when no
    // window manager reparents them; the first match in stacking order wins.
    const xcb_atom_t netName = atom(c, "_NET_WM_NAME");
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < count; ++i) {
        const xcb_window_t w = children[i];
        // The legacy WM_NAME and the UTF-8 _NET_WM_NAME are each compared exactly, so a title set
        // in either one is enough to match.
        if (textProperty(c, w, XCB_ATOM_WM_NAME) != title && textProperty(c, w, netName) != title)
            continue;
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
        // A window that matches but is not yet viewable is skipped, so a window that exists but is
        // not shown keeps the caller polling.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        Reply<xcb_get_geometry_reply_t> g(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
        if (!g) continue;
        // The position comes from get_geometry, so it is relative to the parent, which here is the
        // root.
        return Geometry{w, g->x, g->y, g->width, g->height};
    }
    return std::nullopt;
}

std::optional<Geometry> waitForWindow(xcb_connection_t* c, xcb_window_t root,
                                      const std::string& title, int timeoutMs, pid_t program = 0) {
    // Polls every 50 ms until the deadline, so 20000 ms gives about 400 tries; a timeout of 0 or
    // less skips the loop and fails at once.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        if (auto g = findWindow(c, root, title)) return g;
        // A non-blocking waitpid notices a child that exits before its window appears. When it
        // returns the pid, it has also reaped the child.
        if (program > 0 && waitpid(program, nullptr, WNOHANG) == program) {
            std::fprintf(stderr, "the program ended before its window appeared\n");
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "no window titled \"%s\" within %d ms\n", title.c_str(), timeoutMs);
    return std::nullopt;
}

void askToClose(xcb_connection_t* c, xcb_window_t w) {
    // Builds the message a window manager sends: type WM_PROTOCOLS, first data word the
    // WM_DELETE_WINDOW atom, second the timestamp.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w;
    event.type = atom(c, "WM_PROTOCOLS");
    event.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // No propagation and an empty event mask deliver the event to the client that created the
    // window. The flush pushes the request out before this process returns or waits.
    xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(c);
}

void printGeometry(const Geometry& g) {
    // Uses the X geometry form, so a 640 by 480 window at 10,20 prints 640x480+10+20. The flush
    // lets a reading parent see the line before the close happens.
    std::printf("%dx%d+%d+%d\n", g.width, g.height, g.x, g.y);
    std::fflush(stdout);
}

// The program's exit status, or -1 when it had to be killed.
int waitForExit(pid_t pid, int timeoutMs) {
    // Uses the same 50 ms polling as waitForWindow. A death by signal is mapped to 128 plus the
    // signal number, so SIGSEGV (11) gives 139.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (Clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "the program did not end within %d ms of the close request\n", timeoutMs);
    // Once the deadline passes, the child is killed and reaped; -1 keeps this case apart from any
    // real exit status.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: tarnwick-xwindow close|geometry TITLE [TIMEOUT_MS]\n"
                 "       tarnwick-xwindow smoke TITLE PROGRAM [ARGS...]\n");
    // Exit code 2 marks misuse or a failed set-up; 1 marks a missing window or a failing program.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    const std::string title = argv[2];

    int screenNumber = 0;
    // A null display name means DISPLAY from the environment, and screenNumber receives the screen
    // that DISPLAY names.
    Connection c(xcb_connect(nullptr, &screenNumber));
    if (xcb_connection_has_error(c.get())) {
        std::fprintf(stderr, "cannot connect to the X display\n");
        return 2;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    // Steps the roots iterator forward to that screen to get its root window.
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&screens);
    const xcb_window_t root = screens.data->root;

    if (command == "close" || command == "geometry") {
        // atoi gives 0 for text that is not a number, which makes waitForWindow give up at once.
        const int timeout = argc > 3 ? std::atoi(argv[3]) : 20000;
        const auto g = waitForWindow(c.get(), root, title, timeout);
        if (!g) return 1;
        printGeometry(*g);
        // close returns right after sending the request and does not wait for the window to go
        // away.
        if (command == "close") askToClose(c.get(), g->window);
        return 0;
    }
    if (command == "smoke" && argc >= 4) {
        // Everything after TITLE becomes the program's argv, ended by a null pointer as
        // posix_spawn needs. posix_spawn does not search PATH, so PROGRAM must be a path.
        std::vector<char*> args(argv + 3, argv + argc);
        args.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            std::fprintf(stderr, "cannot start %s\n", args[0]);
            return 2;
        }
        // Allows 30 s for the first window and passes the pid, so a program that dies on start-up
        // ends the wait early.
        const auto g = waitForWindow(c.get(), root, title, 30000, pid);
        if (!g) {
            // Stops a program whose window never appeared and waits for it, so it does not outlive
            // this tool.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return 1;
        }
        printGeometry(*g);
        askToClose(c.get(), g->window);
        const int status = waitForExit(pid, 20000);
        std::printf("exit status %d\n", status);
        // Any status other than 0, including -1 and 128 plus a signal number, becomes exit code 1.
        return status == 0 ? 0 : 1;
    }
    return usage();
}
