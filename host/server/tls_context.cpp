#include "server/tls_context.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "common/wipe.h"

namespace orva {

namespace {

// Mozilla's "intermediate" configuration: TLS 1.2's forward-secret AEAD
// suites (TLS 1.3 has its own, all fine), the client's order preferred;
// its groups, and ffdhe2048 (RFC 7919) for the DHE suites.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr char kGroups[] = "X25519:prime256v1:secp384r1";

// Without DH parameters OpenSSL offers none of the DHE suites.
bool UseFfdhe2048(SSL_CTX* context) {
    EVP_PKEY_CTX* making = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* parameters = nullptr;
    const bool made = making != nullptr && EVP_PKEY_paramgen_init(making) == 1 &&
                      EVP_PKEY_CTX_set_dh_nid(making, NID_ffdhe2048) == 1 &&
                      EVP_PKEY_paramgen(making, &parameters) == 1;
    EVP_PKEY_CTX_free(making);
    // The context owns the parameters once they are set.
    if (made && SSL_CTX_set0_tmp_dh_pkey(context, parameters) == 1) return true;
    EVP_PKEY_free(parameters);
    return false;
}

// ALPN: the front speaks HTTP/1.1 only. A client that offers only other
// protocols gets no ALPN answer, as from a server that knows none.
int ChooseHttp11(SSL*, const unsigned char** chosen, unsigned char* length,
                 const unsigned char* offered, unsigned int offeredLength, void*) {
    static const unsigned char kOurs[] = "\x08http/1.1";
    unsigned char* picked = nullptr;
    if (SSL_select_next_proto(&picked, length, kOurs, sizeof kOurs - 1, offered, offeredLength) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *chosen = picked;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(const std::string& certificate,
                                                          std::string& key, std::string& error) {
    namespace ssl = boost::asio::ssl;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    boost::system::error_code failed;
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1 | ssl::context::no_compression |
                             ssl::context::single_dh_use,
                         failed);
    SSL_CTX* native = context->native_handle();
    if (!failed && (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
                    SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1 ||
                    SSL_CTX_set1_groups_list(native, kGroups) != 1 || !UseFfdhe2048(native))) {
        failed = boost::system::error_code(static_cast<int>(ERR_get_error()),
                                           boost::asio::error::get_ssl_category());
    }
    // Renegotiation is a way to make the server work; nothing needs it.
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
    // What OpenSSL deciphers (a login's password) is wiped from its own
    // buffer once handed over, not kept until the next record overwrites it.
    SSL_CTX_set_options(native, SSL_OP_CLEANSE_PLAINTEXT);
    SSL_CTX_set_alpn_select_cb(native, ChooseHttp11, nullptr);
    if (!failed) {
        context->use_certificate_chain(boost::asio::buffer(certificate), failed);
        if (failed) error = "the TLS certificate cannot be used: " + failed.message();
    } else {
        error = "cannot set up TLS: " + failed.message();
    }
    if (!failed) {
        context->use_private_key(boost::asio::buffer(key), ssl::context::pem, failed);
        if (failed) error = "the TLS private key cannot be used: " + failed.message();
    }
    if (!failed && SSL_CTX_check_private_key(native) != 1) {
        error = "the TLS private key does not belong to the certificate";
        failed = boost::asio::error::invalid_argument;
    }
    Wipe(key);
    if (failed) return nullptr;
    return context;
}

}  // namespace orva
