// The configuration as the text of the state file (JSON with a format
// version), and the checks that every stored configuration passes: the same
// ones when it is written and when it is read back, so that nothing written
// is refused at the next start.
#ifndef VARENTA_SERVICE_STATE_CONFIG_FORMAT_H
#define VARENTA_SERVICE_STATE_CONFIG_FORMAT_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "service/state/config.h"
#include "service/state/config_patch.h"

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
  // The same text as pieces, in order, that point into the encoder's own
  // buffers and hold until its next encode: a large file is written from
  // them as they are, with nothing put together or copied for it.
  // Nothing is allocated or cleared where the text fits in the buffers
  // left by the encode before.
  struct Pieces {
    std::vector<std::string_view> parts;
    size_t size = 0;
    std::string Text() const;  // the parts put together
  };
  const Pieces& EncodePieces(const Config& config);  // checks first
  // The same for a caller that has compared the configuration with the one
  // this encoder last encoded: sinceLast turns that one into config, and no
  // entry is compared again here. The caller vouches for it; a patch from
  // any other configuration makes a wrong text.
  const Pieces& EncodePieces(const Config& config, const ConfigPatch& sinceLast);
  const Pieces& pieces() const { return pieces_; }  // the last encode's

 private:
  friend std::string EncodeConfig(const Config& config);
  // Either EncodePieces: sinceLast, when given, tells which entries are as
  // they were.
  const Pieces& EncodeKnowing(const Config& config, const ConfigPatch* sinceLast);
  // The text of everything but the device entries, before them into out
  // and after them into tail. keep: the server entries are taken from and
  // left in servers_.
  void PutAllBut(Writer& out, Writer& tail, const Config& config, bool keep,
                 const std::vector<char>* knownServers);
  // The device entries as runs, known holding one flag each for those as
  // they were.
  void KeepDevices(const std::vector<DeviceConfig>& devices, const std::vector<char>& known);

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
  // devices_ are in increasing order of identifier: a check of the next
  // configuration looks at the devices that changed alone.
  bool devicesAscending_ = false;
  // The text before the device entries and after them, their room kept.
  std::string head_;
  std::string tail_;
  Pieces pieces_;
};
Config DecodeConfig(const std::string& text);  // checks after reading

}  // namespace varentad

#endif  // VARENTA_SERVICE_STATE_CONFIG_FORMAT_H
