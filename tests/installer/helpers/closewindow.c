/* Asks a window to close as a window manager's close button would: a WM_DELETE_WINDOW message.
 * Usage: closewindow WINDOW-ID (on $DISPLAY). */
#include <X11/Xlib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Exits with 0 once the message is sent, 1 on a display or send failure and 2 on a bad argument. */
int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: closewindow WINDOW-ID\n");
        return 2;
    }
    char *end = NULL;
    /* Base 0 takes both hexadecimal, as in 0x1a0000f, and decimal. */
    const unsigned long window = strtoul(argv[1], &end, 0);
    if (!end || *end != '\0' || window == 0) {
        fprintf(stderr, "closewindow: not a window id: %s\n", argv[1]);
        return 2;
    }
    Display *display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "closewindow: cannot open the display\n");
        return 1;
    }
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    /* With an empty event mask the event goes to the client that created the window, whatever
       events it selected. */
    const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
    /* Makes the server handle the request before the connection closes; an error for an unknown
       window arrives here. */
    XSync(display, False);
    XCloseDisplay(display);
    return sent ? 0 : 1;
}
