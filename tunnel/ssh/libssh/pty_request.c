/*
 * Appended to libssh's src/channels.c when the project builds libssh (scripts/build-libssh), so
 * that it can use the file's static channel_request().
 *
 * libssh 0.10 always sends zero pixel sizes in "pty-req"; this sends the caller's pixel sizes and
 * encoded mode list. Same contract as ssh_channel_request_pty_size(): SSH_OK, SSH_ERROR, or
 * SSH_AGAIN in non-blocking mode (call again with the same arguments).
 */
LIBSSH_API int tessavo_channel_request_pty(ssh_channel channel, const char *terminal,
                                           uint32_t cols, uint32_t rows, uint32_t px_width,
                                           uint32_t px_height, const void *modes,
                                           uint32_t modes_len);

int tessavo_channel_request_pty(ssh_channel channel, const char *terminal, uint32_t cols,
                                uint32_t rows, uint32_t px_width, uint32_t px_height,
                                const void *modes, uint32_t modes_len)
{
    ssh_buffer buffer = NULL;
    int rc = SSH_ERROR;

    if (channel == NULL || terminal == NULL || (modes == NULL && modes_len > 0)) {
        return SSH_ERROR;
    }
    if (channel->request_state != SSH_CHANNEL_REQ_STATE_NONE) {
        return channel_request(channel, "pty-req", NULL, 1);
    }

    buffer = ssh_buffer_new();
    if (buffer == NULL) {
        ssh_set_error_oom(channel->session);
        return SSH_ERROR;
    }
    rc = ssh_buffer_pack(buffer, "sddddd", terminal, cols, rows, px_width, px_height,
                         modes_len);
    if (rc == SSH_OK && modes_len > 0) {
        rc = ssh_buffer_add_data(buffer, modes, modes_len);
    }
    if (rc != SSH_OK) {
        ssh_set_error_oom(channel->session);
        SSH_BUFFER_FREE(buffer);
        return SSH_ERROR;
    }
    rc = channel_request(channel, "pty-req", buffer, 1);
    SSH_BUFFER_FREE(buffer);
    return rc;
}
