/* The call contract of a KVXRelayProxy processing plug-in (plain C).
 *
 * A plug-in is a shared library named by KVXProxyProcessingLibrary (".so" is
 * appended) that exports the function named by KVXProxyProcessingFunction:
 *
 *   int function(int direction, const char* input, int inputLength,
 *                char** output, int* outputLength);
 *
 * direction -2: the input was read from a local side and is about to enter
 * the tunnel; +2: it arrived in a processed chunk and is about to leave it.
 * A result of 1 means the function stored a buffer allocated with malloc and
 * its length in *output and *outputLength; the proxy sends it instead of the
 * input and frees it with free. Any other result, or 1 with a null output or
 * a negative length, means "use the input unchanged".
 *
 * The plug-in runs inside the proxy, with its rights, on the relay thread. */
#ifndef PROXY_PROCESSING_H
#define PROXY_PROCESSING_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*ProxyProcessingFunction)(int direction, const char* input, int inputLength, char** output,
                                       int* outputLength);

#define PROXY_DIRECTION_INTO_TUNNEL (-2)
#define PROXY_DIRECTION_OUT_OF_TUNNEL 2

#ifdef __cplusplus
}
#endif

#endif
