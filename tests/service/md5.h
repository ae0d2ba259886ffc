// MD5 digests as lower-case hex, of bytes in memory and of files (streamed).
// Header-only: shared by the service double and the test fixture.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvacloud::service_double {

// Computes an MD5 digest piece by piece on an OpenSSL context, so that a large file never has to
// be in memory whole. Construction starts the digest, add() may follow any number of times, and
// hex() finishes it, so it comes last and once. The object owns its context and therefore cannot
// be copied.
class Md5 {
public:
    Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
    ~Md5() { EVP_MD_CTX_free(ctx_); }
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void add(const char* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, digest, &len);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < len; ++i) {
            // High half first: byte 0x0a gives "0a".
            out += digits[digest[i] >> 4];
            out += digits[digest[i] & 15];
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

inline std::string md5_of(const std::string& bytes) {
    Md5 md5;
    md5.add(bytes.data(), bytes.size());
    return md5.hex();
}

inline std::string md5_of_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    Md5 md5;
    std::vector<char> block(1 << 16);
    // The last, short read ends the loop but still delivers bytes, hence gcount(): 100000 bytes
    // arrive as 65536 and 34464.
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        if (in.gcount() > 0) md5.add(block.data(), static_cast<std::size_t>(in.gcount()));
    }
    return md5.hex();
}

}  // namespace orvacloud::service_double
