/* Processing functions for the proxy's tests. */
#include "ProxyProcessing.h"

#include <stdlib.h>
#include <string.h>

#define XOR_KEY 0x5C

/* XOR with a constant; the length is kept. */
int XorProcess(int direction, const char* input, int inputLength, char** output, int* outputLength) {
    (void)direction;
    char* out = malloc(inputLength > 0 ? (size_t)inputLength : 1);
    if (!out) return 0;
    for (int i = 0; i < inputLength; ++i) out[i] = (char)(input[i] ^ XOR_KEY);
    *output = out;
    *outputLength = inputLength;
    return 1;
}

/* Into the tunnel a 3-byte trailer "FRM" is appended; out of it the trailer
 * is checked and stripped (input without it is left unchanged). */
int FrameProcess(int direction, const char* input, int inputLength, char** output, int* outputLength) {
    if (direction == PROXY_DIRECTION_INTO_TUNNEL) {
        char* out = malloc((size_t)inputLength + 3);
        if (!out) return 0;
        memcpy(out, input, (size_t)inputLength);
        memcpy(out + inputLength, "FRM", 3);
        *output = out;
        *outputLength = inputLength + 3;
        return 1;
    }
    if (inputLength < 3 || memcmp(input + inputLength - 3, "FRM", 3) != 0) return 0;
    char* out = malloc(inputLength > 3 ? (size_t)inputLength - 3 : 1);
    if (!out) return 0;
    memcpy(out, input, (size_t)inputLength - 3);
    *output = out;
    *outputLength = inputLength - 3;
    return 1;
}
