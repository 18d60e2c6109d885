/*
 * Computes one-shot digests with OpenSSL's EVP interface; sha256 and md5 differ only in the
 * algorithm handed to a shared helper, and return raw bytes that lower_hex can turn into text.
 */
#include "services/digests.hpp"

#include <openssl/evp.h>

#include <array>

#include "common/error.hpp"

namespace dz::services {

namespace {

std::string digest_of(std::string_view bytes, const EVP_MD* type, const char* name) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &length, type, nullptr) != 1) {
        throw Error("Exception", std::string(name) + " digest failed");
    }
    // A digest may contain zero bytes and fills only part of md, so length decides what is copied:
    // 32 bytes for SHA-256, 16 for MD5.
    return {reinterpret_cast<const char*>(md.data()), length};
}

}  // namespace

std::string sha256(std::string_view bytes) { return digest_of(bytes, EVP_sha256(), "SHA-256"); }

std::string md5(std::string_view bytes) { return digest_of(bytes, EVP_md5(), "MD5"); }

std::string lower_hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Where char is signed, a byte of 0x80 or more would be negative and index outside kHex.
        const auto b = static_cast<unsigned char>(c);
        hex += kHex[b >> 4U];
        hex += kHex[b & 0x0FU];
    }
    return hex;
}

}  // namespace dz::services
