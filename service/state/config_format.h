// The configuration as the text of the state file (JSON with a format
// version), and the checks that every stored configuration passes: the same
// ones when it is written and when it is read back, so that nothing written
// is refused at the next start.
#ifndef VARENTA_SERVICE_STATE_CONFIG_FORMAT_H
#define VARENTA_SERVICE_STATE_CONFIG_FORMAT_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/state/config.h"

namespace varentad {

// What is wrong with a configuration or its text, as the end of a sentence
// ("server 3: port 0 is out of range (1 to 65535)").
class ConfigFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Version 2 marks the entries that come from the configuration files;
// a configuration without any is still written as version 1, byte for
// byte as before, so that a file only changes form when it must.
constexpr uint32_t kConfigFormatVersion = 2;
constexpr uint32_t kConfigFormatVersionUnmanaged = 1;
constexpr size_t kMaxAddressBytes = 255;
constexpr size_t kMaxFieldBytes = 255;  // fields the records carry in 256 bytes
constexpr size_t kMaxPolicyRules = 65535;

// Throws ConfigFormatError naming the first thing out of bounds.
void CheckConfig(const Config& config);

std::string EncodeConfig(const Config& config);  // checks first

// EncodeConfig for one configuration after another, each mostly the last
// with a few entries changed: a device entry that is as it was at the same
// place last time is not encoded again. The text is EncodeConfig's.
class Writer;

class ConfigEncoder {
 public:
  // An entry as last encoded, with its text.
  template <typename Entry>
  struct Encoded {
    Entry entry;
    std::string text;
  };

  std::string Encode(const Config& config);  // checks first
  // The same written over room, a buffer kept from an earlier encode:
  // nothing is allocated or cleared when the text fits in it. Returns the
  // text's length; room may hold more bytes after it.
  size_t EncodeInto(const Config& config, std::string* room);

 private:
  friend std::string EncodeConfig(const Config& config);
  // keep: the server and device entries are taken from and left in
  // servers_, devices_ and runs_.
  size_t Encode(const Config& config, bool keep, std::string* room);
  // The device entries, known holding one flag each for those as they were.
  void PutKeptDevices(Writer& out, const std::vector<DeviceConfig>& devices,
                      const std::vector<char>& known);

  // The texts of kRun devices in a row, with the separators before each.
  static constexpr size_t kRun = 64;
  struct Run {
    size_t count = 0;  // the entries it holds; 0 when never put together
    std::string text;
  };
  // In the order of the last configuration.
  std::vector<Encoded<ServerConfig>> servers_;
  std::vector<DeviceConfig> devices_;  // every one of them in runs_
  std::vector<Run> runs_;
};
Config DecodeConfig(const std::string& text);  // checks after reading

}  // namespace varentad

#endif  // VARENTA_SERVICE_STATE_CONFIG_FORMAT_H
