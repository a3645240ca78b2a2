// Gives a headless wlroots compositor's seat (sway's) a keyboard, as a user's has, through the
// virtual keyboard protocol: a keyboard whose keymap has one key (Shift), pressed and released
// once. The compositor removes the keyboard with the connection, so this program stays until it
// is ended; it prints "ready" once the seat says that it has a keyboard.
//
//   virtual-keyboard RUNTIME-FOLDER WAYLAND-DISPLAY

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace {

// Self-contained, so that it compiles without the system's keyboard descriptions. Key codes
// on the wire are the kernel's: Shift is 42, which the keymap names 42 + 8.
constexpr std::string_view keymap =
    "xkb_keymap {\n"
    "    xkb_keycodes \"quintarrow\" { minimum = 8; maximum = 255; <LFSH> = 50; };\n"
    "    xkb_types \"quintarrow\" { };\n"
    "    xkb_compatibility \"quintarrow\" { };\n"
    "    xkb_symbols \"quintarrow\" {\n"
    "        name[Group1] = \"Quintarrow\";\n"
    "        key <LFSH> { [ Shift_L ] };\n"
    "    };\n"
    "};\n";
constexpr std::uint32_t shift = 42;

struct Globals {
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    bool keyboard = false;
};

void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
            std::uint32_t) {
    auto* globals = static_cast<Globals*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !globals->seat) {
        globals->seat =
            static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        globals->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
}

void globalRemoved(void*, wl_registry*, std::uint32_t) {}

void capabilities(void* data, wl_seat*, std::uint32_t capabilities) {
    static_cast<Globals*>(data)->keyboard = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
}

void seatName(void*, wl_seat*, const char*) {}

int fail(const char* what) {
    std::fprintf(stderr, "virtual-keyboard: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ::setenv("XDG_RUNTIME_DIR", argv[1], 1);
    wl_display* display = wl_display_connect(argv[2]);
    if (!display) return fail("cannot connect to the compositor");
    Globals globals;
    static const wl_registry_listener registryListener{global, globalRemoved};
    wl_registry_add_listener(wl_display_get_registry(display), &registryListener, &globals);
    wl_display_roundtrip(display);
    if (!globals.seat) return fail("the compositor has no seat");
    if (!globals.manager) return fail("the compositor offers no virtual keyboard");
    static const wl_seat_listener seatListener{capabilities, seatName};
    wl_seat_add_listener(globals.seat, &seatListener, &globals);

    zwp_virtual_keyboard_v1* keyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(globals.manager, globals.seat);
    // The compositor reads the keymap as a string ending in a NUL.
    const int fd = ::memfd_create("keymap", MFD_CLOEXEC);
    if (fd < 0 ||
        ::write(fd, keymap.data(), keymap.size()) != static_cast<ssize_t>(keymap.size()) ||
        ::write(fd, "", 1) != 1) {
        return fail("cannot write the keymap");
    }
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(keymap.size() + 1));
    ::close(fd);
    zwp_virtual_keyboard_v1_key(keyboard, 0, shift, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(keyboard, 0, shift, WL_KEYBOARD_KEY_STATE_RELEASED);

    while (!globals.keyboard) {
        if (wl_display_dispatch(display) < 0) return fail("the compositor ended the connection");
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (wl_display_dispatch(display) >= 0) {
    }
    return 0;
}
