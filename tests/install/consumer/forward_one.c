/* A program linked with the installed libpostvane: forwards one record to the engine's
 * "stdout" output, which prints it on this program's standard output. */
#include <stdio.h>

#include <postvane/postvane.h>

int main(void) {
    /* [1700000000, {"consumer": "installed"}] */
    static unsigned char event[] = {0x92, 0xce, 0x65, 0x53, 0xf1, 0x00, 0x81, 0xa8, 'c',
                                    'o',  'n',  's',  'u',  'm',  'e',  'r',  0xa9, 'i',
                                    'n',  's',  't',  'a',  'l',  'l',  'e',  'd'};
    raw_context_t *context = init("stdout", "", "", NULL, "consumer");
    if (context == NULL) {
        fprintf(stderr, "init failed\n");
        return 1;
    }
    int taken = add_data(context, event, (int)sizeof event);
    finalize(context); /* the engine flushes the record before it stops */
    if (taken != 0) {
        fprintf(stderr, "add_data refused the record\n");
        return 1;
    }
    return 0;
}
