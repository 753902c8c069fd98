
/* Appended to src/poll.c by scripts/build-libssh. */

/*
 * A socket of the application's own, watched by an ssh_event next to its sessions, so that one
 * thread serves both. Unlike ssh_event_add_fd, the events watched can change from one poll to the
 * next; a watch with no events leaves the poll set (so that a hang-up, which poll reports
 * whatever was asked, cannot wake the loop again and again). Neither tessavo_watch_set_events
 * nor tessavo_watch_free may run while the event polls (from inside any callback):
 * ssh_poll_ctx_dopoll does not expect the poll set to change under it.
 */
struct tessavo_watch_struct {
    ssh_poll_handle poll;
    ssh_poll_ctx ctx;
    ssh_event_callback cb;
    void *userdata;
};

LIBSSH_API struct tessavo_watch_struct *tessavo_event_watch(ssh_event event, socket_t fd,
                                                            short events, ssh_event_callback cb,
                                                            void *userdata);
LIBSSH_API int tessavo_watch_set_events(struct tessavo_watch_struct *w, short events);
LIBSSH_API void tessavo_watch_free(struct tessavo_watch_struct *w);

static int tessavo_watch_dispatch(ssh_poll_handle p, socket_t fd, int revents, void *userdata)
{
    struct tessavo_watch_struct *w = userdata;
    (void)p;
    w->cb(fd, revents, w->userdata);
    return 0;
}

struct tessavo_watch_struct *tessavo_event_watch(ssh_event event, socket_t fd, short events,
                                                 ssh_event_callback cb, void *userdata)
{
    struct tessavo_watch_struct *w = NULL;

    if (event == NULL || event->ctx == NULL || cb == NULL) {
        return NULL;
    }
    w = calloc(1, sizeof(*w));
    if (w == NULL) {
        return NULL;
    }
    w->ctx = event->ctx;
    w->cb = cb;
    w->userdata = userdata;
    w->poll = ssh_poll_new(fd, 0, tessavo_watch_dispatch, w);
    if (w->poll == NULL || tessavo_watch_set_events(w, events) < 0) {
        if (w->poll != NULL) {
            ssh_poll_free(w->poll);
        }
        free(w);
        return NULL;
    }
    return w;
}

/* 0, or -1 when the poll set could not grow (the watch then has no events). */
int tessavo_watch_set_events(struct tessavo_watch_struct *w, short events)
{
    int attached = ssh_poll_get_ctx(w->poll) != NULL;

    if (events == 0) {
        if (attached) {
            ssh_poll_ctx_remove(w->ctx, w->poll);
        }
        ssh_poll_set_events(w->poll, 0);
        return 0;
    }
    ssh_poll_set_events(w->poll, events);
    if (!attached && ssh_poll_ctx_add(w->ctx, w->poll) < 0) {
        ssh_poll_set_events(w->poll, 0);
        return -1;
    }
    return 0;
}

void tessavo_watch_free(struct tessavo_watch_struct *w)
{
    if (w == NULL) {
        return;
    }
    ssh_poll_free(w->poll);
    free(w);
}
