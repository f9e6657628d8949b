/*
 * libhelmor: scan for, connect to and move Yaasa standing desks, directly over
 * Bluetooth LE or through a Tolvek network bridge.
 *
 * Conventions shared by every function:
 * - Blocking: a call holds its thread until the operation has finished.
 * - Durations are milliseconds; 0 or less selects the function's default.
 * - Heights are millimetres.
 * - Failure: int results are 0 on success and -1 on failure; a connect returns
 *   handle 0; yaasa_current_height_mm returns -1.0. When err_out is not NULL it
 *   receives NULL on success or a newly allocated error text on failure, which
 *   the caller releases with yaasa_free_string.
 * - Input texts are copied when the call begins; NULL reads as "".
 * - Texts handed to a callback belong to the library and are valid only during
 *   the call. The user pointer is handed back unchanged; a NULL callback is
 *   allowed and simply not called.
 * - Callbacks run on library threads (the "bt_queue" thread for a direct desk,
 *   the stream's delivery thread for a bridge desk, the caller's thread for a
 *   bridge scan). No library lock is held while a callback runs, and a
 *   callback may call into the library, also to command the desk it reports for.
 */
#ifndef HELMOR_H
#define HELMOR_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*yaasa_scan_cb)(const char *address, short rssi, const char *name, void *user);
typedef void (*yaasa_height_cb)(double height_mm, void *user);
typedef void (*yaasa_stats_cb)(long long stand_secs, long long sit_secs, void *user);

typedef struct yaasa_stats {
    long long stand_secs;
    long long sit_secs;
} yaasa_stats;

/* Direct Bluetooth LE (default scan 10 s, connect 15 s). */
int yaasa_scan(long long timeout_ms, yaasa_scan_cb cb, void *user, char **err_out);
unsigned long yaasa_connect(const char *address, long long timeout_ms, char **err_out);

/* Through a Tolvek bridge at base_url (http or https); api_key may be empty. */
int yaasa_scan_bridge(const char *base_url, const char *api_key, long long timeout_ms,
                      yaasa_scan_cb cb, void *user, char **err_out);
unsigned long yaasa_connect_bridge(const char *base_url, const char *api_key,
                                   const char *address, long long timeout_ms, char **err_out);

/* Releases the handle; 0 or an unknown handle does nothing. */
void yaasa_disconnect(unsigned long handle);

/* The last reported height, or waits for one (default 5 s, at least 5 s). */
double yaasa_current_height_mm(unsigned long handle, long long timeout_ms, char **err_out);

/* Cancels the wait running on the handle, if any; returns at once. */
void yaasa_cancel_command(unsigned long handle);

/* Moves to target_mm and waits until a report lies within tolerance_mm
 * (default 2 mm; timeout default 30 s). cb receives every report meanwhile. */
int yaasa_wait_for_height(unsigned long handle, double target_mm, double tolerance_mm,
                          long long timeout_ms, yaasa_height_cb cb, void *user, char **err_out);

/* Moves to memory preset 1 or 2 and waits until the reports settle
 * (timeout default 30 s, settle default 500 ms). */
int yaasa_wait_for_preset(unsigned long handle, int preset, long long timeout_ms,
                          long long settle_ms, yaasa_height_cb cb, void *user, char **err_out);

/* Move pulses (default 500 ms). */
int yaasa_move_up(unsigned long handle, long long duration_ms, char **err_out);
int yaasa_move_down(unsigned long handle, long long duration_ms, char **err_out);

int yaasa_stop(unsigned long handle, char **err_out);
int yaasa_wake(unsigned long handle, char **err_out);

/* Asks the desk for its sit/stand totals (default 10 s, at least 5 s).
 * out must not be NULL; it is left untouched on failure. */
int yaasa_fetch_stats(unsigned long handle, long long timeout_ms, yaasa_stats *out,
                      char **err_out);

/* Listener ids come from one process-wide counter starting at 1; 0 means none. */
unsigned long long yaasa_add_height_listener(unsigned long handle, yaasa_height_cb cb,
                                             void *user);
unsigned long long yaasa_add_stats_listener(unsigned long handle, yaasa_stats_cb cb, void *user);
void yaasa_cancel_listener(unsigned long long id);

/* Newly allocated copies (release with yaasa_free_string), or NULL. */
char *yaasa_device_name(unsigned long handle);
char *yaasa_device_model(unsigned long handle);

void yaasa_free_string(char *s);

#ifdef __cplusplus
}
#endif

#endif /* HELMOR_H */
