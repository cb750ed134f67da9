// CPU kernels of korvel's additions to ggml: the integer dot products of the
// in-band-scaled types, the int8 operators, the GGML_TYPE_I2_S matrix
// product, the marked 1-D im2col and rounding to bf16 precision.

#include "ext-ops.h"

#include "ggml-cpu-impl.h"
#include "ggml-impl.h"
#include "simd-mappings.h"

#include <math.h>
#include <limits.h>
#include <stdatomic.h>
#include <time.h>
#if defined(__linux__)
#include <dirent.h>
#include <sched.h>
#include <unistd.h>
#endif
#include <stdio.h>
#include <string.h>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

// Upper bound on the rows passed to one dot-kernel call. The callers keep their int32 results in a
// stack array of this length, and every loop that fills it clamps its count to this value.
#define EXT_DOT_ROWS 64
// Weight rows a thread claims at a time in the I2_S product.
#define EXT_I2_S_CHUNK_ROWS 64

// Clamps range ends so that the last split piece or chunk stops at the item count instead of
// running past it.
static inline int64_t ext_min64(int64_t a, int64_t b) { return a < b ? a : b; }
static inline int64_t ext_max64(int64_t a, int64_t b) { return a > b ? a : b; }

// contiguous split of n items: thread ith of nth gets [*begin, *end)
static void ext_split(int64_t n, int ith, int nth, int64_t * begin, int64_t * end) {
    // The size of each piece is ceil(n / nth), and the last pieces come out shorter or empty.
    // Example: n = 10, nth = 4 gives per = 3 and ranges [0,3), [3,6), [6,9), [9,10). With n = 2,
    // nth = 4, threads 2 and 3 get the empty range [2,2).
    const int64_t per = (n + nth - 1) / nth;
    *begin = ext_min64((int64_t) ith * per, n);
    *end   = ext_min64(*begin + per, n);
}

// True for the two types whose in-band area size is nonzero, GGML_TYPE_I8_S and GGML_TYPE_I2_S.
static bool ext_is_inband(enum ggml_type type) {
    return ggml_type_inband_scale_size(type) > 0;
}

// the in-band scale follows the data directly and need not be aligned
static float ext_scale(const struct ggml_tensor * t) {
    float s;
    // memcpy instead of a float dereference, because the area sits directly after the element data
    // and can have any byte alignment.
    memcpy(&s, ggml_get_inband_scale(t), sizeof(s));
    return s;
}

// Writes through the pointer that ggml_get_inband_scale returns. For a view, that pointer is the
// scale of the viewed tensor, so the new value is seen by every tensor sharing that source.
static void ext_set_scale(const struct ggml_tensor * t, float s) {
    memcpy(ggml_get_inband_scale(t), &s, sizeof(s));
}

// ---------------------------------------------------------------------------
// integer dot kernels

void ggml_vec_dot_i2_s_i8_generic(int n, int32_t * out, size_t out_stride, const void * x, size_t x_row_stride, const int8_t * y, int nrows) {
    // Each block of 128 elements is 32 bytes. Byte j holds the codes of elements j, j+32, j+64 and
    // j+96 in bits 7-6, 5-4, 3-2 and 1-0. Example: byte 0b10010010 gives codes 2, 1, 0, 2 for
    // those four positions. The raw codes are summed without any offset; the caller removes the
    // offset.
    GGML_ASSERT(n % 128 == 0);
    for (int r = 0; r < nrows; ++r) {
        // Weight rows are x_row_stride bytes apart. Every row is dotted with the same activation
        // vector y.
        const uint8_t * q = (const uint8_t *) x + (size_t) r * x_row_stride;
        int32_t sum = 0;
        for (int b = 0; b < n / 128; ++b) {
            const uint8_t * qb = q + b * 32;
            const int8_t  * yb = y + b * 128;
            for (int j = 0; j < 32; ++j) {
                sum += ((qb[j] >> 6) & 3) * yb[j]
                     + ((qb[j] >> 4) & 3) * yb[j + 32]
                     + ((qb[j] >> 2) & 3) * yb[j + 64]
                     + ( qb[j]       & 3) * yb[j + 96];
            }
        }
        // out_stride counts int32 elements, not bytes. Stride 1 fills a dense array.
        out[(size_t) r * out_stride] = sum;
    }
}

// Plain scalar loop with no length restriction. The product of two int8 values is widened to int
// before it is accumulated.
void ggml_vec_dot_i8_i8_generic(int n, int32_t * out, size_t out_stride, const void * x, size_t x_row_stride, const int8_t * y, int nrows) {
    for (int r = 0; r < nrows; ++r) {
        const int8_t * xr = (const int8_t *) ((const char *) x + (size_t) r * x_row_stride);
        int32_t sum = 0;
        for (int k = 0; k < n; ++k) {
            sum += xr[k] * y[k];
        }
        out[(size_t) r * out_stride] = sum;
    }
}

#if defined(__AVX2__)
// Adds the two 128-bit halves, then adds lanes swapped by 64 bits, then by 32 bits, so lane 0 ends
// up holding the sum of all eight int32 lanes.
static inline int32_t ext_hsum_i32_8(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}
#endif

// AVX2 path. It must give the same integers as the generic version, because either may run
// depending on how the build was compiled.
void ggml_vec_dot_i2_s_i8(int n, int32_t * out, size_t out_stride, const void * x, size_t x_row_stride, const int8_t * y, int nrows) {
#if defined(__AVX2__)
    GGML_ASSERT(n % 128 == 0);
    const int nb = n / 128;
    // The 16-bit shifts also move bits in from the neighbouring byte. Masking each byte with 3
    // keeps only the two code bits that landed at the bottom.
    const __m256i mask = _mm256_set1_epi8(3);
    // madd_epi16 against ones adds adjacent int16 pairs into int32. This widening happens before
    // accumulating across blocks, so long rows cannot overflow 16 bits.
    const __m256i ones = _mm256_set1_epi16(1);
    int r = 0;
    // two weight rows at a time share the activation loads
    for (; r + 1 < nrows; r += 2) {
        const uint8_t * q0 = (const uint8_t *) x + (size_t) r * x_row_stride;
        const uint8_t * q1 = q0 + x_row_stride;
        __m256i acc0 = _mm256_setzero_si256();
        __m256i acc1 = _mm256_setzero_si256();
        for (int b = 0; b < nb; ++b) {
            const int8_t * yb = y + b * 128;
            const __m256i y0 = _mm256_loadu_si256((const __m256i *) (yb +  0));
            const __m256i y1 = _mm256_loadu_si256((const __m256i *) (yb + 32));
            const __m256i y2 = _mm256_loadu_si256((const __m256i *) (yb + 64));
            const __m256i y3 = _mm256_loadu_si256((const __m256i *) (yb + 96));

            const __m256i w0 = _mm256_loadu_si256((const __m256i *) (q0 + b * 32));
            const __m256i w1 = _mm256_loadu_si256((const __m256i *) (q1 + b * 32));

            // maddubs treats its first operand as unsigned (codes 0..3) and the second as signed.
            // Each int16 lane sums two products of at most 3 * 128 in magnitude. The four partial
            // results added per block stay within 3072, so there is no int16 saturation.
            __m256i p0 = _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(w0, 6), mask), y0);
            p0 = _mm256_add_epi16(p0, _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(w0, 4), mask), y1));
            p0 = _mm256_add_epi16(p0, _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(w0, 2), mask), y2));
            p0 = _mm256_add_epi16(p0, _mm256_maddubs_epi16(_mm256_and_si256(w0, mask), y3));

            __m256i p1 = _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(w1, 6), mask), y0);
            p1 = _mm256_add_epi16(p1, _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(w1, 4), mask), y1));
            p1 = _mm256_add_epi16(p1, _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(w1, 2), mask), y2));
            p1 = _mm256_add_epi16(p1, _mm256_maddubs_epi16(_mm256_and_si256(w1, mask), y3));

            // Widens each block's int16 sums to int32 before adding them to the row accumulator.
            acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(p0, ones));
            acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(p1, ones));
        }
        out[(size_t) r * out_stride]       = ext_hsum_i32_8(acc0);
        out[(size_t) (r + 1) * out_stride] = ext_hsum_i32_8(acc1);
    }
    // Handles the last weight row when nrows is odd, using the same per-block steps without the
    // sharing.
    for (; r < nrows; ++r) {
        const uint8_t * q = (const uint8_t *) x + (size_t) r * x_row_stride;
        __m256i acc = _mm256_setzero_si256();
        for (int b = 0; b < nb; ++b) {
            const int8_t * yb = y + b * 128;
            const __m256i w = _mm256_loadu_si256((const __m256i *) (q + b * 32));
            __m256i p = _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(w, 6), mask), _mm256_loadu_si256((const __m256i *) (yb + 0)));
            p = _mm256_add_epi16(p, _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(w, 4), mask), _mm256_loadu_si256((const __m256i *) (yb + 32))));
            p = _mm256_add_epi16(p, _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(w, 2), mask), _mm256_loadu_si256((const __m256i *) (yb + 64))));
            p = _mm256_add_epi16(p, _mm256_maddubs_epi16(_mm256_and_si256(w, mask), _mm256_loadu_si256((const __m256i *) (yb + 96))));
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p, ones));
        }
        out[(size_t) r * out_stride] = ext_hsum_i32_8(acc);
    }
#else
    // Without AVX2, the portable loop gives the same integer results.
    ggml_vec_dot_i2_s_i8_generic(n, out, out_stride, x, x_row_stride, y, nrows);
#endif
}

void ggml_vec_dot_i8_i8(int n, int32_t * out, size_t out_stride, const void * x, size_t x_row_stride, const int8_t * y, int nrows) {
#if defined(__AVX2__)
    const __m256i ones = _mm256_set1_epi16(1);
    // n32 is the largest multiple of 32 not above n. The rest is summed by the scalar tail.
    // Example: n = 70 gives 64 vector elements and 6 scalar ones.
    const int n32 = n - n % 32;
    for (int r = 0; r < nrows; ++r) {
        const int8_t * xr = (const int8_t *) ((const char *) x + (size_t) r * x_row_stride);
        __m256i acc = _mm256_setzero_si256();
        for (int k = 0; k < n32; k += 32) {
            const __m256i vx = _mm256_loadu_si256((const __m256i *) (xr + k));
            const __m256i vy = _mm256_loadu_si256((const __m256i *) (y + k));
            // |x| (unsigned) times y with x's sign moved onto y
            const __m256i p = _mm256_maddubs_epi16(_mm256_sign_epi8(vx, vx), _mm256_sign_epi8(vy, vx));
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p, ones));
        }
        int32_t sum = ext_hsum_i32_8(acc);
        for (int k = n32; k < n; ++k) {
            sum += xr[k] * y[k];
        }
        out[(size_t) r * out_stride] = sum;
    }
#else
    ggml_vec_dot_i8_i8_generic(n, out, out_stride, x, x_row_stride, y, nrows);
#endif
}

// ---------------------------------------------------------------------------
// requantisation of F32 results into an GGML_TYPE_I8_S tensor

void requantize_to_i8_s(
        const struct ggml_compute_params * params, struct ggml_tensor * dst,
        const float * staging, float * thread_max, int64_t row_stride, int64_t nrows,
        int64_t col_begin, int64_t col_end, float local_max, bool non_negative) {
    // Every thread of the node must call this, because it waits at two barriers. thread_max needs
    // one slot per thread. staging holds the F32 results at the same offsets the int8 output uses.
    const int ith = params->ith;
    const int nth = params->nth;

    // Publishes this thread's max |v|. The barrier below makes all slots visible before thread 0
    // reads them.
    thread_max[ith] = local_max;
    ggml_barrier(params->threadpool);

    // Thread 0 alone reduces the maxima into slot 0. The second barrier keeps the others from
    // reading slot 0 before the reduction is done.
    if (ith == 0) {
        float m = 0.0f;
        for (int i = 0; i < nth; ++i) {
            m = thread_max[i] > m ? thread_max[i] : m;
        }
        thread_max[0] = m;
    }
    ggml_barrier(params->threadpool);

    const float a   = thread_max[0];
    // One scale for the whole tensor: values map onto ±127 by the overall max. Example: a = 2.54
    // gives inv = 50, so 1.27 becomes rint(63.5) = 64 and the stored scale is 0.02. An all-zero
    // result gives inv 0 and scale 0.
    const float inv = a > 0.0f ? 127.0f / a : 0.0f;

    // A thread with an empty range still had to take part in both barriers above; it only skips
    // the write.
    if (col_end > col_begin) {
        int8_t * q = (int8_t *) dst->data;
        for (int64_t r = 0; r < nrows; ++r) {
            // Writes nrows rows of this thread's columns [col_begin, col_end), with rows
            // row_stride elements apart in both staging and dst. The flat operators pass one row
            // of the whole tensor; the depthwise product passes one row per channel.
            quantize_f32_to_i8(q + r * row_stride + col_begin, staging + r * row_stride + col_begin,
                               col_end - col_begin, inv, non_negative);
        }
    }

    if (ith == 0) {
        // Only one thread writes the scale, and it writes the same value every thread computed
        // from thread_max[0].
        ext_set_scale(dst, a > 0.0f ? a / 127.0f : 0.0f);
    }
}

// ---------------------------------------------------------------------------
// the matrix product with GGML_TYPE_I2_S weights

static size_t ext_i2_s_qy_bytes(const struct ggml_tensor * src1) {
    // Rounds the int8 activation area up to a multiple of 4 bytes, so the float scales placed
    // after it start 4-byte aligned relative to wdata. Example: 10 activations take 12 bytes.
    return (size_t) ((ggml_nelements(src1) + 3) / 4 * 4);
}

// The workspace holds, in order, the int8 activations of every src1 row, one float scale per row,
// and one int32 sum per row. The layout and size must match ggml_cpu_ext_work_size.
void ggml_compute_forward_mul_mat_i2_s(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];

    GGML_TENSOR_BINARY_OP_LOCALS

    const int64_t nrows_y  = ne11 * ne12 * ne13;
    const size_t  qy_bytes = ext_i2_s_qy_bytes(src1);

    GGML_ASSERT(src0->type == GGML_TYPE_I2_S);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ne0 == ne01);
    GGML_ASSERT(ne1 == ne11);
    GGML_ASSERT(ne2 == ne12);
    GGML_ASSERT(ne3 == ne13);
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(ne00 % 128 == 0);
    // The weight is a single 2-D matrix. Each of its rows is dotted with every activation row,
    // whatever src1's outer dimensions are.
    GGML_ASSERT(ne02 == 1 && ne03 == 1);
    GGML_ASSERT(params->wsize >= qy_bytes + nrows_y*(sizeof(float) + sizeof(int32_t)));
    GGML_ASSERT(nb10 == sizeof(float));

    const int ith = params->ith;
    const int nth = params->nth;

    int8_t  * qy   = (int8_t *) params->wdata;
    float   * sy   = (float *) ((char *) params->wdata + qy_bytes);
    int32_t * sumy = (int32_t *) (sy + nrows_y);

    // phase 1: int8 activations, one row at a time
    for (int64_t t = ith; t < nrows_y; t += nth) {
        // Splits t into its indices. Example: ne11 = 3, ne12 = 2, t = 7 gives i13 = 1, i12 = 0,
        // i11 = 1.
        const int64_t i13 = t / (ne11 * ne12);
        const int64_t i12 = (t - i13 * ne11 * ne12) / ne11;
        const int64_t i11 = t - i13 * ne11 * ne12 - i12 * ne11;
        const float * row = (const float *) ((const char *) src1->data + i11*nb11 + i12*nb12 + i13*nb13);
        quantize_i8_row_with_sum(row, qy + t * ne10, ne10, &sy[t], &sumy[t]);
    }
    if (ith == 0) {
        // every thread starts on the chunk of its own index
        ggml_threadpool_chunk_set(params->threadpool, nth);
    }
    // Phase 2 reads every activation row, so no thread may start it before all of phase 1 is
    // written. The barrier also publishes the counter set by thread 0.
    ggml_barrier(params->threadpool);

    // phase 2: chunks of weight rows against every activation row. Threads
    // claim chunks as they go, so a thread the system does not schedule in
    // time leaves its share to the others instead of holding up the product.
    const int64_t chunk_rows = EXT_I2_S_CHUNK_ROWS;
    // Rounds up so a short last chunk covers the remaining rows. Example: ne01 = 200 gives 4
    // chunks of 64, 64, 64 and 8 rows.
    const int64_t n_chunks   = (ne01 + chunk_rows - 1) / chunk_rows;

    const float sw = ext_scale(src0);
    int32_t dots[EXT_DOT_ROWS];

    // After its first chunk, a thread takes the value returned by the atomic add as its next
    // chunk, and stops once that value reaches n_chunks.
    for (int64_t chunk = ith; chunk < n_chunks; chunk = ggml_threadpool_chunk_add(params->threadpool, 1)) {
        const int64_t w_begin = chunk * chunk_rows;
        const int64_t w_end   = ext_min64(w_begin + chunk_rows, ne01);
        // Steps by the size of the dots buffer, so cnt never exceeds it even if the chunk size
        // differs.
        for (int64_t w = w_begin; w < w_end; w += EXT_DOT_ROWS) {
            const int cnt = (int) ext_min64(EXT_DOT_ROWS, w_end - w);
            const char * wrows = (const char *) src0->data + w * nb01;
            for (int64_t t = 0; t < nrows_y; ++t) {
                // Dots cnt consecutive weight rows, nb01 bytes apart, with activation row t into
                // dots[0..cnt).
                ggml_vec_dot_i2_s_i8((int) ne00, dots, 1, wrows, nb01, qy + t * ne10, cnt);

                const int64_t i13 = t / (ne11 * ne12);
                const int64_t i12 = (t - i13 * ne11 * ne12) / ne11;
                const int64_t i11 = t - i13 * ne11 * ne12 - i12 * ne11;
                // Output row (i11, i12, i13) holds ne01 floats, one per weight row, so the pointer
                // is offset by the first weight row w of this group.
                float * out = (float *) ((char *) dst->data + i11*nb1 + i12*nb2 + i13*nb3) + w;

                const float  s  = sw * sy[t];
                const int32_t sm = sumy[t];
                for (int i = 0; i < cnt; ++i) {
                    // Codes 0, 1, 2 stand for -1, 0, 1, so sum (c - 1) * y = dots - sum y.
                    // Example: codes 2, 0, 1 with y = 5, 3, -2 give raw 8, sum y 6, result 2 = 5 -
                    // 3 + 0. The result is then multiplied by the weight scale and the activation
                    // row's scale.
                    out[i] = (float) (dots[i] - sm) * s;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// team size on a busy machine

#if defined(__linux__)
// Threads of this process the scheduler counts as running (state R).
static int ext_own_running_threads(void) {
    // If the task directory cannot be opened, the count falls back to one running thread.
    DIR * dir = opendir("/proc/self/task");
    if (dir == NULL) {
        return 1;
    }
    int running = 0;
    struct dirent * entry;
    char path[64];
    char buf[512];
    while ((entry = readdir(dir)) != NULL) {
        // Skips "." and ".." and any other entry that is not a numeric thread id.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        snprintf(path, sizeof(path), "/proc/self/task/%s/stat", entry->d_name);
        FILE * f = fopen(path, "r");
        if (f == NULL) {
            continue;
        }
        // Reads at most 511 bytes and terminates the buffer, which is enough to reach the state
        // field after the command name.
        const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
        fclose(f);
        buf[n] = '\0';
        // The last ')' is used because the command name inside the parentheses may itself contain
        // ')' or spaces. The state letter follows the ") " after it.
        const char * close = strrchr(buf, ')');  // the state follows the command name
        if (close != NULL && close[1] == ' ' && close[2] == 'R') {
            ++running;
        }
    }
    closedir(dir);
    // Reports at least 1, counting the calling thread as running even if none was seen in state R.
    return running > 0 ? running : 1;
}

// CPUs this process may use that no other process keeps busy right now. The
// running count is machine-wide and does not say on which CPUs the others run:
// with an affinity set smaller than the machine they are taken to fill the
// CPUs outside the set first.
static int ext_idle_cpus(void) {
    cpu_set_t set;
    int cpus = 0;
    // Counts the CPUs in this process's affinity mask. If that fails or the count is 0, INT_MAX is
    // returned, which puts no cap on the team.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        cpus = CPU_COUNT(&set);
    }
    if (cpus <= 0) {
        return INT_MAX;
    }
    FILE * f = fopen("/proc/loadavg", "r");
    if (f == NULL) {
        return cpus;
    }
    double l1, l5, l15;
    int running = 0, total = 0;
    // The fourth field of /proc/loadavg is "running/total" scheduling entities machine-wide. A
    // parse that does not fill all five fields leaves the cap at the affinity count.
    const int got = fscanf(f, "%lf %lf %lf %d/%d", &l1, &l5, &l15, &running, &total);
    fclose(f);
    if (got != 5) {
        return cpus;
    }
    // Subtracts this process's own running threads, so only other processes' load reduces the
    // team.
    const int others = running - ext_own_running_threads();
    if (others <= 0) {
        return cpus;
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const int machine_idle = online > 0 ? (int) online - others : cpus - others;
    // Example: 16 CPUs online, affinity of 8, 6 other runnable threads gives min(10, 8) = 8. With
    // 12 others it gives 4. With more others than CPUs the value is negative, and the caller
    // raises it to 1.
    return machine_idle < cpus ? machine_idle : cpus;
}
#endif

int ggml_cpu_ext_team_size(int n_threads) {
#if defined(__linux__)
    // Requests for 0 or 1 thread, and every request while the cap is off, come back unchanged.
    if (n_threads <= 1 || !ggml_ext_busy_cap()) {
        return n_threads;
    }
    // Sampled at most every 100 ms: reading the process table costs tens of
    // microseconds, a decode step or a feature block takes far longer.
    static atomic_llong sampled_ns = 0;
    static atomic_int   idle       = INT_MAX;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const long long now = (long long) ts.tv_sec * 1000000000LL + ts.tv_nsec;
    const long long last = atomic_load_explicit(&sampled_ns, memory_order_relaxed);
    // last == 0 marks the first call; otherwise a new sample is taken once more than 100 ms have
    // passed.
    if (last == 0 || now - last > 100000000LL) {
        atomic_store_explicit(&sampled_ns, now, memory_order_relaxed);
        atomic_store_explicit(&idle, ext_idle_cpus(), memory_order_relaxed);
    }
    const int free_cpus = atomic_load_explicit(&idle, memory_order_relaxed);
    if (free_cpus < n_threads) {
        // Only shrinks the team, never below 1. Example: 8 threads asked for, 3 idle CPUs gives 3;
        // 0 idle CPUs gives 1.
        return free_cpus > 1 ? free_cpus : 1;
    }
#endif
    return n_threads;
}

// ---------------------------------------------------------------------------
// int8 operators

static float * ext_thread_max(const struct ggml_compute_params * params, const struct ggml_tensor * dst) {
    // The workspace holds n staging floats followed by one max slot per thread. The assertion
    // checks the size that ggml_cpu_ext_work_size reserved for these operators.
    const int64_t n = ggml_nelements(dst);
    GGML_ASSERT(params->wsize >= (size_t) (n + params->nth) * sizeof(float));
    return (float *) params->wdata + n;
}

static void ext_add_scaled(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0  = dst->src[0];
    const struct ggml_tensor * src1  = dst->src[1];
    const struct ggml_tensor * scale = dst->src[2];

    GGML_ASSERT(src0->type == GGML_TYPE_I8_S);
    GGML_ASSERT(src1->type == GGML_TYPE_I8_S);
    GGML_ASSERT(dst->type == GGML_TYPE_I8_S);
    GGML_ASSERT(ggml_are_same_shape(src0, src1));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(src1));

    const int64_t n   = ggml_nelements(dst);
    const int64_t ne0 = src0->ne[0];
    float * staging    = (float *) params->wdata;
    float * thread_max = ext_thread_max(params, dst);

    const float sa = ext_scale(src0);
    const float sb = ext_scale(src1);
    const int8_t * qa = (const int8_t *) src0->data;
    const int8_t * qb = (const int8_t *) src1->data;

    // Splits the flat element range evenly. Each thread dequantises, combines and requantises its
    // own slice.
    int64_t i0, i1;
    ext_split(n, params->ith, params->nth, &i0, &i1);

    float m = 0.0f;
    for (int64_t i = i0; i < i1; ++i) {
        // The scale vector is broadcast along dimension 0: element i uses scale[i % ne0], read
        // through its byte stride nb[0].
        const float g = *(const float *) ((const char *) scale->data + (i % ne0) * scale->nb[0]);
        // Both inputs are dequantised with their own tensor-wide scales. The result is then
        // requantised with a new scale.
        const float v = (float) qa[i] * sa * g + (float) qb[i] * sb;
        staging[i] = v;
        m = fabsf(v) > m ? fabsf(v) : m;
    }

    // The whole tensor is treated as one row of n elements. This thread writes its slice [i0, i1).
    requantize_to_i8_s(params, dst, staging, thread_max, n, 1, i0, i1, m, false);
}

static void ext_rms_norm_scaled(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0  = dst->src[0];
    const struct ggml_tensor * scale = dst->src[1];

    GGML_ASSERT(src0->type == GGML_TYPE_I8_S);
    GGML_ASSERT(dst->type == GGML_TYPE_I8_S);
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_is_contiguous(src0));

    const int64_t n     = ggml_nelements(dst);
    const int64_t ne0   = src0->ne[0];
    const int64_t nrows = n / ne0;
    float * staging    = (float *) params->wdata;
    float * thread_max = ext_thread_max(params, dst);

    float eps;
    memcpy(&eps, dst->op_params, sizeof(float));
    const float s = ext_scale(src0);
    // The norm is taken on the int8 values q instead of x = q * s. Since x / sqrt(mean(x²) + eps)
    // = q / sqrt(mean(q²) + eps / s²), dividing eps by s² gives the same result without
    // dequantising each element.
    const float eps_term = (float) ((double) eps / ((double) s * (double) s));

    int64_t r0, r1;
    // Rows are split across threads, because each row needs its own sum of squares.
    ext_split(nrows, params->ith, params->nth, &r0, &r1);

    float m = 0.0f;
    for (int64_t r = r0; r < r1; ++r) {
        const int8_t * q = (const int8_t *) src0->data + r * ne0;
        // The sum is kept in int64; each square is at most 16384, so long rows cannot overflow it.
        int64_t sumsq = 0;
        for (int64_t j = 0; j < ne0; ++j) {
            sumsq += (int64_t) q[j] * q[j];
        }
        const float ms  = (float) sumsq / (float) ne0 + eps_term;
        const float inv = 1.0f / sqrtf(ms);
        float * out = staging + r * ne0;
        for (int64_t j = 0; j < ne0; ++j) {
            const float g = *(const float *) ((const char *) scale->data + j * scale->nb[0]);
            const float v = (float) q[j] * inv * g;
            out[j] = v;
            m = fabsf(v) > m ? fabsf(v) : m;
        }
    }

    // Row r's elements start at r * ne0, so this thread's rows map to the flat slice [r0 * ne0, r1
    // * ne0).
    requantize_to_i8_s(params, dst, staging, thread_max, n, 1, r0 * ne0, r1 * ne0, m, false);
}

static void ext_mul_mat_add(const struct ggml_compute_params * params, struct ggml_tensor * dst, bool relu) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    const struct ggml_tensor * bias = dst->src[2];

    GGML_ASSERT(src0->type == GGML_TYPE_I8_S);
    GGML_ASSERT(src1->type == GGML_TYPE_I8_S);
    GGML_ASSERT(dst->type == GGML_TYPE_I8_S);
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(src1));

    const int64_t K = src0->ne[0];
    // Depthwise case: a has a single row per channel along dimension 2. Each output channel then
    // uses its own weight row and its own block of b rows.
    const bool depthwise = src0->ne[1] == 1 && src0->ne[2] > 1;
    const int64_t OC = depthwise ? src0->ne[2] : src0->ne[1];
    const int64_t ne11 = src1->ne[1];

    GGML_ASSERT(dst->ne[3] == 1);
    GGML_ASSERT(depthwise || dst->ne[2] == 1);
    GGML_ASSERT(ne11*OC == ggml_nelements(dst));
    GGML_ASSERT(src1->ne[0] == K);

    const int64_t N = ne11;
    float * staging    = (float *) params->wdata;
    float * thread_max = ext_thread_max(params, dst);

    // The product of two int8 tensors carries the product of their scales. Example: 0.02 and 0.5
    // give 0.01 per unit of the integer dot.
    const float s = ext_scale(src0) * ext_scale(src1);
    const int8_t * qa = (const int8_t *) src0->data;
    const int8_t * qb = (const int8_t *) src1->data;
    const float  * bv = (const float *) bias->data;

    int64_t r0, r1;
    // Activation rows of b are split across threads in both layouts.
    ext_split(N, params->ith, params->nth, &r0, &r1);

    int32_t dots[EXT_DOT_ROWS];
    float m = 0.0f;

    if (!depthwise) {
        for (int64_t r = r0; r < r1; ++r) {
            const int8_t * brow = qb + r * K;
            for (int64_t o = 0; o < OC; o += EXT_DOT_ROWS) {
                const int cnt = (int) ext_min64(EXT_DOT_ROWS, OC - o);
                // Dots weight rows o to o + cnt - 1, each K bytes apart, with b's row r. dots[i]
                // belongs to output channel o + i.
                ggml_vec_dot_i8_i8((int) K, dots, 1, qa + o * K, (size_t) K, brow, cnt);
                for (int i = 0; i < cnt; ++i) {
                    const float v = (float) dots[i] * s + bv[o + i];
                    // Staging is laid out [N][OC]: one row per activation row, one column per
                    // output channel.
                    staging[r * OC + o + i] = v;
                    m = fabsf(v) > m ? fabsf(v) : m;
                }
            }
        }
        // relu is passed as non_negative, so negative values are clamped to 0 while quantising.
        // The scale still comes from max |v| over all values, negative ones included.
        requantize_to_i8_s(params, dst, staging, thread_max, N * OC, 1, r0 * OC, r1 * OC, m, relu);
    } else {
        for (int64_t c = 0; c < OC; ++c) {
            const int8_t * wrow  = qa + c * K;
            // In this layout b holds, for each channel c, N consecutive rows of K values, starting
            // at c * K * N.
            const int8_t * brows = qb + c * K * N;
            for (int64_t r = r0; r < r1; r += EXT_DOT_ROWS) {
                const int cnt = (int) ext_min64(EXT_DOT_ROWS, r1 - r);
                // The argument roles are swapped here: b's rows are the strided rows and the
                // channel's weight row is the shared vector.
                ggml_vec_dot_i8_i8((int) K, dots, 1, brows + r * K, (size_t) K, wrow, cnt);
                for (int i = 0; i < cnt; ++i) {
                    const float v = (float) dots[i] * s + bv[c];
                    // Staging is laid out [OC][N], so each channel's results form one row of
                    // length N.
                    staging[c * N + r + i] = v;
                    m = fabsf(v) > m ? fabsf(v) : m;
                }
            }
        }
        // OC rows of stride N. Each thread writes columns [r0, r1) in every channel row.
        requantize_to_i8_s(params, dst, staging, thread_max, N, OC, r0, r1, m, relu);
    }
}

static void ext_im2col_asym(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];

    GGML_ASSERT(src1->type == GGML_TYPE_I8_S);
    GGML_ASSERT(dst->type == GGML_TYPE_I8_S);

    const int32_t * p = (const int32_t *) dst->op_params;
    // Only the stride, the left padding and the dilation along dimension 0 are read. Right padding
    // only shows up through dst->ne[1], the output width.
    const int32_t s0 = p[0], p0_left = p[2], d0 = p[4];
    const bool is_2D = p[6] == 1;
    GGML_ASSERT(!is_2D && "ggml_im2col_asym: only the 1D case is implemented");

    const int64_t K  = src0->ne[0];
    const int64_t IC = src0->ne[1];
    const int64_t IW = src1->ne[0];
    const int64_t N  = src1->ne[2];
    const int64_t OW = dst->ne[1];

    GGML_ASSERT(src1->ne[1] == IC);
    GGML_ASSERT(src1->nb[0] == 1);
    GGML_ASSERT(dst->ne[0] == IC * K && dst->ne[2] == N && ggml_is_contiguous(dst));

    int64_t row0, row1;
    // One task per output row (n, ow). Each row holds IC * K values.
    ext_split(N * OW, params->ith, params->nth, &row0, &row1);

    for (int64_t row = row0; row < row1; ++row) {
        const int64_t n  = row / OW;
        const int64_t ow = row % OW;
        int8_t * out = (int8_t *) dst->data + row * IC * K;
        for (int64_t ic = 0; ic < IC; ++ic) {
            const int8_t * in = (const int8_t *) ((const char *) src1->data + n * src1->nb[2] + ic * src1->nb[1]);
            for (int64_t k = 0; k < K; ++k) {
                // Input index of tap k. Example: ow = 3, s0 = 2, p0_left = 1, d0 = 1, k = 0 gives
                // iw = 5. Taps outside [0, IW) write 0, which stands for 0 at any scale.
                const int64_t iw = ow * s0 - p0_left + k * d0;
                out[ic * K + k] = (iw >= 0 && iw < IW) ? in[iw] : 0;
            }
        }
    }

    if (params->ith == 0) {
        // The values are copied unchanged, so the output keeps the input's scale.
        ext_set_scale(dst, ext_scale(src1));
    }
}

// ---------------------------------------------------------------------------
// marked 1-D im2col

static int64_t ext_ceil_div(int64_t num, int64_t den) {
    // Ceiling division for non-negative numerators and positive denominators. Example: 5 / 2 gives
    // 3.
    GGML_ASSERT(num >= 0);
    GGML_ASSERT(den > 0);
    return (num + den - 1) / den;
}

static void ext_im2col_fast_1d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];

    GGML_TENSOR_BINARY_OP_LOCALS

    const int32_t * p = (const int32_t *) dst->op_params;
    const int64_t s0 = p[0], p0 = p[2], d0 = p[4];
    const bool is_2D = p[6] == 1;
    // the 2-D layout differs; this kernel would write past the destination
    GGML_ASSERT(!is_2D && "im2col_fast_1d: only the 1D case is implemented");

    // F32 output needs F32 input. F16 output needs an F16 kernel and accepts F16 or F32 input; any
    // other output type aborts.
    const bool to_f16 = dst->type == GGML_TYPE_F16;
    if (dst->type == GGML_TYPE_F32) {
        GGML_ASSERT(src1->type == GGML_TYPE_F32);
        GGML_ASSERT(dst->type == GGML_TYPE_F32);
        GGML_ASSERT(nb10 == sizeof(float));
    } else if (to_f16) {
        GGML_ASSERT(src0->type == GGML_TYPE_F16);
        GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
        GGML_ASSERT(src1->type == GGML_TYPE_F16 || src1->type == GGML_TYPE_F32);
        GGML_ASSERT(nb10 == ggml_type_size(src1->type));
    } else {
        GGML_ABORT("fatal error");
    }

    const int64_t K  = ne00;
    const int64_t IC = ne11;
    const int64_t IW = ne10;
    const int64_t N  = ne12;
    const int64_t OW = ne1;
    GGML_ASSERT(ne0 == IC * K && ne2 == N);

    const int ith = params->ith;
    const int nth = params->nth;
    const size_t esize = ggml_type_size(dst->type);

    // Every thread visits every (n, ow) but handles only the channels ic congruent to ith modulo
    // nth.
    for (int64_t n = 0; n < N; ++n) {
        for (int64_t ow = 0; ow < OW; ++ow) {
            const int64_t start = ow * s0 - p0;
            // taps [k_lo, k_hi) fall inside the signal
            const int64_t k_lo = start < 0 ? ext_min64(K, ext_ceil_div(-start, d0)) : 0;
            // k_hi is the first tap at or past IW, kept no smaller than k_lo. Example: IW = 10,
            // start = 4, d0 = 2 gives 3, which reads indices 4, 6, 8. If start >= IW, no tap is
            // read.
            const int64_t k_hi = IW > start ? ext_max64(k_lo, ext_min64(K, ext_ceil_div(IW - start, d0))) : k_lo;
            for (int64_t ic = ith; ic < IC; ic += nth) {
                // The output is laid out [N][OW][IC][K], so each (n, ow, ic) owns K consecutive
                // elements.
                char * out = (char *) dst->data + (size_t) (((n * OW + ow) * IC + ic) * K) * esize;
                const char * in = (const char *) src1->data + n * nb12 + ic * nb11;

                // Zeroes the taps that fall before the signal, then below the taps past its end,
                // so every one of the K elements is written.
                memset(out, 0, (size_t) k_lo * esize);
                if (!to_f16) {
                    float * o = (float *) out;
                    const float * x = (const float *) in;
                    if (d0 == 1) {
                        // With dilation 1 the in-range taps are consecutive input elements and are
                        // copied in one block.
                        memcpy(o + k_lo, x + start + k_lo, (size_t) (k_hi - k_lo) * sizeof(float));
                    } else {
                        for (int64_t k = k_lo; k < k_hi; ++k) {
                            o[k] = x[start + k * d0];
                        }
                    }
                } else if (src1->type == GGML_TYPE_F16) {
                    ggml_fp16_t * o = (ggml_fp16_t *) out;
                    const ggml_fp16_t * x = (const ggml_fp16_t *) in;
                    if (d0 == 1) {
                        memcpy(o + k_lo, x + start + k_lo, (size_t) (k_hi - k_lo) * sizeof(ggml_fp16_t));
                    } else {
                        for (int64_t k = k_lo; k < k_hi; ++k) {
                            o[k] = x[start + k * d0];
                        }
                    }
                } else {
                    ggml_fp16_t * o = (ggml_fp16_t *) out;
                    const float * x = (const float *) in;
                    for (int64_t k = k_lo; k < k_hi; ++k) {
                        // An F32 input going to F16 output is converted element by element, so it
                        // takes no block copy.
                        o[k] = GGML_CPU_FP32_TO_FP16(x[start + k * d0]);
                    }
                }
                memset(out + (size_t) k_hi * esize, 0, (size_t) (K - k_hi) * esize);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// rounding to bf16 precision

static inline uint32_t ext_round_bf16_bits(uint32_t u) {
    if ((u & 0x7fffffffu) > 0x7f800000u) {
        // The NaN keeps its sign, exponent and top mantissa bits, and gets the quiet bit set.
        // Without it, a NaN whose payload lay only in the low 16 bits would truncate to infinity.
        return (u | 0x400000u) & 0xffff0000u; // NaN: quiet, keep the payload's top
    }
    // Rounds to nearest, ties to even, by adding 0x7fff plus the lowest kept bit. A tie with that
    // bit 0 does not carry and truncates; with that bit 1 it carries up to the even value.
    // Infinity stays infinity, and finite values near the top may round to it.
    u += 0x7fffu + ((u >> 16) & 1u);
    return u & 0xffff0000u;
}

static inline float ext_round_bf16_f32(float v) {
    uint32_t u;
    memcpy(&u, &v, sizeof(u));
    u = ext_round_bf16_bits(u);
    memcpy(&v, &u, sizeof(u));
    return v;
}

// A bf16 value is already at bf16 precision. Only NaNs change, getting the quiet bit of the 7-bit
// mantissa.
static inline float ext_bf16_to_f32_quiet(ggml_bf16_t h) {
    uint16_t b = h.bits;
    if ((b & 0x7fffu) > 0x7f80u) {
        b |= 0x40u;
    }
    const uint32_t u = (uint32_t) b << 16;
    float v;
    memcpy(&v, &u, sizeof(v));
    return v;
}

void ggml_compute_forward_round_bf16(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const enum ggml_type st = src0->type;
    const enum ggml_type dt = dst->type;

    // The same type pairs that ggml_cpu_ext_supports_op accepts for this unary op. Any other pair
    // aborts.
    const bool ok = (st == GGML_TYPE_F32  && dt == GGML_TYPE_F32)  ||
                    (st == GGML_TYPE_F16  && (dt == GGML_TYPE_F32 || dt == GGML_TYPE_F16)) ||
                    (st == GGML_TYPE_BF16 && (dt == GGML_TYPE_F32 || dt == GGML_TYPE_BF16));
    if (!ok) {
        fprintf(stderr, "%s: unsupported types: dst: %s, src0: %s\n", "unary_op", ggml_type_name(dt), ggml_type_name(st));
        GGML_ABORT("fatal error");
    }

    GGML_TENSOR_UNARY_OP_LOCALS

    GGML_ASSERT(ggml_is_contiguous_rows(src0) && ggml_is_contiguous_rows(dst) && ggml_are_same_shape(src0, dst));
    GGML_ASSERT(nb0 == ggml_type_size(dt));
    GGML_ASSERT(nb00 == ggml_type_size(st));

    int64_t r0, r1;
    // Rows are split evenly and each is walked element by element. ggml_is_contiguous_rows allows
    // gaps only between rows.
    ext_split(ggml_nrows(src0), params->ith, params->nth, &r0, &r1);

    for (int64_t ir = r0; ir < r1; ++ir) {
        const int64_t i3 = ir / (ne02 * ne01);
        const int64_t i2 = (ir - i3 * ne02 * ne01) / ne01;
        const int64_t i1 = ir - i3 * ne02 * ne01 - i2 * ne01;
        const char * x = (const char *) src0->data + i1*nb01 + i2*nb02 + i3*nb03;
        char       * y = (char *) dst->data + i1*nb1 + i2*nb2 + i3*nb3;

        for (int64_t i = 0; i < ne0; ++i) {
            float v;
            switch (st) {
                case GGML_TYPE_F32:  v = ext_round_bf16_f32(((const float *) x)[i]); break;
                case GGML_TYPE_F16:  v = ext_round_bf16_f32(GGML_CPU_FP16_TO_FP32(((const ggml_fp16_t *) x)[i])); break;
                // The type check above leaves BF16 as the only other source type.
                default:             v = ext_bf16_to_f32_quiet(((const ggml_bf16_t *) x)[i]); break;
            }
            switch (dt) {
                case GGML_TYPE_F32:  ((float *) y)[i] = v; break;
                case GGML_TYPE_F16:  ((ggml_fp16_t *) y)[i] = GGML_CPU_FP32_TO_FP16(v); break;
                // Every accepted path leaves v representable in bf16, so keeping its top 16 bits
                // loses nothing.
                default:
                    {
                        uint32_t u;
                        memcpy(&u, &v, sizeof(u));
                        ((ggml_bf16_t *) y)[i].bits = (uint16_t) (u >> 16);
                    } break;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// same-type copies

void ggml_compute_forward_dup_inband(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    // Handles only the scale: it returns for every thread but 0, for types without an in-band
    // area, and when the two types differ. Element data is not touched here.
    const struct ggml_tensor * src0 = dst->src[0];
    if (params->ith != 0 || !ext_is_inband(dst->type) || src0->type != dst->type) {
        return;
    }
    ext_set_scale(dst, ext_scale(src0));
}

// ---------------------------------------------------------------------------
// dispatch, support, work sizes

void ggml_compute_forward_ext(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    // Dispatch for the extension operators. Any other op reaching this point aborts.
    switch (dst->op) {
        case GGML_OP_IM2COL_FAST_1D:   ext_im2col_fast_1d(params, dst);   break;
        case GGML_OP_ADD_SCALED:       ext_add_scaled(params, dst);       break;
        case GGML_OP_RMS_NORM_SCALED:  ext_rms_norm_scaled(params, dst);  break;
        case GGML_OP_MUL_MAT_ADD:      ext_mul_mat_add(params, dst, false); break;
        case GGML_OP_MUL_MAT_ADD_RELU: ext_mul_mat_add(params, dst, true);  break;
        case GGML_OP_IM2COL_ASYM:      ext_im2col_asym(params, dst);      break;
        // Reaching these cases does nothing, since ggml_cpu_ext_supports_op returns 0 for them.
        case GGML_OP_SAGE_ATTN2:
        case GGML_OP_SAGE_ATTN2_I8:
        case GGML_OP_CONVROT_LINEAR:
            // computed only by accelerator backends; planning refuses these nodes
            break;
        default:
            GGML_ABORT("fatal error");
    }
}

// A node counts if its own type or any source type has an in-band area.
static bool ext_uses_inband_type(const struct ggml_tensor * op) {
    if (ext_is_inband(op->type)) {
        return true;
    }
    for (int i = 0; i < GGML_MAX_SRC; ++i) {
        if (op->src[i] != NULL && ext_is_inband(op->src[i]->type)) {
            return true;
        }
    }
    return false;
}

static bool ext_is_i8_s(const struct ggml_tensor * t) {
    return t != NULL && t->type == GGML_TYPE_I8_S;
}

static bool ext_is_f32(const struct ggml_tensor * t) {
    return t != NULL && t->type == GGML_TYPE_F32;
}

// Repeats the kernel's assertions, so that an unsuitable node is refused at support time instead
// of aborting during computation.
static bool ext_mul_mat_add_supported(const struct ggml_tensor * op) {
    const struct ggml_tensor * a = op->src[0];
    const struct ggml_tensor * b = op->src[1];
    if (!ext_is_i8_s(a) || !ext_is_i8_s(b) || !ext_is_i8_s(op) || !ext_is_f32(op->src[2]) ||
        !ggml_is_contiguous(a) || !ggml_is_contiguous(b) || b->ne[0] != a->ne[0]) {
        return false;
    }
    const bool depthwise = a->ne[1] == 1 && a->ne[2] > 1;
    const int64_t OC = depthwise ? a->ne[2] : a->ne[1];
    return op->ne[3] == 1 && (depthwise || op->ne[2] == 1) && b->ne[1] * OC == ggml_nelements(op);
}

// Returns 1 for supported, 0 for unsupported, and -1 for nodes that are neither extension ops nor
// touch in-band types, leaving the answer to the caller.
int ggml_cpu_ext_supports_op(const struct ggml_tensor * op) {
    const struct ggml_tensor * src0 = op->src[0];
    const struct ggml_tensor * src1 = op->src[1];

    switch (op->op) {
        case GGML_OP_SAGE_ATTN2:
        case GGML_OP_SAGE_ATTN2_I8:
        case GGML_OP_CONVROT_LINEAR:
            return 0;
        case GGML_OP_IM2COL_FAST_1D:
            {
                // Op parameter 6 is the is_2D flag that the kernels read as p[6]; only the 1-D
                // layout is computed.
                if (ggml_get_op_params_i32(op, 6) == 1) {
                    return 0;
                }
                if (op->type == GGML_TYPE_F32) {
                    return src1->type == GGML_TYPE_F32;
                }
                return op->type == GGML_TYPE_F16 && src0->type == GGML_TYPE_F16 &&
                       (src1->type == GGML_TYPE_F16 || src1->type == GGML_TYPE_F32);
            }
        case GGML_OP_ADD_SCALED:
            return ext_is_i8_s(src0) && ext_is_i8_s(src1) && ext_is_i8_s(op) && ext_is_f32(op->src[2]) &&
                   ggml_is_contiguous(src0) && ggml_is_contiguous(src1);
        case GGML_OP_RMS_NORM_SCALED:
            return ext_is_i8_s(src0) && ext_is_i8_s(op) && ext_is_f32(src1) && ggml_is_contiguous(src0);
        case GGML_OP_MUL_MAT_ADD:
        case GGML_OP_MUL_MAT_ADD_RELU:
            return ext_mul_mat_add_supported(op);
        case GGML_OP_IM2COL_ASYM:
            return ext_is_i8_s(src1) && ext_is_i8_s(op) && ggml_get_op_params_i32(op, 6) != 1;
        case GGML_OP_UNARY:
            if (ggml_get_unary_op(op) == GGML_UNARY_OP_ROUND_BF16) {
                const enum ggml_type st = src0->type;
                const enum ggml_type dt = op->type;
                return ((st == GGML_TYPE_F32  && dt == GGML_TYPE_F32) ||
                        (st == GGML_TYPE_F16  && (dt == GGML_TYPE_F32 || dt == GGML_TYPE_F16)) ||
                        (st == GGML_TYPE_BF16 && (dt == GGML_TYPE_F32 || dt == GGML_TYPE_BF16))) &&
                       ggml_is_contiguous_rows(src0) && ggml_is_contiguous_rows(op);
            }
            break;
        default:
            break;
    }

    // ROUND_BF16 unary nodes have returned above. Other unary nodes and every remaining op fall
    // through to this check.
    if (!ext_uses_inband_type(op)) {
        return -1;
    }

    // ggml's own operators on the in-band-scaled types: only what keeps the
    // scale intact or reads it on purpose
    switch (op->op) {
        case GGML_OP_NONE:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            // Reshapes, views, permutes and transposes do not move data, so the in-band area of
            // the underlying tensor stays intact.
            return 1;
        case GGML_OP_DUP:
        case GGML_OP_CPY:
        case GGML_OP_CONT:
            // Same-type copies keep the scale, since ggml_compute_forward_dup_inband carries it
            // over. Copies that change type are refused.
            return src0->type == op->type;
        case GGML_OP_MUL_MAT:
        case GGML_OP_MUL_MAT_PACK4:
            // Mirrors the assertions of ggml_compute_forward_mul_mat_i2_s.
            return src0->type == GGML_TYPE_I2_S && src1->type == GGML_TYPE_F32 && op->type == GGML_TYPE_F32 &&
                   ggml_is_contiguous(src0) && src0->ne[0] % 128 == 0 && src0->ne[2] == 1 && src0->ne[3] == 1 &&
                   src1->nb[0] == sizeof(float);
        default:
            // Any other ggml operator would read the in-band area as elements or lose the scale.
            return 0;
    }
}

void ggml_cpu_ext_check_node(const struct ggml_tensor * node) {
    // Acts only on in-band nodes that ggml_cpu_ext_supports_op rejects.
    if (!ext_uses_inband_type(node) || ggml_cpu_ext_supports_op(node) != 0) {
        return;
    }
    switch (node->op) {
        case GGML_OP_ADD_SCALED:
        case GGML_OP_RMS_NORM_SCALED:
        case GGML_OP_MUL_MAT_ADD:
        case GGML_OP_MUL_MAT_ADD_RELU:
        case GGML_OP_IM2COL_ASYM:
            // These kernels' own assertions report what is wrong, so aborting here is skipped.
            return; // the kernel's own checks report what is wrong
        default:
            break;
    }
    GGML_ABORT("the CPU backend cannot compute %s node '%s' (type %s, src0 %s, src1 %s): "
               "in-band-scaled tensors have no row converter",
               ggml_op_desc(node), node->name, ggml_type_name(node->type),
               node->src[0] ? ggml_type_name(node->src[0]->type) : "-",
               node->src[1] ? ggml_type_name(node->src[1]->type) : "-");
}

// Returns true when it set *size. False leaves the sizing to the caller.
bool ggml_cpu_ext_work_size(const struct ggml_tensor * node, int n_tasks, size_t * size) {
    switch (node->op) {
        case GGML_OP_ADD_SCALED:
        case GGML_OP_RMS_NORM_SCALED:
        case GGML_OP_MUL_MAT_ADD:
        case GGML_OP_MUL_MAT_ADD_RELU:
            *size = (size_t) (ggml_nelements(node) + n_tasks) * sizeof(float);
            return true;
        case GGML_OP_IM2COL_ASYM:
            *size = 0;
            return true;
        case GGML_OP_MUL_MAT:
        case GGML_OP_MUL_MAT_PACK4:
            if (node->src[0]->type == GGML_TYPE_I2_S) {
                const struct ggml_tensor * src1 = node->src[1];
                const int64_t nrows_y = src1->ne[1] * src1->ne[2] * src1->ne[3];
                *size = ext_i2_s_qy_bytes(src1) + (size_t) nrows_y * (sizeof(float) + sizeof(int32_t));
                return true;
            }
            return false;
        default:
            return false;
    }
}
