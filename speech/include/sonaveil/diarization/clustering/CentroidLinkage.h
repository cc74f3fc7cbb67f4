#pragma once
/* Agglomerative clustering with centroid linkage behind a plain C interface.
 *
 * data: n x d doubles, row-major. out: room for 4(n - 1) doubles; row k holds the smaller and
 * the larger id merged at step k, the Euclidean distance between their centroids, and the size
 * of the new cluster, whose id is n + k. Points are ids 0 .. n - 1.
 *
 * Status: 0 success (nothing written for n <= 1); 1 a null pointer, or d = 0; 2 n or d above
 * 2^31 - 1; 3 outCount below 4(n - 1); 4 working memory cannot be had; 5 a distance was NaN or a
 * standard error was raised; 255 any other failure. On a non-zero status `out` is untouched.
 * No exception leaves the function; it keeps no state and may be called from any thread. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t centroid_linkage(const double* data, uint64_t n, uint64_t d, double* out,
                          uint64_t outCount);

#ifdef __cplusplus
}
#endif
