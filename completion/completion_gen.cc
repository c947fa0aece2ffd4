// varentash-completion-gen: writes the bash completion of varentash from the
// parser's own option table, so that the completion offers exactly the
// words the shell knows.
//   varentash-completion-gen TEMPLATE   the completion script: TEMPLATE with
//                                       its table line replaced by the table
//   varentash-completion-gen --describe one option a line: the word, then
//                                       each argument as FORM[:KEYWORD,...]
//   varentash-completion-gen --offered  the same for what the completion
//                                       offers, each argument followed by
//                                       =KIND,... for the listing words it
//                                       takes
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "frontend/command_line.h"
#include "frontend/dispatch.h"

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

// The words of the service's listing that an argument takes, as the shell
// resolves them for the action: "servers" (a lone server id), "addresses"
// (address:port of an added server), "remote" (SERVER-DEVICE) and "local"
// (a lone local device id). A word the action would refuse, or read as
// something else, is not offered: connect ignores a lone number, removing
// a server ignores SERVER-DEVICE, an exclusion's lone number is a local
// device, and an address already added cannot be added again.
std::vector<std::string> ListingWords(int32_t action, ArgumentForm form) {
  const bool takesIds = form == ArgumentForm::kTarget || form == ArgumentForm::kIds ||
                        form == ArgumentForm::kAddress || form == ArgumentForm::kAddressOrIds;
  if (!takesIds) return {};
  switch (action) {
    case kActionConnect:
    case kActionDisconnect: return {"remote"};
    case kActionAddExclusion:
    case kActionRemoveExclusion: return {"local", "remote"};
    case kActionRemoveServer: return {"servers", "addresses"};
    case kActionAutoConnectOn:
    case kActionAutoConnectOff: return {"servers", "remote"};
    case kActionNone:
      // -server and -client name a server among those added.
      if (form == ArgumentForm::kAddress) return {"addresses"};
      return {};
    default: return {};
  }
}

// One option as the completion offers it: keywords that choose an action
// the shell does not carry out are left out, and so is an option with
// nothing left, since the shell answers it with the usage text.
struct Offer {
  OptionDescription option;
  // Per argument, the listing words it takes.
  std::vector<std::vector<std::string>> listing;
};

bool Offered(const OptionDescription& option, Offer& offer) {
  offer.option = option;
  offer.listing.clear();
  bool chosenByKeyword = false;
  for (OptionArgument& argument : offer.option.arguments) {
    if (!argument.actions.empty()) {
      chosenByKeyword = true;
      std::vector<std::string> kept;
      for (size_t i = 0; i < argument.keywords.size(); ++i) {
        if (CarriesOut(argument.actions[i])) kept.push_back(argument.keywords[i]);
      }
      if (kept.empty()) return false;
      argument.keywords = kept;
    }
    offer.listing.push_back(ListingWords(option.action, argument.form));
  }
  return chosenByKeyword || option.action == kActionNone || CarriesOut(option.action);
}

std::vector<Offer> Offers(const std::vector<OptionDescription>& options) {
  std::vector<Offer> offers;
  Offer offer;
  for (const OptionDescription& option : options) {
    if (Offered(option, offer)) offers.push_back(offer);
  }
  return offers;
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

void DescribeOffers(const std::vector<Offer>& offers, std::ostream& out) {
  for (const Offer& offer : offers) {
    out << offer.option.word;
    for (size_t place = 0; place < offer.option.arguments.size(); ++place) {
      const OptionArgument& argument = offer.option.arguments[place];
      out << ' ' << FormName(argument.form);
      if (!argument.keywords.empty()) out << ':' << Joined(argument.keywords, ',');
      if (!offer.listing[place].empty()) out << '=' << Joined(offer.listing[place], ',');
    }
    out << '\n';
  }
}

// Four bash arrays, global because bash-completion loads the file inside a
// function: the option words; each option's argument forms in
// order; the keywords and the listing words of argument N of an option
// under "OPTION N".
void WriteTable(const std::vector<Offer>& offers, std::ostream& out) {
  out << "declare -ga _varentash_options=(";
  for (const Offer& offer : offers) out << "\n  '" << offer.option.word << "'";
  out << "\n)\n";
  out << "declare -gA _varentash_forms=(";
  for (const Offer& offer : offers) {
    std::vector<std::string> forms;
    for (const OptionArgument& argument : offer.option.arguments)
      forms.push_back(FormName(argument.form));
    out << "\n  ['" << offer.option.word << "']='" << Joined(forms, ' ') << "'";
  }
  out << "\n)\n";
  out << "declare -gA _varentash_keywords=(";
  for (const Offer& offer : offers) {
    for (size_t place = 0; place < offer.option.arguments.size(); ++place) {
      const std::vector<std::string>& keywords = offer.option.arguments[place].keywords;
      if (keywords.empty()) continue;
      out << "\n  ['" << offer.option.word << ' ' << place + 1 << "']='" << Joined(keywords, ' ')
          << "'";
    }
  }
  out << "\n)\n";
  out << "declare -gA _varentash_listing_words=(";
  for (const Offer& offer : offers) {
    for (size_t place = 0; place < offer.listing.size(); ++place) {
      if (offer.listing[place].empty()) continue;
      out << "\n  ['" << offer.option.word << ' ' << place + 1 << "']='"
          << Joined(offer.listing[place], ' ') << "'";
    }
  }
  out << "\n)\n";
}

int WriteScript(const std::vector<Offer>& offers, const char* templatePath) {
  std::ifstream in(templatePath);
  if (!in) {
    std::cerr << "cannot read " << templatePath << "\n";
    return 1;
  }
  bool written = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line == kTableLine) {
      WriteTable(offers, std::cout);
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
  if (argc == 2 && std::string(argv[1]) == "--offered") {
    DescribeOffers(Offers(options), std::cout);
    return std::cout ? 0 : 1;
  }
  if (argc == 2 && argv[1][0] != '-') return WriteScript(Offers(options), argv[1]);
  std::cerr << "usage: varentash-completion-gen TEMPLATE | --describe | --offered\n";
  return 2;
}
