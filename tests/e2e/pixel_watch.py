#!/usr/bin/python3
"""Watches pixels of an X window without pause and reports every change of colour.

  pixel_watch.py WINDOW_ID X,Y [X,Y ...]

Reads each point with its own one-pixel XGetImage over one X connection, about every 10 ms, and
writes a line for the first reading and for each change:

  <CLOCK_MONOTONIC seconds> <point index> <rrggbb>

"<seconds> round" every 50 ms or so, after a round of readings that began at that time (every
change it saw is written before it), so that a test can wait until the record covers a moment;
"<seconds> gap <seconds>" whenever a round came later than 100 ms after the previous one (the
machine was busy); "gone" once the window cannot be read any more (it was destroyed), then it
ends.
A colour that stays on screen for a few frames cannot fall between two readings, whatever the
moment it comes: that is what the tests need from a passing message.
"""

import ctypes
import ctypes.util
import sys
import time

GAP_REPORTED = 0.1
ROUND_REPORTED = 0.05
INTERVAL = 0.01


class XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, up to the colour masks.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
errors = []


@ERROR_HANDLER
def on_error(display, event):
    # A read of a window that has gone fails with BadWindow or BadMatch: the watch ends, it does
    # not take the process down as Xlib's own handler would.
    errors.append(True)
    return 0


def channel(pixel, mask):
    shift = (mask & -mask).bit_length() - 1
    return ((pixel & mask) >> shift) * 255 // (mask >> shift)


def main():
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                              ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XGetPixel.restype = ctypes.c_ulong
    x11.XGetPixel.argtypes = [ctypes.POINTER(XImage), ctypes.c_int, ctypes.c_int]
    x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
    x11.XSetErrorHandler.argtypes = [ERROR_HANDLER]
    x11.XSetErrorHandler(on_error)

    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("pixel_watch: cannot open the display")
    window = int(sys.argv[1], 0)
    points = [tuple(int(v) for v in p.split(",")) for p in sys.argv[2:]]
    all_planes, z_pixmap = ctypes.c_ulong(-1).value, 2
    last = [None] * len(points)
    previous_round = None
    round_reported = 0.0
    while True:
        now = time.monotonic()
        if previous_round is not None and now - previous_round > GAP_REPORTED:
            print("%.3f gap %.3f" % (now, now - previous_round), flush=True)
        previous_round = now
        for i, (x, y) in enumerate(points):
            image = x11.XGetImage(display, window, x, y, 1, 1, all_planes, z_pixmap)
            if not image or errors:
                print("%.3f gone" % time.monotonic(), flush=True)
                return
            img = image.contents
            pixel = x11.XGetPixel(image, 0, 0)
            colour = "%02x%02x%02x" % (channel(pixel, img.red_mask),
                                       channel(pixel, img.green_mask),
                                       channel(pixel, img.blue_mask))
            x11.XDestroyImage(image)
            if colour != last[i]:
                last[i] = colour
                print("%.3f %d %s" % (time.monotonic(), i, colour), flush=True)
        if now - round_reported >= ROUND_REPORTED:
            round_reported = now
            print("%.3f round" % now, flush=True)
        time.sleep(INTERVAL)


if __name__ == "__main__":
    try:
        main()
    except BrokenPipeError:
        pass
