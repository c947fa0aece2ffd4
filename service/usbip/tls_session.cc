#include "service/usbip/tls_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/host/admin_config.h"

namespace varentad {

const char* const kTlsPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:"
    "-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:+DHE-RSA:%SAFE_RENEGOTIATION";

namespace {

std::string Base64(const unsigned char* data, size_t size) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    const unsigned b0 = data[i];
    const unsigned b1 = i + 1 < size ? data[i + 1] : 0;
    const unsigned b2 = i + 2 < size ? data[i + 2] : 0;
    const unsigned triple = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(triple >> 18) & 63];
    out += kAlphabet[(triple >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(triple >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[triple & 63] : '=';
  }
  return out;
}

struct Crt {
  gnutls_x509_crt_t crt = nullptr;
  Crt() { gnutls_x509_crt_init(&crt); }
  ~Crt() { gnutls_x509_crt_deinit(crt); }
  Crt(const Crt&) = delete;
  Crt& operator=(const Crt&) = delete;
};

// Why the chain does not lead to tls-ca, in the administrator's words;
// GnuTLS's own sentence for what has none here.
std::string ChainFailure(unsigned status) {
  if (status & GNUTLS_CERT_EXPIRED) return "a certificate of the server's chain has expired";
  if (status & GNUTLS_CERT_NOT_ACTIVATED) {
    return "a certificate of the server's chain is not valid yet";
  }
  if (status & GNUTLS_CERT_SIGNER_NOT_FOUND) {
    return "the server's certificate is not issued by a certificate of tls-ca";
  }
  if (status & GNUTLS_CERT_SIGNATURE_FAILURE) {
    return "a signature of the server's chain does not verify";
  }
  if (status & GNUTLS_CERT_INSECURE_ALGORITHM) {
    return "the server's chain is signed with an insecure algorithm";
  }
  if (status & GNUTLS_CERT_SIGNER_NOT_CA) {
    return "the server's certificate is issued by a certificate that is no CA";
  }
  if (status & GNUTLS_CERT_REVOKED) return "a certificate of the server's chain is revoked";
  if (status & GNUTLS_CERT_PURPOSE_MISMATCH) {
    return "the server's certificate is not one for TLS servers (its extended key usage)";
  }
  gnutls_datum_t text{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
    std::string out(reinterpret_cast<const char*>(text.data), text.size);
    gnutls_free(text.data);
    return out;
  }
  return "the server's chain does not verify";
}

bool IsIpAddress(const std::string& host, unsigned char* bytes, size_t* size) {
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1) {
    *size = 4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), bytes) == 1) {
    *size = 16;
    return true;
  }
  return false;
}

// A fully qualified name may end in the root's dot ("usb.example."); the
// name it stands for, which certificates and SNI write without it.
std::string WithoutRootDot(const std::string& name) {
  if (name.size() > 1 && name.back() == '.') return name.substr(0, name.size() - 1);
  return name;
}

bool HasDnsName(gnutls_x509_crt_t crt) {
  for (unsigned i = 0;; ++i) {
    char name[512];
    size_t size = sizeof name;
    const int type = gnutls_x509_crt_get_subject_alt_name(crt, i, name, &size, nullptr);
    if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) return false;
    if (type == GNUTLS_SAN_DNSNAME) return true;
  }
}

// HOST against the subject alternative names only: an address among the
// IP entries, a name among the DNS entries. GnuTLS would fall back to the
// subject's common name for a certificate without DNS entries, which
// names no address or name the CA vouched for as one.
std::string NameFailure(gnutls_x509_crt_t crt, const std::string& host) {
  unsigned char ip[16];
  size_t ipSize = 0;
  if (IsIpAddress(host, ip, &ipSize)) {
    if (gnutls_x509_crt_check_ip(crt, ip, static_cast<unsigned>(ipSize), 0) != 0) return "";
    return "the server's certificate does not name the address " + host +
           " among its IP subject alternative names";
  }
  if (HasDnsName(crt) &&
      gnutls_x509_crt_check_hostname2(crt, WithoutRootDot(host).c_str(), 0) != 0) {
    return "";
  }
  return "the server's certificate does not name " + host +
         " among its DNS subject alternative names";
}

// A PEM file's bytes, wiped when they go: a private key's copy lives no
// longer than its load.
struct FileBytes {
  std::vector<unsigned char> bytes;
  FileBytes() = default;
  ~FileBytes() {
    if (!bytes.empty()) gnutls_memset(bytes.data(), 0, bytes.size());
  }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  gnutls_datum_t datum() { return {bytes.data(), static_cast<unsigned>(bytes.size())}; }
};

// Larger than any certificate chain or key a server section names.
constexpr off_t kMaxPemFile = 1 << 20;

// What keeps an opened file from being loaded; empty when nothing does.
std::string OpenedFileProblem(int fd, bool secret, struct stat* st) {
  if (::fstat(fd, st) != 0) return std::string("cannot be read: ") + std::strerror(errno);
  if (!S_ISREG(st->st_mode)) return "is not a regular file";
  if (secret) {
    std::string problem = KeyModeProblem(st->st_mode);
    if (!problem.empty()) return problem;
  }
  if (st->st_size > kMaxPemFile) return "is larger than 1 MiB";
  return std::string();
}

// Reads path whole from one descriptor, checked as opened: a name swapped
// after the check cannot bring in another file. Non-blocking open, so a
// FIFO put in its place is refused instead of waited on.
bool ReadPemFile(const std::string& path, bool secret, FileBytes* out, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *why = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  *why = OpenedFileProblem(fd, secret, &st);
  if (!why->empty()) {
    ::close(fd);
    return false;
  }
  // Sized once: a growing buffer would leave pieces of the key behind in
  // memory it gave back.
  out->bytes.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out->bytes.size()) {
    const ssize_t n = ::read(fd, out->bytes.data() + got, out->bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::string("cannot be read: ") + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;  // shorter than it was a moment ago
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out->bytes.resize(got);
  return true;
}

// GnuTLS's own keylog hook writes each session's secrets to the file
// SSLKEYLOGFILE names, for any process that has it in its environment.
// These secrets decrypt the USB traffic the kernel carries on: they stay
// in the process.
int DiscardSecrets(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }

}  // namespace

std::string PublicKeyPin(const gnutls_datum_t& der) {
  Crt c;
  if (gnutls_x509_crt_import(c.crt, &der, GNUTLS_X509_FMT_DER) != 0) return "";
  gnutls_pubkey_t key = nullptr;
  if (gnutls_pubkey_init(&key) != 0) return "";
  std::string pin;
  gnutls_datum_t spki{};
  if (gnutls_pubkey_import_x509(key, c.crt, 0) == 0 &&
      gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &spki) == 0) {
    unsigned char digest[32];
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, spki.data, spki.size, digest) == 0) {
      pin = Base64(digest, sizeof digest);
    }
    gnutls_free(spki.data);
  }
  gnutls_pubkey_deinit(key);
  return pin;
}

std::shared_ptr<const TlsCredentials> TlsCredentials::Load(const Files& files, Failed* failed,
                                                           std::string* why) {
  *failed = Failed::kNone;
  std::shared_ptr<TlsCredentials> c(new TlsCredentials());
  int rc = gnutls_certificate_allocate_credentials(&c->credentials_);
  if (rc != 0) {
    *why = gnutls_strerror(rc);
    return nullptr;
  }
  c->pin_ = files.pinSha256;
  if (!files.caFile.empty()) {
    FileBytes ca;
    if (!ReadPemFile(files.caFile, false, &ca, why)) {
      *failed = Failed::kCa;
      return nullptr;
    }
    rc = gnutls_x509_trust_list_init(&c->trust_, 0);
    if (rc == 0) {
      const gnutls_datum_t data = ca.datum();
      rc = gnutls_x509_trust_list_add_trust_mem(c->trust_, &data, nullptr, GNUTLS_X509_FMT_PEM, 0,
                                                0);
    }
    if (rc <= 0) {
      *failed = Failed::kCa;
      *why = rc == 0 || rc == GNUTLS_E_NO_CERTIFICATE_FOUND ? "holds no PEM certificate"
                                                            : gnutls_strerror(rc);
      return nullptr;
    }
  }
  if (!files.certFile.empty()) {
    FileBytes cert;
    FileBytes key;
    if (!ReadPemFile(files.certFile, false, &cert, why)) {
      *failed = Failed::kCertFile;
      return nullptr;
    }
    if (!ReadPemFile(files.keyFile, true, &key, why)) {
      *failed = Failed::kKeyFile;
      return nullptr;
    }
    const gnutls_datum_t certData = cert.datum();
    const gnutls_datum_t keyData = key.datum();
    rc = gnutls_certificate_set_x509_key_mem2(c->credentials_, &certData, &keyData,
                                              GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (rc < 0) {
      *failed = Failed::kCert;
      *why = gnutls_strerror(rc);
      return nullptr;
    }
  }
  return c;
}

TlsCredentials::~TlsCredentials() {
  if (trust_ != nullptr) gnutls_x509_trust_list_deinit(trust_, 1);
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

std::string TlsCredentials::Verify(const std::vector<gnutls_datum_t>& chain,
                                   const std::string& host) const {
  if (chain.empty()) return "the server sent no certificate";
  if (!pin_.empty()) {
    const std::string got = PublicKeyPin(chain[0]);
    if (got.empty()) return "the server's certificate cannot be read";
    if (got != pin_) {
      return "the server's public key is not the one tls-pin-sha256 names (its pin is " + got + ")";
    }
  }
  if (trust_ == nullptr) return "";
  std::vector<Crt> crts(chain.size());
  std::vector<gnutls_x509_crt_t> list;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (gnutls_x509_crt_import(crts[i].crt, &chain[i], GNUTLS_X509_FMT_DER) != 0) {
      return "a certificate of the server's chain cannot be read";
    }
    list.push_back(crts[i].crt);
  }
  // A certificate meant for clients only (its extended key usage) does
  // not stand for a server, even from the same CA.
  gnutls_typed_vdata_st purpose{};
  purpose.type = GNUTLS_DT_KEY_PURPOSE_OID;
  purpose.data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
  unsigned status = 0;
  const int rc =
      gnutls_x509_trust_list_verify_crt2(trust_, list.data(), static_cast<unsigned>(list.size()),
                                         &purpose, 1, 0, &status, nullptr);
  if (rc != 0) return std::string("the server's chain cannot be verified: ") + gnutls_strerror(rc);
  if (status != 0) return ChainFailure(status);
  return NameFailure(list[0], host);
}

TlsSession::TlsSession(int fd, std::shared_ptr<const TlsCredentials> credentials, std::string host,
                       const Deadline& deadline)
    : fd_(fd), credentials_(std::move(credentials)), host_(std::move(host)), deadline_(&deadline) {}

TlsSession::~TlsSession() {
  if (session_ != nullptr) gnutls_deinit(session_);
}

int TlsSession::VerifyPeer(gnutls_session_t session) {
  auto* self = static_cast<TlsSession*>(gnutls_session_get_ptr(session));
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  std::vector<gnutls_datum_t> chain;
  if (gnutls_certificate_type_get(session) == GNUTLS_CRT_X509 && peers != nullptr) {
    chain.assign(peers, peers + count);
  }
  self->verifyFailure_ = self->credentials_->Verify(chain, self->host_);
  // Refused here, the handshake ends with an alert before this side has
  // shown its own certificate or sent a byte of USB/IP.
  return self->verifyFailure_.empty() ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

std::unique_ptr<TlsSession> TlsSession::Open(int fd,
                                             std::shared_ptr<const TlsCredentials> credentials,
                                             const std::string& host, const Deadline& deadline,
                                             std::string* why) {
  std::unique_ptr<TlsSession> s(new TlsSession(fd, std::move(credentials), host, deadline));
  // The client's Finished and the first request go out as two records:
  // with Nagle the second would wait for the server's delayed ACK (40 ms
  // a poll).
  const int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    *why = std::string("TCP_NODELAY: ") + std::strerror(errno);
    return nullptr;
  }
  // No tickets: a session is never resumed, and no ticket can then arrive
  // after the handshake for the kernel's reader to choke on.
  int rc = gnutls_init(&s->session_,
                       GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL | GNUTLS_NO_TICKETS);
  if (rc != 0) {
    s->session_ = nullptr;
    *why = std::string("TLS: ") + gnutls_strerror(rc);
    return nullptr;
  }
  gnutls_session_set_ptr(s->session_, s.get());
  gnutls_session_set_keylog_function(s->session_, &DiscardSecrets);
  const char* error = nullptr;
  rc = gnutls_priority_set_direct(s->session_, kTlsPriorities, &error);
  if (rc == 0) {
    rc = gnutls_credentials_set(s->session_, GNUTLS_CRD_CERTIFICATE, s->credentials_->native());
  }
  unsigned char ip[16];
  size_t ipSize = 0;
  // SNI carries names only, never an address.
  if (rc == 0 && !IsIpAddress(host, ip, &ipSize)) {
    const std::string name = WithoutRootDot(host);
    rc = gnutls_server_name_set(s->session_, GNUTLS_NAME_DNS, name.data(), name.size());
  }
  if (rc != 0) {
    *why = std::string("TLS: ") + gnutls_strerror(rc);
    return nullptr;
  }
  gnutls_session_set_verify_function(s->session_, &TlsSession::VerifyPeer);
  gnutls_transport_set_int(s->session_, fd);
  gnutls_handshake_set_timeout(s->session_, 0);
  for (;;) {
    rc = gnutls_handshake(s->session_);
    if (rc == 0) return s;
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      if (!s->WaitForTransport()) {
        *why = "TLS handshake: " + s->failure_;
        return nullptr;
      }
      continue;
    }
    // A warning alert is no end, but a server that keeps sending them
    // still gets no longer than the deadline.
    if (gnutls_error_is_fatal(rc) == 0 && deadline.RemainingMs() > 0) continue;
    *why = s->verifyFailure_.empty() ? "TLS handshake: " + s->Explain(rc)
                                     : "TLS: " + s->verifyFailure_;
    return nullptr;
  }
}

bool TlsSession::WaitForTransport() {
  const short events = gnutls_record_get_direction(session_) == 0 ? POLLIN : POLLOUT;
  return WaitFor(fd_, events, *deadline_, &failure_);
}

std::string TlsSession::Explain(int code) const {
  if (code == GNUTLS_E_FATAL_ALERT_RECEIVED || code == GNUTLS_E_WARNING_ALERT_RECEIVED) {
    const char* alert = gnutls_alert_get_name(gnutls_alert_get(session_));
    return std::string("the server sent the alert \"") + (alert != nullptr ? alert : "?") + "\"";
  }
  if (code == GNUTLS_E_PREMATURE_TERMINATION) return "the server closed the connection";
  // A reply that is no TLS record at all: a server speaking plain USB/IP,
  // say, answering the ClientHello as a request.
  if (code == GNUTLS_E_UNEXPECTED_PACKET_LENGTH || code == GNUTLS_E_UNSUPPORTED_VERSION_PACKET ||
      code == GNUTLS_E_UNEXPECTED_PACKET) {
    return std::string("the server does not speak TLS (") + gnutls_strerror(code) + ")";
  }
  return gnutls_strerror(code);
}

bool TlsSession::Read(void* data, uint32_t count) {
  auto* at = static_cast<uint8_t*>(data);
  while (count > 0) {
    const ssize_t n = gnutls_record_recv(session_, at, count);
    if (n > 0) {
      at += n;
      count -= static_cast<uint32_t>(n);
      continue;
    }
    if (n == 0) {
      failure_ = "connection closed by the server";
      return false;
    }
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      if (!WaitForTransport()) return false;
      continue;
    }
    // A renegotiation the server asks for is not made: nothing here needs
    // it, and its records would be no application data.
    Fail(static_cast<int>(n));
    return false;
  }
  return true;
}

bool TlsSession::Write(const void* data, uint32_t count) {
  const auto* at = static_cast<const uint8_t*>(data);
  while (count > 0) {
    const ssize_t n = gnutls_record_send(session_, at, count);
    if (n > 0) {
      at += n;
      count -= static_cast<uint32_t>(n);
      continue;
    }
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      // Called again with the same data, as GnuTLS asks.
      if (!WaitForTransport()) return false;
      continue;
    }
    Fail(static_cast<int>(n));
    return false;
  }
  return true;
}

void TlsSession::Fail(int code) {
  failure_ = "TLS: " + Explain(code);
  // A connection cut without close_notify is the connection's end (a
  // terminator whose backend is down, say), not TLS refusing anything.
  refused_ = code != GNUTLS_E_PREMATURE_TERMINATION;
}

void TlsSession::Close() {
  // Non-blocking: a close_notify that does not fit at once is dropped.
  gnutls_bye(session_, GNUTLS_SHUT_WR);
}

std::string TlsSession::Description() const {
  const char* version = gnutls_protocol_get_name(gnutls_protocol_get_version(session_));
  const char* cipher = gnutls_cipher_get_name(gnutls_cipher_get(session_));
  return std::string(version != nullptr ? version : "?") + " " + (cipher != nullptr ? cipher : "?");
}

}  // namespace varentad
