/*
 * Moves a Yaasa desk to a height with libhelmor, directly over Bluetooth LE.
 *
 *   cc helmor-example.c $(pkg-config --cflags --libs helmor) -o helmor-example
 *   (or with CMake: find_package(helmor), see CMakeLists.txt beside this file)
 *   ./helmor-example [ADDRESS [HEIGHT_MM]]
 *
 * Without an address it scans and takes the first desk it finds; the height
 * defaults to 1000 mm. Every failing call hands back an error text, which the
 * program prints and releases with yaasa_free_string.
 */
#include <helmor.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs on a library thread during yaasa_scan, once per advertisement (so a desk
 * comes again and again); the texts are valid only during the call. */
static void on_desk(const char* address, short rssi, const char* name, void* user) {
    char* first = user;
    if (first[0] != '\0') return;
    snprintf(first, 64, "%s", address);
    printf("found %s \"%s\" (%d dBm)\n", address, name, rssi);
}

static int fail(const char* what, char* err) {
    fprintf(stderr, "%s: %s\n", what, err);
    yaasa_free_string(err);
    return 1;
}

int main(int argc, char** argv) {
    char address[64] = "";
    double target_mm = 1000.0;
    char* err = NULL;

    if (argc > 1) snprintf(address, sizeof address, "%s", argv[1]);
    if (argc > 2) target_mm = atof(argv[2]);
    if (argc > 3 || target_mm <= 0.0) {
        fprintf(stderr, "usage: %s [ADDRESS [HEIGHT_MM]]\n", argv[0]);
        return 2;
    }

    if (address[0] == '\0') {
        if (yaasa_scan(5000, on_desk, address, &err) != 0) return fail("scan", err);
        if (address[0] == '\0') {
            fprintf(stderr, "scan: no desk found\n");
            return 1;
        }
    }

    unsigned long desk = yaasa_connect(address, 0, &err);
    if (desk == 0) return fail("connect", err);
    printf("connected to %s\n", address);

    double height_mm = yaasa_current_height_mm(desk, 0, &err);
    if (height_mm < 0.0) {
        yaasa_disconnect(desk);
        return fail("read height", err);
    }
    printf("height %.1f mm\n", height_mm);

    /* Blocks until the desk reports a height within 2 mm of the target. */
    if (yaasa_wait_for_height(desk, target_mm, 0.0, 0, NULL, NULL, &err) != 0) {
        yaasa_disconnect(desk);
        return fail("move", err);
    }
    height_mm = yaasa_current_height_mm(desk, 0, &err);
    if (height_mm < 0.0) {
        yaasa_disconnect(desk);
        return fail("read height", err);
    }
    printf("moved to %.1f mm\n", height_mm);

    yaasa_disconnect(desk);
    return 0;
}
