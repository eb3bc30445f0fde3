/* benchtool.c - small helper for bench/run.sh and bench/scaling.sh
 *
 *   benchtool measure [-i IN] [-o OUT] -- CMD ARGS...
 *       Runs CMD (stdin from IN, stdout to OUT, both /dev/null by default) and prints one line:
 *       "<wall seconds> <max resident KiB> <exit status>". Wall time is the whole process, from
 *       fork to reap; the peak resident set comes from wait4's rusage of that child.
 *   benchtool gen-text SIZE OUT SRC...   text made of runs of words taken from the SRC texts
 *   benchtool gen-wav SIZE OUT           16-bit stereo 44.1 kHz PCM WAVE: tones and a little noise
 *   benchtool gen-bmp SIZE OUT           24-bit BMP: gradients, flat shapes and a little noise
 *   benchtool gen-random SIZE OUT SEED [A]  uniform random bytes, of the first A values (256)
 *   benchtool gen-triples SIZE OUT SEED  bytes in which no three in a row repeat within 2^24 + 2
 *       bytes: a window of a de Bruijn sequence of order 3 over all 256 byte values, its symbols
 *       permuted and its start chosen by SEED. Coded with the previous byte as context, every
 *       position opens a new phrase key, so every token is a one-byte literal: the most tokens and
 *       phrase roots any data can make.
 *
 * Every generator is deterministic (fixed seeds), so two machines make the same files.
 * Build: cc -O2 -o benchtool benchtool.c -lm
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void die(const char* what) {
    perror(what);
    exit(2);
}

/* xorshift64*: small, fast, fixed sequence for a fixed seed */
static uint64_t rng_state = 0x9E3779B97F4A7C15ull;
static uint64_t rng(void) {
    rng_state ^= rng_state >> 12;
    rng_state ^= rng_state << 25;
    rng_state ^= rng_state >> 27;
    return rng_state * 0x2545F4914F6CDD1Dull;
}
static uint32_t rng_below(uint32_t n) { return (uint32_t)((rng() >> 32) % n); }
static double rng_unit(void) { return (double)(rng() >> 11) * (1.0 / 9007199254740992.0); }

static uint64_t parse_size(const char* s) {
    char* end;
    double v = strtod(s, &end);
    switch (*end) {
    case 'k': case 'K': v *= 1024; break;
    case 'm': case 'M': v *= 1024 * 1024; break;
    case 'g': case 'G': v *= 1024.0 * 1024 * 1024; break;
    default: break;
    }
    return (uint64_t)v;
}

/* Buffered output */
static FILE* open_out(const char* path) {
    FILE* f = fopen(path, "wb");
    if (!f)
        die(path);
    static char buf[1 << 20];
    setvbuf(f, buf, _IOFBF, sizeof buf);
    return f;
}

static void put_le16(FILE* f, uint32_t v) { fputc(v & 255, f); fputc((v >> 8) & 255, f); }
static void put_le32(FILE* f, uint32_t v) { put_le16(f, v & 0xFFFF); put_le16(f, v >> 16); }

/* ---- measure ---- */
static int cmd_measure(int argc, char** argv) {
    const char* in = "/dev/null";
    const char* out = "/dev/null";
    int i = 0;
    for (; i < argc; ++i) {
        if (!strcmp(argv[i], "-i") && i + 1 < argc)
            in = argv[++i];
        else if (!strcmp(argv[i], "-o") && i + 1 < argc)
            out = argv[++i];
        else if (!strcmp(argv[i], "--")) {
            ++i;
            break;
        } else
            break;
    }
    if (i >= argc) {
        fprintf(stderr, "measure: no command\n");
        return 2;
    }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        int fi = open(in, O_RDONLY);
        int fo = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fi < 0 || fo < 0) {
            perror("measure: open");
            _exit(126);
        }
        dup2(fi, 0);
        dup2(fo, 1);
        close(fi);
        close(fo);
        execvp(argv[i], argv + i);
        perror(argv[i]);
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR)
            die("wait4");
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double secs = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) * 1e-9;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    printf("%.6f %ld %d\n", secs, ru.ru_maxrss, code);
    return 0;
}

/* ---- gen-text ---- */
static int cmd_gen_text(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "gen-text SIZE OUT SRC...\n");
        return 2;
    }
    const uint64_t size = parse_size(argv[0]);
    /* Load every source and split it into words (runs of non-space bytes). */
    char* text = NULL;
    size_t text_len = 0;
    for (int a = 2; a < argc; ++a) {
        FILE* f = fopen(argv[a], "rb");
        if (!f)
            die(argv[a]);
        struct stat st;
        fstat(fileno(f), &st);
        text = realloc(text, text_len + (size_t)st.st_size + 1);
        if (!text)
            die("realloc");
        text_len += fread(text + text_len, 1, (size_t)st.st_size, f);
        text[text_len++] = ' ';
        fclose(f);
    }
    size_t cap = 1 << 16, nwords = 0;
    uint32_t* start = malloc(cap * sizeof *start);
    uint16_t* len = malloc(cap * sizeof *len);
    for (size_t p = 0; p < text_len;) {
        while (p < text_len && (text[p] == ' ' || text[p] == '\n' || text[p] == '\r' || text[p] == '\t'))
            ++p;
        size_t q = p;
        while (q < text_len && !(text[q] == ' ' || text[q] == '\n' || text[q] == '\r' || text[q] == '\t'))
            ++q;
        if (q > p && q - p < 40) {
            if (nwords == cap) {
                cap *= 2;
                start = realloc(start, cap * sizeof *start);
                len = realloc(len, cap * sizeof *len);
                if (!start || !len)
                    die("realloc");
            }
            start[nwords] = (uint32_t)p;
            len[nwords++] = (uint16_t)(q - p);
        }
        p = q;
    }
    if (nwords < 16) {
        fprintf(stderr, "gen-text: too few words in the sources\n");
        return 2;
    }
    /* Runs of 1..8 consecutive source words from random places, wrapped near 72 columns, with a
     * blank line now and then: real words and short real phrases, shuffled. */
    FILE* out = open_out(argv[1]);
    uint64_t written = 0;
    uint32_t column = 0;
    while (written < size) {
        size_t w = rng_below((uint32_t)nwords);
        uint32_t run = 1 + rng_below(8);
        for (; run > 0 && w < nwords && written < size; --run, ++w) {
            const uint32_t l = len[w];
            if (column > 0 && column + 1 + l > 72) {
                fputc('\n', out);
                ++written;
                column = 0;
                if (rng_below(12) == 0) {
                    fputc('\n', out);
                    ++written;
                }
            } else if (column > 0) {
                fputc(' ', out);
                ++written;
                ++column;
            }
            uint64_t take = l;
            if (take > size - written)
                take = size - written;
            fwrite(text + start[w], 1, (size_t)take, out);
            written += take;
            column += l;
        }
    }
    if (fclose(out) != 0)
        die(argv[1]);
    free(text);
    free(start);
    free(len);
    return 0;
}

/* ---- gen-wav ---- */
static int cmd_gen_wav(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "gen-wav SIZE OUT\n");
        return 2;
    }
    const uint64_t size = parse_size(argv[0]);
    const uint32_t rate = 44100, channels = 2, bits = 16;
    const uint32_t frames = (uint32_t)(size > 44 ? (size - 44) / 4 : 1);
    const uint32_t data_bytes = frames * channels * (bits / 8);
    FILE* out = open_out(argv[1]);
    fwrite("RIFF", 1, 4, out);
    put_le32(out, 36 + data_bytes);
    fwrite("WAVEfmt ", 1, 8, out);
    put_le32(out, 16);                               /* fmt chunk size */
    put_le16(out, 1);                                /* PCM */
    put_le16(out, channels);                         /* offset 22 */
    put_le32(out, rate);
    put_le32(out, rate * channels * bits / 8);       /* byte rate */
    put_le16(out, channels * bits / 8);              /* block align */
    put_le16(out, bits);                             /* offset 34 */
    fwrite("data", 1, 4, out);
    put_le32(out, data_bytes);
    /* A slow melody: every quarter second three partials move to new notes of a scale; each
     * note has a decaying envelope; the right channel is a delayed, quieter mix of the left. */
    static const double scale[] = {220.0, 246.94, 261.63, 293.66, 329.63, 349.23, 392.0, 440.0,
                                   493.88, 523.25, 587.33, 659.25};
    double f[3] = {220, 330, 440}, ph[3] = {0, 0, 0};
    const uint32_t note_len = rate / 4;
    const double two_pi = 6.283185307179586;
    double hist[64] = {0};
    for (uint32_t i = 0; i < frames; ++i) {
        if (i % note_len == 0)
            for (int k = 0; k < 3; ++k)
                f[k] = scale[rng_below(12)] * (k == 2 ? 2.0 : 1.0);
        const double env = exp(-3.0 * (double)(i % note_len) / note_len);
        double s = 0;
        for (int k = 0; k < 3; ++k) {
            ph[k] += two_pi * f[k] / rate;
            if (ph[k] > two_pi)
                ph[k] -= two_pi;
            s += sin(ph[k]) * (k == 0 ? 0.5 : 0.25);
        }
        s *= 0.35 + 0.65 * env;
        hist[i & 63] = s;
        const double n1 = (rng_unit() - 0.5) * 0.004, n2 = (rng_unit() - 0.5) * 0.004;
        double l = 0.6 * s + n1;
        double r = 0.45 * hist[(i - 17) & 63] + 0.15 * s + n2;
        long li = lrint(l * 32767.0), ri = lrint(r * 32767.0);
        li = li > 32767 ? 32767 : li < -32768 ? -32768 : li;
        ri = ri > 32767 ? 32767 : ri < -32768 ? -32768 : ri;
        put_le16(out, (uint32_t)(uint16_t)(int16_t)li);
        put_le16(out, (uint32_t)(uint16_t)(int16_t)ri);
    }
    if (fclose(out) != 0)
        die(argv[1]);
    return 0;
}

/* ---- gen-bmp ---- */
static int cmd_gen_bmp(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "gen-bmp SIZE OUT\n");
        return 2;
    }
    const uint64_t size = parse_size(argv[0]);
    const uint32_t width = 1920;
    const uint32_t row = (width * 3 + 3) & ~3u;
    uint32_t height = (uint32_t)((size > 54 ? size - 54 : 0) / row);
    if (height == 0)
        height = 1;
    const uint32_t image = row * height;
    FILE* out = open_out(argv[1]);
    fwrite("BM", 1, 2, out);
    put_le32(out, 54 + image);
    put_le32(out, 0);
    put_le32(out, 54);       /* pixel data offset */
    put_le32(out, 40);       /* BITMAPINFOHEADER */
    put_le32(out, width);
    put_le32(out, height);
    put_le16(out, 1);        /* planes */
    put_le16(out, 24);       /* bits per pixel */
    put_le32(out, 0);        /* no compression */
    put_le32(out, image);
    put_le32(out, 2835);
    put_le32(out, 2835);
    put_le32(out, 0);
    put_le32(out, 0);
    /* Shapes: a few dozen discs and rectangles of flat colour over a two-way gradient. */
    enum { kShapes = 40 };
    struct { int kind; double x, y, a, b; int r, g, bl; } sh[kShapes];
    for (int s = 0; s < kShapes; ++s) {
        sh[s].kind = (int)rng_below(2);
        sh[s].x = rng_below(width);
        sh[s].y = rng_below(height);
        sh[s].a = 20 + rng_below(250);
        sh[s].b = 20 + rng_below(250);
        sh[s].r = (int)rng_below(256);
        sh[s].g = (int)rng_below(256);
        sh[s].bl = (int)rng_below(256);
    }
    unsigned char* line = calloc(row, 1);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            int r = (int)(255.0 * x / width), g = (int)(255.0 * y / height), b = (int)(128 + 100 * sin(x * 0.01 + y * 0.007));
            for (int s = kShapes - 1; s >= 0; --s) {
                const double dx = x - sh[s].x, dy = y - sh[s].y;
                const int inside = sh[s].kind == 0 ? (dx * dx / (sh[s].a * sh[s].a) + dy * dy / (sh[s].b * sh[s].b) <= 1.0)
                                                   : (dx >= 0 && dx < sh[s].a && dy >= 0 && dy < sh[s].b);
                if (inside) {
                    r = sh[s].r;
                    g = sh[s].g;
                    b = sh[s].bl;
                    break;
                }
            }
            const int n = (int)rng_below(7) - 3; /* sensor-like noise */
            r += n; g += n; b += n;
            line[3 * x + 0] = (unsigned char)(b < 0 ? 0 : b > 255 ? 255 : b);
            line[3 * x + 1] = (unsigned char)(g < 0 ? 0 : g > 255 ? 255 : g);
            line[3 * x + 2] = (unsigned char)(r < 0 ? 0 : r > 255 ? 255 : r);
        }
        fwrite(line, 1, row, out);
    }
    free(line);
    if (fclose(out) != 0)
        die(argv[1]);
    return 0;
}

/* ---- gen-random, gen-triples ---- */
static int cmd_gen_random(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "gen-random SIZE OUT SEED [ALPHABET]\n");
        return 2;
    }
    uint64_t size = parse_size(argv[0]);
    rng_state ^= strtoull(argv[2], NULL, 10) * 0xD1B54A32D192ED03ull;
    const uint32_t alphabet = argc == 4 ? (uint32_t)strtoul(argv[3], NULL, 10) : 256;
    FILE* out = open_out(argv[1]);
    for (uint64_t i = 0; i < size; i += 8) {
        uint64_t w = rng();
        if (alphabet < 256) {
            uint8_t b[8];
            for (int k = 0; k < 8; ++k)
                b[k] = (uint8_t)rng_below(alphabet);
            memcpy(&w, b, 8);
        }
        fwrite(&w, 1, size - i < 8 ? size - i : 8, out);
    }
    if (fclose(out) != 0)
        die(argv[1]);
    return 0;
}

/* The FKM construction of the de Bruijn sequence B(256, 3): Lyndon words of length dividing 3, in
 * order. */
static uint8_t* debruijn;
static uint32_t debruijn_length;
static uint32_t lyndon[4];
static void fkm(uint32_t t, uint32_t p) {
    if (t > 3) {
        if (3 % p == 0)
            for (uint32_t j = 1; j <= p; ++j)
                debruijn[debruijn_length++] = (uint8_t)lyndon[j];
        return;
    }
    lyndon[t] = lyndon[t - p];
    fkm(t + 1, p);
    for (uint32_t j = lyndon[t - p] + 1; j < 256; ++j) {
        lyndon[t] = j;
        fkm(t + 1, t);
    }
}

static int cmd_gen_triples(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "gen-triples SIZE OUT SEED\n");
        return 2;
    }
    uint64_t size = parse_size(argv[0]);
    rng_state ^= strtoull(argv[2], NULL, 10) * 0xD1B54A32D192ED03ull;
    const uint32_t cycle = 1u << 24;
    debruijn = malloc(cycle);
    if (!debruijn)
        die("malloc");
    debruijn_length = 0;
    fkm(1, 1);
    if (debruijn_length != cycle) {
        fprintf(stderr, "gen-triples: made %u bytes\n", debruijn_length);
        return 2;
    }
    uint8_t perm[256];
    for (int i = 0; i < 256; ++i)
        perm[i] = (uint8_t)i;
    for (int i = 255; i > 0; --i) {
        uint32_t j = rng_below((uint32_t)i + 1);
        uint8_t t = perm[i];
        perm[i] = perm[j];
        perm[j] = t;
    }
    uint32_t at = rng_below(cycle);
    FILE* out = open_out(argv[1]);
    for (uint64_t i = 0; i < size; ++i) {
        fputc(perm[debruijn[at]], out);
        at = (at + 1) & (cycle - 1);
    }
    free(debruijn);
    if (fclose(out) != 0)
        die(argv[1]);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: benchtool measure|gen-text|gen-wav|gen-bmp|gen-random|gen-triples ...\n");
        return 2;
    }
    if (!strcmp(argv[1], "measure"))
        return cmd_measure(argc - 2, argv + 2);
    if (!strcmp(argv[1], "gen-text"))
        return cmd_gen_text(argc - 2, argv + 2);
    if (!strcmp(argv[1], "gen-wav"))
        return cmd_gen_wav(argc - 2, argv + 2);
    if (!strcmp(argv[1], "gen-bmp"))
        return cmd_gen_bmp(argc - 2, argv + 2);
    if (!strcmp(argv[1], "gen-random"))
        return cmd_gen_random(argc - 2, argv + 2);
    if (!strcmp(argv[1], "gen-triples"))
        return cmd_gen_triples(argc - 2, argv + 2);
    fprintf(stderr, "unknown command %s\n", argv[1]);
    return 2;
}
