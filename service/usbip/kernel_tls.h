// Kernel TLS for an imported USB/IP connection: vhci_hcd reads and writes
// plain USB/IP on the socket it is given, so the TLS session made in user
// space is moved into the kernel (TCP_ULP "tls", TLS_TX and TLS_RX) before
// the hand-over, and the kernel encrypts and decrypts from then on.
//
// The order on one connection: AttachKernelTls right after the TCP connect
// (before any byte is sent, so a kernel without the module refuses the
// connect before the server is asked for anything), the handshake and the
// import request through GnuTLS, then HandTlsToKernel. After that the
// session must only be deinitialised: no gnutls_bye, no record sent or
// read through it, since the kernel now owns the sequence numbers.
#ifndef VARENTA_SERVICE_USBIP_KERNEL_TLS_H
#define VARENTA_SERVICE_USBIP_KERNEL_TLS_H

#include <gnutls/gnutls.h>
#include <linux/tls.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace varentad {

// What a connect logs when the kernel has no "tls" upper-layer protocol.
inline constexpr char kNoKernelTls[] = "kernel TLS is not available (modprobe tls)";

// Whether the running kernel has the "tls" upper-layer protocol loaded
// (listed in /proc/sys/net/ipv4/tcp_available_ulp). The service has no
// CAP_NET_ADMIN, so the kernel does not load the module on its behalf.
bool KernelTlsAvailable();
// Whether a tcp_available_ulp text lists `name` as one of its words.
bool UlpListed(const std::string& availableUlp, const std::string& name);

// Puts the "tls" ULP on a connected TCP socket. Until keys are set the
// socket passes bytes through unchanged, so the handshake runs over it as
// over plain TCP. Fails with *why = kNoKernelTls when the kernel has no
// such ULP (ENOENT).
bool AttachKernelTls(int fd, std::string* why);

// Moves the session's record state for both directions (key, IV, next
// sequence number) into the kernel: TLS_TX, then TLS_RX. Refused, with
// nothing set, when the session still holds received bytes the kernel
// would never see (gnutls_record_check_pending), or runs a version or
// cipher the kernel cannot carry. A failure after TLS_TX leaves the socket
// unusable: the caller closes it.
bool HandTlsToKernel(int fd, gnutls_session_t session, std::string* why);

// One direction's record state as GnuTLS reports it (gnutls_record_get_state):
// the views point into the session's own memory.
struct TlsRecordState {
  gnutls_protocol_t version = GNUTLS_VERSION_UNKNOWN;
  gnutls_cipher_algorithm_t cipher = GNUTLS_CIPHER_UNKNOWN;
  gnutls_datum_t key{};
  // TLS 1.3 and ChaCha20-Poly1305: the 12-byte static IV; TLS 1.2 AES-GCM:
  // the 4-byte implicit part (the salt) only.
  gnutls_datum_t iv{};
  unsigned char seq[8] = {};  // big-endian, as on the wire
};

// The value of a TLS_TX or TLS_RX option: one of the kernel's crypto_info
// structs. Wiped when it goes.
class KernelCryptoInfo {
 public:
  KernelCryptoInfo() = default;
  KernelCryptoInfo(const KernelCryptoInfo&) = delete;
  KernelCryptoInfo& operator=(const KernelCryptoInfo&) = delete;
  ~KernelCryptoInfo();

  const void* data() const { return &u_; }
  std::size_t size() const { return size_; }
  const tls_crypto_info& info() const { return u_.info; }

  // The fields, whatever the cipher (empty before a fill).
  struct Fields {
    const unsigned char* iv;
    std::size_t ivSize;
    const unsigned char* key;
    std::size_t keySize;
    const unsigned char* salt;
    std::size_t saltSize;
    const unsigned char* recSeq;
  };
  Fields fields() const;

 private:
  friend bool ToKernelCryptoInfo(const TlsRecordState&, KernelCryptoInfo*, std::string*);
  union {
    tls_crypto_info info;
    tls12_crypto_info_aes_gcm_128 aes128;
    tls12_crypto_info_aes_gcm_256 aes256;
    tls12_crypto_info_chacha20_poly1305 chacha;
  } u_{};
  std::size_t size_ = 0;
};

// The kernel's struct for one direction. The IV is split as the kernel
// wants it: TLS 1.3 AES-GCM gives the first 4 bytes of the static IV as
// salt and the last 8 as iv; ChaCha20-Poly1305 has no salt and all 12 as
// iv; TLS 1.2 AES-GCM has the implicit 4 bytes as salt and the first
// explicit nonce as iv (the sequence number, as GnuTLS numbers its own
// records; the kernel counts it up from there). False with *why for a
// version or cipher the kernel cannot carry, or sizes that do not fit it.
bool ToKernelCryptoInfo(const TlsRecordState& state, KernelCryptoInfo* out, std::string* why);

}  // namespace varentad

#endif  // VARENTA_SERVICE_USBIP_KERNEL_TLS_H
