// The command-line parser over any argument vector. Input: the words, one
// a line (a word may hold blanks, tabs and any other byte but the line
// break; a NUL ends it as it would in a real argument).
#include <string>
#include <vector>

#include "frontend/command_line.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::vector<std::string> Words(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

bool IsActionCode(int32_t action) {
  return action >= kActionNone && action <= kActionVersion && action != 30;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words = Words(data, size);
  // Writable copies, as a process receives them, to see that none changes.
  std::vector<std::vector<char>> storage;
  storage.push_back({'v', 'a', 'r', 'e', 'n', 't', 'a', 's', 'h', '\0'});
  for (const std::string& w : words) {
    storage.emplace_back(w.begin(), w.end());
    storage.back().push_back('\0');
  }
  std::vector<char*> argv;
  for (std::vector<char>& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  ParseResults parsed;
  CCommandLine(static_cast<int>(storage.size()), argv.data()).Parse(parsed);

  FUZZ_CHECK(IsActionCode(parsed.action));
  for (size_t i = 0; i < words.size(); ++i) {
    FUZZ_CHECK(std::string(storage[i + 1].data(), storage[i + 1].size() - 1) == words[i]);
  }
  // The ids form gives either a pair or a lone number, never both.
  FUZZ_CHECK(parsed.loneId == -1 || (parsed.serverId == -1 && parsed.deviceId == -1));
  return 0;
}
