// TLS to a USB/IP server that sits behind a TLS terminator: a client
// session with GnuTLS over a connected non-blocking socket, bounded by the
// operation's Deadline, and the decision whether the server is the one the
// administrator named (its chain and name against tls-ca, or its public
// key against tls-pin-sha256).
//
// GnuTLS because it gives each direction's key, IV and record sequence
// number (gnutls_record_get_state), which the kernel's TLS_TX and TLS_RX
// need to carry a session on after the handshake, for TLS 1.3 and 1.2.
#ifndef VARENTA_SERVICE_USBIP_TLS_SESSION_H
#define VARENTA_SERVICE_USBIP_TLS_SESSION_H

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/byte_stream.h"
#include "service/usbip/usbip_socket.h"

namespace varentad {

// TLS 1.3; TLS 1.2 only with the AEAD ciphers kernel TLS carries, and only
// with ephemeral key exchange.
extern const char* const kTlsPriorities;

// What verifies one server and what this machine shows it: loaded once
// per configuration (at start and at each reload), shared by every
// session to that server, never changed after.
class TlsCredentials {
 public:
  struct Files {
    std::string caFile;     // empty: no chain check
    std::string pinSha256;  // base64; empty: no pin
    std::string certFile;   // both or neither: a client certificate
    std::string keyFile;
  };
  // Which file a load failed on, for the message that names its key:
  // kCertFile and kKeyFile when that file itself cannot be read (the
  // reason then starts with the verb: "cannot be read: ...", "is readable
  // by group or others ..."), kCert when the two do not make a pair.
  enum class Failed { kNone, kCa, kCert, kCertFile, kKeyFile };

  // Null with *failed and *why when a file cannot be used (no certificate
  // in the CA file, a key that does not match its certificate, a key file
  // others may read, ...). Each file is read from one descriptor, and the
  // key's mode checked on it: the file checked is the file loaded.
  static std::shared_ptr<const TlsCredentials> Load(const Files& files, Failed* failed,
                                                    std::string* why);
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;

  // Whether the server that sent `chain` (DER, its own certificate first)
  // is the one named HOST: the reason when it is not, empty when it is.
  // With tls-ca the chain must lead to one of its certificates, be valid
  // now, and name HOST (a DNS name among the DNS entries of its subject
  // alternative names, an IP address among the IP entries); with a pin
  // the first certificate's public key must hash to it. With both, both.
  std::string Verify(const std::vector<gnutls_datum_t>& chain, const std::string& host) const;

  gnutls_certificate_credentials_t native() const { return credentials_; }

 private:
  TlsCredentials() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_x509_trust_list_t trust_ = nullptr;  // null: no tls-ca
  std::string pin_;
};

// The base64 of the SHA-256 of a certificate's SubjectPublicKeyInfo, as
// tls-pin-sha256 gives it (and curl's --pinnedpubkey sha256//); empty when
// the certificate cannot be read.
std::string PublicKeyPin(const gnutls_datum_t& certificateDer);

// One session: Read and Write move exactly count bytes of application data
// under the deadline given last, as TcpChannel does in the clear.
class TlsSession : public ByteChannel {
 public:
  // Makes the handshake on fd (connected, non-blocking, not owned) with
  // the server named host. Null with *why when it breaks, times out, or
  // the server is not the one the credentials accept; before a certificate
  // is accepted nothing but the handshake has been sent.
  static std::unique_ptr<TlsSession> Open(int fd, std::shared_ptr<const TlsCredentials> credentials,
                                          const std::string& host, const Deadline& deadline,
                                          std::string* why);
  ~TlsSession() override;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  bool Read(void* data, uint32_t count) override;
  bool Write(const void* data, uint32_t count) override;
  // Reads and writes from now on end by this one (kept by reference).
  void SetDeadline(const Deadline& deadline) { deadline_ = &deadline; }
  // Tells the server the session ends (close_notify), without waiting.
  // Not for a session whose state went to the kernel.
  void Close();

  // After a failed Read or Write: why.
  const std::string& failure() const { return failure_; }
  // Whether that failure is TLS's own (an alert, a record that does not
  // decrypt) rather than the connection's (closed, timed out).
  bool refused() const { return refused_; }
  // For the hand-over of the record state to the kernel.
  gnutls_session_t native() const { return session_; }
  // "TLS1.3 AES-256-GCM", for the log.
  std::string Description() const;

 private:
  TlsSession(int fd, std::shared_ptr<const TlsCredentials> credentials, std::string host,
             const Deadline& deadline);
  static int VerifyPeer(gnutls_session_t session);
  // Waits for the direction GnuTLS last wanted; false with failure_.
  bool WaitForTransport();
  // The reason of a GnuTLS error code, with the alert the server sent.
  std::string Explain(int code) const;
  // Sets failure_ and refused_ for a record that failed with code.
  void Fail(int code);

  int fd_;
  std::shared_ptr<const TlsCredentials> credentials_;
  std::string host_;
  const Deadline* deadline_;
  gnutls_session_t session_ = nullptr;
  std::string verifyFailure_;  // the verdict that ended the handshake
  std::string failure_;
  bool refused_ = false;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_USBIP_TLS_SESSION_H
