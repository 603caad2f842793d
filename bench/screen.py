"""Watches the X server's screen for colours that only a drawn frame of a page can show.

A page's content counts as on screen when a run of pixels of one of its exact colours is in the
root window: that is what the user sees, whatever the engine's own marks say. The watcher reads
the root window with XGetImage (libX11 through ctypes, nothing to install) in a thread, every few
milliseconds, and notes for each colour the wall-clock time of the first grab that showed it.
"""

import ctypes
import ctypes.util
import threading
import time

Z_PIXMAP = 2
ALL_PLANES = ctypes.c_ulong(~0 & 0xFFFFFFFFFFFFFFFF)


class _XImage(ctypes.Structure):
    pass


_DESTROY = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(_XImage))
_XImage._fields_ = [
    ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
    ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
    ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
    ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
    ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong), ("obdata", ctypes.c_void_p),
    ("create_image", ctypes.c_void_p), ("destroy_image", _DESTROY),
]


def _xlib():
    lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XDefaultRootWindow.restype = ctypes.c_ulong
    lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    lib.XGetImage.restype = ctypes.POINTER(_XImage)
    lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return lib


class Screen:
    """One connection to the display named by DISPLAY; grabs a region as 32-bit BGRX rows."""

    def __init__(self):
        self.x = _xlib()
        self.display = self.x.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("no X display for the pixel watcher")
        self.root = self.x.XDefaultRootWindow(self.display)

    def grab(self, x, y, width, height):
        image = self.x.XGetImage(self.display, self.root, x, y, width, height, ALL_PLANES, Z_PIXMAP)
        if not image:
            return None
        try:
            if image.contents.bits_per_pixel != 32:
                raise RuntimeError("the pixel watcher needs a 24/32-bit screen")
            return ctypes.string_at(image.contents.data, image.contents.bytes_per_line * image.contents.height)
        finally:
            image.contents.destroy_image(image)

    def close(self):
        self.x.XCloseDisplay(self.display)


def has_run(planes, colour, length):
    """Whether `length` pixels in a row have exactly `colour` (0xRRGGBB); planes are the blue, green
    and red bytes of every pixel (the fourth byte of a pixel is undefined and left out)."""
    blue, green, red = planes
    want_b, want_g, want_r = colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF
    needle = bytes([want_b]) * length
    start = blue.find(needle)
    while start >= 0:
        if green[start:start + length] == bytes([want_g]) * length and \
                red[start:start + length] == bytes([want_r]) * length:
            return True
        start = blue.find(needle, start + 1)
    return False


class Target:
    """A colour (0xRRGGBB) to look for in a region (x, y, width, height) of the root window, as a run
    of at least `run` pixels in a row."""

    def __init__(self, colour, region, run):
        self.colour, self.region, self.run = colour, region, run


class Watcher(threading.Thread):
    """Notes the first time each named target shows up on the screen; `seen[name]` is the wall-clock
    time in nanoseconds of the grab that first showed it (the frame came at most one interval and
    one grab earlier)."""

    def __init__(self, targets, interval=0.004, timeout=90):
        super().__init__(daemon=True)
        self.targets = {name: (target, 0) for name, target in targets.items()}
        self.lock = threading.Lock()
        self.interval = interval
        self.deadline = time.monotonic() + timeout
        self.seen = {}
        self.polls = 0
        self.poll_ns = []
        self.done = threading.Event()
        self.halt = threading.Event()
        self.screen = Screen()

    def add(self, name, target, not_before_ns=0):
        """Looks for one more target, counting only grabs begun after `not_before_ns`."""
        with self.lock:
            self.targets[name] = (target, not_before_ns)

    def run(self):
        try:
            while not self.halt.is_set() and time.monotonic() < self.deadline:
                with self.lock:
                    pending = [(n, t, nb) for n, (t, nb) in self.targets.items() if n not in self.seen]
                if pending:
                    started = time.time_ns()
                    for name, target, not_before in pending:
                        when = time.time_ns()
                        if when <= not_before:
                            continue
                        data = self.screen.grab(*target.region)
                        if data is not None and has_run((data[0::4], data[1::4], data[2::4]), target.colour,
                                                        target.run):
                            self.seen[name] = when
                    self.poll_ns.append(time.time_ns() - started)
                    self.polls += 1
                self.halt.wait(self.interval)
        finally:
            self.done.set()
            self.screen.close()

    def wait_for(self, name, timeout):
        deadline = time.monotonic() + timeout
        while name not in self.seen:
            if self.done.is_set() or time.monotonic() > deadline:
                raise RuntimeError(f"'{name}' never appeared on the screen")
            time.sleep(0.005)
        return self.seen[name]

    def stop(self):
        self.halt.set()
        self.join(5)
