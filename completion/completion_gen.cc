// varentash-completion-gen: writes the bash completion of varentash from the
// parser's own option table, so that the completion offers exactly the
// words the shell knows.
//   varentash-completion-gen TEMPLATE   the completion script: TEMPLATE with
//                                       its table line replaced by the table
//   varentash-completion-gen --describe one option a line: the word, then
//                                       each argument as FORM[:KEYWORD,...]
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "frontend/command_line.h"

namespace {

const char kTableLine[] = "@VARENTA_OPTION_TABLE@";

const char* FormName(ArgumentForm form) {
  switch (form) {
    case ArgumentForm::kKeyword: return "keyword";
    case ArgumentForm::kTarget: return "target";
    case ArgumentForm::kIds: return "ids";
    case ArgumentForm::kAddress: return "address";
    case ArgumentForm::kAddressOrIds: return "address-or-ids";
    case ArgumentForm::kNumber: return "number";
    case ArgumentForm::kText: return "text";
    case ArgumentForm::kWord: return "word";
    case ArgumentForm::kUnknown: break;
  }
  return nullptr;
}

// The script quotes nothing: a word outside this alphabet would need it, so
// the table refusing one is a fault of the build, not of a user's shell.
bool IsPlainWord(const std::string& word) {
  if (word.empty()) return false;
  for (char c : word) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '*';
    if (!plain) return false;
  }
  return true;
}

bool CheckTable(const std::vector<OptionDescription>& options) {
  for (const OptionDescription& option : options) {
    if (!IsPlainWord(option.word)) {
      std::cerr << "option word needs quoting: " << option.word << "\n";
      return false;
    }
    for (const OptionArgument& argument : option.arguments) {
      if (FormName(argument.form) == nullptr) {
        std::cerr << "argument of unknown form after " << option.word << "\n";
        return false;
      }
      for (const std::string& keyword : argument.keywords) {
        if (!IsPlainWord(keyword)) {
          std::cerr << "keyword needs quoting: " << keyword << "\n";
          return false;
        }
      }
    }
  }
  return true;
}

std::string Joined(const std::vector<std::string>& words, char separator) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += separator;
    text += word;
  }
  return text;
}

void Describe(const std::vector<OptionDescription>& options, std::ostream& out) {
  for (const OptionDescription& option : options) {
    out << option.word;
    for (const OptionArgument& argument : option.arguments) {
      out << ' ' << FormName(argument.form);
      if (!argument.keywords.empty()) out << ':' << Joined(argument.keywords, ',');
    }
    out << '\n';
  }
}

// Three bash arrays, global because bash-completion loads the file inside a
// function: the option words; each option's argument forms in
// order; the keywords of argument N of an option under "OPTION N".
void WriteTable(const std::vector<OptionDescription>& options, std::ostream& out) {
  out << "declare -ga _varentash_options=(";
  for (const OptionDescription& option : options) out << "\n  '" << option.word << "'";
  out << "\n)\n";
  out << "declare -gA _varentash_forms=(";
  for (const OptionDescription& option : options) {
    std::vector<std::string> forms;
    for (const OptionArgument& argument : option.arguments) forms.push_back(FormName(argument.form));
    out << "\n  ['" << option.word << "']='" << Joined(forms, ' ') << "'";
  }
  out << "\n)\n";
  out << "declare -gA _varentash_keywords=(";
  for (const OptionDescription& option : options) {
    for (size_t place = 0; place < option.arguments.size(); ++place) {
      const std::vector<std::string>& keywords = option.arguments[place].keywords;
      if (keywords.empty()) continue;
      out << "\n  ['" << option.word << ' ' << place + 1 << "']='" << Joined(keywords, ' ') << "'";
    }
  }
  out << "\n)\n";
}

int WriteScript(const std::vector<OptionDescription>& options, const char* templatePath) {
  std::ifstream in(templatePath);
  if (!in) {
    std::cerr << "cannot read " << templatePath << "\n";
    return 1;
  }
  bool written = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line == kTableLine) {
      WriteTable(options, std::cout);
      written = true;
    } else {
      std::cout << line << '\n';
    }
  }
  if (!written) {
    std::cerr << templatePath << " has no line " << kTableLine << "\n";
    return 1;
  }
  return std::cout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<OptionDescription> options = DescribeOptions();
  if (!CheckTable(options)) return 1;
  if (argc == 2 && std::string(argv[1]) == "--describe") {
    Describe(options, std::cout);
    return std::cout ? 0 : 1;
  }
  if (argc == 2 && argv[1][0] != '-') return WriteScript(options, argv[1]);
  std::cerr << "usage: varentash-completion-gen TEMPLATE | --describe\n";
  return 2;
}
