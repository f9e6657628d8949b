/* A plain C program against the shared library: the header compiles as C and
 * every failure path answers without a desk. */
#include <stdio.h>
#include <string.h>

#include "helmor.h"

/* Count of failed checks; main's exit status is nonzero if any failed. */
static int failures = 0;

/* Reports file, line and the condition text and goes on; do/while(0) makes the macro one
   statement. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                              \
        }                                                                            \
    } while (0)

/* No-op callbacks of the shapes the API takes; the handles used never reach a desk. */
static void on_height(double height_mm, void* user) {
    (void)height_mm;
    (void)user;
}

static void on_stats(long long stand_secs, long long sit_secs, void* user) {
    (void)stand_secs;
    (void)sit_secs;
    (void)user;
}

int main(void) {
    char* err = NULL;
    /* Preset values show whether a failing fetch writes to the struct. */
    yaasa_stats stats = {1, 2};

    /* An ftp URL fails at once and returns handle 0, with a message in err. */
    CHECK(yaasa_connect_bridge("ftp://bridge", "", "AA", 0, &err) == 0);
    CHECK(err != NULL && strlen(err) > 0);
    yaasa_free_string(err);

    err = NULL;
    CHECK(yaasa_current_height_mm(42, 0, &err) == -1.0);
    CHECK(err != NULL && strcmp(err, "handle 42 names no connected desk") == 0);
    yaasa_free_string(err);

    err = NULL;
    CHECK(yaasa_fetch_stats(42, 0, &stats, &err) == -1);
    /* Failure must leave stats untouched. */
    CHECK(stats.stand_secs == 1 && stats.sit_secs == 2);
    yaasa_free_string(err);

    /* A NULL err pointer is allowed and the call still returns -1. */
    CHECK(yaasa_wait_for_height(0, 700.0, 0.0, 0, on_height, NULL, NULL) == -1);
    CHECK(yaasa_add_stats_listener(0, on_stats, NULL) == 0);
    CHECK(yaasa_device_name(0) == NULL);
    /* Calls with unknown handles and a NULL string must just return. */
    yaasa_cancel_command(0);
    yaasa_disconnect(0);
    yaasa_cancel_listener(1);
    yaasa_free_string(NULL);

    if (failures == 0) printf("c_api: ok\n");
    return failures == 0 ? 0 : 1;
}
