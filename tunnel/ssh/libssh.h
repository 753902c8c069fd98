// libssh as this layer includes it: the project's static build (scripts/build-libssh), plus the
// one function that build adds (libssh/pty-request.patch).
#pragma once

#ifdef _WIN32
#ifndef LIBSSH_STATIC
#define LIBSSH_STATIC 1
#endif
#endif

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

extern "C" {
// "pty-req" carrying pixel sizes and an encoded mode list; SSH_AGAIN while the reply is pending.
int tessavo_channel_request_pty(ssh_channel channel, const char* terminal, uint32_t cols,
                                uint32_t rows, uint32_t px_width, uint32_t px_height,
                                const void* modes, uint32_t modes_len);
}

extern "C" {
// A channel's receive window (libssh/window-grows.patch): what the window and the channel's
// buffers may hold together, granted again once an eighth of it is used; and the data bytes
// received so far with the window the peer still has.
int tessavo_channel_set_window_max(ssh_channel channel, uint32_t max);
void tessavo_channel_window(ssh_channel channel, uint64_t* received, uint32_t* window);
}

extern "C" {
// Keep-alive requests whose answers are counted apart from libssh's own global requests
// (libssh/keepalive.patch). Send gives SSH_AGAIN, sending nothing, while libssh waits for an answer
// of its own. Free before the session.
struct tessavo_keepalive_struct;
tessavo_keepalive_struct* tessavo_keepalive_new(ssh_session session);
int tessavo_keepalive_send(tessavo_keepalive_struct* k);
uint32_t tessavo_keepalive_unanswered(const tessavo_keepalive_struct* k);
void tessavo_keepalive_free(tessavo_keepalive_struct* k);
}

extern "C" {
// A socket of the program's own on an ssh_event, polled with the session
// (libssh/event-watch.patch). Its events can change between polls (0 takes it out of the poll set;
// -1 when it could not go back in). Never changed or freed while the event polls.
struct tessavo_watch_struct;
tessavo_watch_struct* tessavo_event_watch(ssh_event event, socket_t fd, short events,
                                          ssh_event_callback cb, void* userdata);
int tessavo_watch_set_events(tessavo_watch_struct* w, short events);
void tessavo_watch_free(tessavo_watch_struct* w);
}
