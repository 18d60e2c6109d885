#pragma once
// Message digests through OpenSSL's libcrypto: print-job fingerprints, token
// digests, and the back office's MD5 password digests.

#include <string>
#include <string_view>

namespace dz::services {

// The raw digest of bytes; raise dz::Error when libcrypto fails.
[[nodiscard]] std::string sha256(std::string_view bytes);
[[nodiscard]] std::string md5(std::string_view bytes);

// Lower-case hexadecimal of bytes.
[[nodiscard]] std::string lower_hex(std::string_view bytes);

}  // namespace dz::services
