// A native Wayland window for the desktop tests: an xdg-shell toplevel with the given app id and
// title, drawn from a shared-memory buffer, that stays until the process is ended.
//
//   wayland-test-window APP_ID TITLE
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "xdg-shell-client-protocol.h"

namespace {

constexpr int kSize = 64;

struct Window {
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm_base = nullptr;
  wl_surface* surface = nullptr;
  wl_buffer* buffer = nullptr;
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* w = static_cast<Window*>(data);
  std::string_view iface(interface);
  if (iface == wl_compositor_interface.name) {
    w->compositor =
        static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 1));
  } else if (iface == wl_shm_interface.name) {
    w->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (iface == xdg_wm_base_interface.name) {
    w->wm_base =
        static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
  }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

void on_ping(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmBaseListener = {on_ping};

void on_configure(void* data, xdg_surface* surface, uint32_t serial) {
  auto* w = static_cast<Window*>(data);
  xdg_surface_ack_configure(surface, serial);
  wl_surface_attach(w->surface, w->buffer, 0, 0);
  wl_surface_damage(w->surface, 0, 0, kSize, kSize);
  wl_surface_commit(w->surface);
}
const xdg_surface_listener kSurfaceListener = {on_configure};

void on_toplevel_configure(void*, xdg_toplevel*, int32_t, int32_t, wl_array*) {}
void on_toplevel_close(void*, xdg_toplevel*) { _exit(0); }
void on_toplevel_bounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void on_toplevel_capabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kToplevelListener = {on_toplevel_configure, on_toplevel_close,
                                                 on_toplevel_bounds, on_toplevel_capabilities};

wl_buffer* make_buffer(wl_shm* shm) {
  int stride = kSize * 4, bytes = stride * kSize;
  int fd = memfd_create("wayland-test-window", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, bytes) != 0) return nullptr;
  void* pixels = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pixels == MAP_FAILED) return nullptr;
  std::memset(pixels, 0x80, bytes);
  munmap(pixels, bytes);
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, bytes);
  wl_buffer* buffer =
      wl_shm_pool_create_buffer(pool, 0, kSize, kSize, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wayland-test-window APP_ID TITLE\n");
    return 2;
  }
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "wayland-test-window: no Wayland display\n");
    return 1;
  }
  Window w;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &w);
  wl_display_roundtrip(display);
  if (!w.compositor || !w.shm || !w.wm_base) {
    std::fprintf(stderr, "wayland-test-window: the compositor lacks xdg-shell or wl_shm\n");
    return 1;
  }
  xdg_wm_base_add_listener(w.wm_base, &kWmBaseListener, nullptr);
  w.buffer = make_buffer(w.shm);
  if (!w.buffer) return 1;
  w.surface = wl_compositor_create_surface(w.compositor);
  xdg_surface* surface = xdg_wm_base_get_xdg_surface(w.wm_base, w.surface);
  xdg_surface_add_listener(surface, &kSurfaceListener, &w);
  xdg_toplevel* toplevel = xdg_surface_get_toplevel(surface);
  xdg_toplevel_add_listener(toplevel, &kToplevelListener, nullptr);
  xdg_toplevel_set_app_id(toplevel, argv[1]);
  xdg_toplevel_set_title(toplevel, argv[2]);
  wl_surface_commit(w.surface);
  while (wl_display_dispatch(display) >= 0) {
  }
  return 0;
}
