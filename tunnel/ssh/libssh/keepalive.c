/*
 * Appended to libssh's src/channels.c when the project builds libssh (scripts/build-libssh).
 *
 * Keep-alive requests ("keepalive@openssh.com", a global request with want-reply) whose answers
 * are counted here, apart from libssh's own global requests. libssh's ssh_send_keepalive() goes
 * through ssh_global_request(), which blocks and shares the one pending-request state with
 * "tcpip-forward": an answer to a keep-alive would be taken for the forward's answer. Answers to
 * global requests come in the order of the requests, so as long as a keep-alive is only sent
 * while libssh has no request of its own waiting, the first answers that arrive belong to the
 * keep-alives still unanswered, and the handler below takes exactly those. A refusal
 * (SSH_MSG_REQUEST_FAILURE, what most servers answer to a request they do not know) is an
 * answer like any other.
 */
struct tessavo_keepalive_struct {
    ssh_session session;
    struct ssh_packet_callbacks_struct callbacks;
    ssh_packet_callback handlers[2];
    uint32_t unanswered;
};

LIBSSH_API struct tessavo_keepalive_struct *tessavo_keepalive_new(ssh_session session);
LIBSSH_API int tessavo_keepalive_send(struct tessavo_keepalive_struct *k);
LIBSSH_API uint32_t tessavo_keepalive_unanswered(const struct tessavo_keepalive_struct *k);
LIBSSH_API void tessavo_keepalive_free(struct tessavo_keepalive_struct *k);

static SSH_PACKET_CALLBACK(tessavo_keepalive_answer)
{
    struct tessavo_keepalive_struct *k = user;
    (void)session;
    (void)type;
    (void)packet;
    if (k->unanswered == 0) {
        return SSH_PACKET_NOT_USED; /* libssh's own request's answer */
    }
    k->unanswered--;
    return SSH_PACKET_USED;
}

struct tessavo_keepalive_struct *tessavo_keepalive_new(ssh_session session)
{
    struct tessavo_keepalive_struct *k = NULL;

    if (session == NULL || session->packet_callbacks == NULL) {
        return NULL;
    }
    k = calloc(1, sizeof *k);
    if (k == NULL) {
        return NULL;
    }
    k->session = session;
    k->handlers[0] = tessavo_keepalive_answer; /* SSH2_MSG_REQUEST_SUCCESS */
    k->handlers[1] = tessavo_keepalive_answer; /* SSH2_MSG_REQUEST_FAILURE */
    k->callbacks.start = SSH2_MSG_REQUEST_SUCCESS;
    k->callbacks.n_callbacks = 2;
    k->callbacks.callbacks = k->handlers;
    k->callbacks.user = k;
    /* Ahead of libssh's handlers, which take every answer. */
    if (ssh_list_prepend(session->packet_callbacks, &k->callbacks) != SSH_OK) {
        free(k);
        return NULL;
    }
    return k;
}

/* SSH_OK once sent, SSH_AGAIN while libssh waits for an answer of its own (nothing is sent),
 * SSH_ERROR when the packet could not be sent. */
int tessavo_keepalive_send(struct tessavo_keepalive_struct *k)
{
    ssh_session session = k->session;
    int rc;

    if (session->global_req_state == SSH_CHANNEL_REQ_STATE_PENDING) {
        return SSH_AGAIN;
    }
    rc = ssh_buffer_pack(session->out_buffer, "bsb", SSH2_MSG_GLOBAL_REQUEST,
                         "keepalive@openssh.com", 1);
    if (rc != SSH_OK) {
        ssh_set_error_oom(session);
        ssh_buffer_reinit(session->out_buffer);
        return SSH_ERROR;
    }
    if (ssh_packet_send(session) == SSH_ERROR) {
        return SSH_ERROR;
    }
    k->unanswered++;
    return SSH_OK;
}

uint32_t tessavo_keepalive_unanswered(const struct tessavo_keepalive_struct *k)
{
    return k->unanswered;
}

/* Before the session is freed. */
void tessavo_keepalive_free(struct tessavo_keepalive_struct *k)
{
    struct ssh_iterator *it = NULL;

    if (k == NULL) {
        return;
    }
    it = ssh_list_find(k->session->packet_callbacks, &k->callbacks);
    if (it != NULL) {
        ssh_list_remove(k->session->packet_callbacks, it);
    }
    free(k);
}
