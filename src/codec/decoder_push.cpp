// decoder_push.cpp - the block loops of a push restore, whose reader stops where the caller's
// buffers run dry: decoder_table.cpp compiled again for those instances alone, so that they do
// not share its unit, and its room for inlining, with the loops of every other restore.
#define QVR_DECODER_PUSH_LOOPS 1
#include "decoder_table.cpp"
