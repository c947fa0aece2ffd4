/*
 * Turns GnuTLS record state into the kernel's structs and sets them as socket options.
 * HandTlsToKernel runs DirectionInfo once per direction; that reads the session's state and passes
 * it to ToKernelCryptoInfo, which finds the cipher in kShapes, checks the sizes and has Fill copy
 * the bytes. SetCryptoInfo then gives each result to the kernel, which takes SOL_TLS options only
 * on a socket that AttachKernelTls has prepared. Failures come back as false with the reason in
 * *why, which a success leaves alone.
 */
#include "service/usbip/kernel_tls.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace varentad {
namespace {

constexpr char kAvailableUlp[] = "/proc/sys/net/ipv4/tcp_available_ulp";

std::string ErrnoText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// What the kernel's struct of a cipher holds, and where.
struct CipherShape {
  gnutls_cipher_algorithm_t cipher;
  uint16_t type;
  std::size_t keySize;
  std::size_t saltSize;
  std::size_t ivSize;
};

// The AEAD ciphers kernel TLS carries for both TLS 1.2 and 1.3 (what the
// session's priorities allow).
constexpr CipherShape kShapes[] = {
    {GNUTLS_CIPHER_AES_128_GCM, TLS_CIPHER_AES_GCM_128, TLS_CIPHER_AES_GCM_128_KEY_SIZE,
     TLS_CIPHER_AES_GCM_128_SALT_SIZE, TLS_CIPHER_AES_GCM_128_IV_SIZE},
    {GNUTLS_CIPHER_AES_256_GCM, TLS_CIPHER_AES_GCM_256, TLS_CIPHER_AES_GCM_256_KEY_SIZE,
     TLS_CIPHER_AES_GCM_256_SALT_SIZE, TLS_CIPHER_AES_GCM_256_IV_SIZE},
    {GNUTLS_CIPHER_CHACHA20_POLY1305, TLS_CIPHER_CHACHA20_POLY1305,
     TLS_CIPHER_CHACHA20_POLY1305_KEY_SIZE, TLS_CIPHER_CHACHA20_POLY1305_SALT_SIZE,
     TLS_CIPHER_CHACHA20_POLY1305_IV_SIZE},
};

// The pointer is into the static table, so it stays valid; null means the cipher is not one of
// those listed.
const CipherShape* ShapeOf(gnutls_cipher_algorithm_t cipher) {
  for (const CipherShape& shape : kShapes) {
    if (shape.cipher == cipher) return &shape;
  }
  return nullptr;
}

std::string NameOf(gnutls_protocol_t version) {
  // GnuTLS gives null for a value it does not know, and a std::string must not be built from null.
  const char* name = gnutls_protocol_get_name(version);
  return name ? name : "an unknown version";
}

std::string NameOf(gnutls_cipher_algorithm_t cipher) {
  const char* name = gnutls_cipher_get_name(cipher);
  return name ? name : "an unknown cipher";
}

// The IV GnuTLS keeps: the whole static IV where the nonce is that IV
// xor the sequence number (TLS 1.3, and ChaCha20 in 1.2 too), only the
// implicit salt where the record carries an explicit nonce (1.2 AES-GCM).
std::size_t StaticIvSize(gnutls_protocol_t version, const CipherShape& shape) {
  // AES-128-GCM in TLS 1.2 gives the 4-byte salt alone; in TLS 1.3 it gives 4 + 8 = 12 bytes.
  // ChaCha20-Poly1305 gives 0 + 12 = 12 in either version.
  const bool explicitNonce =
      version == GNUTLS_TLS1_2 && shape.cipher != GNUTLS_CIPHER_CHACHA20_POLY1305;
  return explicitNonce ? shape.saltSize : shape.saltSize + shape.ivSize;
}

// Copies as many bytes as the kernel's fields hold and does not look at the key's size, so the
// caller must have checked key and IV against the shape first.
template <typename Info>
void Fill(const TlsRecordState& state, const CipherShape& shape, uint16_t version, Info* out) {
  static_assert(sizeof out->rec_seq == sizeof state.seq, "an 8-byte record sequence");
  out->info.version = version;
  out->info.cipher_type = shape.type;
  std::memcpy(out->key, state.key.data, sizeof out->key);
  std::memcpy(out->salt, state.iv.data, sizeof out->salt);
  // With a 12-byte AES-GCM IV, bytes 0 to 3 have gone to salt and bytes 4 to 11 go to iv. A 4-byte
  // IV is used up by the salt and takes the other branch.
  if (state.iv.size == sizeof out->salt + sizeof out->iv) {
    std::memcpy(out->iv, state.iv.data + sizeof out->salt, sizeof out->iv);
  } else {
    // TLS 1.2 AES-GCM: the first explicit nonce the kernel sends.
    std::memcpy(out->iv, state.seq, sizeof out->iv);
  }
  std::memcpy(out->rec_seq, state.seq, sizeof out->rec_seq);
}

bool SetCryptoInfo(int fd, int direction, const char* name, const KernelCryptoInfo& info,
                   std::string* why) {
  // size() is the length of the struct that was filled, not of the whole union, which is as large
  // as its largest member.
  if (setsockopt(fd, SOL_TLS, direction, info.data(), static_cast<socklen_t>(info.size())) != 0) {
    *why = ErrnoText(name, errno);
    return false;
  }
  return true;
}

// One direction's state from the session, as the kernel's struct.
bool DirectionInfo(gnutls_session_t session, bool read, KernelCryptoInfo* out, std::string* why) {
  TlsRecordState state;
  state.version = gnutls_protocol_get_version(session);
  state.cipher = gnutls_cipher_get(session);
  // The call reports a MAC key as well; the ciphers in kShapes are AEAD and have none, so it is
  // not used.
  gnutls_datum_t macKey{};
  const int err =
      gnutls_record_get_state(session, read ? 1 : 0, &macKey, &state.iv, &state.key, state.seq);
  if (err < 0) {
    *why = std::string("the TLS session's record state: ") + gnutls_strerror(err);
    return false;
  }
  // state only points into the session's memory; the conversion copies the bytes, so *out does not
  // depend on the session afterwards.
  return ToKernelCryptoInfo(state, out, why);
}

}  // namespace

bool UlpListed(const std::string& availableUlp, const std::string& name) {
  std::istringstream words(availableUlp);
  // Whole words are compared: "tls" is found in "mptcp tls" but not in "ktls".
  for (std::string word; words >> word;) {
    if (word == name) return true;
  }
  return false;
}

bool KernelTlsAvailable() {
  std::ifstream file(kAvailableUlp);
  // A file that cannot be opened reads as empty text, which lists no word, so the answer is then
  // false.
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return UlpListed(text, "tls");
}

bool AttachKernelTls(int fd, std::string* why) {
  static constexpr char kUlp[] = "tls";
  // sizeof counts the terminating NUL too, so 4 bytes are passed for "tls".
  if (setsockopt(fd, IPPROTO_TCP, TCP_ULP, kUlp, sizeof kUlp) == 0) return true;
  *why = errno == ENOENT ? kNoKernelTls : ErrnoText("TCP_ULP tls", errno);
  return false;
}

bool HandTlsToKernel(int fd, gnutls_session_t session, std::string* why) {
  // Bytes GnuTLS has already decrypted have left the socket, so a later read by the kernel would
  // skip them and start in the middle of the stream.
  const std::size_t pending = gnutls_record_check_pending(session);
  if (pending > 0) {
    *why = "the TLS session holds " + std::to_string(pending) +
           " received bytes that the kernel would not see";
    return false;
  }
  KernelCryptoInfo tx;
  KernelCryptoInfo rx;
  // Both directions are converted before either is set, so a version, cipher or size that does not
  // fit is found while the socket is still unchanged.
  if (!DirectionInfo(session, false, &tx, why) || !DirectionInfo(session, true, &rx, why)) {
    return false;
  }
  return SetCryptoInfo(fd, TLS_TX, "TLS_TX", tx, why) &&
         SetCryptoInfo(fd, TLS_RX, "TLS_RX", rx, why);
}

// Every check comes before the first write to *out, so a refusal leaves it as it was.
bool ToKernelCryptoInfo(const TlsRecordState& state, KernelCryptoInfo* out, std::string* why) {
  uint16_t version = 0;
  if (state.version == GNUTLS_TLS1_3) {
    version = TLS_1_3_VERSION;
  } else if (state.version == GNUTLS_TLS1_2) {
    version = TLS_1_2_VERSION;
  } else {
    *why = "kernel TLS cannot carry " + NameOf(state.version);
    return false;
  }
  const CipherShape* shape = ShapeOf(state.cipher);
  if (shape == nullptr) {
    *why = "kernel TLS cannot carry the cipher " + NameOf(state.cipher);
    return false;
  }
  // This keeps Fill's copies inside the session's buffers, and the IV length also decides which
  // way Fill splits it.
  if (state.key.size != shape->keySize || state.iv.size != StaticIvSize(state.version, *shape)) {
    *why = "the TLS session's " + NameOf(state.cipher) + " state has a " +
           std::to_string(state.key.size) + "-byte key and a " + std::to_string(state.iv.size) +
           "-byte IV, which kernel TLS does not take";
    return false;
  }
  switch (shape->type) {
    case TLS_CIPHER_AES_GCM_128:
      Fill(state, *shape, version, &out->u_.aes128);
      out->size_ = sizeof out->u_.aes128;
      break;
    case TLS_CIPHER_AES_GCM_256:
      Fill(state, *shape, version, &out->u_.aes256);
      out->size_ = sizeof out->u_.aes256;
      break;
    // ShapeOf returns only the three shapes in kShapes, so what is left here is ChaCha20-Poly1305.
    default:
      Fill(state, *shape, version, &out->u_.chacha);
      out->size_ = sizeof out->u_.chacha;
      break;
  }
  return true;
}

// A plain memset of an object about to die may be optimised away; gnutls_memset is made not to be,
// so the key does not linger in memory.
KernelCryptoInfo::~KernelCryptoInfo() { gnutls_memset(&u_, 0, sizeof u_); }

KernelCryptoInfo::Fields KernelCryptoInfo::fields() const {
  // Each struct of the union begins with the same tls_crypto_info, so the cipher type can be read
  // before knowing which one was filled. The pointers returned are into this object and last no
  // longer than it does.
  switch (u_.info.cipher_type) {
    case TLS_CIPHER_AES_GCM_128: {
      const auto& i = u_.aes128;
      return {i.iv, sizeof i.iv, i.key, sizeof i.key, i.salt, sizeof i.salt, i.rec_seq};
    }
    case TLS_CIPHER_AES_GCM_256: {
      const auto& i = u_.aes256;
      return {i.iv, sizeof i.iv, i.key, sizeof i.key, i.salt, sizeof i.salt, i.rec_seq};
    }
    case TLS_CIPHER_CHACHA20_POLY1305: {
      const auto& i = u_.chacha;
      return {i.iv, sizeof i.iv, i.key, sizeof i.key, i.salt, sizeof i.salt, i.rec_seq};
    }
    default: return {nullptr, 0, nullptr, 0, nullptr, 0, nullptr};
  }
}

}  // namespace varentad
