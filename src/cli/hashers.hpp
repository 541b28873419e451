// The hashing methods. Each takes a path and returns the 32 lowercase hex
// digits of its digest, or null when the method does not apply. The text lives
// in one static buffer that the next hasher call overwrites.
#pragma once

#include <cstdint>

const char *hash_str(const uint8_t *digest);

// The hasher calls between these describe one version of the file: the
// first look fixes it, and any other met later ends the run with "the file
// changed while it was read". A hasher called outside them is a run of its own.
void zelvo_run_begin();
void zelvo_run_end();

const char *zelvo_hash_snes(const char *path);
const char *zelvo_hash_genesis(const char *path);
const char *zelvo_hash_lynx(const char *path);
const char *zelvo_hash_nes(const char *path);
const char *zelvo_hash_generic(const char *path);
