// SHA-256 digests as 64 lower-case hexadecimal characters, and the hex codec.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

// Whether digests use the processor's SHA instructions: set at start-up when
// they exist; tests may clear it to exercise the portable engine.
extern bool sha256_hardware;

// Length of a digest text, not counting any terminating zero.
inline constexpr size_t digest_hex_length = 64;

// Whether text is a digest text: exactly 64 lower-case hex digits.
bool is_digest_text(std::string_view text);

// Decodes exactly 2 * count lower-case hex digits into `out`. Returns 0, or -1
// if the text has another length or any other character (`out` may then be
// partly written).
int unhex(std::string_view text, unsigned char *out, size_t count);

// The 32 bytes of a digest as 64 lower-case hex characters.
std::string hex(const unsigned char *digest);

// Digest text of a buffer.
std::string sha_bytes(const void *data, size_t length);

// Hashing at least this many bytes pays for a thread of its own: below it,
// starting the thread costs more than running beside other work saves.
inline constexpr size_t hash_worth_a_thread = size_t{1} << 20;

// Digest text of a file's content, streamed through one 16 KiB buffer.
std::string sha_file(const std::string &path);
