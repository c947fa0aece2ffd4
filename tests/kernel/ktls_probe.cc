// The kernel-TLS path on its own, for the VM suite: a TLS import through
// kernel_tls.h and plain GnuTLS calls, then URBs in plain USB/IP on the
// socket, which the kernel encrypts and decrypts, as vhci_hcd's would be.
//
//   varenta-ktls-probe --host H --port P --busid B --ca FILE --priority P
//                      [--cert FILE --key FILE] [--urbs N]
//
// The ULP goes on right after the connect, the handshake verifies the
// server against the CA and HOST, the import runs inside TLS, the session
// moves into the kernel, and N GET_DESCRIPTOR(device) requests (32 unless
// told) go through it, each reply the same. Prints
//   tls VERSION CIPHER
//   descriptor VID:PID xN
// and exits 0; otherwise one line "failed: WHY" and status 1.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "protocol/usbip/usbip_ops.h"
#include "protocol/usbip/usbip_wire.h"
#include "service/usbip/kernel_tls.h"
#include "service/usbip/usbip_socket.h"
#include "tests/support/urb_client.h"

namespace {

int Fail(const std::string& why) {
  std::printf("failed: %s\n", why.c_str());
  return 1;
}

// Exact reads and writes through the session (blocking socket).
class SessionChannel : public ByteChannel {
 public:
  explicit SessionChannel(gnutls_session_t s) : s_(s) {}
  bool Read(void* data, uint32_t count) override {
    auto* p = static_cast<char*>(data);
    while (count > 0) {
      const ssize_t n = gnutls_record_recv(s_, p, count);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) return false;
      p += n;
      count -= static_cast<uint32_t>(n);
    }
    return true;
  }
  bool Write(const void* data, uint32_t count) override {
    const auto* p = static_cast<const char*>(data);
    while (count > 0) {
      const ssize_t n = gnutls_record_send(s_, p, count);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) return false;
      p += n;
      count -= static_cast<uint32_t>(n);
    }
    return true;
  }

 private:
  gnutls_session_t s_;
};

std::map<std::string, std::string> Options(int argc, char** argv) {
  std::map<std::string, std::string> o{{"urbs", "32"}};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) == 0) o[argv[i] + 2] = argv[i + 1];
  }
  return o;
}

bool Handshake(gnutls_session_t s, std::string* why) {
  int r;
  do {
    r = gnutls_handshake(s);
  } while (r < 0 && gnutls_error_is_fatal(r) == 0);
  if (r == 0) return true;
  *why = std::string("handshake: ") + gnutls_strerror(r);
  if (r == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    gnutls_datum_t text{};
    gnutls_certificate_verification_status_print(gnutls_session_get_verify_cert_status(s),
                                                 GNUTLS_CRT_X509, &text, 0);
    *why += std::string(" (") + reinterpret_cast<const char*>(text.data) + ")";
    gnutls_free(text.data);
  }
  return false;
}

// URBs on the socket the kernel now encrypts: every reply must come back
// whole and the same.
int Urbs(int fd, uint32_t devid, int count) {
  std::vector<uint8_t> first;
  for (int i = 1; i <= count; ++i) {
    usbip::Urb reply;
    std::string why;
    if (!varentad::ControlIn(fd, devid, static_cast<uint32_t>(i), {0x80, 6, 0, 1, 0, 0, 18, 0},
                             5000, &reply, &why)) {
      return Fail("URB " + std::to_string(i) + ": " + why);
    }
    if (reply.ret.status != 0 || reply.data.size() != 18) {
      return Fail("URB " + std::to_string(i) + ": status " + std::to_string(reply.ret.status) +
                  ", " + std::to_string(reply.data.size()) + " bytes");
    }
    if (i == 1) first = reply.data;
    if (reply.data != first) return Fail("URB " + std::to_string(i) + ": another descriptor");
  }
  std::printf("descriptor %02x%02x:%02x%02x x%d\n", first[9], first[8], first[11], first[10],
              count);
  return 0;
}

int Run(std::map<std::string, std::string>& o, gnutls_session_t s) {
  std::string why;
  const varentad::Deadline deadline(20000);
  uint32_t ipv4 = 0;
  varentad::UniqueFd fd =
      varentad::ConnectTcp(o["host"], static_cast<uint16_t>(std::stoi(o["port"])), deadline, &ipv4,
                           &why);
  if (!fd.valid()) return Fail(why);
  if (!varentad::AttachKernelTls(fd.get(), &why)) return Fail(why);
  // The probe keeps it simple: a blocking socket from here on.
  if (!varentad::PrepareForHandover(fd.get(), varentad::KeepAlive(), &why)) return Fail(why);
  gnutls_transport_set_int(s, fd.get());
  gnutls_handshake_set_timeout(s, 20000);
  if (!Handshake(s, &why)) return Fail(why);
  std::printf("tls %s %s\n", gnutls_protocol_get_name(gnutls_protocol_get_version(s)),
              gnutls_cipher_get_name(gnutls_cipher_get(s)));
  SessionChannel channel(s);
  usbip::ImportReply reply;
  try {
    usbip::WriteImportRequest(channel, o["busid"]);
    reply = usbip::ReadImportReply(channel, o["busid"]);
  } catch (const usbip::WireError& e) {
    return Fail(std::string("import: ") + e.what());
  }
  if (reply.status != usbip::kStatusOk) return Fail("import refused");
  if (!varentad::HandTlsToKernel(fd.get(), s, &why)) return Fail(why);
  return Urbs(fd.get(), usbip::DevId(reply.device), std::stoi(o["urbs"]));
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> o = Options(argc, argv);
  for (const char* need : {"host", "port", "busid", "ca", "priority"}) {
    if (o.count(need) == 0) return Fail(std::string("--") + need + " is required");
  }
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_certificate_allocate_credentials(&cred);
  if (gnutls_certificate_set_x509_trust_file(cred, o["ca"].c_str(), GNUTLS_X509_FMT_PEM) <= 0) {
    return Fail("no CA in " + o["ca"]);
  }
  if (o.count("cert") != 0 &&
      gnutls_certificate_set_x509_key_file(cred, o["cert"].c_str(), o["key"].c_str(),
                                           GNUTLS_X509_FMT_PEM) < 0) {
    return Fail("the client certificate does not load");
  }
  gnutls_session_t s = nullptr;
  gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_NO_TICKETS);
  const char* error = nullptr;
  if (gnutls_priority_set_direct(s, o["priority"].c_str(), &error) < 0) {
    return Fail(std::string("priority string at ") + (error ? error : "?"));
  }
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
  gnutls_session_set_verify_cert(s, o["host"].c_str(), 0);
  const int status = Run(o, s);
  gnutls_deinit(s);
  gnutls_certificate_free_credentials(cred);
  return status;
}
