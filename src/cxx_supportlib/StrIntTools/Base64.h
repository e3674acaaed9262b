// Base64 with the standard alphabet and padding of RFC 4648 (section 4):
// two routines on caller buffers and a decoder into a std::string.
// Decoding is strict: no white space, no URL-safe characters, padding only
// in the last two positions. Stateless; any thread may call these.
#ifndef _CORVANE_STR_INT_TOOLS_BASE64_H_
#define _CORVANE_STR_INT_TOOLS_BASE64_H_

#include <cstddef>
#include <string>

// Room that modp_b64_encode() needs for `len` input bytes, NUL included.
inline std::size_t
modp_b64_encode_len(std::size_t len) {
	return (len + 2) / 3 * 4 + 1;
}

// Room that modp_b64_decode() needs for `len` input characters.
inline std::size_t
modp_b64_decode_len(std::size_t len) {
	return len / 4 * 3 + 3;
}

// Encodes `len` bytes of `src` into `dest` with padding and a terminating
// NUL; returns the number of characters before the NUL (4 * ceil(len / 3)).
// `dest` must hold modp_b64_encode_len(len) bytes.
std::size_t modp_b64_encode(char *dest, const char *src, std::size_t len);

// Decodes `len` characters of `src` into `dest` and returns the number of
// bytes produced, or -1 when the input is not acceptable (`dest` may then
// hold partial output). `dest` must hold modp_b64_decode_len(len) bytes.
// Nothing is NUL-terminated.
long modp_b64_decode(char *dest, const char *src, std::size_t len);

namespace modp {

std::string b64_encode(const char *src, std::size_t len);

// Throws std::runtime_error "error decoding base64" for unacceptable input.
std::string b64_decode(const char *src, std::size_t len);

inline std::string
b64_decode(const std::string &src) {
	return b64_decode(src.data(), src.size());
}

} // namespace modp

#endif /* _CORVANE_STR_INT_TOOLS_BASE64_H_ */
