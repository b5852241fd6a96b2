#pragma once

// Client library of the CRAS audio server: one connection per client, streams added on it, and
// a library-owned thread that calls the stream callbacks as the server asks for or delivers audio.

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Default directory of the server sockets. The environment variable CRAS_SOCKET_DIR overrides
// it (tests run a server in a private directory).
#define CRAS_SOCKET_FILE_DIR "/var/run/cras"
#ifndef KEL_HIDE_STANDIN_EXTRAS
// Not the platform's: tests point clients at a server of their own.
#define CRAS_SOCKET_DIR_ENV "CRAS_SOCKET_DIR"
#endif
#define CRAS_PLAYBACK_SOCKET_FILE ".cras_playback"
#define CRAS_CAPTURE_SOCKET_FILE ".cras_capture"

typedef enum snd_pcm_format {
  SND_PCM_FORMAT_S16_LE = 2,
} snd_pcm_format_t;

enum CRAS_CONNECTION_TYPE {
  CRAS_CONTROL = 0,
  CRAS_PLAYBACK = 1,
  CRAS_CAPTURE = 2,
};

enum CRAS_STREAM_DIRECTION {
  CRAS_STREAM_OUTPUT = 0,
  CRAS_STREAM_INPUT = 1,
};

enum CRAS_STREAM_TYPE {
  CRAS_STREAM_TYPE_DEFAULT = 0,
};

enum CRAS_CLIENT_TYPE {
  CRAS_CLIENT_TYPE_UNKNOWN = 0,
  CRAS_CLIENT_TYPE_LEGACY = 1,
  CRAS_CLIENT_TYPE_TEST = 2,
  CRAS_CLIENT_TYPE_PCM = 3,
  CRAS_CLIENT_TYPE_CHROME = 4,
  CRAS_CLIENT_TYPE_ARC = 5,
};

typedef uint32_t cras_stream_id_t;

struct cras_client;
struct cras_audio_format;
struct cras_stream_params;

// Data callback. Playback: fill `samples` with up to `frames` frames; capture: take up to
// `frames` frames from `samples`. Returns the frames written or taken (0..frames).
typedef int (*cras_playback_cb_t)(struct cras_client* client, cras_stream_id_t stream_id,
                                  uint8_t* samples, size_t frames,
                                  const struct timespec* sample_time, void* user_arg);
// Error callback: `error` is a positive errno value describing what went wrong with the stream
// (EPIPE when the server connection is lost).
typedef int (*cras_error_cb_t)(struct cras_client* client, cras_stream_id_t stream_id, int error,
                               void* user_arg);

// Creates a client for the server socket of the connection type. 0 or a negative errno.
int cras_client_create_with_type(struct cras_client** client, enum CRAS_CONNECTION_TYPE conn_type);
// Connects, retrying while the server is absent, until the server has greeted the client or
// timeout_ms has passed. 0 or a negative errno (-ETIMEDOUT, or the last connect error).
int cras_client_connect_timeout(struct cras_client* client, unsigned int timeout_ms);
// Starts the library thread that serves the connection and runs the stream callbacks.
int cras_client_run_thread(struct cras_client* client);
// 0 once the library thread serves a live connection, a negative errno otherwise.
int cras_client_connected_wait(struct cras_client* client);
// Stops and joins the library thread. No callback runs after it returns.
int cras_client_stop(struct cras_client* client);
// Stops the thread if needed, closes the connection and frees the client.
void cras_client_destroy(struct cras_client* client);

struct cras_audio_format* cras_audio_format_create(snd_pcm_format_t format, size_t frame_rate,
                                                   size_t num_channels);
void cras_audio_format_destroy(struct cras_audio_format* fmt);

// buffer_frames: the stream's buffer on the server; cb_threshold: frames per callback.
struct cras_stream_params* cras_client_stream_params_create(
    enum CRAS_STREAM_DIRECTION direction, size_t buffer_frames, size_t cb_threshold, size_t unused,
    enum CRAS_STREAM_TYPE stream_type, uint32_t flags, void* user_data, cras_playback_cb_t aud_cb,
    cras_error_cb_t err_cb, struct cras_audio_format* format);
void cras_client_stream_params_set_client_type(struct cras_stream_params* params,
                                               enum CRAS_CLIENT_TYPE client_type);
void cras_client_stream_params_destroy(struct cras_stream_params* params);

// Adds a stream; the server confirms it before this returns. Needs the running thread.
int cras_client_add_stream(struct cras_client* client, cras_stream_id_t* stream_id_out,
                           struct cras_stream_params* config);
// Removes a stream. Returns once no callback of the stream runs or will run.
int cras_client_rm_stream(struct cras_client* client, cras_stream_id_t stream_id);

#ifdef __cplusplus
}
#endif
