// The hand-over of a GnuTLS session to kernel TLS, without the kernel: the
// crypto_info structs made from a real session are used here to seal and
// open records the way the kernel's software TLS does (nonce, additional
// data, explicit nonce, inner content type), and the other end, GnuTLS
// itself, must take them. What the kernel then really does is the VM
// suite's to show.
#include "service/usbip/kernel_tls.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using varentad::KernelCryptoInfo;
using Bytes = std::vector<unsigned char>;

constexpr unsigned char kAppData = 23;
constexpr std::size_t kTagSize = 16;

// A self-signed ECDSA certificate, made once: the client never verifies it.
struct TestCertificate {
  TestCertificate() {
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                 GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_init(&crt);
    gnutls_x509_crt_set_version(crt, 3);
    const unsigned char serial[] = {1};
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    const time_t now = time(nullptr);
    gnutls_x509_crt_set_activation_time(crt, now - 60);
    gnutls_x509_crt_set_expiration_time(crt, now + 3600);
    gnutls_x509_crt_set_dn(crt, "CN=kernel-tls-test", nullptr);
    gnutls_x509_crt_set_key(crt, key);
    EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), 0);
  }
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
};

// Both ends of a TLS session over a socket pair; the priorities pick
// version and cipher.
class SessionPair {
 public:
  explicit SessionPair(const std::string& priorities) {
    static TestCertificate* certificate = new TestCertificate;
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fds_[0] = fds[0];
    fds_[1] = fds[1];
    gnutls_certificate_allocate_credentials(&clientCred_);
    gnutls_certificate_allocate_credentials(&serverCred_);
    EXPECT_EQ(gnutls_certificate_set_x509_key(serverCred_, &certificate->crt, 1, certificate->key),
              0);
    Init(&client, GNUTLS_CLIENT, priorities, clientCred_, fds_[0]);
    Init(&server, GNUTLS_SERVER, priorities, serverCred_, fds_[1]);
  }
  ~SessionPair() {
    gnutls_deinit(client);
    gnutls_deinit(server);
    gnutls_certificate_free_credentials(clientCred_);
    gnutls_certificate_free_credentials(serverCred_);
    close(fds_[0]);
    close(fds_[1]);
  }

  bool Handshake() {
    int serverResult = 0;
    std::thread serverSide([&] { serverResult = HandshakeOne(server); });
    const int clientResult = HandshakeOne(client);
    serverSide.join();
    EXPECT_EQ(clientResult, 0) << gnutls_strerror(clientResult);
    EXPECT_EQ(serverResult, 0) << gnutls_strerror(serverResult);
    return clientResult == 0 && serverResult == 0;
  }

  int clientFd() const { return fds_[0]; }
  int serverFd() const { return fds_[1]; }

  gnutls_session_t client = nullptr;
  gnutls_session_t server = nullptr;

 private:
  static void Init(gnutls_session_t* s, unsigned flags, const std::string& priorities,
                   gnutls_certificate_credentials_t cred, int fd) {
    gnutls_init(s, flags | GNUTLS_NO_TICKETS);
    const char* error = nullptr;
    EXPECT_EQ(gnutls_priority_set_direct(*s, priorities.c_str(), &error), 0) << error;
    gnutls_credentials_set(*s, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_transport_set_int(*s, fd);
  }
  // A side that fails shuts its end, so that the other fails too rather
  // than wait.
  static int HandshakeOne(gnutls_session_t s) {
    int r;
    do {
      r = gnutls_handshake(s);
    } while (r < 0 && gnutls_error_is_fatal(r) == 0);
    if (r < 0) shutdown(gnutls_transport_get_int(s), SHUT_RDWR);
    return r;
  }

  int fds_[2] = {-1, -1};
  gnutls_certificate_credentials_t clientCred_ = nullptr;
  gnutls_certificate_credentials_t serverCred_ = nullptr;
};

bool StateOf(gnutls_session_t s, bool read, KernelCryptoInfo* info, std::string* why) {
  varentad::TlsRecordState state;
  state.version = gnutls_protocol_get_version(s);
  state.cipher = gnutls_cipher_get(s);
  gnutls_datum_t mac{};
  EXPECT_EQ(gnutls_record_get_state(s, read ? 1 : 0, &mac, &state.iv, &state.key, state.seq), 0);
  return varentad::ToKernelCryptoInfo(state, info, why);
}

gnutls_cipher_algorithm_t CipherOf(const KernelCryptoInfo& info) {
  switch (info.info().cipher_type) {
    case TLS_CIPHER_AES_GCM_128: return GNUTLS_CIPHER_AES_128_GCM;
    case TLS_CIPHER_AES_GCM_256: return GNUTLS_CIPHER_AES_256_GCM;
    default: return GNUTLS_CIPHER_CHACHA20_POLY1305;
  }
}

// The kernel's view of one record under a crypto_info: the nonce (salt and
// iv, the sequence number xored in unless the record carries it) and the
// additional data (the record header in TLS 1.3; sequence number, type,
// version and plaintext length in 1.2).
struct KernelRecordCipher {
  explicit KernelRecordCipher(const KernelCryptoInfo& info) : info_(info), f_(info.fields()) {
    const gnutls_datum_t key{const_cast<unsigned char*>(f_.key), static_cast<unsigned>(f_.keySize)};
    EXPECT_EQ(gnutls_aead_cipher_init(&aead_, CipherOf(info), &key), 0);
  }
  ~KernelRecordCipher() { gnutls_aead_cipher_deinit(aead_); }

  bool tls13() const { return info_.info().version == TLS_1_3_VERSION; }
  bool explicitNonce() const {
    return !tls13() && info_.info().cipher_type != TLS_CIPHER_CHACHA20_POLY1305;
  }
  Bytes Nonce(const unsigned char* explicitPart) const {
    Bytes nonce(f_.salt, f_.salt + f_.saltSize);
    if (explicitNonce()) {
      nonce.insert(nonce.end(), explicitPart, explicitPart + 8);
      return nonce;
    }
    nonce.insert(nonce.end(), f_.iv, f_.iv + f_.ivSize);
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= f_.recSeq[i];
    return nonce;
  }
  Bytes Aad12(std::size_t plainSize) const {
    Bytes aad(f_.recSeq, f_.recSeq + 8);
    aad.insert(aad.end(), {kAppData, 3, 3, static_cast<unsigned char>(plainSize >> 8),
                           static_cast<unsigned char>(plainSize)});
    return aad;
  }
  static Bytes Header(unsigned char type, std::size_t length) {
    return {type, 3, 3, static_cast<unsigned char>(length >> 8),
            static_cast<unsigned char>(length)};
  }

  // The first record the kernel sends: application data.
  Bytes Seal(const std::string& text) const {
    Bytes plain(text.begin(), text.end());
    if (tls13()) plain.push_back(kAppData);
    const std::size_t body = (explicitNonce() ? 8 : 0) + plain.size() + kTagSize;
    Bytes record = Header(kAppData, body);
    const Bytes aad = tls13() ? record : Aad12(plain.size());
    if (explicitNonce()) record.insert(record.end(), f_.iv, f_.iv + 8);
    const Bytes nonce = Nonce(f_.iv);
    Bytes sealed(plain.size() + kTagSize);
    std::size_t sealedSize = sealed.size();
    EXPECT_EQ(gnutls_aead_cipher_encrypt(aead_, nonce.data(), nonce.size(), aad.data(), aad.size(),
                                         kTagSize, plain.data(), plain.size(), sealed.data(),
                                         &sealedSize),
              0);
    record.insert(record.end(), sealed.begin(), sealed.begin() + sealedSize);
    return record;
  }

  // The first record the kernel receives; false when it does not
  // authenticate. *type: the (inner, in 1.3) content type.
  bool Open(const Bytes& record, std::string* text, unsigned char* type) const {
    if (record.size() < 5 + kTagSize) return false;
    const unsigned char* body = record.data() + 5;
    std::size_t bodySize = record.size() - 5;
    const unsigned char* explicitPart = nullptr;
    if (explicitNonce()) {
      explicitPart = body;
      body += 8;
      bodySize -= 8;
    }
    const Bytes nonce = Nonce(explicitPart);
    const Bytes aad =
        tls13() ? Bytes(record.begin(), record.begin() + 5) : Aad12(bodySize - kTagSize);
    Bytes plain(bodySize);
    std::size_t plainSize = plain.size();
    if (gnutls_aead_cipher_decrypt(aead_, nonce.data(), nonce.size(), aad.data(), aad.size(),
                                   kTagSize, body, bodySize, plain.data(), &plainSize) != 0) {
      return false;
    }
    plain.resize(plainSize);
    *type = record[0];
    if (tls13()) {
      while (!plain.empty() && plain.back() == 0) plain.pop_back();
      if (plain.empty()) return false;
      *type = plain.back();
      plain.pop_back();
    }
    text->assign(plain.begin(), plain.end());
    return true;
  }

 private:
  const KernelCryptoInfo& info_;
  KernelCryptoInfo::Fields f_;
  gnutls_aead_cipher_hd_t aead_ = nullptr;
};

bool WriteAll(int fd, const Bytes& bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// One whole record as it is on the wire.
Bytes ReadRecord(int fd) {
  Bytes record(5);
  if (recv(fd, record.data(), 5, MSG_WAITALL) != 5) return {};
  const std::size_t length = (record[3] << 8) | record[4];
  record.resize(5 + length);
  if (recv(fd, record.data() + 5, length, MSG_WAITALL) != static_cast<ssize_t>(length)) return {};
  return record;
}

std::string Receive(gnutls_session_t s, std::size_t count) {
  std::string text(count, '\0');
  const ssize_t got = gnutls_record_recv(s, text.data(), count);
  return got < 0 ? gnutls_strerror(static_cast<int>(got)) : text.substr(0, got);
}

std::string Hex(const unsigned char* data, std::size_t size) {
  std::string text;
  char two[3];
  for (std::size_t i = 0; i < size; ++i) {
    snprintf(two, sizeof two, "%02x", data[i]);
    text += two;
  }
  return text;
}

struct Carried {
  const char* name;
  const char* priorities;
  uint16_t version;
  uint16_t cipherType;
  std::size_t structSize;
};

const Carried kCarried[] = {
    {"Tls13Aes128Gcm", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM", TLS_1_3_VERSION,
     TLS_CIPHER_AES_GCM_128, sizeof(tls12_crypto_info_aes_gcm_128)},
    {"Tls13Aes256Gcm", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM", TLS_1_3_VERSION,
     TLS_CIPHER_AES_GCM_256, sizeof(tls12_crypto_info_aes_gcm_256)},
    {"Tls13Chacha20", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305",
     TLS_1_3_VERSION, TLS_CIPHER_CHACHA20_POLY1305, sizeof(tls12_crypto_info_chacha20_poly1305)},
    {"Tls12Aes128Gcm", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM", TLS_1_2_VERSION,
     TLS_CIPHER_AES_GCM_128, sizeof(tls12_crypto_info_aes_gcm_128)},
    {"Tls12Aes256Gcm", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM", TLS_1_2_VERSION,
     TLS_CIPHER_AES_GCM_256, sizeof(tls12_crypto_info_aes_gcm_256)},
    {"Tls12Chacha20", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+CHACHA20-POLY1305",
     TLS_1_2_VERSION, TLS_CIPHER_CHACHA20_POLY1305, sizeof(tls12_crypto_info_chacha20_poly1305)},
};

void PrintTo(const Carried& c, std::ostream* os) { *os << c.name; }

class CarriedCipherTest : public ::testing::TestWithParam<Carried> {};

// After some records through GnuTLS both ways, the kernel's structs go on
// where GnuTLS stopped: the peer's GnuTLS opens what they seal, and they
// open what the peer's GnuTLS seals next.
TEST_P(CarriedCipherTest, KernelStructsContinueTheSessionBothWays) {
  const Carried& c = GetParam();
  SessionPair pair(c.priorities);
  ASSERT_TRUE(pair.Handshake());
  for (const char* text : {"OP_REQ_IMPORT", "more"}) {
    ASSERT_EQ(gnutls_record_send(pair.client, text, strlen(text)), (ssize_t)strlen(text));
    ASSERT_EQ(Receive(pair.server, 64), text);
  }
  ASSERT_EQ(gnutls_record_send(pair.server, "OP_REP_IMPORT", 13), 13);
  ASSERT_EQ(Receive(pair.client, 64), "OP_REP_IMPORT");

  KernelCryptoInfo tx;
  KernelCryptoInfo rx;
  std::string why;
  ASSERT_TRUE(StateOf(pair.client, false, &tx, &why)) << why;
  ASSERT_TRUE(StateOf(pair.client, true, &rx, &why)) << why;
  for (const KernelCryptoInfo* info : {&tx, &rx}) {
    EXPECT_EQ(info->info().version, c.version);
    EXPECT_EQ(info->info().cipher_type, c.cipherType);
    EXPECT_EQ(info->size(), c.structSize);
  }

  // The client's sending state is the server's receiving one.
  unsigned char serverReadSeq[8];
  gnutls_datum_t mac{}, iv{}, key{};
  ASSERT_EQ(gnutls_record_get_state(pair.server, 1, &mac, &iv, &key, serverReadSeq), 0);
  const KernelCryptoInfo::Fields f = tx.fields();
  EXPECT_EQ(Hex(f.recSeq, 8), Hex(serverReadSeq, 8));
  EXPECT_EQ(Hex(f.key, f.keySize), Hex(key.data, key.size));
  EXPECT_EQ(Hex(f.salt, f.saltSize), Hex(iv.data, f.saltSize));

  const KernelRecordCipher kernelTx(tx);
  ASSERT_TRUE(WriteAll(pair.clientFd(), kernelTx.Seal("USBIP_CMD_SUBMIT")));
  EXPECT_EQ(Receive(pair.server, 64), "USBIP_CMD_SUBMIT");

  ASSERT_EQ(gnutls_record_send(pair.server, "USBIP_RET_SUBMIT", 16), 16);
  const KernelRecordCipher kernelRx(rx);
  std::string text;
  unsigned char type = 0;
  ASSERT_TRUE(kernelRx.Open(ReadRecord(pair.clientFd()), &text, &type));
  EXPECT_EQ(type, kAppData);
  EXPECT_EQ(text, "USBIP_RET_SUBMIT");
}

INSTANTIATE_TEST_SUITE_P(KernelTls, CarriedCipherTest, ::testing::ValuesIn(kCarried),
                         [](const auto& info) { return std::string(info.param.name); });

// The sequence number is the next record's, big-endian, in both the
// record counter and (TLS 1.2 AES-GCM) the first explicit nonce.
TEST(KernelTlsTest, SequenceNumberIsTheNextRecordsBigEndian) {
  SessionPair pair("NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM");
  ASSERT_TRUE(pair.Handshake());
  KernelCryptoInfo before;
  std::string why;
  ASSERT_TRUE(StateOf(pair.client, false, &before, &why)) << why;
  // The handshake's Finished is record 0 under the new keys.
  EXPECT_EQ(Hex(before.fields().recSeq, 8), "0000000000000001");
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(gnutls_record_send(pair.client, "x", 1), 1);
    ASSERT_EQ(Receive(pair.server, 1), "x");
  }
  KernelCryptoInfo after;
  ASSERT_TRUE(StateOf(pair.client, false, &after, &why)) << why;
  EXPECT_EQ(Hex(after.fields().recSeq, 8), "000000000000012d");
  EXPECT_EQ(Hex(after.fields().iv, 8), "000000000000012d");
}

struct Refused {
  const char* name;
  gnutls_protocol_t version;
  gnutls_cipher_algorithm_t cipher;
  unsigned keySize;
  unsigned ivSize;
  const char* why;
};

void PrintTo(const Refused& r, std::ostream* os) { *os << r.name; }

class RefusedStateTest : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedStateTest, NothingFilled) {
  const Refused& r = GetParam();
  unsigned char bytes[64] = {};
  varentad::TlsRecordState state;
  state.version = r.version;
  state.cipher = r.cipher;
  state.key = {bytes, r.keySize};
  state.iv = {bytes, r.ivSize};
  KernelCryptoInfo info;
  std::string why;
  EXPECT_FALSE(varentad::ToKernelCryptoInfo(state, &info, &why));
  EXPECT_EQ(why, r.why);
  EXPECT_EQ(info.size(), 0u);
}

const Refused kRefused[] = {
    {"Tls11", GNUTLS_TLS1_1, GNUTLS_CIPHER_AES_128_GCM, 16, 4, "kernel TLS cannot carry TLS1.1"},
    {"Ssl3", GNUTLS_SSL3, GNUTLS_CIPHER_AES_128_GCM, 16, 4, "kernel TLS cannot carry SSL3.0"},
    {"Cbc", GNUTLS_TLS1_2, GNUTLS_CIPHER_AES_128_CBC, 16, 16,
     "kernel TLS cannot carry the cipher AES-128-CBC"},
    {"Ccm", GNUTLS_TLS1_3, GNUTLS_CIPHER_AES_128_CCM, 16, 12,
     "kernel TLS cannot carry the cipher AES-128-CCM"},
    {"ShortKey", GNUTLS_TLS1_3, GNUTLS_CIPHER_AES_256_GCM, 16, 12,
     "the TLS session's AES-256-GCM state has a 16-byte key and a 12-byte IV, which kernel TLS "
     "does not take"},
    // TLS 1.2 AES-GCM keeps only the implicit part of its nonce.
    {"Tls12GcmWholeIv", GNUTLS_TLS1_2, GNUTLS_CIPHER_AES_128_GCM, 16, 12,
     "the TLS session's AES-128-GCM state has a 16-byte key and a 12-byte IV, which kernel TLS "
     "does not take"},
    {"Tls13GcmSaltOnly", GNUTLS_TLS1_3, GNUTLS_CIPHER_AES_128_GCM, 16, 4,
     "the TLS session's AES-128-GCM state has a 16-byte key and a 4-byte IV, which kernel TLS "
     "does not take"},
};

INSTANTIATE_TEST_SUITE_P(KernelTls, RefusedStateTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// A TLS 1.2 session with a cipher the kernel does not carry is refused
// before any option is set on the socket.
TEST(KernelTlsTest, HandOverRefusesASessionsCipherTheKernelCannotCarry) {
  SessionPair pair("NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-CBC:-MAC-ALL:+SHA1");
  ASSERT_TRUE(pair.Handshake());
  std::string why;
  EXPECT_FALSE(varentad::HandTlsToKernel(pair.clientFd(), pair.client, &why));
  EXPECT_EQ(why, "kernel TLS cannot carry the cipher AES-128-CBC");
}

// Bytes GnuTLS has decrypted but not handed out would be lost to vhci:
// refused until they are read, then the hand-over goes on to the socket
// (which, a Unix socket here, has no TLS_TX).
TEST(KernelTlsTest, HandOverRefusedWhileTheSessionHoldsReceivedBytes) {
  SessionPair pair("NORMAL:-VERS-ALL:+VERS-TLS1.3");
  ASSERT_TRUE(pair.Handshake());
  ASSERT_EQ(gnutls_record_send(pair.server, "abcd", 4), 4);
  ASSERT_EQ(Receive(pair.client, 1), "a");
  std::string why;
  EXPECT_FALSE(varentad::HandTlsToKernel(pair.clientFd(), pair.client, &why));
  EXPECT_EQ(why, "the TLS session holds 3 received bytes that the kernel would not see");
  ASSERT_EQ(Receive(pair.client, 3), "bcd");
  EXPECT_FALSE(varentad::HandTlsToKernel(pair.clientFd(), pair.client, &why));
  EXPECT_EQ(why.rfind("TLS_TX: ", 0), 0u) << why;
}

TEST(KernelTlsTest, UlpListedByWholeWordOnly) {
  struct Case {
    const char* text;
    bool listed;
  };
  for (const Case& c : std::vector<Case>{{"tls\n", true},
                                         {"espintcp mptcp tls\n", true},
                                         {"tls mptcp", true},
                                         {"mptcp\n", false},
                                         {"ktls tlsx\n", false},
                                         {"", false}}) {
    EXPECT_EQ(varentad::UlpListed(c.text, "tls"), c.listed) << c.text;
  }
}

// On a kernel without the module the attach says so in the words the log
// takes; where root's attach could load it, the kernel lists it after.
TEST(KernelTlsTest, AttachOnAConnectedSocketMatchesWhatTheKernelLists) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string why;
  const bool attached = varentad::AttachKernelTls(fd, &why);
  EXPECT_EQ(attached, varentad::KernelTlsAvailable()) << why;
  if (!attached) {
    EXPECT_EQ(why, varentad::kNoKernelTls);
  }
  close(fd);
  close(listener);
}

}  // namespace
