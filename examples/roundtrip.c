/* roundtrip.c - compress a buffer with libqvr, restore it, and compare */
#include <qvr.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
    const char *text = "qvr keeps a dictionary of phrases per context; "
                       "repeated phrases grow by one byte each time they are used. "
                       "repeated phrases grow by one byte each time they are used.";
    const size_t size = strlen(text);

    qvr_context *ctx = qvr_create();
    if (ctx == NULL)
        return 1;
    qvr_set_mode(ctx, 1);

    /* The bound sizes the buffer so that compression always fits. */
    const size_t capacity = qvr_compress_bound(size, 1);
    unsigned char *packed = malloc(capacity);
    size_t packed_size = 0;
    if (packed == NULL || qvr_compress_buffer(ctx, text, size, packed, capacity, &packed_size) != QVR_OK) {
        fprintf(stderr, "compress: %s\n", qvr_message(ctx));
        return 1;
    }

    /* The header tells the size to restore. */
    qvr_header header;
    if (qvr_read_header(packed, packed_size, &header) != QVR_OK)
        return 1;
    char *restored = malloc(header.uncompressed_size + 1);
    size_t restored_size = 0;
    if (restored == NULL || qvr_decompress_buffer(ctx, packed, packed_size, restored, header.uncompressed_size,
                                                  &restored_size) != QVR_OK) {
        fprintf(stderr, "decompress: %s\n", qvr_message(ctx));
        return 1;
    }

    const int same = restored_size == size && memcmp(restored, text, size) == 0;
    printf("qvr %s: %zu bytes -> %zu bytes (%s), round trip %s\n", qvr_version_string(), size, packed_size,
           header.content_type_name, same ? "ok" : "FAILED");
    free(packed);
    free(restored);
    qvr_free(ctx);
    return same ? 0 : 1;
}
