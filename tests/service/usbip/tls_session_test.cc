// Whether a server is the one the configuration names: its chain against
// tls-ca, its name against the subject alternative names, its public key
// against tls-pin-sha256; and the files the credentials load, as the
// configuration's faults name them. The certificates are made fresh for
// the run (tests/support/make_test_certs.sh).
#include "service/usbip/tls_session.h"

#include <arpa/inet.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/host/admin_config.h"
#include "service/usbip/kernel_tls.h"
#include "service/usbip/tls_servers.h"
#include "service/usbip/usbip_client.h"

namespace varentad {
namespace {

// Exercises credential loading, certificate verdicts, the table of TLS servers and the client
// calls, using certificates that a script makes once per suite in a temporary directory. Verdict
// tests turn a PEM file into DER and hand it to the credentials' Verify, which answers with an
// empty string or the reason for refusal. Table tests feed configuration text through
// ParseAdminConfig into TlsServers::Build and then look servers up. Handshake tests run
// ListDevices or Import against a loopback listener that never answers. The directory is shared by
// the suite, so a file one test writes there stays for those that run after it.
class TlsVerifyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array. dir_
    // is set only once the directory exists.
    char pattern[] = "/tmp/varenta-certs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string make =
        std::string(VARENTA_SOURCE_DIR) + "/tests/support/make_test_certs.sh " + dir_;
    // system returns the shell's wait status: 0 means that the script ran and exited with 0.
    ASSERT_EQ(std::system(make.c_str()), 0);
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }

  static std::string Path(const std::string& name) { return dir_ + "/" + name; }

  // A certificate file as a server sends it: DER, its own first.
  static std::vector<std::string> ChainOf(const std::string& name) {
    // A file that can't be opened reads as empty text, which the import below turns into an empty
    // chain.
    std::ifstream in(Path(name));
    std::stringstream text;
    text << in.rdbuf();
    const std::string pem = text.str();
    // gnutls_datum_t has no const form, hence the cast. It points into pem without owning it, so
    // pem has to outlive the import.
    gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                        static_cast<unsigned>(pem.size())};
    gnutls_x509_crt_t* crts = nullptr;
    unsigned count = 0;
    std::vector<std::string> der;
    // An empty vector stands for a file without a usable certificate. Callers have to check for it
    // before they take the first element.
    if (gnutls_x509_crt_list_import2(&crts, &count, &data, GNUTLS_X509_FMT_PEM, 0) != 0) return der;
    for (unsigned i = 0; i < count; ++i) {
      gnutls_datum_t out{};
      if (gnutls_x509_crt_export2(crts[i], GNUTLS_X509_FMT_DER, &out) == 0) {
        // DER holds zero bytes, so the string is built with its length. It copies the buffer that
        // export2 allocated, which is then released.
        der.emplace_back(reinterpret_cast<const char*>(out.data), out.size);
        gnutls_free(out.data);
      }
      gnutls_x509_crt_deinit(crts[i]);
    }
    // The import allocated both the certificates and the array that holds them: each certificate
    // is released in the loop, the array here.
    gnutls_free(crts);
    return der;
  }

  // Pins the first certificate of the file only, the server's own. Without one the result is
  // empty, which can't equal a real pin of 44 characters.
  static std::string PinOf(const std::string& name) {
    std::vector<std::string> der = ChainOf(name);
    if (der.empty()) return "";
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(&der[0][0]),
                     static_cast<unsigned>(der[0].size())};
    return PublicKeyPin(d);
  }

  // Credentials that verify by the test CA alone.
  static std::shared_ptr<const TlsCredentials> CaOnly(std::string* why) {
    TlsCredentials::Failed failed;
    return TlsCredentials::Load({Path("ca.pem"), "", "", ""}, &failed, why);
  }

  // Loads the credentials anew for each call. A failed load comes back as a "load failed: "
  // string, which no expected verdict equals, so it shows up as a mismatch with its reason. An
  // empty `presented` stands for a server that sends no certificate.
  static std::string Verify(const TlsCredentials::Files& files, const std::string& presented,
                            const std::string& host) {
    TlsCredentials::Failed failed;
    std::string why;
    const auto credentials = TlsCredentials::Load(files, &failed, &why);
    if (!credentials) return "load failed: " + why;
    std::vector<std::string> der =
        presented.empty() ? std::vector<std::string>() : ChainOf(presented);
    // The entries point into the strings of der, so der may not change or go away before Verify
    // returns. The loop takes references for the same reason: a copy would be gone after its
    // round.
    std::vector<gnutls_datum_t> chain;
    for (std::string& d : der) {
      chain.push_back({reinterpret_cast<unsigned char*>(&d[0]), static_cast<unsigned>(d.size())});
    }
    return credentials->Verify(chain, host);
  }

  static std::string dir_;
};

// Empty until SetUpTestSuite fills it, so Path is of use only inside a running test, not in static
// initialisers.
std::string TlsVerifyTest::dir_;

// Runs a shell command and returns its standard output without trailing line ends. The exit status
// is dropped, so a failed command shows only as missing or odd output, which the caller has to
// check.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  // fgets stops after 255 characters or a newline; longer lines arrive in pieces and are joined
  // again by the loop.
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST_F(TlsVerifyTest, ThePinIsCurlsSha256OfTheSubjectPublicKeyInfo) {
  // curl's own recipe for --pinnedpubkey sha256//, by another library.
  const std::string want = Output("openssl x509 -in " + Path("server.pem") +
                                  " -pubkey -noout | openssl pkey -pubin -outform der | "
                                  "openssl dgst -sha256 -binary | base64");
  // SHA-256 gives 32 bytes, and base64 writes 4 characters for every 3 bytes begun: 11 groups, 44
  // characters. Another length means that the openssl pipeline failed, not that the pin is wrong.
  ASSERT_EQ(want.size(), 44u) << want;
  EXPECT_EQ(PinOf("server.pem"), want);
  EXPECT_NE(PinOf("other-name.pem"), want);
}

TEST_F(TlsVerifyTest, TheChainTheNameAndThePinDecide) {
  const std::string ca = Path("ca.pem");
  const std::string other = Path("other-ca.pem");
  // These pins come from PublicKeyPin itself, so the cases below test only how a pin is compared.
  // Its value is held against openssl in the test above.
  const std::string pin = PinOf("server.pem");
  const std::string expiredPin = PinOf("expired.pem");
  const std::string dnsMiss = " among its DNS subject alternative names";
  const std::string ipMiss = " among its IP subject alternative names";
  // Files is filled by position: the CA file, then the pin; the last two fields stay empty in
  // these cases.
  const struct {
    TlsCredentials::Files files;
    std::string presented;
    std::string host;
    std::string verdict;  // empty: accepted
  } cases[] = {
      {{ca, "", "", ""}, "server.pem", "localhost", ""},
      {{ca, "", "", ""}, "server.pem", "LocalHost", ""},
      // The root's dot ends a name without changing it; one more makes
      // another name.
      {{ca, "", "", ""}, "server.pem", "localhost.", ""},
      {{ca, "", "", ""},
       "server.pem",
       "localhost..",
       "the server's certificate does not name localhost.. among its DNS subject alternative "
       "names"},
      {{ca, "", "", ""},
       "server.pem",
       ".",
       "the server's certificate does not name . among its DNS subject alternative names"},
      {{ca, "", "", ""}, "server.pem", "127.0.0.1", ""},
      {{other, "", "", ""},
       "server.pem",
       "localhost",
       "the server's certificate is not issued by a certificate of tls-ca"},
      {{ca, "", "", ""},
       "expired.pem",
       "localhost",
       "a certificate of the server's chain has expired"},
      {{ca, "", "", ""},
       "other-name.pem",
       "localhost",
       "the server's certificate does not name localhost" + dnsMiss},
      {{ca, "", "", ""},
       "other-name.pem",
       "127.0.0.1",
       "the server's certificate does not name the address 127.0.0.1" + ipMiss},
      // A DNS entry that resolves to the address names no address.
      {{ca, "", "", ""},
       "dns-only.pem",
       "127.0.0.1",
       "the server's certificate does not name the address 127.0.0.1" + ipMiss},
      {{ca, "", "", ""}, "dns-only.pem", "localhost", ""},
      // An IP entry (and a common name of that address) names no host.
      {{ca, "", "", ""},
       "ip-only.pem",
       "localhost",
       "the server's certificate does not name localhost" + dnsMiss},
      {{ca, "", "", ""}, "ip-only.pem", "127.0.0.1", ""},
      // The common name is never taken for a DNS entry.
      {{ca, "", "", ""},
       "cn-only.pem",
       "localhost",
       "the server's certificate does not name localhost" + dnsMiss},
      // A pin alone: no chain, no name, no dates.
      {{"", pin, "", ""}, "server.pem", "elsewhere.example", ""},
      {{"", expiredPin, "", ""}, "expired.pem", "localhost", ""},
      {{"", pin, "", ""},
       "other-name.pem",
       "localhost",
       "the server's public key is not the one tls-pin-sha256 names (its pin is " +
           PinOf("other-name.pem") + ")"},
      // Both: both must hold.
      {{ca, pin, "", ""}, "server.pem", "localhost", ""},
      {{other, pin, "", ""},
       "server.pem",
       "localhost",
       "the server's certificate is not issued by a certificate of tls-ca"},
      {{ca, expiredPin, "", ""},
       "server.pem",
       "localhost",
       "the server's public key is not the one tls-pin-sha256 names (its pin is " + pin + ")"},
      // A client's certificate from a CA the configuration trusts is no
      // server's.
      {{Path("client-ca.pem"), "", "", ""},
       "client.pem",
       "workstation",
       "the server's certificate is not one for TLS servers (its extended key usage)"},
      {{ca, "", "", ""}, "", "localhost", "the server sent no certificate"},
      {{"", pin, "", ""}, "", "localhost", "the server sent no certificate"},
      // A chain that starts with the CA's own certificate is not the server.
      {{"", pin, "", ""},
       "ca.pem",
       "localhost",
       "the server's public key is not the one tls-pin-sha256 names (its pin is " +
           PinOf("ca.pem") + ")"},
  };
  // EXPECT rather than ASSERT, so one wrong verdict doesn't hide the rows after it.
  for (const auto& c : cases) {
    EXPECT_EQ(Verify(c.files, c.presented, c.host), c.verdict)
        << c.presented << " as " << c.host << " against ca=" << c.files.caFile
        << " pin=" << c.files.pinSha256;
  }
}

TEST_F(TlsVerifyTest, FilesThatCannotBeUsedAreFaultsOfTheirKey) {
  // Readable but without a PEM block, so the faults below come from parsing its content, not from
  // opening it.
  std::ofstream(Path("empty.pem")) << "no certificate here\n";
  const std::string pin = PinOf("server.pem");
  // The key's mode is the credentials' own check too, on what they read:
  // these files pass no check of the configuration before.
  {
    // The copies hold the real client key, which matches client.pem. That leaves the file mode as
    // the only thing wrong with them.
    std::ifstream in(Path("client.key"));
    std::stringstream key;
    key << in.rdbuf();
    std::ofstream(Path("shared.key")) << key.str();
    std::ofstream(Path("world.key")) << key.str();
  }
  // Set explicitly, because the mode a stream creates a file with depends on the umask.
  ASSERT_EQ(::chmod(Path("shared.key").c_str(), 0640), 0);
  ASSERT_EQ(::chmod(Path("world.key").c_str(), 0644), 0);
  ::unlink(Path("link.key").c_str());
  // symlink fails on a name that exists, hence the unlink before it. The expected error names the
  // link but gives the mode of world.key, 644.
  ASSERT_EQ(::symlink(Path("world.key").c_str(), Path("link.key").c_str()), 0);
  ::unlink(Path("fifo.key").c_str());
  // Mode 0600 passes the permission check, so only the file type can be at fault. Nobody writes to
  // it: a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(Path("fifo.key").c_str(), 0600), 0);
  const std::string client =
      "tls-ca = " + Path("ca.pem") + "\ntls-cert = " + Path("client.pem") + "\ntls-key = ";
  // The row puts the last three octal digits between the two halves: "(mode 0" + "640" + "); make
  // it readable...".
  const std::string shared = " is readable by group or others (mode 0";
  const std::string owner = "); make it readable by its owner only (chmod 0600)";
  const struct {
    std::string keys;   // of [server "localhost:3240"], after tls = yes
    std::string error;  // after "/e/varentad.conf:"; empty: built
  } cases[] = {
      {"tls-ca = " + Path("ca.pem") + "\n", ""},
      {"tls-pin-sha256 = " + pin + "\ntls-cert = " + Path("client.pem") +
           "\ntls-key = " + Path("client.key") + "\n",
       ""},
      {"tls-ca = " + Path("empty.pem") + "\n",
       "3: tls-ca: " + Path("empty.pem") + ": holds no PEM certificate"},
      {"tls-ca = " + Path("ca.pem") + "\ntls-cert = " + Path("client.pem") +
           "\ntls-key = " + Path("server.key") + "\n",
       "4: tls-cert: " + Path("client.pem") + " with tls-key " + Path("server.key") +
           ": The certificate and the given key do not match."},
      {"tls-ca = " + Path("ca.pem") + "\ntls-cert = " + Path("empty.pem") +
           "\ntls-key = " + Path("client.key") + "\n",
       "4: tls-cert: " + Path("empty.pem") + " with tls-key " + Path("client.key") +
           ": Base64 decoding error."},
      {client + Path("shared.key") + "\n",
       "5: tls-key: " + Path("shared.key") + shared + "640" + owner},
      // A link is followed, and what it leads to is what counts.
      {client + Path("link.key") + "\n",
       "5: tls-key: " + Path("link.key") + shared + "644" + owner},
      // Not waited on: a FIFO would hold the start or the reload.
      {client + Path("fifo.key") + "\n",
       "5: tls-key: " + Path("fifo.key") + " is not a regular file"},
      {"tls-ca = " + Path("fifo.key") + "\n",
       "3: tls-ca: " + Path("fifo.key") + ": is not a regular file"},
      {"tls-ca = " + Path("ca.pem") + "\ntls-cert = " + Path("none.pem") +
           "\ntls-key = " + Path("client.key") + "\n",
       "4: tls-cert: " + Path("none.pem") + " cannot be read: No such file or directory"},
  };
  for (const auto& c : cases) {
    const AdminConfigRead read = ParseAdminConfig(
        {{"/e/varentad.conf", "[server \"localhost:3240\"]\ntls = yes\n" + c.keys}});
    // The text has to parse, so that every fault expected below is one that Build finds when it
    // loads the files.
    ASSERT_TRUE(read.ok) << read.error;
    TlsServers::Table table;
    std::string error;
    EXPECT_EQ(TlsServers::Build(read.config, &table, &error), c.error.empty()) << c.keys;
    EXPECT_EQ(error, c.error.empty() ? "" : "/e/varentad.conf:" + c.error);
    // A fault leaves the table empty; a good configuration gives one entry for its one server.
    EXPECT_EQ(table.size(), c.error.empty() ? 1u : 0u);
  }
}

TEST_F(TlsVerifyTest, ServersAreFoundByAddressIgnoringTheHostsCase) {
  // Three sections: one with TLS and a host in mixed case, the same host on another port without
  // TLS, and one that names a CA but says tls = no.
  const AdminConfigRead read = ParseAdminConfig(
      {{"/e/varentad.conf", "[server \"Usb.Example:3240\"]\ntls = yes\ntls-ca = " + Path("ca.pem") +
                                "\n[server \"usb.example:3241\"]\n"
                                "[server \"other.example:3240\"]\ntls = no\ntls-ca = " +
                                Path("ca.pem") + "\n"}});
  ASSERT_TRUE(read.ok) << read.error;
  TlsServers::Table table;
  std::string error;
  ASSERT_TRUE(TlsServers::Build(read.config, &table, &error)) << error;
  TlsServers servers;
  servers.Replace(table);
  EXPECT_NE(servers.Find("usb.example", 3240), nullptr);
  EXPECT_NE(servers.Find("USB.EXAMPLE", 3240), nullptr);
  // The port is part of the address: TLS on 3240 says nothing about 3241.
  EXPECT_EQ(servers.Find("usb.example", 3241), nullptr);
  // tls = no decides, even with a tls-ca beside it.
  EXPECT_EQ(servers.Find("other.example", 3240), nullptr);
  // A reload without the server: the next lookup finds none.
  EXPECT_EQ(servers.Replace({}).size(), 1u);
  EXPECT_EQ(servers.Find("usb.example", 3240), nullptr);
}

TEST_F(TlsVerifyTest, AReloadReachesEveryServerOfEitherTableThroughTlsUntilItTook) {
  // Each call loads its credentials anew, so kept.example has a different object in each table.
  // The pointer comparison at the end of the test relies on that. The lambda returns a value,
  // which rules out ASSERT in it.
  const auto tableOf = [](const std::string& sections) {
    const AdminConfigRead read = ParseAdminConfig({{"/e/varentad.conf", sections}});
    TlsServers::Table table;
    std::string error;
    EXPECT_TRUE(read.ok && TlsServers::Build(read.config, &table, &error)) << read.error << error;
    return table;
  };
  const std::string keys = "tls = yes\ntls-ca = " + Path("ca.pem") + "\n";
  const std::string dropped = "[server \"dropped.example:3240\"]\n" + keys;
  const std::string kept = "[server \"kept.example:3240\"]\n" + keys;
  const std::string added = "[server \"added.example:3240\"]\n" + keys;
  for (const bool took : {true, false}) {
    TlsServers servers;
    servers.Replace(tableOf(dropped + kept));
    const TlsServers::Table next = tableOf(kept + added);
    const auto keptNext = next.at("kept.example:3240");
    // Shows that the callback ran at all; without it, the expectations inside could be skipped
    // unnoticed.
    bool applied = false;
    // Reload calls back while the servers of both tables can be found, and returns what the
    // callback returned.
    EXPECT_EQ(servers.Reload(next,
                             [&] {
                               // The state drops its server only now: till
                               // then it is still polled.
                               applied = true;
                               EXPECT_NE(servers.Find("dropped.example", 3240), nullptr);
                               EXPECT_NE(servers.Find("kept.example", 3240), nullptr);
                               EXPECT_NE(servers.Find("added.example", 3240), nullptr);
                               return took;
                             }),
              took);
    EXPECT_TRUE(applied);
    // Dropped only by a reload that took; after a failed one the running configuration still needs
    // it.
    EXPECT_EQ(servers.Find("dropped.example", 3240) != nullptr, !took) << took;
    EXPECT_NE(servers.Find("added.example", 3240), nullptr) << took;
    // The files' own credentials once they took; the running ones else.
    EXPECT_EQ(servers.Find("kept.example", 3240) == keptNext, took);
  }
}

// A listener whose connections the kernel accepts and nobody answers: a
// TLS server that stalls in the middle of the handshake.
class Silent {
 public:
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    // The port in `a` is zero, so the kernel picks a free one and getsockname writes it back into
    // `a`. If a step fails, port_ stays 0, which the tests assert against. Once listening, the
    // kernel completes connections without an accept.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~Silent() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // What the first connection sent.
  std::string Received() {
    // Waits up to 2 s for a queued connection. "(no connection)" and an empty result differ on
    // purpose: the latter means that a client connected but sent nothing.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return "(no connection)";
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return "(no connection)";
    char buffer[4096];
    // Takes what has already arrived and doesn't wait for more, so call it after the client call
    // has returned.
    const ssize_t n = ::recv(c, buffer, sizeof buffer, MSG_DONTWAIT);
    ::close(c);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(TlsVerifyTest, AHandshakeThatStallsEndsAtTheDeadlineAndIsARefusal) {
  Silent silent;
  ASSERT_NE(silent.port(), 0);
  std::string why;
  const auto credentials = CaOnly(&why);
  ASSERT_TRUE(credentials) << why;
  // The deadline is 300 ms, and -1 passes no descriptor to cancel by, so only the deadline can end
  // this.
  const ListResult r = ListDevices("127.0.0.1", silent.port(), 300, -1, credentials);
  EXPECT_FALSE(r.view.reachable);
  EXPECT_EQ(r.reason, "TLS handshake: timed out after 300 ms");
  EXPECT_TRUE(r.tlsRefused);
  // The ClientHello, and nothing after it.
  const std::string sent = silent.Received();
  // A TLS record starts with 5 bytes: type, two of version, two of length. Byte 5 is the first of
  // the handshake message, so at least 6 are needed.
  ASSERT_GT(sent.size(), 5u);
  EXPECT_EQ(sent.substr(0, 2), std::string("\x16\x03"));
  EXPECT_EQ(sent[5], '\x01');  // handshake type: ClientHello
}

TEST_F(TlsVerifyTest, AStopCutsAHandshakeShortAndRefusesNothing) {
  Silent silent;
  ASSERT_NE(silent.port(), 0);
  std::string why;
  const auto credentials = CaOnly(&why);
  ASSERT_TRUE(credentials) << why;
  // Starts at zero and is therefore not readable; the write from the thread makes it so.
  const int cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(cancel, 0);
  std::thread stopper([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // An eventfd takes writes of exactly 8 bytes, hence the fixed-width type.
    const uint64_t one = 1;
    EXPECT_EQ(::write(cancel, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  // The 60 s deadline lies far beyond the 200 ms of the stopper, so the cancellation is what ends
  // the handshake.
  const ListResult r = ListDevices("127.0.0.1", silent.port(), 60000, cancel, credentials);
  // Joined before the descriptor is closed, so the thread can't write to a closed or reused
  // number.
  stopper.join();
  ::close(cancel);
  EXPECT_EQ(r.reason, "TLS handshake: cancelled");
  // Unlike the timeout above, a cancelled handshake says nothing about the server and isn't
  // counted as its refusal.
  EXPECT_FALSE(r.tlsRefused);
}

TEST_F(TlsVerifyTest, AnImportWithoutKernelTlsSendsNothing) {
  // The refusal below exists only where the kernel lacks TLS, so elsewhere there is nothing to
  // check here.
  if (KernelTlsAvailable()) GTEST_SKIP() << "this kernel has TLS: the VM suite covers the import";
  Silent silent;
  ASSERT_NE(silent.port(), 0);
  std::string why;
  const auto credentials = CaOnly(&why);
  ASSERT_TRUE(credentials) << why;
  const ImportResult r = Import("127.0.0.1", silent.port(), "1-1", 2000, KeepAlive(), credentials);
  EXPECT_EQ(r.code, ImportResult::kUnreachable);
  // The reason has to be the missing kernel support, not the 2000 ms deadline, which this silent
  // listener would otherwise run into.
  EXPECT_EQ(r.reason, kNoKernelTls);
  EXPECT_TRUE(r.tlsRefused);
  EXPECT_FALSE(r.fd.valid());
  // Connected, and given no byte: no ClientHello, no import request.
  EXPECT_EQ(silent.Received(), "");
}

}  // namespace
}  // namespace varentad
